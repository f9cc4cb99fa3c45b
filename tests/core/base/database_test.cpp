/*
 * Runs a worker-thread SQLite database and its coroutine helpers through real files, real threads
 * and a live Qt event loop. Jobs go in as lambdas or SQL text and come back as tasks, which the
 * test thread drives to their end with await, so errors surface there as exceptions. The database
 * tests start from an empty table `t` in a temporary directory of their own. They go from plain
 * statements through job order, transactions and closing to swapping the file under active
 * readers; the last two tests need no database.
 */
#include "core/base/database.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <chrono>
#include <numeric>
#include <thread>

using namespace ombrisca;
using ombrisca::test::await;

namespace {

class DatabaseTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        Database::Options options;
        options.path = dir.filePath(QStringLiteral("t.db"));
        // The NOT NULL on `v` matters beyond storage: the transaction test relies on it to make
        // its second insert fail.
        options.onOpenWorker = [](sql::Connection &c) {
            c.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)"));
        };
        db = std::make_unique<Database>(options);
    }

    // Members are destroyed in reverse order, so the database goes before the directory that holds
    // its file is removed. Keep `dir` declared first.
    QTemporaryDir dir;
    std::unique_ptr<Database> db;
};

TEST_F(DatabaseTest, QueryAndExecuteRoundTripValuesByColumnName)
{
    const auto inserted = await(db->execute(QStringLiteral("INSERT INTO t (v) VALUES (?)"), {QStringLiteral("è ok")}));
    EXPECT_EQ(inserted.changes, 1);
    EXPECT_EQ(inserted.lastInsertId, 1);
    await(db->execute(QStringLiteral("INSERT INTO t (v) VALUES (?)"), {QStringLiteral("two")}));

    const auto rows = await(db->query(QStringLiteral("SELECT id, v, NULL AS missing_value, 2.5 AS realnum FROM t ORDER BY id")));
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].intOr(u"id", -1), 1);
    EXPECT_EQ(rows[0].stringOr(u"v"), QStringLiteral("è ok"));
    // A column that is present but NULL; the last check below is for a column the result does not
    // have. Both must read as empty instead of throwing.
    EXPECT_TRUE(rows[0].isNull(u"missing_value"));
    EXPECT_EQ(rows[0].optDouble(u"realnum"), 2.5);
    EXPECT_FALSE(rows[0].optString(u"no_such_column").has_value());
}

TEST_F(DatabaseTest, ParameterCountMismatchAndBadSqlFailWithoutHarm)
{
    EXPECT_THROW(await(db->execute(QStringLiteral("INSERT INTO t (v) VALUES (?)"), {})), sql::SqlError);
    EXPECT_THROW(await(db->query(QStringLiteral("SELEC nonsense"))), sql::SqlError);
    // The worker goes on serving after a failed job.
    await(db->execute(QStringLiteral("INSERT INTO t (v) VALUES (?)"), {QStringLiteral("x")}));
    // One row, from the good insert alone: the insert with a missing parameter must not have
    // stored anything.
    EXPECT_EQ(await(db->query(QStringLiteral("SELECT COUNT(*) AS n FROM t"))).first().intOr(u"n", -1), 1);
}

