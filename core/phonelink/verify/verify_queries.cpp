/*
 * Lists a file's copies, moves them in and out of the missing status, and finds and drops files
 * left without a path. The reads give out row ids (cid for copies, id for files) that the writes
 * take. Handing a copy back empties its path, which hides it from liveCopiesOf(), and once no copy
 * of the file has a path ghostFiles() lists it.
 */
#include "core/phonelink/verify/verify_queries.h"

namespace ombrisca::phonelink::verify_queries {

QCoro::Task<sql::Rows> copiesToVerify(Database &db)
{
    // The LEFT JOIN keeps copies without a volume; their volume columns come back NULL.
    co_return co_await db.query(QStringLiteral(
        "SELECT fc.id AS cid, fc.path, fc.file_id, fc.status, fc.volume_id, fc.device_id, f.hash, f.name, v.scan_from, "
        "v.root_path, v.is_backup FROM copies fc JOIN files f ON f.id = fc.file_id "
        "LEFT JOIN volumes v ON v.id = fc.volume_id WHERE f.hash IS NOT NULL AND f.hash != '' "
        "ORDER BY fc.file_id, fc.id"));
}

QCoro::Task<sql::Rows> liveCopiesOf(Database &db, const QString &hash)
{
    // An unknown hash makes the subquery NULL, which equals nothing, so no rows come back.
    co_return co_await db.query(
        QStringLiteral("SELECT fc.id AS cid, fc.path, fc.status, fc.volume_id, fc.device_id, v.scan_from, v.root_path "
                       "FROM copies fc LEFT JOIN volumes v ON v.id = fc.volume_id "
                       "WHERE fc.file_id = (SELECT id FROM files WHERE hash = ?) AND fc.path != '' "
                       "AND fc.status IN (0, 1) ORDER BY fc.id"),
        sql::params(hash));
}

void handBack(sql::Connection &c, qint64 copyId)
{
    // Looks for another empty-path row of the same file and device; `o.id != fc.id` keeps a copy
    // already handed back from finding itself and being deleted.
    const auto held = c.query(QStringLiteral(
                                  "SELECT 1 FROM copies o JOIN copies fc ON o.file_id = fc.file_id "
                                  "AND o.device_id = fc.device_id WHERE fc.id = ? AND o.id != fc.id AND o.path = ''"),
                              sql::params(copyId));
    if (held.isEmpty())
        c.execute(QStringLiteral("UPDATE copies SET status = 2, path = '' WHERE id = ?"), sql::params(copyId));
    else
        c.execute(QStringLiteral("DELETE FROM copies WHERE id = ?"), sql::params(copyId));
}

QCoro::Task<> handBack(Database &db, QList<qint64> copyIds)
{
    if (copyIds.isEmpty())
        co_return;
    // One transaction, in list order: if copies 7 and 9 share file and device and both have paths,
    // 7 becomes the empty-path row and 9 is then deleted.
    co_await db.transaction([copyIds = std::move(copyIds)](sql::Connection &c) {
        for (const qint64 id : copyIds)
            handBack(c, id);
        return 0;
    });
}

QCoro::Task<> restoreCopy(Database &db, qint64 copyId)
{
    // A copy without a volume fails the EXISTS and becomes local (1). The path is left as it is.
    co_await db.execute(QStringLiteral("UPDATE copies SET status = CASE WHEN EXISTS (SELECT 1 FROM volumes v "
                                       "WHERE v.id = copies.volume_id AND v.is_backup = 1) THEN 0 ELSE 1 END "
                                       "WHERE id = ? AND status = 2"),
                        sql::params(copyId));
}

QCoro::Task<sql::Rows> ghostFiles(Database &db)
{
    // A file with no copy rows at all is not listed.
    co_return co_await db.query(QStringLiteral(
        "SELECT f.id, f.hash, f.name, f.created_at FROM files f WHERE EXISTS (SELECT 1 FROM copies c "
        "WHERE c.file_id = f.id) AND NOT EXISTS (SELECT 1 FROM copies c WHERE c.file_id = f.id "
        "AND c.path IS NOT NULL AND c.path != '') ORDER BY f.created_at DESC, f.id DESC"));
}

QCoro::Task<int> removeFiles(Database &db, QList<qint64> fileIds)
{
    co_return co_await db.transaction([fileIds = std::move(fileIds)](sql::Connection &c) {
        int removed = 0;
        for (const qint64 id : fileIds) {
            c.execute(QStringLiteral("DELETE FROM copies WHERE file_id = ?"), sql::params(id));
            c.execute(QStringLiteral("DELETE FROM tags WHERE file_id = ?"), sql::params(id));
            c.execute(QStringLiteral("DELETE FROM files WHERE id = ?"), sql::params(id));
            // Read right after the delete from files, so copies and tags are not counted; an
            // unknown or repeated id adds 0.
            removed += int(c.changes());
        }
        return removed;
    });
}

} // namespace ombrisca::phonelink::verify_queries
