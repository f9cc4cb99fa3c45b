#pragma once

#include <QDialog>
#include <QLabel>
#include <QPointer>

#include <functional>

#include "core/safety/usb_import.h"

class QWidget;

namespace ombrisca::ui {

// The window's side of an import from a card: the introduction, the folder
// picker, the choice of the archive and the progress dialog, each over the
// window with the map hidden behind it.
class WindowImportPrompts : public safety::UsbImportPrompts
{
public:
    WindowImportPrompts(QWidget *window, safety::UsbImport &import);
    ~WindowImportPrompts() override;

    // Hides the map (completing once it is hidden) or shows it again.
    std::function<QCoro::Task<>(bool hidden)> mapHidden;

    QCoro::Task<> setMapHidden(bool hidden) override;
    QCoro::Task<bool> askIntroduction() override;
    QCoro::Task<std::optional<QString>> pickSourceFolder() override;
    QCoro::Task<> showNoArchive() override;
    QCoro::Task<std::optional<qint64>> chooseVolume(QList<catalogue::Volume> volumes) override;
    void openProgress() override;
    void closeProgress() override;

    // The open progress dialog (null when none is); for tests.
    QDialog *progressDialog() const { return m_progress; }

private:
    QWidget *m_window;
    safety::UsbImport &m_import;
    QPointer<QDialog> m_progress;
    QPointer<QLabel> m_status;
};

} // namespace ombrisca::ui