TEST_F(DatabaseTest, AwaitSuspendsAndTheEventLoopTicksWhileTheWorkerRuns)
{
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&ticks]() { ++ticks; });
    ticker.start(10);

    const Qt::HANDLE mainThread = QThread::currentThreadId();
    // Written on the worker and read here, hence atomic. `ticks` can be a plain int because the
    // timer fires on the test thread.
    std::atomic<Qt::HANDLE> jobThread{nullptr};
    auto task = db->run([&jobThread](sql::Connection &) {
        jobThread = QThread::currentThreadId();
        // 300 ms against a 10 ms timer leaves room for about 30 ticks; the check below asks for
        // 10, so a loaded machine still passes while a blocked event loop does not.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return 42;
    });
    // Started but not finished: the caller was not blocked.
    EXPECT_FALSE(task.isReady());
    Qt::HANDLE resumedOn = nullptr;
    // The task and the pointer are passed as parameters, which are kept in the coroutine's own
    // frame; captures would live in the temporary lambda object instead.
    const int value = await([](QCoro::Task<int> t, Qt::HANDLE *resumed) -> QCoro::Task<int> {
        const int v = co_await std::move(t);
        *resumed = QThread::currentThreadId();
        co_return v;
    }(std::move(task), &resumedOn));

    EXPECT_EQ(value, 42);
    EXPECT_GE(ticks, 10) << "the event loop stalled while the worker ran";
    EXPECT_NE(jobThread.load(), mainThread);
    // The job ran elsewhere, yet the code after co_await is back on the caller's thread, where it
    // may touch that thread's objects.
    EXPECT_EQ(resumedOn, mainThread);
}

TEST_F(DatabaseTest, JobsRunOneAtATimeInOrder)
{
    // Has no lock: the pushes are sound only because jobs do not overlap, which is the very thing
    // tested. It is read after every task has been awaited.
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<int> maxRunning{0};
    std::vector<QCoro::Task<>> tasks;
    for (int i = 0; i < 20; ++i) {
        tasks.push_back(db->run([i, &order, &running, &maxRunning](sql::Connection &) {
            // A second job inside this stretch would raise `running` to 2; the short sleep below
            // widens the window in which that would show.
            maxRunning = std::max(maxRunning.load(), ++running);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            order.push_back(i);
            --running;
        }));
    }
    for (auto &t : tasks)
        await(std::move(t));
    std::vector<int> expected(20);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(maxRunning.load(), 1);
}

