/*
 * Gives a volume scan its view of the catalogue and records what the scan found. The known copies
 * come back as one map from stored path to file size, so a file can be looked up without a query
 * of its own. The other statements drop a path's link to former content, list a volume's copies
 * and stamp the time of the scan.
 */
#include "core/volumes/scan_queries.h"

#include <QDateTime>

#include <sqlite3.h>

namespace ombrisca::volumes::scan_queries {

QCoro::Task<QHash<QString, qint64>> knownCopies(Database &db, qint64 volumeId)
{
    co_return co_await db.run([volumeId](sql::Connection &c) {
        sql::Statement &statement = c.prepare(QStringLiteral(
            "SELECT fc.path, mf.size FROM copies fc JOIN files mf ON mf.id = fc.file_id WHERE fc.volume_id = ?"));
        statement.reset();
        statement.bindInt(1, volumeId);
        QHash<QString, qint64> cache;
        // The count sizes the map up front, so it need not rehash while it grows. It can exceed
        // the rows read, since the join drops copies without a file row.
        sql::Statement &count = c.prepare(QStringLiteral("SELECT count(*) FROM copies WHERE volume_id = ?"));
        count.reset();
        count.bindInt(1, volumeId);
        if (count.step())
            cache.reserve(qsizetype(sqlite3_column_int64(count.handle(), 0)));
        // The count was stepped to its row but not to its end; without the reset it would stay
        // active on the connection.
        count.reset();
        sqlite3_stmt *handle = statement.handle();
        while (statement.step()) {
            // SQLite's text pointer lasts until the next step, so the path is copied into a
            // QString within this turn.
            const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(handle, 0));
            const int bytes = sqlite3_column_bytes(handle, 0);
            cache.insert(QString::fromUtf8(text, bytes), sqlite3_column_int64(handle, 1));
        }
        statement.reset();
        return cache;
    });
}

void forgetOtherFileAt(sql::Connection &c, const QString &path, qint64 volumeId, const QString &hash)
{
    // The file row for the new hash must exist first: without it the subquery is NULL, the
    // comparison is not true and nothing is deleted.
    c.execute(QStringLiteral("DELETE FROM copies WHERE path = ? AND volume_id = ? AND file_id != "
                             "(SELECT id FROM files WHERE hash = ?)"),
              sql::params(path, volumeId, hash));
}

QCoro::Task<sql::Rows> copiesOnVolume(Database &db, qint64 volumeId)
{
    co_return co_await db.query(QStringLiteral("SELECT id, path FROM copies WHERE volume_id = ?"),
                                sql::params(volumeId));
}

QCoro::Task<> markScanned(Database &db, qint64 volumeId)
{
    co_await db.execute(QStringLiteral("UPDATE volumes SET last_scanned = ? WHERE id = ?"),
                        sql::params(QDateTime::currentMSecsSinceEpoch(), volumeId));
}

} // namespace ombrisca::volumes::scan_queries
