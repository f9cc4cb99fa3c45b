/*
 * Asks for a folder with a dialog awaited as a coroutine, so the caller resumes only once the
 * dialog is finished.
 */
#include "ui/folder_picker.h"

#include <QDir>
#include <QFileDialog>
#include <QPointer>

#include "ui/dialog_await.h"

namespace ombrisca::ui {

QCoro::Task<std::optional<QString>> pickFolder(QWidget *parent, QString name, QString title, QString start)
{
    // The QPointer turns null if the parent is destroyed during the wait, so the code after it can
    // tell, and deleting null does nothing.
    QPointer<QFileDialog> dialog = new QFileDialog(parent, title, start.isEmpty() ? QDir::homePath() : start);
    dialog->setObjectName(name);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    // The same picker everywhere (and one the tests can answer).
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    const int result = co_await DialogFinished(dialog);
    std::optional<QString> picked;
    if (dialog && result == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
        picked = dialog->selectedFiles().first();
    delete dialog.data();
    co_return picked;
}

} // namespace ombrisca::ui
