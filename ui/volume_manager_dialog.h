#pragma once

#include <QColor>
#include <QDialog>
#include <QIcon>
#include <QList>

#include <qcoro/qcorotask.h>

#include "core/catalogue/records.h"
#include "core/safety/volume_manager.h"
#include "core/volumes/volume_context.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace ombrisca {
class Ombrisca;
}

namespace ombrisca::ui {

class Spinner;
class WindowPrompts;

// A volume's icon: a phone for a mobile volume, a USB plug for a removable
// or network one, else a shield for a backup volume and a disk for the
// rest; grey when ignored, else orange for backup, blue for removable,
// white otherwise.
QColor volumeIconColour(const catalogue::Volume &volume);
QIcon volumeIcon(const catalogue::Volume &volume, int size = 28);

// One volume's settings: its name, its scan folder, whether it is ignored
// and whether it is a backup disk; or its removal.
class VolumeEditDialog : public QDialog
{
    Q_OBJECT
public:
    enum Result { Cancelled = 0, Save = 1, Delete = 2 };

    VolumeEditDialog(const catalogue::Volume &volume, QWidget *parent);
    safety::VolumeForm form() const;

private:
    QLineEdit *m_name = nullptr;
    QLineEdit *m_scanFolder = nullptr;
    QCheckBox *m_ignored = nullptr;
    QCheckBox *m_backup = nullptr;
};

// Every registered volume with its figures; a click on one edits it.
// Finishes with AddFolder when the user asked to index a folder, else
// with Rejected.
class VolumeManagerDialog : public QDialog
{
    Q_OBJECT
public:
    static constexpr int AddFolder = 2;

    VolumeManagerDialog(volumes::VolumeContext context, QWidget *parent);

    // Reads the volumes and their figures and shows them (a spinner until
    // they are in).
    QCoro::Task<> load();
    const QList<safety::VolumeEntry> &entries() const { return m_entries; }
    // The edit dialog for one volume; what it saved or deleted shows at
    // once.
    QCoro::Task<> editVolume(catalogue::Volume volume);

private:
    void showEntries();

    volumes::VolumeContext m_ctx;
    QList<safety::VolumeEntry> m_entries;
    Spinner *m_spinner = nullptr;
    QWidget *m_list = nullptr;
    QVBoxLayout *m_listLayout = nullptr;
    bool m_editing = false;
};

// The volume manager over the hidden map. "Aggiungi cartella" closes it,
// indexes a folder and opens it again; once it is closed for good the pins
// are read again and the disk warnings checked.
QCoro::Task<> showVolumeManager(Ombrisca &core, WindowPrompts &prompts, QWidget *parent);

} // namespace ombrisca::ui
