#pragma once

#include <QList>
#include <QPointer>

#include <functional>

#include "core/volumes/user_prompts.h"

class QAbstractButton;
class QDialog;
class QMessageBox;
class QWidget;

namespace ombrisca::ui {

// The window's answers: its own dialogs where they exist (the agreement, the
// scan errors, backups, make-safe and deleting), the automatic answers for
// the drive questions until their dialogs come.
class WindowPrompts : public AutomaticPrompts
{
public:
    // `window` is closed when the agreement is declined.
    explicit WindowPrompts(QWidget *window) : m_window(window) {}

    // The embedded map is drawn above every widget: a question hides it
    // (true, completing once it is hidden) and shows it again when answered
    // (false). Set by the window; nothing is hidden without it.
    std::function<QCoro::Task<>(bool hidden)> setMapHidden;

    QCoro::Task<AgreementAnswer> askAgreement() override;
    QCoro::Task<> showScanErrors(ScanErrors report) override;
    QCoro::Task<std::optional<bool>> askScanMode() override;
    QCoro::Task<> showNothingToCopy(qint64 phoneOnly) override;
    QCoro::Task<DeleteAnswer> askDeleteSelection(int count) override;
    QCoro::Task<bool> askDeleteFromPc(QString name) override;
    QCoro::Task<bool> askMakeSafe(qint64 candidates, qint64 phoneOnly) override;
    QCoro::Task<> showNothingToVerify() override;
    QCoro::Task<> showMakeSafeResult(QString text) override;
    QCoro::Task<GeotagExtensionAnswer> askGeotagExtension(GeotagExtension extension) override;
    QCoro::Task<> showFfmpegMissing(QString programFolder) override;
    QCoro::Task<bool> askStartThumbnails() override;

private:
    // A message box of the window's, named for tests.
    QMessageBox *messageBox(const QString &name, const QString &title, const QString &text);
    // Opens `box` with the map hidden and waits for it: which of `answers`
    // was clicked, -1 when none was. The box is deleted.
    QCoro::Task<int> askOverMap(QPointer<QMessageBox> box, QList<QAbstractButton *> answers);
    // The same for any dialog: `answer` reads what was chosen off the
    // finished dialog (-1 when it went away unanswered).
    QCoro::Task<int> askOverMap(QPointer<QDialog> dialog, std::function<int(QDialog &)> answer);

    QWidget *m_window;
    int m_openOverMap = 0; // questions open now; the map shows again after the last
};

} // namespace ombrisca::ui
