/*
 * Compares catalogued copies with the files on disk and flips a copy's status where the two
 * disagree. Both entry points go through checkCopies, which reads the candidates once, looks them
 * up in batches on a small thread pool and writes the flips of one batch before starting the next.
 * The catalogue-wide pass is also held back by a stored last-run time and ends with a diagnosis in
 * the log. Exceptions derived from std::exception become a log line in both entry points.
 */
#include "core/volumes/copy_reconcile.h"

#include <QDateTime>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>

#include "core/base/async.h"
#include "core/base/file_names.h"
#include "core/base/format.h"
#include "core/base/log_service.h"
#include "core/catalogue/codes.h"
#include "core/catalogue/paths.h"
#include "core/volumes/reconcile_queries.h"

#include <numeric>
#include <utility>
#include <vector>

namespace ombrisca::volumes {

namespace q = reconcile_queries;

namespace {

constexpr qint64 kDayMs = 86'400'000;
// Copies looked up on disk together, off the event loop, on a few threads: a
// stat is a wait on the filesystem more than work.
constexpr std::size_t kBatch = 20'000;
constexpr int kStatThreads = 4;
constexpr int kTopDevices = 15;

struct Candidate
{
    qint64 id;
    int status;
    // Decides which status a restored copy gets, since the status it had before going missing is
    // not kept.
    bool backup;
    QString path; // absolute, "" when it cannot be resolved
};

struct Candidates
{
    std::vector<Candidate> list;
    int offline = 0;
};

// The copies to check with their absolute paths, read on a connection of
// their own; copies on volumes not connected now are only counted.
Candidates readCandidates(sql::Connection &c, const paths::VolumeRoots &roots, std::optional<qint64> volumeId)
{
    const auto folders = q::volumeFolders(c);
    Candidates out;
    auto copies = q::copiesToReconcile(c, volumeId);
    out.list.reserve(copies.size());
    for (auto &copy : copies) {
        // A copy without a volume id counts as offline too: with no root to resolve against, its
        // absence from disk would prove nothing.
        if (!copy.volumeId || !roots.contains(*copy.volumeId)) {
            ++out.offline;
            continue;
        }
        const q::VolumeFolders volume = folders.value(*copy.volumeId);
        out.list.push_back({copy.id, copy.status, volume.isBackup,
                            paths::resolvePinPath(roots, copy.path, volume.scanFrom, volume.rootPath, copy.volumeId)});
    }
    return out;
}

QThreadPool &statPool()
{
    // Allocated once and kept for the life of the process, so no static destructor waits for its
    // threads at exit. A separate pool keeps slow lookups from taking threads of the global one.
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(kStatThreads);
        return p;
    }();
    return *pool;
}

// The flips of a batch: missing copies whose file is back, present ones whose
// file is gone.
std::vector<std::pair<qint64, int>> flipsOf(const std::vector<Candidate> &batch)
{
    // Chars rather than bools: std::vector<bool> packs several flags into one byte, and the
    // parallel writes below would then touch the same memory.
    std::vector<char> exists(batch.size(), 0);
    std::vector<std::size_t> indexes(batch.size());
    std::iota(indexes.begin(), indexes.end(), std::size_t(0));
    // Blocks the calling thread until the whole batch is looked up, so it has to run off the event
    // loop. Each index writes its own slot, which needs no lock. An unresolved path counts as a
    // file that is not there.
    QtConcurrent::blockingMap(&statPool(), indexes, [&batch, &exists](std::size_t i) {
        exists[i] = !batch[i].path.isEmpty() && pathExists(batch[i].path);
    });
    std::vector<std::pair<qint64, int>> flips;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const Candidate &c = batch[i];
        // Copies whose status already agrees with the disk produce no flip. A missing copy (2)
        // whose file is found becomes 0 on a backup volume and 1 elsewhere; a copy at 0 or 1 whose
        // file is gone becomes 2.
        if (c.status != codes::CopyStatus::Missing && !exists[i])
            flips.emplace_back(c.id, codes::CopyStatus::Missing);
        else if (c.status == codes::CopyStatus::Missing && exists[i])
            flips.emplace_back(c.id, c.backup ? codes::CopyStatus::Ok : codes::CopyStatus::Local);
    }
    return flips;
}

// Checks the copies against the disk in batches and writes the flips of each
// batch in one transaction. While the phone is talking to us a batch waits
// first, so a sync never queues behind thousands of lookups.
QCoro::Task<ReconcileCounts> checkCopies(VolumeContext ctx, std::optional<qint64> volumeId,
                                         std::function<void(qsizetype read)> beforeChecking = {})
{
    ReconcileCounts counts;
    Database &db = *ctx.stores.db();
    // The roots are copied into the closure, so a drive registered while the read is under way
    // does not change the map it uses.
    Candidates candidates = co_await db.readOnly([roots = ctx.roots, volumeId](sql::Connection &c) {
        return readCandidates(c, roots, volumeId);
    });
    counts.offline = candidates.offline;
    counts.checked = int(candidates.list.size());
    if (beforeChecking)
        beforeChecking(qsizetype(candidates.list.size()) + candidates.offline);
    // With 45,000 candidates the batches are 0 to 20,000, 20,000 to 40,000 and 40,000 to 45,000;
    // an empty list skips the loop.
    for (std::size_t from = 0; from < candidates.list.size(); from += kBatch) {
        // The wait also ends when the program is closing, so a busy phone cannot hold this
        // coroutine back; the batch itself still runs after that.
        while (ctx.phone.syncBusy() && ctx.life.alive())
            co_await async::sleepMs(50);
        const std::size_t to = std::min(candidates.list.size(), from + kBatch);
        // Paths are moved out rather than copied. The list keeps its length, so the loop bound
        // stays right, but the entries of this range must not be read again.
        std::vector<Candidate> batch(std::make_move_iterator(candidates.list.begin() + qsizetype(from)),
                                     std::make_move_iterator(candidates.list.begin() + qsizetype(to)));
        auto flips = co_await async::runPure([batch = std::move(batch)]() { return flipsOf(batch); });
        // Counted here because the next step moves the flips away.
        for (const auto &[id, status] : flips)
            ++(status == codes::CopyStatus::Missing ? counts.marked : counts.restored);
        co_await q::setCopyStatuses(db, std::move(flips));
    }
    co_return counts;
}

