/*
 * Runs database jobs one at a time, in the order posted, on a single worker thread that alone
 * opens and drops its connection. Queries are wrapped as jobs, queued under a mutex and picked up
 * by the worker loop; closing refuses new jobs but finishes the queued ones. A separate gate
 * admits many readers together or one swap alone.
 */
#include "core/base/database.h"

#include <sqlite3.h>

#include <chrono>

namespace ombrisca {

// A waiting swap holds back new readers, so a steady stream of them cannot starve it. Example: A
// is inside, a swap waits, B arrives. If A leaves, the swap goes first; if nobody leaves for
// kStuckReadersMs, B is let in, m_readers becomes 2, and the swap waits for both.
void ReaderGate::lock_shared()
{
    std::unique_lock lock(m_mutex);
    while (m_swapping || m_swapsWaiting > 0) {
        const quint64 leftBefore = m_readersLeft;
        const bool moved = m_changed.wait_for(lock, std::chrono::milliseconds(kStuckReadersMs), [&]() {
            return (!m_swapping && m_swapsWaiting == 0) || m_readersLeft != leftBefore;
        });
        // Readers in, a swap waiting for them, and none of them has left
        // for a while: they may be waiting for this one.
        if (!moved && !m_swapping && m_readers > 0)
            break;
    }
    ++m_readers;
}

void ReaderGate::unlock_shared()
{
    {
        std::lock_guard lock(m_mutex);
        --m_readers;
        // Counts departures and never goes down, so a waiter notices one even when m_readers is
        // back at its old value.
        ++m_readersLeft;
    }
    m_changed.notify_all();
}

void ReaderGate::lock()
{
    std::unique_lock lock(m_mutex);
    ++m_swapsWaiting;
    m_changed.wait(lock, [this]() { return !m_swapping && m_readers == 0; });
    --m_swapsWaiting;
    m_swapping = true;
}

void ReaderGate::unlock()
{
    {
        std::lock_guard lock(m_mutex);
        m_swapping = false;
    }
    m_changed.notify_all();
}

Database::Database(Options options, QObject *parent)
    : QObject(parent), m_options(std::move(options))
{
    m_worker = std::thread([this]() { workerLoop(); });
}

Database::~Database()
{
    close();
}

// Returns after the queued jobs have run. It must not be called from a job, because the worker
// would then join itself.
void Database::close()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return;
        m_closed = true;
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_worker.joinable())
        m_worker.join();
}

bool Database::isClosed() const
{
    std::lock_guard lock(m_mutex);
    return m_closed;
}

void Database::ensureOpenForJobs() const
{
    if (isClosed())
        throw sql::SqlError(SQLITE_MISUSE, QStringLiteral("database closed"));
}

void Database::post(std::function<void()> job)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            throw sql::SqlError(SQLITE_MISUSE, QStringLiteral("database closed"));
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

async::OffThread<int>::Submit Database::submitter()
{
    return [this](std::function<void()> job) { post(std::move(job)); };
}

void Database::workerLoop()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this]() { return m_stopping || !m_jobs.empty(); });
            if (m_jobs.empty())
                break; // stopping and drained
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        // Run with the mutex released, so a job may post another without deadlock.
        job();
    }
    // Closed here so that the connection ends on the thread that used it.
    m_connection.reset();
}

sql::Connection &Database::workerConnection()
{
    if (!m_connection) {
        // Opened on first use; a failed open is reported to that job and
        // tried again by the next one.
        if (m_options.beforeOpenWorker)
            m_options.beforeOpenWorker();
        auto connection = sql::Connection::open(m_options.path, {});
        if (m_options.onOpenWorker)
            m_options.onOpenWorker(*connection);
        // Stored only once onOpenWorker has returned; if it throws, the half-prepared connection
        // is dropped and m_connection stays empty.
        m_connection = std::move(connection);
    }
    return *m_connection;
}

void Database::dropWorkerConnection()
{
    m_connection.reset();
    if (m_options.afterFileReplaced)
        m_options.afterFileReplaced();
}

QCoro::Task<sql::Rows> Database::query(QString sqlText, sql::Params params)
{
    co_return co_await run([sqlText = std::move(sqlText), params = std::move(params)](sql::Connection &c) {
        return c.query(sqlText, params);
    });
}

QCoro::Task<sql::ExecResult> Database::execute(QString sqlText, sql::Params params)
{
    co_return co_await run([sqlText = std::move(sqlText), params = std::move(params)](sql::Connection &c) {
        return c.execute(sqlText, params);
    });
}

} // namespace ombrisca
