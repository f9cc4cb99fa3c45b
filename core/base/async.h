#pragma once

// The program's concurrency model, in one place.
//
// * All program logic runs on the main thread's Qt event loop. Long flows are
//   coroutines returning QCoro::Task<T>; "wait" is co_await, "start" is
//   launch(). Tasks interleave only at their co_awaits, so program state needs
//   no locks.
// * SQL runs on the catalogue's single database worker (see database.h).
// * Pure work on plain data (hashing, parsing, encoding) runs on Qt's global
//   thread pool through runPure(); it must not touch program state, only its
//   arguments and its return value.
//
// Every awaitable here resumes the waiting coroutine on the thread that
// awaited it, through that thread's event loop, so code after a co_await is
// back on the main thread.

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QMetaObject>
#include <QString>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace ombrisca::async {

namespace detail {
template<typename R>
using Storage = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
} // namespace detail

// Runs `work` somewhere else (wherever `submit` puts it) and resumes the
// awaiting coroutine on its own thread with the result or the exception.
template<typename R>
class OffThread
{
public:
    using Submit = std::function<void(std::function<void()>)>;

    OffThread(Submit submit, std::function<R()> work)
        : m_submit(std::move(submit)), m_work(std::move(work))
    {
    }

    // With an owner: when the owner is gone by the time the work is done,
    // the awaiting coroutine is not resumed at all (its frame is left to the
    // end of the process), since what it would go on with has been torn
    // down with the owner.
    OffThread(Submit submit, std::function<R()> work, std::weak_ptr<const void> owner)
        : m_submit(std::move(submit)), m_work(std::move(work)), m_owner(std::move(owner)), m_guarded(true)
    {
    }

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> handle)
    {
        // The event dispatcher is a QObject that lives exactly as long as the
        // awaiting thread's event loop; posting to it resumes us there.
        QObject *home = QAbstractEventDispatcher::instance(QThread::currentThread());
        Q_ASSERT_X(home, "OffThread", "awaiting thread has no event loop");
        m_submit([this, handle, home]() {
            try {
                if constexpr (std::is_void_v<R>) {
                    m_work();
                    m_value.emplace();
                } else {
                    m_value.emplace(m_work());
                }
            } catch (...) {
                m_error = std::current_exception();
            }
            QMetaObject::invokeMethod(
                home,
                [handle, owner = m_owner, guarded = m_guarded]() {
                    if (guarded && owner.expired())
                        return;
                    handle.resume();
                },
                Qt::QueuedConnection);
        });
    }

    R await_resume()
    {
        if (m_error)
            std::rethrow_exception(m_error);
        if constexpr (!std::is_void_v<R>)
            return std::move(*m_value);
    }

private:
    Submit m_submit;
    std::function<R()> m_work;
    std::optional<detail::Storage<R>> m_value;
    std::exception_ptr m_error;
    std::weak_ptr<const void> m_owner;
    bool m_guarded = false;
};

// A one-shot event a coroutine can wait for: fire() resumes the waiter (if
// any) through the event loop of the thread it waits on, never from inside
// the caller of fire(). Waiting after the fire does not suspend. Lives in
// the waiting coroutine's frame; fire() after that frame is gone is an error,
// so whatever fires it must not outlive the frame either.
class Latch
{
public:
    bool isFired() const { return m_fired; }
    void fire()
    {
        if (m_fired)
            return;
        m_fired = true;
        if (auto waiter = std::exchange(m_waiter, nullptr)) {
            QMetaObject::invokeMethod(m_home, [waiter]() { waiter.resume(); }, Qt::QueuedConnection);
        }
    }

    auto operator co_await()
    {
        struct Awaiter
        {
            Latch &latch;
            bool await_ready() const noexcept { return latch.m_fired; }
            void await_suspend(std::coroutine_handle<> handle)
            {
                latch.m_home = QAbstractEventDispatcher::instance(QThread::currentThread());
                latch.m_waiter = handle;
            }
            void await_resume() const noexcept {}
        };
        return Awaiter{*this};
    }

private:
    bool m_fired = false;
    std::coroutine_handle<> m_waiter;
    QObject *m_home = nullptr;
};

// Runs pure work on Qt's global thread pool and waits for its result.
template<typename F>
auto runPure(F work) -> QCoro::Task<std::invoke_result_t<F>>
{
    using R = std::invoke_result_t<F>;
    auto submit = [](std::function<void()> job) { QThreadPool::globalInstance()->start(std::move(job)); };
    co_return co_await OffThread<R>(submit, std::function<R()>(std::move(work)));
}

// Runs a task to completion in a nested event loop and returns its result or
// rethrows its exception. For entry points (command-line tools, tests) only:
// program logic co_awaits instead. (QCoro::waitFor never returns when the
// task throws.)
template<typename T>
T blockOn(QCoro::Task<T> &&task)
{
    QEventLoop loop;
    bool done = false;
    std::optional<detail::Storage<T>> result;
    std::exception_ptr error;
    auto runner = [&]() -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                result.emplace();
            } else {
                result.emplace(co_await std::move(task));
            }
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = runner();
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

// A zero-length wait: lets the event loop run once before going on.
QCoro::Task<> yieldOnce();

// Waits the given number of milliseconds without blocking the event loop.
QCoro::Task<> sleepMs(int milliseconds);

// The same wait for a coroutine of `context`: when the context is destroyed
// first, the waiting coroutine is never resumed (it would go on inside a
// destroyed object), and its frame is left to the end of the program.
inline auto sleepMs(const QObject *context, int milliseconds)
{
    struct Awaiter
    {
        const QObject *context;
        int milliseconds;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle)
        {
            QTimer::singleShot(milliseconds, context, [handle]() { handle.resume(); });
        }
        void await_resume() const noexcept {}
    };
    return Awaiter{context, milliseconds};
}

// Starts a task without waiting for it. An exception that escapes it is
// logged as "{what}: {error}" instead of being lost.
void launch(QCoro::Task<> task, const QString &what);

} // namespace ombrisca::async
