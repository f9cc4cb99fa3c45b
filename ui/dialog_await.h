#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <coroutine>

namespace ombrisca::ui {

// Opens a dialog window-modally and resumes the awaiting coroutine with its
// result once it is finished (Rejected when it is destroyed unanswered). The
// resume goes through the event loop, never from inside the dialog's own
// done(), so the awaiting code may delete the dialog.
class DialogFinished
{
public:
    explicit DialogFinished(QDialog *dialog) : m_dialog(dialog) {}
    DialogFinished(const DialogFinished &) = delete;
    DialogFinished &operator=(const DialogFinished &) = delete;

    bool await_ready() const noexcept { return m_dialog.isNull(); }

    void await_suspend(std::coroutine_handle<> handle)
    {
        auto finish = [this, handle](int result) {
            if (m_resumed)
                return;
            m_resumed = true;
            QObject::disconnect(m_finished);
            QObject::disconnect(m_destroyed);
            m_result = result;
            handle.resume();
        };
        m_finished = QObject::connect(m_dialog, &QDialog::finished, &m_guard, finish, Qt::QueuedConnection);
        m_destroyed = QObject::connect(m_dialog, &QObject::destroyed, &m_guard,
                                       [finish]() { finish(QDialog::Rejected); }, Qt::QueuedConnection);
        m_dialog->open();
    }

    int await_resume() const noexcept { return m_result; }

private:
    QPointer<QDialog> m_dialog;
    QObject m_guard; // the connections die with the awaiter
    QMetaObject::Connection m_finished;
    QMetaObject::Connection m_destroyed;
    int m_result = QDialog::Rejected;
    bool m_resumed = false;
};

} // namespace ombrisca::ui
