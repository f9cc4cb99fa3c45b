// Catalogue worker benchmark.
//
// 1. Inserts N `files` rows in transactions of 500, once with a plain
//    single-threaded SQLite C API loop (the reference) and once through the
//    database worker (one transaction job per batch, statements through the
//    wrapper), each on its own fresh catalogue file with the same schema and
//    pragmas. Reports rows per second and the ratio worker / reference.
// 2. Measures the round trip of a one-row query awaited from the event loop
//    (queue to the worker, run, resume on the main thread): median and p95
//    in microseconds.
//
// Each insert measurement runs three times, alternating, and the best run of
// each counts, so a passing hiccup on a shared machine does not decide the
// ratio.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/base/async.h"
#include "core/catalogue/catalogue.h"
#include "core/catalogue/schema.h"

using namespace ombrisca;

namespace {

constexpr int kRows = 100'000;
constexpr int kBatch = 500;
constexpr int kRounds = 3;
constexpr int kRoundTrips = 5'000;

const char *kInsertSql =
    "INSERT INTO files (hash, name, size, media_type, created_at, lat, lng) VALUES (?, ?, ?, ?, ?, ?, ?)";

struct RowData
{
    std::string hash;
    std::string name;
    QString qhash;
    QString qname;
    qint64 size;
    int mediaType;
    qint64 createdAt;
    double lat;
    double lng;
};

std::vector<RowData> makeRows(int round)
{
    std::vector<RowData> rows;
    rows.reserve(kRows);
    for (int i = 0; i < kRows; ++i) {
        char hash[32];
        std::snprintf(hash, sizeof hash, "%02x%018x", round, i);
        RowData r;
        r.hash = hash;
        r.name = "IMG_" + std::to_string(20190000 + i) + ".jpg";
        r.qhash = QString::fromStdString(r.hash);
        r.qname = QString::fromStdString(r.name);
        r.size = 1'000'000 + i;
        r.mediaType = i % 4;
        r.createdAt = 1'560'000'000'000LL + i * 1000LL;
        r.lat = 45.0 + (i % 1000) * 0.001;
        r.lng = 9.0 + (i % 1000) * 0.001;
        rows.push_back(std::move(r));
    }
    return rows;
}

void prepareFile(const QString &path)
{
    auto c = sql::Connection::open(path, {});
    catalogue::registerFunctions(*c);
    catalogue::ensureSchema(*c);
}

void check(int rc, sqlite3 *db)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

// The reference: the C API on the calling thread, nothing in between.
double plainLoop(const QString &path, const std::vector<RowData> &rows)
{
    prepareFile(path);
    sqlite3 *db = nullptr;
    check(sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr), db);
    check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=OFF", nullptr,
                       nullptr, nullptr),
          db);
    sqlite3_stmt *stmt = nullptr;
    QElapsedTimer clock;
    clock.start();
    check(sqlite3_prepare_v2(db, kInsertSql, -1, &stmt, nullptr), db);
    for (int start = 0; start < kRows; start += kBatch) {
        check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
        for (int i = start; i < std::min(kRows, start + kBatch); ++i) {
            const RowData &r = rows[size_t(i)];
            sqlite3_bind_text(stmt, 1, r.hash.c_str(), int(r.hash.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(stmt, 2, r.name.c_str(), int(r.name.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(stmt, 3, r.size);
            sqlite3_bind_int64(stmt, 4, r.mediaType);
            sqlite3_bind_int64(stmt, 5, r.createdAt);
            sqlite3_bind_double(stmt, 6, r.lat);
            sqlite3_bind_double(stmt, 7, r.lng);
            check(sqlite3_step(stmt), db);
            sqlite3_reset(stmt);
        }
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    }
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return kRows / seconds;
}

// The program's way: one transaction job per batch on the worker.
QCoro::Task<double> workerLoop(Database &db, const std::vector<RowData> &rows)
{
    co_await db.execute(QStringLiteral("SELECT 1")); // open outside the clock
    QElapsedTimer clock;
    clock.start();
    const QString insert = QString::fromLatin1(kInsertSql);
    for (int start = 0; start < kRows; start += kBatch) {
        const int end = std::min(kRows, start + kBatch);
        co_await db.transaction([&rows, start, end, insert](sql::Connection &c) {
            for (int i = start; i < end; ++i) {
                const RowData &r = rows[size_t(i)];
                c.execute(insert, {r.qhash, r.qname, r.size, r.mediaType, r.createdAt, r.lat, r.lng});
            }
        });
    }
    co_return kRows / (double(clock.nsecsElapsed()) / 1e9);
}

QCoro::Task<std::vector<double>> roundTrips(Database &db)
{
    std::vector<double> micros;
    micros.reserve(kRoundTrips);
    const QString select = QStringLiteral("SELECT id, hash FROM files WHERE id = ?");
    for (int i = 0; i < kRoundTrips; ++i) {
        QElapsedTimer clock;
        clock.start();
        const auto rows = co_await db.query(select, sql::params(qint64(1 + (i * 7919) % kRows)));
        micros.push_back(double(clock.nsecsElapsed()) / 1e3);
        if (rows.size() != 1) {
            std::fprintf(stderr, "round trip found %lld rows\n", qlonglong(rows.size()));
            std::exit(1);
        }
    }
    std::sort(micros.begin(), micros.end());
    co_return micros;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    double bestPlain = 0;
    double bestWorker = 0;
    std::unique_ptr<Database> lastDb;
    for (int round = 0; round < kRounds; ++round) {
        const auto rows = makeRows(round);
        const double plain = plainLoop(dir.filePath(QStringLiteral("plain%1.db").arg(round)), rows);
        const QString workerPath = dir.filePath(QStringLiteral("worker%1.db").arg(round));
        prepareFile(workerPath);
        auto db = catalogue::openCatalogue(workerPath);
        const double worker = async::blockOn(workerLoop(*db, rows));
        std::printf("round %d: plain C loop %.0f rows/s, worker %.0f rows/s (%.3f)\n", round + 1, plain, worker,
                    worker / plain);
        bestPlain = std::max(bestPlain, plain);
        bestWorker = std::max(bestWorker, worker);
        lastDb = std::move(db);
    }
    const double ratio = bestWorker / bestPlain;
    std::printf("inserts: %d rows in transactions of %d\n", kRows, kBatch);
    std::printf("  plain SQLite C loop : %10.0f rows/s\n", bestPlain);
    std::printf("  database worker     : %10.0f rows/s\n", bestWorker);
    std::printf("  ratio worker/plain  : %10.3f (target >= 0.80: %s)\n", ratio, ratio >= 0.8 ? "met" : "NOT met");

    const auto micros = async::blockOn(roundTrips(*lastDb));
    const double median = micros[micros.size() / 2];
    const double p95 = micros[micros.size() * 95 / 100];
    std::printf("round trip of a one-row query (co_await, %d runs): median %.1f us, p95 %.1f us\n", kRoundTrips,
                median, p95);
    lastDb->close();
    return 0;
}
