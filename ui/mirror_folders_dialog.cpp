/*
 * Builds the dialog that edits the settings of a safety::MirrorFolders object, holding no settings
 * of its own. The constructor lays out the fixed parts once, and redraw() refills the interval box
 * and the folder rows from settings(). User actions start coroutines through async::launch, and
 * the object's changed signal leads back to redraw(), so the rows follow the stored state and not
 * the click. A redraw deletes the row widgets, and the dialog itself may be gone when a picker
 * returns. Handlers therefore defer their work, copy the folder name, or hold the dialog through a
 * QPointer.
 */
#include "ui/mirror_folders_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/base/async.h"
#include "core/base/i18n.h"
#include "core/safety/mirror.h"
#include "ui/folder_picker.h"
#include "ui/icons.h"

namespace ombrisca::ui {

// Only a reference to the mirror is kept, so it must outlive the dialog. The message callback has
// to be callable, because chooseDestination() calls it without testing it first.
MirrorFoldersDialog::MirrorFoldersDialog(safety::MirrorFolders &mirror, std::function<void(const QString &)> message,
                                         QWidget *parent)
    : QDialog(parent), m_mirror(mirror), m_message(std::move(message))
{
    setObjectName(QStringLiteral("mirrorFoldersDialog"));
    setWindowTitle(tr2("Cartelle da copiare sul backup", "Folders to copy to backup"));
    resize(640, 460);
    auto *layout = new QVBoxLayout(this);
    auto *title = new QLabel(tr2("Cartelle da copiare sul backup", "Folders to copy to backup"), this);
    title->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 15px;"));
    layout->addWidget(title);
    auto *explanation = new QLabel(
        tr2("Copia file da queste cartelle (es. Documenti Office) sul disco di backup, ogni volta che lo colleghi. È "
            "solo una copia semplice: questi file NON sono verificati né tracciati da Ombrisca (nessun controllo di "
            "integrità, nessuno stato \"a rischio\") — a differenza di foto e video, che restano gestiti normalmente.",
            "Copies files from these folders (e.g. Office documents) to the backup disk every time you connect it. "
            "This is just a plain copy: these files are NOT verified or tracked by Ombrisca (no integrity check, no "
            "\"at risk\" status) — unlike photos and videos, which stay fully managed."),
        this);
    explanation->setWordWrap(true);
    explanation->setTextFormat(Qt::PlainText);
    layout->addWidget(explanation);

    auto *intervalRow = new QHBoxLayout;
    intervalRow->addWidget(new QLabel(tr2("Esegui al massimo:", "Run at most:"), this));
    m_interval = new QComboBox(this);
    m_interval->setObjectName(QStringLiteral("mirrorInterval"));
    // The day count travels as item data beside its label, so the wording and order of the entries
    // can change without altering what is saved.
    const std::pair<int, QString> choices[] = {
        {0, tr2("ogni volta", "every time")},
        {1, tr2("una volta al giorno", "once a day")},
        {3, tr2("ogni 3 giorni", "every 3 days")},
        {7, tr2("una volta a settimana", "once a week")},
        {30, tr2("una volta al mese", "once a month")},
    };
    for (const auto &[days, text] : choices)
        m_interval->addItem(text, days);
    intervalRow->addWidget(m_interval);
    intervalRow->addStretch(1);
    layout->addLayout(intervalRow);
    // activated fires only on a choice by the user, so the setCurrentIndex() in redraw() does not
    // save the value again. Picking the third entry gives index 2, whose data is 3, and
    // setMinIntervalDays(3) is launched.
    connect(m_interval, &QComboBox::activated, this, [this](int index) {
        async::launch(m_mirror.setMinIntervalDays(m_interval->itemData(index).toInt()),
                      QStringLiteral("[Mirror] errore impostazioni"));
    });

    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFixedHeight(220); // the list scrolls beyond that
    scroll->setFrameShape(QFrame::NoFrame);
    m_list = new QWidget(scroll);
    m_listLayout = new QVBoxLayout(m_list);
    m_listLayout->setContentsMargins(0, 0, 0, 0);
    // The layout is already set on m_list here; QScrollArea needs that order, or the contents
    // would not show. The widget and its layout then stay for the dialog's life, and redraw()
    // replaces only what is inside.
    scroll->setWidget(m_list);
    layout->addWidget(scroll);
    layout->addStretch(1);

    auto *buttons = new QHBoxLayout;
    auto *add = new QPushButton(tr2("Aggiungi cartella", "Add folder"), this);
    add->setObjectName(QStringLiteral("mirrorAddFolder"));
    add->setIcon(appIcon(QStringLiteral("folder")));
    buttons->addWidget(add);
    buttons->addStretch(1);
    auto *close = new QPushButton(tr2("Chiudi", "Close"), this);
    close->setObjectName(QStringLiteral("mirrorClose"));
    buttons->addWidget(close);
    layout->addLayout(buttons);
    connect(add, &QPushButton::clicked, this, &MirrorFoldersDialog::addFolder);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);

