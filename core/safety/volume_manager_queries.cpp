/*
 * Computes the duplicate and size figures of all volumes with a single grouped query and hands
 * them back keyed by volume id.
 */
#include "core/safety/volume_manager_queries.h"

namespace ombrisca::safety::volume_manager_queries {

// A file of 10 bytes with three copies under two distinct paths adds 30 to tracked, 1 to extra and
// 10 to wasted. Volumes without a qualifying copy get no key, so callers must handle a missing
// one.
QCoro::Task<QHash<qint64, CopyFigures>> copyFigures(Database &db)
{
    // One row per file and volume first: its copies with a path and how
    // many distinct paths they have.
    const sql::Rows rows = co_await db.query(QStringLiteral(
        "SELECT volume_id, SUM(size * copies) AS tracked, "
        "SUM(CASE WHEN paths > 1 THEN paths - 1 ELSE 0 END) AS extra, "
        "SUM(CASE WHEN paths > 1 THEN (paths - 1) * size ELSE 0 END) AS wasted "
        "FROM (SELECT c.volume_id AS volume_id, COALESCE(f.size, 0) AS size, COUNT(*) AS copies, "
        "COUNT(DISTINCT c.path) AS paths FROM copies c JOIN files f ON f.id = c.file_id "
        "WHERE c.volume_id IS NOT NULL AND c.path IS NOT NULL AND c.path != '' GROUP BY c.volume_id, c.file_id) "
        "GROUP BY volume_id"));
    QHash<qint64, CopyFigures> figures;
    for (const sql::Row &row : rows)
        figures.insert(row.intOr(u"volume_id", 0),
                       {row.intOr(u"extra", 0), row.intOr(u"wasted", 0), row.intOr(u"tracked", 0)});
    co_return figures;
}

} // namespace ombrisca::safety::volume_manager_queries
