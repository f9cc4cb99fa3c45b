/*
 * Serialises dialog coroutines by ticket: run() takes the next number and waits on done until
 * m_servingTicket reaches it, so actions start in the order of the calls.
 */
#include "core/volumes/dialog_queue.h"

#include <qcoro/qcorosignal.h>

#include "core/base/log_service.h"

namespace ombrisca::volumes {

QCoro::Task<> VolumeDialogQueue::run(std::function<QCoro::Task<>()> action)
{
    const quint64 ticket = m_nextTicket++;
    // One done wakes all waiters, so each checks its number again.
    while (ticket != m_servingTicket)
        co_await qCoro(this, &VolumeDialogQueue::done);
    try {
        co_await action();
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("[Volume] Dialogo non riuscito: %1").arg(QString::fromUtf8(e.what())));
    } catch (...) {
        LogService::write(QStringLiteral("[Volume] Dialogo non riuscito"));
    }
    // Reached after a failed action too; otherwise later tickets would wait forever.
    ++m_servingTicket;
    Q_EMIT done();
}

} // namespace ombrisca::volumes
