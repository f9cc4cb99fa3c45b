#include "ui/window_prompts.h"

#include <QMetaObject>
#include <QPointer>
#include <QWidget>

#include <memory>

#include "ui/agreement_dialog.h"
#include "ui/dialog_await.h"

namespace ombrisca::ui {

QCoro::Task<UserPrompts::AgreementAnswer> WindowPrompts::askAgreement()
{
    // A top-level dialog: the window may still be hidden (started at log-on).
    QPointer<AgreementDialog> dialog = new AgreementDialog(nullptr);
    dialog->setObjectName(QStringLiteral("agreement"));
    const int result = co_await DialogFinished(dialog);
    delete dialog.data();
    if (result == QDialog::Accepted)
        co_return AgreementAnswer::Accepted;
    // Declined: the window closes, and with no tray yet to keep the program
    // alive that ends it.
    if (m_window)
        QMetaObject::invokeMethod(m_window, "close", Qt::QueuedConnection);
    co_return AgreementAnswer::Declined;
}

} // namespace ombrisca::ui
