#include "core/volumes/copy_reconcile.h"

#include <QDateTime>
#include <QFileInfo>

#include "core/base/log_service.h"
#include "core/catalogue/paths.h"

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
        const auto copies = co_await db.query(
            QStringLiteral("SELECT fc.id as cid, fc.path, fc.volume_id, fc.status, v.scan_from, v.root_path, "
                           "v.is_backup FROM copies fc LEFT JOIN volumes v ON v.id = fc.volume_id "
                           "WHERE fc.volume_id = ? AND fc.path IS NOT NULL AND fc.path != '' "
                           "AND fc.status IN (0,1,2)"),
            sql::params(volumeId));
        if (copies.isEmpty())
            co_return counts;
        for (const auto &row : copies) {
            if (ctx.phone.syncBusy())
                co_await async::sleepMs(50);
            else if (counts.checked > 0 && counts.checked % kPauseEvery == 0)
                co_await async::sleepMs(1);
            ++counts.checked;
            const QString absolute = paths::resolvePinPath(ctx.roots, row.stringOr(u"path"), row.optString(u"scan_from"),
                                                        row.optString(u"root_path"), row.optInt(u"volume_id"));
            const bool exists = !absolute.isEmpty() && QFileInfo::exists(absolute);
            const qint64 status = row.intOr(u"status", 0);
            const qint64 id = row.intOr(u"cid", 0);
            if (status != 2 && !exists) {
                co_await db.execute(QStringLiteral("UPDATE copies SET status = 2 WHERE id = ?"), sql::params(id));
                ++counts.marked;
            } else if (status == 2 && exists) {
                co_await db.execute(QStringLiteral("UPDATE copies SET status = ? WHERE id = ?"),
                                    sql::params(row.intOr(u"is_backup", 0) != 0 ? 0 : 1, id));
                ++counts.restored;
            }
        }
        LogService::write(QStringLiteral("[ReconcileCopies] volume %1: %2 verificate, %3 segnate missing, %4 ripristinate")
                              .arg(volumeId)
                              .arg(counts.checked)
                              .arg(counts.marked)
                              .arg(counts.restored));
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    if (failure)
        LogService::write(QStringLiteral("[ReconcileCopies] errore volume %1: %2").arg(volumeId).arg(*failure));
    co_return counts;
}

} // namespace ombrisca::volumes
