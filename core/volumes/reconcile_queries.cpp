/*
 * Reads recorded copies and the volumes' folders into plain structs for the reconciliation, and
 * writes changed statuses back. The two readers take a connection and block until the last row is
 * read; the other functions are coroutines on the Database. The folder map is keyed by volume id,
 * which is what a copy's volumeId refers to. Two further queries just count rows for diagnosis.
 */
#include "core/volumes/reconcile_queries.h"

#include <sqlite3.h>

#include "core/base/sqlite_columns.h"

namespace ombrisca::volumes::reconcile_queries {

std::vector<CopyToCheck> copiesToReconcile(sql::Connection &c, std::optional<qint64> volumeId)
{
    static const QString columns = QStringLiteral("SELECT id, status, volume_id, path FROM copies ");
    static const QString rest = QStringLiteral("AND path IS NOT NULL AND path != '' AND status IN (0,1,2)");
    // Both forms bring their own WHERE because the shared tail starts with AND. A row whose status
    // is not 0, 1 or 2 is left out.
    sql::Statement &statement =
        c.prepare(columns + (volumeId ? QStringLiteral("WHERE volume_id = ? ") : QStringLiteral("WHERE volume_id IS NOT NULL ")) + rest);
    // The values must fit the text chosen above: one for the volume id, none for the form without
    // a placeholder.
    statement.bind(volumeId ? sql::params(*volumeId) : sql::Params{});
    std::vector<CopyToCheck> copies;
    sqlite3_stmt *stmt = statement.handle();
    while (statement.step())
        copies.push_back({sqlite3_column_int64(stmt, 0), sqlite3_column_int(stmt, 1), sql::columnOptInt(stmt, 2),
                          sql::columnText(stmt, 3)});
    return copies;
}

QHash<qint64, VolumeFolders> volumeFolders(sql::Connection &c)
{
    QHash<qint64, VolumeFolders> folders;
    for (const auto &row : c.query(QStringLiteral("SELECT id, scan_from, root_path, is_backup FROM volumes")))
        folders.insert(row.intOr(u"id", 0), {row.optString(u"scan_from"), row.optString(u"root_path"),
                                              row.intOr(u"is_backup", 0) != 0});
    return folders;
}

QCoro::Task<> setCopyStatuses(Database &db, std::vector<std::pair<qint64, int>> statuses)
{
    if (statuses.empty())
        co_return;
    co_await db.transaction([statuses = std::move(statuses)](sql::Connection &c) {
        sql::Statement &update = c.prepare(QStringLiteral("UPDATE copies SET status = ? WHERE id = ?"));
        for (const auto &[id, status] : statuses) {
            // The pair holds the id first, the SQL takes the status first: (7, 2) runs as SET
            // status = 2 WHERE id = 7.
            update.bind(sql::params(status, id));
            update.step();
        }
        return 0;
    });
}

QCoro::Task<sql::Row> diagnosisCounts(Database &db)
{
    // "repeated" counts groups, not rows: three identical rows add one. GROUP BY puts NULL volumes
    // together, so copies without a volume can repeat too. "crowded" starts at six copies of a
    // file.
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
    // Copies with a NULL device_id form one group and can appear in the result.
    co_return co_await db.query(QStringLiteral("SELECT device_id, COUNT(*) AS n FROM copies GROUP BY device_id "
                                               "ORDER BY n DESC LIMIT ?"),
                                sql::params(limit));
}

} // namespace ombrisca::volumes::reconcile_queries
