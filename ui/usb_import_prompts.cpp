/*
 * Asks the user the questions of a USB import and shows its progress, in dialogs parented to the
 * window. Each question is a coroutine that builds a dialog, waits on DialogFinished, reads the
 * answer, deletes the dialog and returns. The dialogs are held in QPointers because the window, as
 * parent, can destroy them during the wait. The progress dialog is not awaited: openProgress()
 * leaves it up, the import's statusChanged signal feeds its label, and closeProgress() or the
 * cancel button takes it down.
 */
#include "ui/usb_import_prompts.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/base/i18n.h"
#include "ui/dialog_await.h"
#include "ui/folder_picker.h"

namespace ombrisca::ui {

namespace {

// Stays up until the import closes it or the user cancels: Escape and the
// window's close button do nothing.
class ImportProgressDialog : public QDialog
{
public:
    using QDialog::QDialog;
    // QDialog sends both Escape and its close event through reject(). With nothing done here the
    // dialog stays visible, so the close is ignored; hide() does not pass through reject() and
    // still works.
    void reject() override {}
};

} // namespace

WindowImportPrompts::WindowImportPrompts(QWidget *window, safety::UsbImport &import)
    : m_window(window), m_import(import)
{
}

WindowImportPrompts::~WindowImportPrompts()
{
    // The dialog belongs to the window and could outlive this object, while its cancel button's
    // handler uses this. If it is already gone the pointer is null and the delete does nothing.
    delete m_progress.data();
}

QCoro::Task<> WindowImportPrompts::setMapHidden(bool hidden)
{
    // With no callback set there is no map to wait for, and the task completes at once.
    if (mapHidden)
        co_await mapHidden(hidden);
}

QCoro::Task<bool> WindowImportPrompts::askIntroduction()
{
    QPointer<QMessageBox> box = new QMessageBox(m_window);
    box->setObjectName(QStringLiteral("usbImportIntro"));
    box->setWindowTitle(tr2("Importa da USB", "Import from USB"));
    box->setTextFormat(Qt::PlainText);
    box->setText(QStringLiteral(
        "Collega il disco USB e scegli la cartella sorgente da importare.\n\nI file verranno copiati nel volume "
        "archivio:\n  • Immagini → archivio/Pictures\n  • Video    → archivio/Videos\n  • Documenti→ "
        "archivio/Documents\n\nI file già presenti (stesso nome e dimensione) vengono saltati."));
    box->addButton(QStringLiteral("Annulla"), QMessageBox::RejectRole);
    QAbstractButton *choose = box->addButton(QStringLiteral("Scegli cartella →"), QMessageBox::AcceptRole);
    co_await DialogFinished(box);
    // If the window took the box with it during the wait, box is null and the answer is no. It is
    // tested first because clickedButton() needs a live box. Any way out other than the accept
    // button also gives false.
    const bool goOn = box && box->clickedButton() == choose;
    delete box.data();
    co_return goOn;
}

QCoro::Task<std::optional<QString>> WindowImportPrompts::pickSourceFolder()
{
    co_return co_await pickFolder(m_window, QStringLiteral("usbImportFolder"), tr2("Importa da USB", "Import from USB"),
                                  QString());
}

QCoro::Task<> WindowImportPrompts::showNoArchive()
{
    QPointer<QMessageBox> box = new QMessageBox(m_window);
    box->setObjectName(QStringLiteral("usbImportNoArchive"));
    box->setWindowTitle(QStringLiteral("Nessun archivio configurato"));
    box->setText(QStringLiteral("Non hai nessun volume archivio registrato.\nCollega prima il disco archivio e "
                                "registralo tramite la rilevazione automatica."));
    box->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    co_await DialogFinished(box);
    delete box.data();
}

QCoro::Task<std::optional<qint64>> WindowImportPrompts::chooseVolume(QList<catalogue::Volume> volumes)
{
    QPointer<QDialog> dialog = new QDialog(m_window);
    dialog->setObjectName(QStringLiteral("usbImportVolumes"));
    dialog->setWindowTitle(QStringLiteral("Scegli volume destinazione"));
    auto *layout = new QVBoxLayout(dialog);
    auto *title = new QLabel(QStringLiteral("Scegli volume destinazione"), dialog);
    title->setStyleSheet(QStringLiteral("font-weight: bold;"));
    layout->addWidget(title);
    auto *list = new QListWidget(dialog);
    list->setObjectName(QStringLiteral("volumeList"));
    for (const catalogue::Volume &v : volumes)
        list->addItem(QStringLiteral("%1  (%2)").arg(v.label, v.scanFrom.value_or(QString())));
    layout->addWidget(list);
    std::optional<qint64> chosen;
    // Rows were added in the order of volumes, so the row number indexes the captured copy. A
    // single click chooses and closes; closing without a click leaves chosen empty. The reference
    // to chosen holds because the dialog is deleted before the coroutine returns.
    QObject::connect(list, &QListWidget::itemClicked, dialog, [&chosen, list, volumes, d = dialog.data()]() {
        const int row = list->currentRow();
        if (row >= 0 && row < volumes.size())
            chosen = volumes.at(row).id;
        d->accept();
    });
    dialog->resize(420, 240);
    co_await DialogFinished(dialog);
    delete dialog.data();
    co_return chosen;
}

void WindowImportPrompts::openProgress()
{
    delete m_progress.data();
    auto *dialog = new ImportProgressDialog(m_window);
    dialog->setObjectName(QStringLiteral("usbImportProgress"));
    dialog->setWindowTitle(QStringLiteral("Importazione in corso"));
    dialog->setModal(true);
    auto *layout = new QVBoxLayout(dialog);
    auto *title = new QLabel(QStringLiteral("Importazione in corso"), dialog);
    title->setStyleSheet(QStringLiteral("font-weight: bold;"));
    layout->addWidget(title);
    m_status = new QLabel(dialog); // the import says what it does at once
    m_status->setObjectName(QStringLiteral("usbImportStatus"));
    m_status->setTextFormat(Qt::PlainText);
    m_status->setMinimumWidth(380);
    layout->addWidget(m_status);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    auto *cancel = new QPushButton(QStringLiteral("Annulla"), dialog);
    cancel->setObjectName(QStringLiteral("usbImportCancel"));
    row->addWidget(cancel);
    layout->addLayout(row);
    // The label is the receiver, so the connection ends when the dialog is destroyed.
    QObject::connect(&m_import, &safety::UsbImport::statusChanged, m_status, &QLabel::setText);
    // Deletion is deferred because the button emitting this signal is a child of the dialog.
    QObject::connect(cancel, &QPushButton::clicked, dialog, [this, dialog]() {
        m_import.cancel();
        dialog->hide();
        dialog->deleteLater();
    });
    m_progress = dialog;
    dialog->show();
}

void WindowImportPrompts::closeProgress()
{
    if (m_progress) {
        m_progress->hide();
        m_progress->deleteLater();
    }
    // Cleared now, as the deferred deletion would leave progressDialog() returning a closed dialog
    // until the event loop runs.
    m_progress = nullptr;
}

} // namespace ombrisca::ui
