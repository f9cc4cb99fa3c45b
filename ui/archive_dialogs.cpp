/*
 * Asks the user what a backup export or import needs: a password, a file, an export-or-import
 * choice, or consent to replace the catalogue. Each prompt is a coroutine that creates a dialog as
 * a child of the window, suspends until it finishes, reads the answer out of it and then deletes
 * it. The dialog is held in a QPointer because the window may destroy it during the wait, and a
 * vanished dialog counts as a cancelled one. The password dialog also rates what is typed during
 * an export, and its confirm button asks again before a weak password is accepted.
 */
#include "ui/archive_dialogs.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/base/i18n.h"
#include "core/safety/password_strength.h"
#include "ui/dialog_await.h"

namespace ombrisca::ui {

namespace {

// Maps a strength colour to the hex text that showStrength() puts into a style sheet. The switch
// has no default, so a compiler can warn when a new enumerator is not handled; a value outside the
// four gives an empty string.
QString colourName(safety::PasswordStrength::Colour colour)
{
    switch (colour) {
    case safety::PasswordStrength::Colour::Red:
        return QStringLiteral("#ef5350");
    case safety::PasswordStrength::Colour::Orange:
        return QStringLiteral("#ffa726");
    case safety::PasswordStrength::Colour::Yellow:
        return QStringLiteral("#fdd835");
    case safety::PasswordStrength::Colour::Green:
        return QStringLiteral("#66bb6a");
    }
    return QString();
}

// Adds a button that does not react to Enter pressed in the password field. QDialogButtonBox owns
// the button, and the object name is how it can be found from outside.
QPushButton *plainButton(QDialogButtonBox *box, const QString &name, const QString &text, QDialogButtonBox::ButtonRole role)
{
    QPushButton *button = box->addButton(text, role);
    button->setObjectName(name);
    // Enter belongs to the field: it takes the text as it is.
    button->setAutoDefault(false);
    // QDialog would otherwise click its default button on Enter, so confirm() would run besides
    // the field's own returnPressed connection.
    button->setDefault(false);
    return button;
}

} // namespace

BackupPasswordDialog::BackupPasswordDialog(bool forExport, QWidget *parent) : QDialog(parent), m_forExport(forExport)
{
    setObjectName(QStringLiteral("backupPassword"));
    setWindowTitle(forExport ? QStringLiteral("Password di protezione") : QStringLiteral("Password del backup"));
    auto *layout = new QVBoxLayout(this);
    auto *text = new QLabel(forExport ? QStringLiteral("Lascia vuota per un ZIP senza protezione (non consigliato).\n"
                                                       "Conserva la password: senza di essa non potrai importare.")
                                      : QStringLiteral("Inserisci la password usata durante l'esportazione.\n"
                                                       "Lascia vuota se il backup non era protetto."),
                                      this);
    text->setObjectName(QStringLiteral("passwordText"));
    layout->addWidget(text);
    m_field = new QLineEdit(this);
    m_field->setObjectName(QStringLiteral("passwordField"));
    m_field->setEchoMode(QLineEdit::Password);
    m_field->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 8226; }"));
    m_field->setMinimumWidth(360);
    layout->addWidget(m_field);
    m_strength = new QLabel(this);
    m_strength->setObjectName(QStringLiteral("passwordStrength"));
    // An import only has to match the password used earlier, so its strength is not rated and the
    // label stays hidden.
    m_strength->setVisible(forExport);
    layout->addWidget(m_strength);
    auto *buttons = new QDialogButtonBox(this);
    plainButton(buttons, QStringLiteral("cancel"), tr2("Annulla", "Cancel"), QDialogButtonBox::RejectRole);
    m_confirm = plainButton(buttons, QStringLiteral("confirm"),
                            forExport ? QStringLiteral("Esporta") : QStringLiteral("Importa"), QDialogButtonBox::AcceptRole);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // The click is connected directly, not through the button box's accepted signal, so that
    // confirm() decides whether the dialog may close. Enter in the field takes the other route and
    // calls accept() at once.
    connect(m_confirm, &QPushButton::clicked, this, &BackupPasswordDialog::confirm);
    connect(m_field, &QLineEdit::returnPressed, this, &QDialog::accept);
    connect(m_field, &QLineEdit::textChanged, this, &BackupPasswordDialog::showStrength);
    layout->addWidget(buttons);
    // textChanged has not fired yet, so this call rates the still empty field and gives the label
    // its first text.
    showStrength();
    m_field->setFocus();
}