QCoro::Task<> logDiagnosis(Database &db)
{
    const sql::Row c = co_await q::diagnosisCounts(db);
    LogService::write(QStringLiteral("[ReconcileCopies][DIAGNOSI] files=%1 copies=%2 volumes=%3 "
                                     "copie_con_volume_id_orfano=%4 righe_duplicate_stesso_file+path+volume=%5 "
                                     "file_con_più_di_5_copie=%6")
                          .arg(argText(c.intOr(u"files", 0)), argText(c.intOr(u"copies", 0)),
                               argText(c.intOr(u"volumes", 0)), argText(c.intOr(u"orphans", 0)),
                               argText(c.intOr(u"repeated", 0)), argText(c.intOr(u"crowded", 0))));
    for (const auto &row : co_await q::topDevices(db, kTopDevices))
        LogService::write(QStringLiteral("[ReconcileCopies][DIAGNOSI] device_id=\"%1\" → %2 copie")
                              .arg(argText(row.stringOr(u"device_id")), argText(row.intOr(u"n", 0))));
}

} // namespace

QCoro::Task<ReconcileCounts> reconcileStaleCopiesForVolume(VolumeContext ctx, qint64 volumeId)
{
    ReconcileCounts counts;
    std::optional<QString> failure;
    try {
        counts = co_await checkCopies(ctx, volumeId);
        // A volume with no recorded copies leaves no line in the log.
        if (counts.checked == 0 && counts.offline == 0)
            co_return counts;
        LogService::write(QStringLiteral("[ReconcileCopies] volume %1: %2 verificate, %3 segnate missing, %4 ripristinate")
                              .arg(argText(volumeId), argText(counts.checked), argText(counts.marked),
                                   argText(counts.restored)));
    } catch (const std::exception &e) {
        // The counts are assigned when checkCopies completes, so after an exception the caller
        // gets zeros even if earlier batches were written.
        failure = QString::fromUtf8(e.what());
    }
    if (failure)
        LogService::write(QStringLiteral("[ReconcileCopies] errore volume %1: %2").arg(argText(volumeId),
                                                                                       argText(*failure)));
    co_return counts;
}

QCoro::Task<std::optional<ReconcileCounts>> reconcileStaleCopies(VolumeContext ctx, std::function<qint64()> nowMs)
{
    static const QString kLastRun = QStringLiteral("reconcile_stale_copies_last_run");
    std::optional<QString> failure;
    try {
        Database &db = *ctx.stores.db();
        // Taken before the pass and stored after it, so the day is measured from the start of a
        // run, however long the run takes.
        const qint64 start = nowMs();
        const auto last = co_await ctx.stores.prefs()->getInt(kLastRun);
        // A run 20 hours ago is 72,000,000 ms back, below 86,400,000, and is skipped; one 25 hours
        // ago lets the pass go on. With no stored time the pass runs.
        if (last && start - *last < kDayMs) {
            LogService::write(QStringLiteral("[ReconcileCopies] saltato: già eseguito meno di 24h fa"));
            co_return std::nullopt;
        }
        const ReconcileCounts counts = co_await checkCopies(ctx, std::nullopt, [](qsizetype read) {
            LogService::write(QStringLiteral("[ReconcileCopies] verifico %1 copie...").arg(read));
        });
        if (counts.marked > 0)
            LogService::write(QStringLiteral("[ReconcileCopies] %1/%2 copie fantasma corrette — /needed le riproporrà")
                                  .arg(argText(counts.marked), argText(counts.checked)));
        if (counts.restored > 0)
            LogService::write(QStringLiteral("[ReconcileCopies] %1/%2 copie \"missing\" ripristinate (file ritrovato "
                                             "su disco)")
                                  .arg(argText(counts.restored), argText(counts.checked)));
        if (counts.offline > 0)
            LogService::write(QStringLiteral("[ReconcileCopies] %1 copie su dischi non collegati lasciate com'erano")
                                  .arg(counts.offline));
        co_await logDiagnosis(db);
        // Written last: a pass that fails earlier leaves the old time in place, so the next call
        // may try again without waiting a day.
        co_await ctx.stores.prefs()->setInt(kLastRun, start);
        co_return counts;
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    LogService::write(QStringLiteral("[ReconcileCopies] errore: %1").arg(argText(failure.value_or(QString()))));
    co_return std::nullopt;
}

} // namespace ombrisca::volumes
