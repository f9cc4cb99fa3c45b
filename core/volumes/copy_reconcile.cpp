/*
 * Tests each recorded copy of a volume against the disk and writes a new status only where the row
 * and the disk disagree. The rows come from scan_queries::copiesToReconcile, joined with the
 * volume's location, and ctx.roots supplies the current mount point when a path is resolved. The
 * loop is a coroutine that pauses to let the event loop work. An exception ends the pass early,
 * and the counts reached so far are still returned.
 */
#include "core/volumes/copy_reconcile.h"

#include <QDateTime>

#include "core/base/file_names.h"
#include "core/base/format.h"
#include "core/base/log_service.h"
#include "core/catalogue/catalogue_ops.h"
#include "core/catalogue/codes.h"
#include "core/catalogue/paths.h"
#include "core/volumes/scan_queries.h"

namespace ombrisca::volumes {

namespace {
constexpr int kPauseEvery = 50;
} // namespace

QCoro::Task<ReconcileCounts> reconcileStaleCopiesForVolume(VolumeContext ctx, qint64 volumeId)
{
    ReconcileCounts counts;
    std::optional<QString> failure;
    try {
        Database &db = *ctx.stores.db();
        const auto copies = co_await scan_queries::copiesToReconcile(db, volumeId);
        if (copies.isEmpty())
            co_return counts;
        for (const auto &row : copies) {
            // While a phone sync is busy, each row waits 50 ms first. Otherwise there is a 1 ms
            // pause before rows 51, 101 and so on; the test for more than 0 spares the first row,
            // since 0 % 50 is also 0.
            if (ctx.phone.syncBusy())
                co_await async::sleepMs(50);
            else if (counts.checked > 0 && counts.checked % kPauseEvery == 0)
                co_await async::sleepMs(1);
            ++counts.checked;
            const QString absolute = paths::resolvePinPath(ctx.roots, row.stringOr(u"path"), row.optString(u"scan_from"),
                                                        row.optString(u"root_path"), row.optInt(u"volume_id"));
            // A path that resolves to nothing counts as an absent file.
            const bool exists = !absolute.isEmpty() && pathExists(absolute);
            const qint64 status = row.intOr(u"status", 0);
            const qint64 id = row.intOr(u"cid", 0);
            if (status != 2 && !exists) {
                co_await catalogue::setCopyStatus(db, id, codes::CopyStatus::Missing);
                ++counts.marked;
            } else if (status == 2 && exists) {
                co_await catalogue::setCopyStatus(
                    db, id, row.intOr(u"is_backup", 0) != 0 ? codes::CopyStatus::Ok : codes::CopyStatus::Local);
                ++counts.restored;
            }
        }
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

} // namespace ombrisca::volumes
