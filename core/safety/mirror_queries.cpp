#include "core/safety/mirror_queries.h"

namespace ombrisca::safety::mirror_queries {

QCoro::Task<std::optional<BackupVolume>> firstBackupVolume(Database &db)
{
    const sql::Rows rows = co_await db.query(QStringLiteral(
        "SELECT id, backup_path FROM volumes WHERE is_backup = 1 AND ignored = 0 AND backup_path IS NOT NULL "
        "ORDER BY id LIMIT 1"));
    if (rows.isEmpty())
        co_return std::nullopt;
    co_return BackupVolume{rows.first().intOr(u"id", 0), rows.first().stringOr(u"backup_path")};
}

} // namespace ombrisca::safety::mirror_queries
