#pragma once

#include <QObject>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "core/base/async.h"
#include "core/base/sqlite.h"

// The asynchronous front of one SQLite database file.
//
// Threading rules:
// * One dedicated worker thread owns the read-write connection. It runs jobs
//   one at a time, in the order they were queued, so nothing ever interleaves
//   inside a job.
// * query()/execute() queue one statement; transaction() queues one job that
//   runs all its statements between BEGIN and COMMIT on the worker, so no other
//   statement of the program can slip in between them.
// * readOnly() opens a separate read-only connection on a pool thread for a
//   heavy query; WAL journaling lets it read while the worker writes.
// * Await these only from the thread that owns the event loop (the main
//   thread); the coroutine resumes there.
// * The job functions run on another thread: they may touch only their own
//   captured values and the Connection they are handed.
//
// The connection is opened lazily by the first job; `onOpen` runs on every
// connection this object opens (the worker's and each read-only one), which
// is how the catalogue registers its SQL functions and creates its schema.

namespace ombrisca {

// Shared by the read-only connections while they are open, taken whole by
// a swap of the file. Unlike std::shared_mutex (which lets readers in for as
// long as any reader holds it), a swap that waits stops new readers from
// coming in, so a steady stream of reads cannot hold it off for ever.
//
// A reader may be waiting, on its thread, for another reader to end (one
// that came in after the swap began to wait). So that such a pair cannot
// hold the swap and each other for ever, a reader kept out that sees no
// reader leave for a while comes in after all. Any thread.
class ReaderGate
{
public:
    static constexpr int kStuckReadersMs = 1'000;

    void lock_shared();
    void unlock_shared();
    void lock();
    void unlock();

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_readers = 0;
    int m_swapsWaiting = 0;
    bool m_swapping = false;
    quint64 m_readersLeft = 0; // readers that have left, ever
};

class Database : public QObject
{
    Q_OBJECT
public:
    using OnOpen = std::function<void(sql::Connection &)>;

    struct Options
    {
        QString path;
        // Runs on the worker's thread before its connection is opened (even
        // opening may write to the file); throwing refuses the open.
        std::function<void()> beforeOpenWorker;
        // Runs on the worker's connection right after it is opened.
        OnOpen onOpenWorker;
        // Runs on every read-only connection right after it is opened.
        OnOpen onOpenReadOnly;
        // Runs on the worker's thread after replaceFile() closed the
        // connection: what was learnt about the old file is forgotten.
        std::function<void()> afterFileReplaced;
    };

    explicit Database(Options options, QObject *parent = nullptr);
    ~Database() override;

    const QString &path() const { return m_options.path; }

    QCoro::Task<sql::Rows> query(QString sqlText, sql::Params params = {});
    QCoro::Task<sql::ExecResult> execute(QString sqlText, sql::Params params = {});

    // Runs fn(Connection&) on the worker and waits for its result.
    template<typename F>
    auto run(F fn) -> QCoro::Task<std::invoke_result_t<F, sql::Connection &>>
    {
        using R = std::invoke_result_t<F, sql::Connection &>;
        ensureOpenForJobs();
        co_return co_await async::OffThread<R>(
            submitter(), [this, fn = std::move(fn)]() mutable -> R { return fn(workerConnection()); }, m_alive);
    }

    // Runs fn(Connection&) on the worker inside one transaction.
    template<typename F>
    auto transaction(F fn) -> QCoro::Task<std::invoke_result_t<F, sql::Connection &>>
    {
        using R = std::invoke_result_t<F, sql::Connection &>;
        ensureOpenForJobs();
        co_return co_await async::OffThread<R>(
            submitter(), [this, fn = std::move(fn)]() mutable -> R { return workerConnection().transaction(fn); },
            m_alive);
    }

    // Runs fn(Connection&) on a pool thread over a fresh read-only connection.
    template<typename F>
    auto readOnly(F fn) -> QCoro::Task<std::invoke_result_t<F, sql::Connection &>>
    {
        using R = std::invoke_result_t<F, sql::Connection &>;
        ensureOpenForJobs();
        auto submit = [](std::function<void()> job) { QThreadPool::globalInstance()->start(std::move(job)); };
        co_return co_await async::OffThread<R>(submit, [path = m_options.path, init = m_options.onOpenReadOnly,
                                                        readers = m_readers, fn = std::move(fn)]() mutable -> R {
            // Held for the connection's whole life: replaceFile() waits for it.
            std::shared_lock lock(*readers);
            auto connection = sql::Connection::open(path, {.readOnly = true});
            if (init)
                init(*connection);
            return fn(*connection);
        }, m_alive);
    }

    // Runs fn(Connection *) on the worker once no read-only connection is
    // open (new ones wait from the moment it waits), then closes the worker's connection: fn may put
    // another file at path(), and the next job opens whatever lies there.
    // fn gets the worker's connection, or null when the file cannot be
    // opened (a damaged catalogue can be replaced too). The connection is
    // closed even when fn throws.
    template<typename F>
    auto replaceFile(F fn) -> QCoro::Task<std::invoke_result_t<F, sql::Connection *>>
    {
        using R = std::invoke_result_t<F, sql::Connection *>;
        ensureOpenForJobs();
        co_return co_await async::OffThread<R>(
            submitter(),
            [this, fn = std::move(fn)]() mutable -> R {
                std::unique_lock lock(*m_readers);
                struct CloseAfter
                {
                    Database *self;
                    ~CloseAfter() { self->dropWorkerConnection(); }
                } closeAfter{this};
                sql::Connection *current = nullptr;
                try {
                    current = &workerConnection();
                } catch (const std::exception &) {
                    // Replaced unopened.
                }
                return fn(current);
            },
            m_alive);
    }

    // Lets the queued jobs finish, closes the connection and stops the worker.
    // Later calls fail with an SqlError. Called by the destructor too.
    void close();
    bool isClosed() const;

private:
    async::OffThread<int>::Submit submitter();
    void post(std::function<void()> job);
    void workerLoop();
    sql::Connection &workerConnection();
    void dropWorkerConnection();
    void ensureOpenForJobs() const;

    // Gone with the database: a statement that finishes after that does not
    // resume its caller, whose state went away with the catalogue's owner.
    std::shared_ptr<const int> m_alive = std::make_shared<const int>(0);

    Options m_options;
    std::unique_ptr<sql::Connection> m_connection; // worker thread only
    // Shared by each read-only connection while it is open, taken whole by
    // replaceFile().
    std::shared_ptr<ReaderGate> m_readers = std::make_shared<ReaderGate>();

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    bool m_closed = false;
    std::thread m_worker;
};

} // namespace ombrisca