void BackupPasswordDialog::showStrength()
{
    if (!m_forExport)
        return;
    const safety::PasswordStrength strength = safety::passwordStrength(m_field->text());
    m_strength->setText(strength.label);
    m_strength->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(colourName(strength.colour)));
}

// Accepts at once for an import, or for an export whose score reaches kAcceptedPasswordScore.
// Otherwise it opens a question and returns with this dialog still open; the answer arrives later
// in the finished handler.
void BackupPasswordDialog::confirm()
{
    if (!m_forExport || safety::passwordStrength(m_field->text()).score >= safety::kAcceptedPasswordScore) {
        accept();
        return;
    }
    m_weak = new QMessageBox(this);
    m_weak->setAttribute(Qt::WA_DeleteOnClose);
    m_weak->setObjectName(QStringLiteral("weakPassword"));
    m_weak->setWindowTitle(tr2("Password debole", "Weak password"));
    m_weak->setText(QStringLiteral("La password è vuota o debole.\nIl file ZIP sarà poco protetto.\n\nVuoi procedere comunque?"));
    QPushButton *change = m_weak->addButton(tr2("Cambia", "Change"), QMessageBox::RejectRole);
    change->setObjectName(QStringLiteral("change"));
    QPushButton *proceed = m_weak->addButton(tr2("Procedi", "Proceed"), QMessageBox::AcceptRole);
    proceed->setObjectName(QStringLiteral("proceed"));
    // Enter in the question goes back to the field; going on with a weak password takes a
    // deliberate choice.
    m_weak->setDefaultButton(change);
    // The clicked button is compared because the result code of a message box with custom buttons
    // does not identify the choice. Any ending other than "proceed" returns the focus to the field
    // with its text intact.
    connect(m_weak, &QMessageBox::finished, this, [this, proceed, weak = m_weak]() {
        if (weak && weak->clickedButton() == proceed)
            accept();
        else
            m_field->setFocus();
    });
    m_weak->open();
}

// No value means the dialog was not accepted, while an empty string is a real answer: no password.
// The field is cleared on the way out, so the text can be taken only once.
std::optional<QString> BackupPasswordDialog::takePassword()
{
    if (result() != QDialog::Accepted)
        return std::nullopt;
    QString text = m_field->text();
    m_field->clear();
    return text;
}

QCoro::Task<std::optional<QString>> WindowArchivePrompts::askBackupPassword(bool forExport)
{
    QPointer<BackupPasswordDialog> dialog = new BackupPasswordDialog(forExport, m_window);
    co_await DialogFinished(dialog);
    // The password has to be taken before the delete below, since it lives in the dialog's field.
    std::optional<QString> password = dialog ? dialog->takePassword() : std::nullopt;
    delete dialog.data();
    co_return password;
}