TEST_F(DatabaseTest, TransactionIsAllOrNothingAndNothingInterleaves)
{
    // A failing transaction leaves no trace.
    EXPECT_THROW(await(db->transaction([](sql::Connection &c) {
                     // This insert succeeds by itself, so the count of 0 afterwards shows that it
                     // was rolled back with the failing one.
                     c.execute(QStringLiteral("INSERT INTO t (v) VALUES ('a')"));
                     c.execute(QStringLiteral("INSERT INTO t (v) VALUES (NULL)")); // NOT NULL
                 })),
                 sql::SqlError);
    EXPECT_EQ(await(db->query(QStringLiteral("SELECT COUNT(*) AS n FROM t"))).first().intOr(u"n", -1), 0);

    // A statement queued while a transaction runs sees it whole or not at all.
    auto slow = db->transaction([](sql::Connection &c) {
        // Fifty inserts with a pause after each keep the transaction open for at least 50 ms, long
        // enough for the count below to be queued behind it.
        for (int i = 0; i < 50; ++i) {
            c.execute(QStringLiteral("INSERT INTO t (v) VALUES (?)"), {QString::number(i)});
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return c.query(QStringLiteral("SELECT COUNT(*) AS n FROM t")).first().intOr(u"n", -1);
    });
    // Queued before the transaction is awaited. Had it run between two inserts it could have seen,
    // say, 20 rows; 50 means that it ran after the commit.
    auto count = db->query(QStringLiteral("SELECT COUNT(*) AS n FROM t"));
    EXPECT_EQ(await(std::move(slow)), 50);
    EXPECT_EQ(await(std::move(count)).first().intOr(u"n", -1), 50);
}

TEST_F(DatabaseTest, ReadOnlyConnectionReadsOnAnotherThreadAndCannotWrite)
{
    await(db->execute(QStringLiteral("INSERT INTO t (v) VALUES ('seen')")));
    const auto value = await(db->readOnly([](sql::Connection &c) {
        EXPECT_TRUE(c.isReadOnly());
        return c.query(QStringLiteral("SELECT v FROM t")).first().stringOr(u"v");
    }));
    EXPECT_EQ(value, QStringLiteral("seen"));
    EXPECT_THROW(await(db->readOnly([](sql::Connection &c) { c.execute(QStringLiteral("DELETE FROM t")); })),
                 sql::SqlError);
    EXPECT_EQ(await(db->query(QStringLiteral("SELECT COUNT(*) AS n FROM t"))).first().intOr(u"n", -1), 1);
}

TEST_F(DatabaseTest, ClosedDatabaseRefusesWorkAndKeepsCommittedData)
{
    await(db->execute(QStringLiteral("INSERT INTO t (v) VALUES ('kept')")));
    db->close();
    EXPECT_TRUE(db->isClosed());
    EXPECT_THROW(await(db->query(QStringLiteral("SELECT 1"))), sql::SqlError);
    db->close(); // twice is harmless

    // Opens the file directly, without the closed Database, so the check reads what really reached
    // the disk.
    auto reopened = sql::Connection::open(dir.filePath(QStringLiteral("t.db")), {.readOnly = true});
    EXPECT_EQ(reopened->query(QStringLiteral("SELECT v FROM t")).first().stringOr(u"v"), QStringLiteral("kept"));
}

// Waits on the event loop until `done` or `ms` passed; false on the timeout.
bool spinUntil(const std::function<bool()> &done, int ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // processEvents returns as soon as nothing is pending, so this polls rather than sleeps. A
    // condition that is never true turns the function into a timed wait that still serves events.
    while (!done() && std::chrono::steady_clock::now() < until)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
}

// Readers that overlap without a gap never leave the file unread for a
// moment: the swap gets its turn all the same, and readers that come after
// it read the new file.
TEST_F(DatabaseTest, ASwapIsNotStarvedByAStreamOfReaders)
{
    await(db->execute(QStringLiteral("INSERT INTO t (v) VALUES ('old')")));
    // Lies in the same directory as the live file, so the later rename stays within one file
    // system.
    const QString fresh = dir.filePath(QStringLiteral("fresh.db"));
    {
        auto c = sql::Connection::open(fresh, {});
        c->exec(QStringLiteral("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)"));
        c->execute(QStringLiteral("INSERT INTO t (v) VALUES ('new')"));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    QStringList seenAfterSwap;
    bool swapped = false;
    // The captures live in this lambda object, not in the coroutines' frames, so it must stay a
    // named variable that outlives each reader.
    auto reader = [&](int delayMs) -> QCoro::Task<> {
        co_await async::sleepMs(delayMs);
        while (!stop) {
            // Sampled before the read starts: a read begun before the swap may finish after it and
            // rightly return "old".
            const bool afterSwap = swapped;
            const QString v = co_await db->readOnly([&reads](sql::Connection &c) {
                // Four readers set off 10 ms apart and hold the file for 40 ms each, so a new read
                // begins before the previous ones have ended.
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
                ++reads;
                return c.query(QStringLiteral("SELECT v FROM t")).first().stringOr(u"v");
            });
            if (afterSwap)
                seenAfterSwap << v;
        }
    };
    std::vector<QCoro::Task<>> readers;
    for (int i = 0; i < 4; ++i)
        readers.push_back(reader(i * 10));
    EXPECT_TRUE(spinUntil([&]() { return reads >= 8; }, 5'000));
    const QString path = db->path();
    auto swap = [&]() -> QCoro::Task<> {
        co_await db->replaceFile([&](sql::Connection *) {
            // The order counts. A write-ahead log left beside the new file could be taken for its
            // own, and QFile::rename does not overwrite, so the old file must be gone first.
            QFile::remove(path + QStringLiteral("-wal"));
            QFile::remove(path + QStringLiteral("-shm"));
            QFile::remove(path);
            QFile::rename(fresh, path);
        });
        swapped = true;
    };
    auto swapping = swap();
    const int readsBefore = reads;
    EXPECT_TRUE(spinUntil([&]() { return swapped; }, 5'000))
        << "the swap still waits after " << (reads - readsBefore) << " more reads";
    EXPECT_TRUE(spinUntil([&]() { return !seenAfterSwap.isEmpty(); }, 5'000));
    // Whatever happened, the readers stop, and then nothing holds the swap.
    stop = true;
    // The readers use this function's locals by reference, so they must end before it returns.
    // That is why the checks above are EXPECT, which carries on after a failure, and not ASSERT.
    for (auto &r : readers)
        await(std::move(r));
    await(std::move(swapping));
    ASSERT_FALSE(seenAfterSwap.isEmpty());
    EXPECT_EQ(seenAfterSwap.first(), QStringLiteral("new"));
}

// A reader may wait on a reader that starts after a swap began to wait:
// the swap lets it in rather than wait forever on the first.
TEST_F(DatabaseTest, AReaderWaitingOnALaterReaderDoesNotDeadlockASwap)
{
    await(db->execute(QStringLiteral("INSERT INTO t (v) VALUES ('x')")));
    std::promise<void> laterDone;
    std::shared_future<void> later = laterDone.get_future().share();
    std::atomic<bool> firstIn{false};
    bool firstSawLater = false;
    auto first = db->readOnly([&](sql::Connection &) {
        firstIn = true;
        // Holds this reader open until the second one has run. The 20 second limit turns a
        // deadlock into a false result instead of a test that hangs.
        return later.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    });
    ASSERT_TRUE(spinUntil([&]() { return firstIn.load(); }, 5'000));
    bool swapped = false;
    auto swap = [&]() -> QCoro::Task<> {
        // The replacement does nothing; only its waiting for the readers matters here.
        co_await db->replaceFile([](sql::Connection *) {});
        swapped = true;
    };
    auto swapping = swap();
    spinUntil([] { return false; }, 100); // the swap is waiting for the first reader now
    // Closes the possible circle: the swap waits for the first reader, which waits for this one.
    // If new readers were held back behind the swap, none of the three could go on.
    auto second = db->readOnly([&](sql::Connection &c) {
        c.query(QStringLiteral("SELECT 1"));
        laterDone.set_value();
    });
    firstSawLater = await(std::move(first));
    await(std::move(second));
    EXPECT_TRUE(firstSawLater);
    EXPECT_TRUE(spinUntil([&]() { return swapped; }, 5'000));
}

TEST(AsyncTest, RunPureWorksOffTheMainThreadAndCarriesExceptions)
{
    const Qt::HANDLE mainThread = QThread::currentThreadId();
    const auto where = await(async::runPure([]() { return QThread::currentThreadId(); }));
    EXPECT_NE(where, mainThread);
    // The return type is spelled out because a body that only throws would otherwise be deduced as
    // void.
    EXPECT_THROW(await(async::runPure([]() -> int { throw std::runtime_error("boom"); })), std::runtime_error);
}

// A coroutine of an object that is gone must not go on inside it.
TEST(AsyncTest, ASleepOfADestroyedContextNeverResumes)
{
    auto *gone = new QObject;
    QObject kept;
    bool goneResumed = false;
    bool keptResumed = false;
    auto sleeper = [](const QObject *context, bool *resumed) -> QCoro::Task<> {
        co_await async::sleepMs(context, 20);
        *resumed = true;
    };
    // Both sleeps are under way before the object is deleted, so the deletion hits a coroutine
    // that is already suspended.
    async::launch(sleeper(gone, &goneResumed), QStringLiteral("test"));
    async::launch(sleeper(&kept, &keptResumed), QStringLiteral("test"));
    delete gone;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // The surviving context is the control: once its equal 20 ms sleep has resumed, the other one
    // would have been due as well.
    while (!keptResumed && std::chrono::steady_clock::now() < until)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_TRUE(keptResumed);
    QTimer::singleShot(50, [] {});
    // Another 60 ms of event handling gives a late resumption the chance to show before its
    // absence is checked.
    const auto after = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
    while (std::chrono::steady_clock::now() < after)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_FALSE(goneResumed);
}

} // namespace
