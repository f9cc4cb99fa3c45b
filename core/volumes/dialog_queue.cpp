/*
 * Runs actions one after another: a newcomer to a busy queue waits on its own latch, and the run
 * that finishes fires the first latch in line.
 */
#include "core/volumes/dialog_queue.h"

#include "core/base/log_service.h"

namespace ombrisca::volumes {

QCoro::Task<> VolumeDialogQueue::run(std::function<QCoro::Task<>()> action)
{
    if (m_busy) {
        // Lives in this coroutine's frame, suspended here until the latch fires, so the queued
        // pointer stays valid meanwhile.
        async::Latch turn;
        m_waiting.push_back(&turn);
        co_await turn;
    }
    m_busy = true;
    try {
        co_await action();
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("[Volume] Dialogo non riuscito: %1").arg(QString::fromUtf8(e.what())));
    } catch (...) {
        LogService::write(QStringLiteral("[Volume] Dialogo non riuscito"));
    }
    if (m_waiting.empty()) {
        m_busy = false;
        co_return;
    }
    // The queue stays busy: it passes straight to the next in line.
    async::Latch *next = m_waiting.front();
    m_waiting.pop_front();
    next->fire();
}

} // namespace ombrisca::volumes