// Returns true only for an explicit click on the replace button. Cancel is the default button, so
// a stray Enter leaves the catalogue alone, and closing the box or losing it with its window also
// gives false.
QCoro::Task<bool> WindowArchivePrompts::confirmReplaceCatalogue()
{
    QPointer<QMessageBox> box = new QMessageBox(m_window);
    box->setObjectName(QStringLiteral("replaceCatalogue"));
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(QStringLiteral("⚠️  Ripristina database"));
    box->setText(QStringLiteral("Questa operazione sostituirà TUTTI i dati attuali:\nfoto, tag, descrizioni, volumi, "
                                "posizioni GPS.\n\nI dati correnti andranno perduti.\nContinuare?"));
    QPushButton *cancel = box->addButton(tr2("Annulla", "Cancel"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancel"));
    QPushButton *replace = box->addButton(tr2("Sostituisci tutto", "Replace all"), QMessageBox::AcceptRole);
    replace->setObjectName(QStringLiteral("replaceAll"));
    replace->setStyleSheet(QStringLiteral("QPushButton { background: #c62828; color: #ffffff; border: 1px solid #e04848; "
                                          "border-radius: 3px; padding: 4px 14px; }"));
    box->setDefaultButton(cancel);
    co_await DialogFinished(box);
    const bool yes = box && box->clickedButton() == replace;
    delete box.data();
    co_return yes;
}

QCoro::Task<std::optional<QString>> WindowArchivePrompts::pickArchive(ArchiveKind kind)
{
    QPointer<QFileDialog> dialog = new QFileDialog(m_window);
    dialog->setObjectName(QStringLiteral("archivePicker"));
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    // A catalogue is restored from a .zip only; the other kind also accepts .ombrisca files.
    dialog->setNameFilter(kind == ArchiveKind::Catalogue ? QStringLiteral("ZIP backup (*.zip)")
                                                         : QStringLiteral("Backup Ombrisca (*.zip *.ombrisca)"));
    const int result = co_await DialogFinished(dialog);
    std::optional<QString> chosen;
    // The dialog pointer is tested first, because selectedFiles() may be called only if the dialog
    // outlived the wait.
    if (dialog && result == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
        chosen = dialog->selectedFiles().first();
    delete dialog.data();
    co_return chosen;
}

// The strings are taken by value, so the coroutine frame holds its own copies and does not depend
// on the caller's.
QCoro::Task<> WindowArchivePrompts::showMessage(QString name, QString title, QString text)
{
    QPointer<QMessageBox> box = new QMessageBox(m_window);
    box->setObjectName(name);
    box->setWindowTitle(title);
    // With the default automatic format, text that looks like HTML would be rendered as markup
    // instead of shown literally.
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    box->setStandardButtons(QMessageBox::Ok);
    co_await DialogFinished(box);
    delete box.data();
}

// Returns 0 for export, 1 for import and no value when cancelled. Both action buttons have
// AcceptRole, so only comparing the clicked button tells them apart.
QCoro::Task<std::optional<int>> WindowArchivePrompts::askExportOrImport(bool catalogue)
{
    QPointer<QMessageBox> box = new QMessageBox(m_window);
    box->setObjectName(catalogue ? QStringLiteral("databaseChoice") : QStringLiteral("tagsChoice"));
    box->setWindowTitle(catalogue ? tr2("Database completo", "Full database") : tr2("Tag e titoli", "Tags and titles"));
    box->setText(box->windowTitle());
    QPushButton *exporting = box->addButton(catalogue ? tr2("Esporta database (backup completo)", "Export database (full backup)")
                                                      : tr2("Esporta tag e titoli", "Export tags and titles"),
                                            QMessageBox::AcceptRole);
    exporting->setObjectName(QStringLiteral("export"));
    QPushButton *importing = box->addButton(catalogue ? tr2("Importa database (ripristina backup)",
                                                            "Import database (restore backup)")
                                                      : tr2("Importa tag e titoli", "Import tags and titles"),
                                            QMessageBox::AcceptRole);
    importing->setObjectName(QStringLiteral("import"));
    QPushButton *cancel = box->addButton(tr2("Annulla", "Cancel"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancel"));
    // Escape and the window's close button then count as a click on cancel, which leaves the
    // choice empty.
    box->setEscapeButton(cancel);
    co_await DialogFinished(box);
    std::optional<int> choice;
    if (box && box->clickedButton() == exporting)
        choice = 0;
    else if (box && box->clickedButton() == importing)
        choice = 1;
    delete box.data();
    co_return choice;
}

} // namespace ombrisca::ui
