// The window's dialogs about drives and folders: a disk seen for the first
// time, a known removable disk that comes back, and indexing a folder.

#include <QDialog>
#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "core/base/format.h"
#include "core/base/i18n.h"
#include "ui/dialog_await.h"
#include "ui/window_prompts.h"

namespace ombrisca::ui {

namespace {

// A button of a choice dialog and what it looks like.
struct Choice
{
    // The button's object name; the visible label is in text.
    QString name;
    QString text;
    // Makes the button bold and the dialog's default, the one Enter presses. Mark at most one per
    // dialog.
    bool primary = false;
};

// A question with its choices one under the other, in the order given:
// choice i finishes the dialog with i + 1. Escape (or the title bar's close)
// finishes it with 0 and no choice; a click beside it does nothing.
QDialog *choiceDialog(QWidget *parent, const QString &name, const QString &title, const QString &text,
                      const QList<Choice> &choices, QLabel **textLabel = nullptr)
{
    auto *dialog = new QDialog(parent);
    dialog->setObjectName(name);
    dialog->setWindowTitle(title);
    dialog->setModal(true);
    auto *layout = new QVBoxLayout(dialog);
    layout->setSpacing(10);
    auto *label = new QLabel(text, dialog);
    label->setObjectName(QStringLiteral("text"));
    // The text can contain drive and volume names, which plain text shows as they are.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setMinimumWidth(380);
    layout->addWidget(label);
    layout->addSpacing(6);
    for (qsizetype i = 0; i < choices.size(); ++i) {
        const Choice &choice = choices.at(i);
        auto *button = new QPushButton(choice.text, dialog);
        button->setObjectName(choice.name);
        // With autoDefault off, a list without a primary choice has no default button at all, so
        // Enter doesn't pick the first choice by accident.
        button->setAutoDefault(false);
        button->setMinimumHeight(30);
        if (choice.primary) {
            button->setDefault(true);
            button->setStyleSheet(QStringLiteral("QPushButton { font-weight: bold; }"));
        }
        layout->addWidget(button);
        // The index is captured by value for each button. Adding 1 keeps 0 free for a dialog
        // closed without a choice: the third button has i = 2 and finishes with 3.
        QObject::connect(button, &QPushButton::clicked, dialog, [dialog, i]() { dialog->done(int(i) + 1); });
    }
    if (textLabel)
        *textLabel = label;
    return dialog;
}

// A drive labelled Foto at F: reads "Foto (F:)"; without a label the root stands alone. Passing
// both values to one arg call fills them in a single pass, so a label that itself contains %2 is
// left as it is.
QString driveName(const UserPrompts::NewDrive &drive)
{
    return drive.label.isEmpty() ? drive.root : QStringLiteral("%1 (%2)").arg(drive.label, drive.root);
}

// The result of a reconnect dialog that ran out of time. It must stay clear of the results of
// choiceDialog, which there are 0 for no choice and at most 4 for a button.
constexpr int kTimedOut = 1000;

// Starts a timer when the widget it watches is first shown: a countdown the
// user is to see counts from when it is on screen.
class StartOnShow : public QObject
{
public:
    // The timer is the parent, so this object lives exactly as long as the timer it starts and
    // nobody has to delete it.
    StartOnShow(QWidget *watched, QTimer *timer) : QObject(timer), m_timer(timer) { watched->installEventFilter(this); }

protected:
    // Only watches: the base class returns false, so the event still reaches the dialog.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // A widget can be shown more than once; the flag keeps a later show from starting the
        // countdown again.
        if (event->type() == QEvent::Show && !m_started) {
            m_started = true;
            m_timer->start();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QTimer *m_timer;
    bool m_started = false;
};

} // namespace

// Gives the chosen folder, or no value when the user cancels or the picker is destroyed while
// open. It is the shared last step of chooseFolder and of two answers of askNewDrive.
QCoro::Task<std::optional<QString>> WindowPrompts::pickFolderAt(QString title, QString startAt)
{
    // When pickFolder is set it replaces the file dialog entirely, and its answer is returned
    // unchanged.
    if (pickFolder)
        co_return co_await pickFolder(title, startAt);
    QPointer<QFileDialog> picker = new QFileDialog(m_window, title, startAt);
    picker->setObjectName(QStringLiteral("folderPicker"));
    picker->setFileMode(QFileDialog::Directory);
    picker->setOption(QFileDialog::ShowDirsOnly, true);
    const int result = co_await DialogFinished(picker);
    std::optional<QString> chosen;
    // The selection is read before the picker is deleted below, and the pointer is tested first
    // because the window may have taken the picker with it.
    if (picker && result == QDialog::Accepted && !picker->selectedFiles().isEmpty())
        chosen = picker->selectedFiles().first();
    delete picker.data();
    co_return chosen;
}

// Asks what to do with the drive and, for two of the answers, for a folder as well. The folder is
// left empty when the picker is cancelled, but the answer stands, so the caller has to look at
// both.
QCoro::Task<UserPrompts::NewDriveDecision> WindowPrompts::askNewDrive(NewDrive drive)
{
    const QString name = driveName(drive);
    // Counts in units of 2^30 bytes: 2147483648 bytes are 2 GB here.
    const QString size = argText(drive.totalBytes / (qint64(1) << 30));
    // The dialog's result is the choice's place in the list plus one.
    enum { None, Ignore, SafetyCopy, MainArchive, Index, ImportHere, Cancel };
    // The choices have to stay in the order of the enum above. The safety copy is at index 1, so
    // its button finishes with 2, which is SafetyCopy; a choice inserted in only one of the two
    // lists would shift the answers after it.
    QPointer<QDialog> dialog = choiceDialog(
        m_window, QStringLiteral("driveDialog"), tr2("Disco %1 rilevato", "Drive %1 detected").arg(name),
        tr2("%1 — %2 GB\n\nCome vuoi utilizzare questo disco?", "%1 — %2 GB\n\nHow do you want to use this drive?")
            .arg(name, size),
        {{QStringLiteral("ignore"), tr2("Ignora", "Ignore")},
         {QStringLiteral("safetyCopy"), tr2("Copia di sicurezza", "Safety copy"), true},
         {QStringLiteral("mainArchive"), tr2("Archivio principale", "Main archive")},
         {QStringLiteral("index"), QStringLiteral("Indicizza")},
         {QStringLiteral("importHere"), QStringLiteral("Importa da qui")},
         {QStringLiteral("cancel"), QStringLiteral("Annulla")}});
    const int chosen = co_await askOverMap(dialog, [](QDialog &d) { return d.result(); });
    NewDriveDecision decision;
    switch (chosen) {
    case Ignore:
        decision.answer = NewDriveAnswer::Ignore;
        break;
    case SafetyCopy:
        decision.answer = NewDriveAnswer::SafetyCopy;
        decision.folder =
            (co_await pickFolderAt(tr2("Cartella per la copia di sicurezza", "Folder for the safety copy"), drive.root))
                .value_or(QString());
        break;
    // The notice comes before the picker. Closing it without its button gives up the whole
    // question: a default decision is returned and no picker opens.
    case MainArchive: {
        QPointer<QMessageBox> notice =
            messageBox(QStringLiteral("existingFolderNotice"), QStringLiteral("⚠️ Seleziona una cartella ESISTENTE"),
                       QStringLiteral("Si aprirà una finestra per scegliere la cartella di partenza.\n\n"
                                      "• Seleziona una cartella ESISTENTE che contiene già immagini, video o PDF.\n"
                                      "• NON creare una nuova cartella vuota — non verranno trovati file.\n\n"
                                      "Esempio: F:\\Marvole oppure F:\\Foto"));
        notice->setIcon(QMessageBox::Warning);
        QPushButton *open = notice->addButton(QStringLiteral("Ho capito, apri la finestra →"), QMessageBox::AcceptRole);
        open->setObjectName(QStringLiteral("open"));
        if (co_await askOverMap(notice, {open}) != 0)
            co_return NewDriveDecision{};
        decision.answer = NewDriveAnswer::MainArchive;
        decision.folder =
            (co_await pickFolderAt(tr2("Cartella di partenza", "Starting folder"), drive.root)).value_or(QString());
        break;
    }
    case Index:
        decision.answer = NewDriveAnswer::Index;
        break;
    case ImportHere:
        decision.answer = NewDriveAnswer::ImportHere;
        break;
    // Both "Annulla" and closing the dialog end here and return the decision as it was
    // constructed.
    default:
        break;
    }
    co_return decision;
}

// Builds the choices to suit the volume, then waits for an answer or for the countdown. Backup
// volumes get two extra choices in front; closing the dialog counts as Ignore, while running out
// of time has its own answer.
QCoro::Task<UserPrompts::ReconnectAnswer> WindowPrompts::askReconnect(catalogue::Volume volume, QString driveRoot)
{
    Q_UNUSED(driveRoot);
    // The 5 seconds in the text are fixed, while the timer takes its interval from
    // reconnectTimeoutMs, so keep the two in step.
    const QString text =
        (volume.isBackup ? tr2("Questo disco è configurato come backup.", "This drive is configured as backup.")
                         : tr2("Disco rimovibile riconnesso.", "Removable drive reconnected."))
        + QStringLiteral("\n\n")
        + tr2("Il dialog si chiuderà automaticamente in 5 secondi (solo backup).",
              "This dialog will close automatically in 5 seconds (backup only).");
    // Two parallel lists: each button needs its answer at the same index. For a backup volume
    // Ignore is the third button, otherwise the first, which is why the result is looked up here
    // and not compared with an enum.
    QList<Choice> choices;
    QList<ReconnectAnswer> answers;
    if (volume.isBackup) {
        choices << Choice{QStringLiteral("backupOnly"), tr2("Solo backup", "Backup only"), true}
                << Choice{QStringLiteral("scanAndCopy"), tr2("Scandisci e copia", "Scan and copy")};
        answers << ReconnectAnswer::BackupOnly << ReconnectAnswer::ScanAndCopy;
    }
    choices << Choice{QStringLiteral("ignore"), tr2("Ignora", "Ignore")}
            << Choice{QStringLiteral("options"), tr2("Opzioni...", "Options...")};
    answers << ReconnectAnswer::Ignore << ReconnectAnswer::Options;
    QPointer<QDialog> dialog = choiceDialog(m_window, QStringLiteral("reconnectDialog"),
                                            tr2("%1 connesso", "%1 connected").arg(volume.label), text, choices);
    // The countdown starts when the dialog shows; a choice, or the dialog
    // going away, stops it (the timer is the dialog's own).
    auto *timer = new QTimer(dialog);
    timer->setObjectName(QStringLiteral("reconnectTimer"));
    timer->setSingleShot(true);
    timer->setInterval(reconnectTimeoutMs);
    // A dialog that is no longer visible has already been answered, and done would overwrite its
    // result. With the dialog as context, the connection ends when the dialog is destroyed.
    QObject::connect(timer, &QTimer::timeout, dialog, [d = dialog.data()]() {
        if (d->isVisible())
            d->done(kTimedOut);
    });
    QObject::connect(dialog, &QDialog::finished, timer, &QTimer::stop);
    // Owned by the timer, so the pointer isn't kept.
    new StartOnShow(dialog, timer);
    // True exactly while the question is awaited; it is cleared before the result is looked at, so
    // every return below leaves it false.
    m_reconnectOpen = true;
    const int chosen = co_await askOverMap(dialog, [](QDialog &d) { return d.result(); });
    m_reconnectOpen = false;
    if (chosen == kTimedOut)
        co_return ReconnectAnswer::TimedOut;
    // Turns a result back into an index: on a backup volume 3 gives answers.at(2), which is
    // Ignore. A result of 0 fails the test and falls through to Ignore as well.
    if (chosen >= 1 && chosen <= answers.size())
        co_return answers.at(chosen - 1);
    co_return ReconnectAnswer::Ignore;
}

// True only for the button that goes on to choose a folder.
QCoro::Task<bool> WindowPrompts::askIndexIntroduction()
{
    QPointer<QMessageBox> box =
        messageBox(QStringLiteral("indexIntroduction"), tr2("Indicizza cartella", "Index folder"), indexIntroductionText());
    box->setIcon(QMessageBox::Information);
    QPushButton *cancel = box->addButton(QStringLiteral("Annulla"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancel"));
    QPushButton *choose = box->addButton(QStringLiteral("Scegli cartella →"), QMessageBox::AcceptRole);
    choose->setObjectName(QStringLiteral("choose"));
    box->setDefaultButton(choose);
    box->setEscapeButton(cancel);
    // The result is the clicked button's position in this list, so 1 means choose. The order of
    // the list matters, not the order in which the buttons were added.
    co_return co_await askOverMap(box, {cancel, choose}) == 1;
}

// No value means that the user picked no folder.
QCoro::Task<std::optional<QString>> WindowPrompts::chooseFolder(QString startAt)
{
    co_return co_await pickFolderAt(tr2("Cartella da indicizzare", "Folder to index"), startAt);
}

// Tells a cancelled dialog from an empty name: cancelling gives no value, while confirming gives
// the text exactly as typed, even if that is empty.
QCoro::Task<std::optional<QString>> WindowPrompts::askVolumeName(QString folder, QString defaultName)
{
    QPointer<QDialog> dialog = new QDialog(m_window);
    dialog->setObjectName(QStringLiteral("volumeName"));
    dialog->setWindowTitle(QStringLiteral("Dai un nome al volume"));
    dialog->setModal(true);
    auto *layout = new QVBoxLayout(dialog);
    auto *path = new QLabel(QStringLiteral("Percorso: %1").arg(folder), dialog);
    path->setObjectName(QStringLiteral("path"));
    path->setTextFormat(Qt::PlainText);
    path->setWordWrap(true);
    path->setStyleSheet(QStringLiteral("color: #9aa0b4; font-size: 11px;"));
    layout->addWidget(path);
    layout->addSpacing(6);
    layout->addWidget(new QLabel(QStringLiteral("Nome volume"), dialog));
    auto *field = new QLineEdit(defaultName, dialog);
    field->setObjectName(QStringLiteral("name"));
    field->setMinimumWidth(360);
    layout->addWidget(field);
    auto *buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto *cancel = new QPushButton(QStringLiteral("Annulla"), dialog);
    cancel->setObjectName(QStringLiteral("cancel"));
    cancel->setAutoDefault(false);
    auto *save = new QPushButton(QStringLiteral("Registra e scansiona"), dialog);
    save->setObjectName(QStringLiteral("register"));
    save->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    layout->addLayout(buttons);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(save, &QPushButton::clicked, dialog, &QDialog::accept);
    field->setFocus();
    // With the suggested name selected, typing replaces it and Enter accepts it as it is.
    field->selectAll();
    QString typed;
    // The field belongs to the dialog, so its text is copied out in the callback, where the dialog
    // is at hand. Capturing typed by reference works because it lives in the coroutine's frame,
    // which lasts across the await.
    const int answer = co_await askOverMap(dialog, [field, &typed](QDialog &d) {
        typed = field->text();
        return d.result() == QDialog::Accepted ? 1 : 0;
    });
    if (answer != 1)
        co_return std::nullopt;
    co_return typed;
}

// True when the user wants the folder scanned again. Enter means scan, while Escape goes to "No",
// at position 0, and gives false.
QCoro::Task<bool> WindowPrompts::askRescanIndexedFolder(QString folder, QString label)
{
    QPointer<QMessageBox> box = messageBox(QStringLiteral("alreadyIndexed"), QStringLiteral("Cartella già indicizzata"),
                                           alreadyIndexedText(folder, label));
    box->setIcon(QMessageBox::Question);
    QPushButton *no = box->addButton(QStringLiteral("No"), QMessageBox::RejectRole);
    no->setObjectName(QStringLiteral("no"));
    QPushButton *scan = box->addButton(QStringLiteral("Scansiona"), QMessageBox::AcceptRole);
    scan->setObjectName(QStringLiteral("scan"));
    box->setDefaultButton(scan);
    box->setEscapeButton(no);
    co_return co_await askOverMap(box, {no, scan}) == 1;
}

} // namespace ombrisca::ui
