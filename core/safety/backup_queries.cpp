/*
 * Reads from the catalogue's tables the copies a backup run can draw on, the rows already recorded
 * as good on the backup volume, and the number of files with no copy on a volume. Each function
 * runs one SELECT on the caller's connection and returns plain values, so no result depends on a
 * statement that is still open.
 */
#include "core/safety/backup_queries.h"

#include <sqlite3.h>

#include "core/base/sqlite_columns.h"

namespace ombrisca::safety::backup_queries {

QList<Source> sources(sql::Connection &c, qint64 backupVolumeId)
{
    auto &statement = c.prepare(QStringLiteral(
        "SELECT f.id, f.hash, f.name, f.size, f.media_type, c.path, c.volume_id, v.scan_from, v.root_path "
        "FROM copies c JOIN files f ON f.id = c.file_id JOIN volumes v ON v.id = c.volume_id "
        "WHERE c.status IN (0, 1) AND c.volume_id IS NOT NULL AND c.volume_id <> ? AND c.path <> ''"));
    statement.bind({backupVolumeId});
    sqlite3_stmt *stmt = statement.handle();
    QList<Source> out;
    while (statement.step()) {
        Source s;
        s.fileId = sqlite3_column_int64(stmt, 0);
        s.hash = sql::columnText(stmt, 1);
        s.name = sql::columnText(stmt, 2);
        s.size = sqlite3_column_int64(stmt, 3);
        // The column holds an integer code, a word or NULL, so the stored type of each row
        // decides; for NULL the variant stays invalid.
        switch (sqlite3_column_type(stmt, 4)) {
        case SQLITE_INTEGER:
            s.mediaType = qint64(sqlite3_column_int64(stmt, 4));
            break;
        case SQLITE_NULL:
            break;
        default:
            s.mediaType = sql::columnText(stmt, 4);
        }
        s.path = sql::columnText(stmt, 5);
        s.volumeId = sqlite3_column_int64(stmt, 6);
        s.scanFrom = sql::columnOptText(stmt, 7);
        s.rootPath = sql::columnOptText(stmt, 8);
        out << std::move(s);
    }
    // SQLite refuses new bindings on a statement that was stepped and not reset, and prepare()
    // hands out a reference, not a fresh object.
    statement.reset();
    return out;
}

QString rowKey(qint64 fileId, const QString &path)
{
    // The id is digits only, so the first "|" ends it even when the path contains one: 12 and
    // "a|b.jpg" give "12|a|b.jpg".
    return QString::number(fileId) + QLatin1Char('|') + path;
}

QSet<QString> correctRows(sql::Connection &c, qint64 backupVolumeId)
{
    auto &statement = c.prepare(QStringLiteral("SELECT file_id, path FROM copies WHERE volume_id = ? AND status = ?"));
    statement.bind({backupVolumeId, 0});
    sqlite3_stmt *stmt = statement.handle();
    QSet<QString> out;
    while (statement.step())
        out.insert(rowKey(sqlite3_column_int64(stmt, 0), sql::columnText(stmt, 1)));
    statement.reset();
    return out;
}

qint64 phoneOnlyFileCount(sql::Connection &c)
{
    // A file counts once, however many copies it has, when every one has a NULL volume_id; a
    // single copy on a volume, whatever its status, takes it out. Files without copies or with a
    // NULL media type are not counted.
    const sql::Rows rows = c.query(QStringLiteral(
        "SELECT COUNT(*) AS cnt FROM files f WHERE f.media_type IN (0, 1, 2, 3) "
        "AND EXISTS (SELECT 1 FROM copies c WHERE c.file_id = f.id) "
        "AND NOT EXISTS (SELECT 1 FROM copies c JOIN volumes v ON v.id = c.volume_id "
        "                WHERE c.file_id = f.id AND v.is_backup = 1) "
        "AND NOT EXISTS (SELECT 1 FROM copies c WHERE c.file_id = f.id AND c.volume_id IS NOT NULL)"));
    return rows.isEmpty() ? 0 : rows.first().intOr(u"cnt", 0);
}

} // namespace ombrisca::safety::backup_queries
