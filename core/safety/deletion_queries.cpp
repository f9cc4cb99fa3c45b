/*
 * Finds the copies of a file and removes the copies on one volume once their deletion has been
 * carried out. The two listing queries alias their columns to the same names, so one row reader
 * turns either result into CopyOnDisk values. These queries only read; applyPendingOnVolume alone
 * changes tables, and it touches the catalogue's rows, not the files on disk. Files are identified
 * by hash throughout, and the numeric id is looked up inside each statement.
 */
#include "core/safety/deletion_queries.h"

namespace ombrisca::safety::deletion_queries {

namespace {

CopyOnDisk copyFrom(const sql::Row &row)
{
    // Columns are read by alias, so a renamed alias in either SELECT must be changed here too. A
    // copy without a matching volume still gets a row through the LEFT JOIN, with scanFrom and
    // rootPath empty.
    return CopyOnDisk{row.stringOr(u"hash"),    row.intOr(u"size", 0),       row.stringOr(u"path"),
                      row.optInt(u"volume_id"), row.optString(u"scan_from"), row.optString(u"root_path")};
}

QList<CopyOnDisk> copiesFrom(const sql::Rows &rows)
{
    QList<CopyOnDisk> out;
    out.reserve(rows.size());
    for (const sql::Row &row : rows)
        out << copyFrom(row);
    return out;
}

} // namespace

QList<CopyOnDisk> copiesWithPath(sql::Connection &c, const QString &hash)
{
    // Reached by file first: the "+" keeps the planner off the volume index.
    return copiesFrom(c.query(QStringLiteral("SELECT f.hash AS hash, f.size AS size, c.path AS path, "
                                             "c.volume_id AS volume_id, "
                                             "v.scan_from AS scan_from, v.root_path AS root_path FROM "
                                             "files f JOIN copies c ON c.file_id = "
                                             "f.id LEFT JOIN volumes v ON v.id = +c.volume_id WHERE "
                                             "f.hash = ? AND c.path != '' ORDER BY c.id"),
                              sql::params(hash)));
}

// A catalogued file with a NULL size gives 0, which callers can tell apart from an unknown hash,
// which gives no value.
std::optional<qint64> fileSize(sql::Connection &c, const QString &hash)
{
    const sql::Rows rows = c.query(QStringLiteral("SELECT size FROM files WHERE hash = ?"), sql::params(hash));
    if (rows.isEmpty())
        return std::nullopt;
    return rows.first().intOr(u"size", 0);
}

// Unlike copiesWithPath, this does not filter on the path, so a returned copy may have an empty
// one.
QList<CopyOnDisk> pendingOnVolume(sql::Connection &c, qint64 volumeId)
{
    return copiesFrom(c.query(QStringLiteral("SELECT pd.hash AS hash, f.size AS size, c.path AS path, c.volume_id "
                                             "AS volume_id, "
                                             "v.scan_from AS scan_from, v.root_path AS root_path FROM "
                                             "pending_deletions pd JOIN files f ON "
                                             "f.hash = pd.hash JOIN copies c ON c.file_id = f.id LEFT JOIN "
                                             "volumes v ON v.id = c.volume_id "
                                             "WHERE +c.volume_id = ? ORDER BY pd.requested_at, pd.hash, c.id"),
                              sql::params(volumeId)));
}

// The order matters: copies go first, so that the NOT EXISTS tests below see only what remains.
// With copies on volumes 3 and 5, applying 3 deletes one copy row and leaves the file and its
// tags, because the copy on 5 still exists. An unknown hash makes the id subquery NULL, which
// matches no copy.
void applyPendingOnVolume(sql::Connection &c, const QString &hash, qint64 volumeId)
{
    c.execute(QStringLiteral("DELETE FROM copies WHERE file_id = (SELECT id FROM "
                             "files WHERE hash = ?) AND "
                             "+volume_id = ?"),
              sql::params(hash, volumeId));
    // Its tags go with the row: a later file may be given the same id.
    c.execute(QStringLiteral("DELETE FROM tags WHERE file_id = (SELECT id FROM "
                             "files WHERE hash = ? AND NOT EXISTS "
                             "(SELECT 1 FROM copies WHERE file_id = (SELECT id "
                             "FROM files WHERE hash = ?)))"),
              sql::params(hash, hash));
    // Runs after the tags are deleted, since that statement finds the file's id through this row.
    c.execute(QStringLiteral("DELETE FROM files WHERE hash = ? AND NOT EXISTS "
                             "(SELECT 1 FROM copies WHERE file_id = "
                             "(SELECT id FROM files WHERE hash = ?))"),
              sql::params(hash, hash));
    // Removed by hash alone, even when copies on other volumes keep the file's row in place.
    c.execute(QStringLiteral("DELETE FROM pending_deletions WHERE hash = ?"), sql::params(hash));
}

} // namespace ombrisca::safety::deletion_queries
