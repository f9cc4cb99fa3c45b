#include "core/volumes/reconcile_queries.h"

namespace ombrisca::volumes::reconcile_queries {

QCoro::Task<sql::Rows> copiesToReconcile(Database &db, std::optional<qint64> volumeId)
{
    const QString columns = QStringLiteral(
        "SELECT fc.id as cid, fc.path, fc.volume_id, fc.status, v.scan_from, v.root_path, v.is_backup FROM copies fc "
        "LEFT JOIN volumes v ON v.id = fc.volume_id ");
    const QString rest = QStringLiteral("AND fc.path IS NOT NULL AND fc.path != '' AND fc.status IN (0,1,2)");
    if (volumeId)
        co_return co_await db.query(columns + QStringLiteral("WHERE fc.volume_id = ? ") + rest, sql::params(*volumeId));
    co_return co_await db.query(columns + QStringLiteral("WHERE fc.volume_id IS NOT NULL ") + rest);
}

QCoro::Task<> setCopyStatuses(Database &db, std::vector<std::pair<qint64, int>> statuses)
{
    if (statuses.empty())
        co_return;
    co_await db.transaction([statuses = std::move(statuses)](sql::Connection &c) {
        sql::Statement &update = c.prepare(QStringLiteral("UPDATE copies SET status = ? WHERE id = ?"));
        for (const auto &[id, status] : statuses) {
            update.bind(sql::params(status, id));
            update.step();
        }
        return 0;
    });
}

QCoro::Task<sql::Row> diagnosisCounts(Database &db)
{
    const auto rows = co_await db.query(QStringLiteral(
        "SELECT (SELECT COUNT(*) FROM files) AS files, (SELECT COUNT(*) FROM copies) AS copies, "
        "(SELECT COUNT(*) FROM volumes) AS volumes, "
        "(SELECT COUNT(*) FROM copies c WHERE c.volume_id IS NOT NULL AND NOT EXISTS "
        "(SELECT 1 FROM volumes v WHERE v.id = c.volume_id)) AS orphans, "
        "(SELECT COUNT(*) FROM (SELECT 1 FROM copies WHERE path != '' GROUP BY file_id, path, volume_id "
        "HAVING COUNT(*) > 1)) AS repeated, "
        "(SELECT COUNT(*) FROM (SELECT 1 FROM copies GROUP BY file_id HAVING COUNT(*) > 5)) AS crowded"));
    co_return rows.isEmpty() ? sql::Row() : rows.first();
}

QCoro::Task<sql::Rows> topDevices(Database &db, int limit)
{
    co_return co_await db.query(QStringLiteral("SELECT device_id, COUNT(*) AS n FROM copies GROUP BY device_id "
                                               "ORDER BY n DESC LIMIT ?"),
                                sql::params(limit));
}

} // namespace ombrisca::volumes::reconcile_queries
