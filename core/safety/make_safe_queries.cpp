/*
 * Runs the SQL behind the make-safe procedure on the files, copies and volumes tables, one
 * statement per function. Each function works on the connection it is given and keeps no state
 * between calls. reviveCopyAt is the one that writes; the others read.
 */
#include "core/safety/make_safe_queries.h"

#include <QStringList>

namespace ombrisca::safety::make_safe_queries {

namespace {

// NULL is printed as a bare word, so with quotes on it stays distinct from an empty text, which
// comes out as "".
QString valueText(const sql::Row &row, QStringView column, bool quoted)
{
    const auto value = row.optString(column);
    if (!value)
        return QStringLiteral("NULL");
    return quoted ? QLatin1Char('"') + *value + QLatin1Char('"') : *value;
}

} // namespace

std::optional<FileFacts> fileByHash(sql::Connection &c, const QString &hash)
{
    const sql::Rows rows = c.query(QStringLiteral("SELECT id, size FROM files WHERE hash = ?"), sql::params(hash));
    if (rows.isEmpty())
        return std::nullopt;
    return FileFacts{rows.first().intOr(u"id", 0), rows.first().intOr(u"size", 0)};
}

QString copiesDiagnosis(sql::Connection &c, qint64 fileId)
{
    QStringList parts;
    for (const sql::Row &row : c.query(QStringLiteral("SELECT device_id, path, status, volume_id FROM "
                                                      "copies WHERE file_id = ?"),
                                       {fileId})) {
        // The four values go into one arg call, which fills all the places in a single pass: a
        // path that holds "%3" is printed as it is.
        parts << QStringLiteral("device_id=%1 path=%2 status=%3 volume_id=%4")
                     .arg(valueText(row, u"device_id", true), valueText(row, u"path", true),
                          valueText(row, u"status", false), valueText(row, u"volume_id", false));
    }
    return parts.join(QStringLiteral(" | "));
}

qint64 placeCount(sql::Connection &c, qint64 fileId)
{
    // Copies on volumes 3, 3, 5 and on none give 2 + 1 = 3. With no copies the query still yields
    // a row, but MAX is NULL and so is the sum, hence the fallback to 0.
    const sql::Rows rows = c.query(QStringLiteral("SELECT COUNT(DISTINCT fc.volume_id) + MAX(CASE "
                                                  "WHEN fc.volume_id IS NULL THEN 1 ELSE 0 END) AS "
                                                  "cnt FROM copies fc WHERE fc.file_id = ?"),
                                   {fileId});
    return rows.isEmpty() ? 0 : rows.first().intOr(u"cnt", 0);
}

std::optional<SourceCopy> firstLiveCopy(sql::Connection &c, qint64 fileId)
{
    // The LEFT JOIN keeps copies that lie on no volume; their two folders then come back empty.
    // Without an ORDER BY, the first copy is whichever SQLite reaches first.
    const sql::Rows rows = c.query(QStringLiteral("SELECT c.path AS path, c.volume_id AS volume_id, "
                                                  "v.scan_from AS scan_from, v.root_path AS "
                                                  "root_path FROM copies c LEFT JOIN volumes v ON "
                                                  "v.id = +c.volume_id WHERE c.file_id = ? AND "
                                                  "c.status IN (0, 1) AND c.path != '' LIMIT 1"),
                                   {fileId});
    if (rows.isEmpty())
        return std::nullopt;
    const sql::Row &row = rows.first();
    return SourceCopy{row.stringOr(u"path"), row.optInt(u"volume_id"), row.optString(u"scan_from"),
                      row.optString(u"root_path")};
}

bool isLiveCopyAt(sql::Connection &c, qint64 fileId, qint64 volumeId, const QString &path)
{
    // The unary plus keeps SQLite from using an index on volume_id for this term, which leaves
    // file_id to narrow the search.
    return !c.query(
                 QStringLiteral("SELECT 1 FROM copies WHERE file_id = ? AND +volume_id = ? AND path = ? AND status IN "
                                "(0, 1) LIMIT 1"),
                 {fileId, volumeId, path})
                .isEmpty();
}

bool reviveCopyAt(sql::Connection &c, qint64 fileId, qint64 volumeId, const QString &path, int status)
{
    // The old status is not looked at, so a dead copy comes back to life. SQLite counts matched
    // rows even when the value stays the same, so a result of false means that there is no such
    // copy.
    const sql::ExecResult done = c.execute(QStringLiteral("UPDATE copies SET status = ? WHERE file_id = ? "
                                                          "AND +volume_id = ? AND path = ?"),
                                           {status, fileId, volumeId, path});
    return done.changes > 0;
}

} // namespace ombrisca::safety::make_safe_queries
