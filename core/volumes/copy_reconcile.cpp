#include "core/volumes/copy_reconcile.h"

#include <QDateTime>

#include "core/base/async.h"
#include "core/base/file_names.h"
#include "core/base/format.h"
#include "core/base/log_service.h"
#include "core/catalogue/codes.h"
#include "core/catalogue/paths.h"
#include "core/volumes/reconcile_queries.h"

#include <utility>
#include <vector>

namespace ombrisca::volumes {

namespace q = reconcile_queries;

namespace {

constexpr qint64 kDayMs = 86'400'000;
// Copies looked up on disk together, off the event loop.
constexpr qsizetype kBatch = 500;
constexpr int kTopDevices = 15;

struct Candidate
{
    qint64 id;
    int status;
    bool backup;
    QString path; // absolute, "" when it cannot be resolved
};

// Checks the copies against the disk in batches on the pool and writes the
// flips of each batch in one transaction. While the phone is talking to us a
// batch waits first, so a sync never queues behind thousands of lookups.
QCoro::Task<ReconcileCounts> checkCopies(VolumeContext ctx, sql::Rows rows, bool connectedOnly)
{
    ReconcileCounts counts;
    std::vector<Candidate> batch;
    batch.reserve(kBatch);
    auto flush = [&ctx, &counts](std::vector<Candidate> candidates) -> QCoro::Task<> {
        while (ctx.phone.syncBusy() && ctx.life.alive())
            co_await async::sleepMs(50);
        auto changes = co_await async::runPure([candidates = std::move(candidates)]() {
            std::vector<std::pair<qint64, int>> flips;
            for (const auto &c : candidates) {
                const bool exists = !c.path.isEmpty() && pathExists(c.path);
                if (c.status != codes::CopyStatus::Missing && !exists)
                    flips.emplace_back(c.id, codes::CopyStatus::Missing);
                else if (c.status == codes::CopyStatus::Missing && exists)
                    flips.emplace_back(c.id, c.backup ? codes::CopyStatus::Ok : codes::CopyStatus::Local);
            }
            return flips;
        });
        for (const auto &[id, status] : changes)
            ++(status == codes::CopyStatus::Missing ? counts.marked : counts.restored);
        co_await q::setCopyStatuses(*ctx.stores.db(), std::move(changes));
    };
    for (const auto &row : rows) {
        const auto volumeId = row.optInt(u"volume_id");
        if (connectedOnly && (!volumeId || !ctx.roots.contains(*volumeId))) {
            ++counts.offline;
            continue;
        }
        ++counts.checked;
        batch.push_back({row.intOr(u"cid", 0), int(row.intOr(u"status", 0)), row.intOr(u"is_backup", 0) != 0,
                         paths::resolvePinPath(ctx.roots, row.stringOr(u"path"), row.optString(u"scan_from"),
                                               row.optString(u"root_path"), volumeId)});
        if (qsizetype(batch.size()) == kBatch) {
            co_await flush(std::exchange(batch, {}));
            batch.reserve(kBatch);
        }
    }
    if (!batch.empty())
        co_await flush(std::move(batch));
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
        auto copies = co_await q::copiesToReconcile(*ctx.stores.db(), volumeId);
        if (copies.isEmpty())
            co_return counts;
        counts = co_await checkCopies(ctx, std::move(copies), true);
        LogService::write(QStringLiteral("[ReconcileCopies] volume %1: %2 verificate, %3 segnate missing, %4 ripristinate")
                              .arg(argText(volumeId), argText(counts.checked), argText(counts.marked),
                                   argText(counts.restored)));
    } catch (const std::exception &e) {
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
        const qint64 start = nowMs();
        const auto last = co_await ctx.stores.prefs()->getInt(kLastRun);
        if (last && start - *last < kDayMs) {
            LogService::write(QStringLiteral("[ReconcileCopies] saltato: già eseguito meno di 24h fa"));
            co_return std::nullopt;
        }
        auto copies = co_await q::copiesToReconcile(db, std::nullopt);
        LogService::write(QStringLiteral("[ReconcileCopies] verifico %1 copie...").arg(copies.size()));
        const ReconcileCounts counts = co_await checkCopies(ctx, std::move(copies), true);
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
        co_await ctx.stores.prefs()->setInt(kLastRun, start);
        co_return counts;
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    LogService::write(QStringLiteral("[ReconcileCopies] errore: %1").arg(argText(failure.value_or(QString()))));
    co_return std::nullopt;
}

} // namespace ombrisca::volumes
