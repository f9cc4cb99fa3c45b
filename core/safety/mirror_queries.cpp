/*
 * Reads from the catalogue what the mirror step needs: the volume to write to and the paths
 * already recorded on it. One query is a coroutine on the database, the other runs synchronously
 * on a connection its caller supplies.
 */
#include "core/safety/mirror_queries.h"

#include "core/base/sqlite_columns.h"

namespace ombrisca::safety::mirror_queries {

QCoro::Task<std::optional<BackupVolume>> firstBackupVolume(Database &db)
{
    // The lowest id wins, so repeated calls agree while the table is unchanged.
    const sql::Rows rows = co_await db.query(QStringLiteral(
        "SELECT id, backup_path FROM volumes WHERE is_backup = 1 AND ignored = 0 AND backup_path IS NOT NULL "
        "ORDER BY id LIMIT 1"));
    if (rows.isEmpty())
        co_return std::nullopt;
    co_return BackupVolume{rows.first().intOr(u"id", 0), rows.first().stringOr(u"backup_path")};
}

VolumeCopies copiesOnVolume(sql::Connection &c, qint64 volumeId)
{
    VolumeCopies out;
    const sql::Rows volume =
        c.query(QStringLiteral("SELECT scan_from, root_path FROM volumes WHERE id = ?"), sql::params(volumeId));
    // An unknown id leaves both folders unset, and the copies are still queried.
    if (!volume.isEmpty()) {
        out.scanFrom = volume.first().optString(u"scan_from");
        out.rootPath = volume.first().optString(u"root_path");
    }
    // A backup disk's copies are many: read without a variant per value.
    sql::Statement &st = c.prepare(QStringLiteral("SELECT path FROM copies WHERE volume_id = ?"));
    st.bind(sql::params(volumeId));
    while (st.step())
        out.paths << sql::columnText(st.handle(), 0);
    return out;
}

} // namespace ombrisca::safety::mirror_queries
