#include "core/base/async.h"

#include "core/base/log_service.h"

namespace ombrisca::async {

QCoro::Task<> yieldOnce()
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
}

QCoro::Task<> sleepMs(int milliseconds)
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(milliseconds));
}

namespace {
QCoro::Task<> guarded(QCoro::Task<> task, QString what)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("%1: %2").arg(what, QString::fromUtf8(e.what())));
    } catch (...) {
        LogService::write(QStringLiteral("%1: errore sconosciuto").arg(what));
    }
}
} // namespace

void launch(QCoro::Task<> task, const QString &what)
{
    // The returned task is dropped on purpose: the coroutine frame lives on
    // until it finishes.
    (void)guarded(std::move(task), what);
}

} // namespace ombrisca::async