    // Later changes arrive through the signal; the first fill has to be asked for by hand, once
    // m_interval and m_listLayout exist.
    connect(&m_mirror, &safety::MirrorFolders::changed, this, &MirrorFoldersDialog::redraw);
    redraw();
}

// Throws away every row and builds the list anew, so it can be called at any time from the event
// loop, but not from inside a handler of a row's own widget.
void MirrorFoldersDialog::redraw()
{
    const safety::MirrorSettings &s = m_mirror.settings();
    // A stored interval that is not among the choices, such as 14, gives -1 and leaves the box on
    // its current entry. On the first call that is "every time", although the stored value is
    // still 14.
    const int index = m_interval->findData(s.minIntervalDays);
    if (index >= 0)
        m_interval->setCurrentIndex(index);
    // takeAt() hands over the layout item but not its widget, so both are deleted. The closing
    // stretch has no widget, and deleting the null pointer does nothing.
    while (QLayoutItem *item = m_listLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    if (s.folders.isEmpty()) {
        auto *none = new QLabel(tr2("Nessuna cartella aggiunta.", "No folder added."), m_list);
        none->setObjectName(QStringLiteral("mirrorNone"));
        none->setStyleSheet(QStringLiteral("color: #9aa0b4;"));
        m_listLayout->addWidget(none);
    }
    for (const QString &folder : s.folders) {
        auto *entry = new QFrame(m_list);
        entry->setObjectName(QStringLiteral("mirrorEntry"));
        entry->setFrameShape(QFrame::StyledPanel);
        auto *column = new QVBoxLayout(entry);
        auto *top = new QHBoxLayout;
        auto *icon = new QLabel(entry);
        icon->setPixmap(appIcon(QStringLiteral("folder")).pixmap(18, 18));
        top->addWidget(icon);
        auto *path = new QLabel(folder, entry);
        // Plain text keeps a folder name that looks like markup from being rendered as rich text.
        path->setTextFormat(Qt::PlainText);
        top->addWidget(path, 1);
        auto *remove = new QPushButton(QStringLiteral("✕"), entry);
        remove->setObjectName(QStringLiteral("mirrorRemove"));
        remove->setToolTip(tr2("Rimuovi", "Remove"));
        remove->setFixedWidth(32);
        remove->setStyleSheet(QStringLiteral("QPushButton { color: #ff5252; font-weight: bold; }"));
        top->addWidget(remove);
        column->addLayout(top);
        auto *full = new QCheckBox(tr2("Backup completo (anche foto/video/audio/PDF, non indicizzati)",
                                       "Full backup (also photos/videos/audio/PDF, not indexed)"),
                                   entry);
        full->setObjectName(QStringLiteral("mirrorFull"));
        // Set before toggled is connected below, so that drawing a ticked box does not launch a
        // save.
        full->setChecked(s.rawFolders.contains(folder));
        column->addWidget(full);
        auto *bottom = new QHBoxLayout;
        // A folder without an entry in destinations yields an empty string, and the row then shows
        // the name that mirrorFolderName() derives from the folder.
        const QString override = s.destinations.value(folder);
        auto *where = new QLabel(QStringLiteral("→ %1").arg(override.isEmpty() ? safety::mirrorFolderName(folder) : override),
                                 entry);
        where->setObjectName(QStringLiteral("mirrorDestination"));
        where->setTextFormat(Qt::PlainText);
        bottom->addWidget(where, 1);
        auto *choose = new QPushButton(tr2("Scegli destinazione", "Choose destination"), entry);
        choose->setObjectName(QStringLiteral("mirrorChoose"));
        bottom->addWidget(choose);
        column->addLayout(bottom);
        m_listLayout->addWidget(entry);
        // Each change redraws the list, deleting these widgets: the work is
        // started after the click has been handled.
        connect(full, &QCheckBox::toggled, this, [this, folder](bool on) {
            // The queued call runs from the event loop, after the checkbox has finished emitting
            // its signal. The folder is captured by value because the row and its handler may be
            // gone by then, and the dialog as context object drops the call if it is destroyed
            // first.
            QMetaObject::invokeMethod(this, [this, folder, on]() {
                async::launch(m_mirror.setFullBackup(folder, on), QStringLiteral("[Mirror] errore impostazioni"));
            }, Qt::QueuedConnection);
        });
        connect(remove, &QPushButton::clicked, this, [this, folder]() {
            QMetaObject::invokeMethod(this, [this, folder]() {
                async::launch(m_mirror.removeFolder(folder), QStringLiteral("[Mirror] errore impostazioni"));
            }, Qt::QueuedConnection);
        });
        connect(choose, &QPushButton::clicked, this, [this, folder]() { chooseDestination(folder); });
    }
    m_listLayout->addStretch(1);
}

// Asks for a folder on the backup disk and stores it as the destination of the given mirror
// folder. It ends without saving when no disk is connected, nothing is picked, or the pick lies
// outside the disk; the first and last of these also show a message.
void MirrorFoldersDialog::chooseDestination(const QString &folder)
{
    // The lambda captures nothing and takes its values as parameters, because parameters are
    // copied into the coroutine frame while captures would die with the lambda when this method
    // returns. The copied folder also survives the deletion of the button that was clicked.
    auto work = [](QPointer<MirrorFoldersDialog> self, QString folder) -> QCoro::Task<> {
        const std::optional<QString> root = co_await self->m_mirror.currentBackupFolder();
        // The dialog can be destroyed during any wait, so the pointer is tested after each
        // co_await before it is used again.
        if (!self)
            co_return;
        if (!root) {
            self->m_message(tr2("Collega il disco di backup per scegliere una destinazione.",
                                "Connect the backup disk to choose a destination."));
            co_return;
        }
        const std::optional<QString> picked = co_await pickFolder(
            self, QStringLiteral("mirrorDestinationPicker"), tr2("Scegli destinazione", "Choose destination"), *root);
        if (!self || !picked)
            co_return;
        // The picker may return a folder elsewhere, so the pick is checked against the root. What
        // gets stored is the result of this call, not the picked path.
        const std::optional<QString> below = safety::destinationBelow(*root, *picked);
        if (!below) {
            self->m_message(tr2("La destinazione deve essere dentro al disco di backup.",
                                "The destination must be inside the backup disk."));
            co_return;
        }
        // Nothing uses the dialog after this wait, so no further test of the pointer is needed.
        co_await self->m_mirror.setDestination(folder, *below);
    };
    async::launch(work(this, folder), QStringLiteral("[Mirror] errore destinazione"));
}

void MirrorFoldersDialog::addFolder()
{
    auto work = [](QPointer<MirrorFoldersDialog> self) -> QCoro::Task<> {
        const std::optional<QString> picked = co_await pickFolder(
            self, QStringLiteral("mirrorFolderPicker"), tr2("Aggiungi cartella", "Add folder"), QString());
        // Both tests are needed: the dialog may have closed while the picker was open, or no
        // folder was chosen. The new row is not added here but comes with the next redraw().
        if (self && picked)
            co_await self->m_mirror.addFolder(*picked);
    };
    async::launch(work(this), QStringLiteral("[Mirror] errore aggiunta cartella"));
}

} // namespace ombrisca::ui
