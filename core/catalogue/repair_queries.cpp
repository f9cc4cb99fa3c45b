/*
 * Sends fixed SQL to the catalogue through the passed Database and keeps no state between calls.
 * Single counts go through one helper, while lists come back as raw rows with the columns the
 * statement names. Where a count and a change belong together, both repeat the same WHERE text, so
 * an edit to one must go to the other, or the count no longer tells what the change will touch.
 * Merging volumes and copying the catalogue hand a lambda to the Database instead, for one
 * transaction and for SQLite's own handle. The Database is held by reference and must outlive the
 * returned task.
 */
#include "core/catalogue/repair_queries.h"

#include <QFile>

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace ombrisca::catalogue::repair_queries {

namespace {

qint64 firstNumber(const sql::Rows &rows)
{
    return rows.isEmpty() ? 0 : rows.first().at(0).toLongLong();
}

} // namespace

QCoro::Task<qint64> countRows(Database &db, QString table)
{
    // Only the program's own table names come here, never outside text.
    static const QStringList known = {QStringLiteral("files"), QStringLiteral("copies"), QStringLiteral("tags"),
                                      QStringLiteral("volumes")};
    // A table name cannot be bound as a parameter, so it is joined into the SQL and this list
    // decides what may get there. The match is case-sensitive: "Files" throws, and the exception
    // reaches the caller at its co_await.
    if (!known.contains(table))
        throw std::invalid_argument("countRows: unknown table");
    co_return firstNumber(co_await db.query(QStringLiteral("SELECT COUNT(*) FROM ") + table));
}

QCoro::Task<> emptyFilesCopiesAndTags(Database &db)
{
    // Rows that point at files go first, so a stop between the statements leaves files without
    // copies, not copies without a file.
    co_await db.execute(QStringLiteral("DELETE FROM tags"));
    co_await db.execute(QStringLiteral("DELETE FROM copies"));
    co_await db.execute(QStringLiteral("DELETE FROM files"));
}

QCoro::Task<sql::Rows> hashSamples(Database &db, int limit)
{
    // One row per copy, so a file with two copies can come twice. The join on volumes drops copies
    // without a volume, status 2 ("missing") is left out, and size > 0 also drops a NULL size.
    co_return co_await db.query(
        QStringLiteral("SELECT f.hash, f.size, c.path, c.volume_id, v.scan_from, v.root_path FROM copies c "
                       "JOIN files f ON f.id = c.file_id JOIN volumes v ON v.id = c.volume_id "
                       "WHERE c.path != '' AND c.status IN (0,1) AND f.size > 0 LIMIT ?"),
        sql::params(limit));
}

QCoro::Task<> bumpGeotaggedUploadedAt(Database &db, qint64 nowMs)
{
    // A file at 0, 0 counts as geotagged here until zeroGpsToNull() has cleared it.
    co_await db.execute(QStringLiteral("UPDATE copies SET uploaded_at = ? WHERE file_id IN (SELECT id FROM files "
                                       "WHERE lat IS NOT NULL AND lng IS NOT NULL)"),
                        sql::params(nowMs));
}

QCoro::Task<> zeroGpsToNull(Database &db)
{
    // Both must be 0: a file on the equator, say 0, 9.5, keeps its position.
    co_await db.execute(QStringLiteral("UPDATE files SET lat = NULL, lng = NULL WHERE lat = 0 AND lng = 0"));
}

QCoro::Task<sql::Rows> filesWithCaptureTime(Database &db)
{
    // The cast gives one type whether or not mediaTypeToInt() has run: 0 reads "0", 'photo' stays
    // 'photo'. Each sub-query takes the lowest copy id that meets its own conditions, or NULL, so
    // a file without copies still gives a row.
    co_return co_await db.query(QStringLiteral(
        "SELECT f.id, f.name, f.created_at, CAST(f.media_type AS TEXT) AS media_type, "
        "(SELECT c.path FROM copies c WHERE c.file_id = f.id AND c.path != '' AND c.volume_id IS NOT NULL "
        "ORDER BY c.id LIMIT 1) AS copy_path, "
        "(SELECT v.scan_from FROM copies c JOIN volumes v ON v.id = c.volume_id WHERE c.file_id = f.id "
        "AND c.path != '' AND c.path NOT LIKE '/sdcard/%' AND c.path NOT LIKE '/storage/%' ORDER BY c.id LIMIT 1) "
        "AS scan_from, "
        "(SELECT v.root_path FROM copies c JOIN volumes v ON v.id = c.volume_id WHERE c.file_id = f.id "
        "AND c.path != '' AND c.path NOT LIKE '/sdcard/%' AND c.path NOT LIKE '/storage/%' ORDER BY c.id LIMIT 1) "
        "AS root_path, "
        "(SELECT c.volume_id FROM copies c WHERE c.file_id = f.id AND c.path != '' "
        "AND c.path NOT LIKE '/sdcard/%' AND c.path NOT LIKE '/storage/%' ORDER BY c.id LIMIT 1) AS volume_id "
        "FROM files f WHERE f.created_at IS NOT NULL"));
}

QCoro::Task<> setCreatedAt(Database &db, qint64 fileId, qint64 createdAtMs)
{
    co_await db.execute(QStringLiteral("UPDATE files SET created_at = ? WHERE id = ?"),
                        sql::params(createdAtMs, fileId));
}

QCoro::Task<> mediaTypeToInt(Database &db)
{
    // The typeof test passes over integers and NULL; without it a stored 1 would match no name and
    // become 4. Names match exactly: 'pdf' gives 3, 'Photo' gives 4.
    co_await db.execute(QStringLiteral(
        "UPDATE files SET media_type = CASE WHEN media_type = 'photo' THEN 0 WHEN media_type = 'image' THEN 0 "
        "WHEN media_type = 'video' THEN 1 WHEN media_type = 'audio' THEN 2 WHEN media_type = 'document' THEN 3 "
        "WHEN media_type = 'pdf' THEN 3 ELSE 4 END WHERE typeof(media_type) = 'text'"));
}

QCoro::Task<qint64> countMissingPhoneCopies(Database &db)
{
    co_return firstNumber(
        co_await db.query(QStringLiteral("SELECT COUNT(*) as c FROM copies WHERE volume_id IS NULL AND status = 2")));
}

QCoro::Task<> markPhoneCopiesPresent(Database &db)
{
    co_await db.execute(QStringLiteral("UPDATE copies SET status = 1 WHERE volume_id IS NULL AND status = 2"));
}

QCoro::Task<sql::Rows> allVolumes(Database &db)
{
    co_return co_await db.query(
        QStringLiteral("SELECT id, label, root_path, scan_from, backup_path FROM volumes ORDER BY id"));
}

QCoro::Task<> setVolumeFolders(Database &db, qint64 volumeId, const QVariant &rootPath, const QVariant &scanFrom,
                               const QVariant &backupPath)
{
    // All three columns are overwritten, so a caller changing one must pass the others as
    // allVolumes() gave them.
    co_await db.execute(QStringLiteral("UPDATE volumes SET root_path = ?, scan_from = ?, backup_path = ? WHERE id = ?"),
                        {rootPath, scanFrom, backupPath, volumeId});
}

QCoro::Task<sql::Rows> internalProfileVolumes(Database &db, QString profile)
{
    // The separator goes in before the escaping, the wildcard after it. With profile "\Users\me",
    // "\Users\me\Pictures" matches, but "\Users\melon" and the profile folder itself do not.
    co_return co_await db.query(QStringLiteral("SELECT * FROM volumes WHERE root_path = 'C:\\' AND scan_from LIKE ? "
                                               "ESCAPE '\\' AND is_backup = 0 ORDER BY id"),
                                sql::params(sql::likeLiteral(profile + QLatin1Char('\\')) + QLatin1Char('%')));
}

QCoro::Task<> mergeVolumesInto(Database &db, qint64 master, QList<qint64> others, QString profile)
{
    // The master must not be among the others, or its own row is deleted. Moved copies of one file
    // with equal paths but different device ids now repeat each other in the sense of
    // removeDuplicateVolumeCopies().
    co_await db.transaction([master, others, profile](sql::Connection &c) {
        for (const qint64 other : others) {
            c.execute(QStringLiteral("UPDATE copies SET volume_id = ? WHERE volume_id = ?"), sql::params(master, other));
            c.execute(QStringLiteral("DELETE FROM volumes WHERE id = ?"), sql::params(other));
        }
        c.execute(QStringLiteral("UPDATE volumes SET label = 'C: (Immagini, Video, Musica, Documenti)', scan_from = ? "
                                 "WHERE id = ?"),
                  sql::params(profile, master));
        return 0;
    });
}

QCoro::Task<qint64> countDuplicateVolumeCopies(Database &db)
{
    // The lowest id of each group stays: ids 4, 9 and 12 with equal file, path and volume count as
    // 2. GROUP BY treats NULL volumes as equal, so copies without a volume are compared too.
    co_return firstNumber(co_await db.query(QStringLiteral(
        "SELECT COUNT(*) FROM copies WHERE path != '' AND id NOT IN (SELECT MIN(id) FROM copies WHERE path != '' "
        "GROUP BY file_id, path, volume_id)")));
}

QCoro::Task<> removeDuplicateVolumeCopies(Database &db)
{
    co_await db.execute(QStringLiteral("DELETE FROM copies WHERE path != '' AND id NOT IN (SELECT MIN(id) FROM copies "
                                       "WHERE path != '' GROUP BY file_id, path, volume_id)"));
}

QCoro::Task<sql::Rows> absoluteBackupCopyPaths(Database &db)
{
    // Without an ESCAPE clause the backslash is a plain character: "E:\a.jpg" matches, "\a.jpg"
    // does not.
    co_return co_await db.query(QStringLiteral(
        "SELECT fc.id as cid, fc.path, v.scan_from FROM copies fc JOIN volumes v ON v.id = fc.volume_id "
        "WHERE fc.volume_id IS NOT NULL AND fc.path LIKE '_:\\%'"));
}

QCoro::Task<> setCopyPath(Database &db, qint64 copyId, QString path)
{
    // The path must not be one that another copy of the same file and device has, as the table's
    // UNIQUE rule refuses it.
    co_await db.execute(QStringLiteral("UPDATE copies SET path = ? WHERE id = ?"), sql::params(path, copyId));
}

QCoro::Task<> deleteCopy(Database &db, qint64 copyId)
{
    co_await db.execute(QStringLiteral("DELETE FROM copies WHERE id = ?"), sql::params(copyId));
}

QCoro::Task<qint64> countPhantomPhoneCopies(Database &db)
{
    // An empty device_id counts as well, while one starting with a digit, such as "12ab", does
    // not.
    co_return firstNumber(co_await db.query(QStringLiteral(
        "SELECT COUNT(*) FROM copies WHERE path = '' AND device_id != 'pc_local' AND device_id NOT GLOB '[0-9]*'")));
}

QCoro::Task<> removePhantomPhoneCopies(Database &db)
{
    co_await db.execute(QStringLiteral(
        "DELETE FROM copies WHERE path = '' AND device_id != 'pc_local' AND device_id NOT GLOB '[0-9]*'"));
}

QCoro::Task<> copyCatalogueTo(Database &db, QString path)
{
    co_await db.run([path](sql::Connection &c) {
        // Written under a temporary name only its owner may read, as the
        // catalogue itself, and renamed once whole.
        const QString partial = path + QStringLiteral(".part");
        const QByteArray partialName = QFile::encodeName(partial);
        // O_EXCL refuses a name that already exists, so failure here must not remove the file: it
        // is not ours.
        const int fd = ::open(partialName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            throw sql::SqlError(SQLITE_CANTOPEN, QStringLiteral("cannot create %1").arg(partial));
        ::close(fd);
        sqlite3 *target = nullptr;
        // Without the CREATE flag SQLite can only open the file just made, which keeps its 0600
        // mode; an empty file is a valid empty database.
        int rc = sqlite3_open_v2(partialName.constData(), &target, SQLITE_OPEN_READWRITE, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_backup *backup = sqlite3_backup_init(target, "main", c.handle(), "main");
            if (!backup) {
                rc = sqlite3_errcode(target);
            } else {
                // -1 copies all pages in one step, and success is SQLITE_DONE, not SQLITE_OK. The
                // finish call is needed after an error too, as it releases the backup before the
                // target is closed.
                rc = sqlite3_backup_step(backup, -1);
                const int finish = sqlite3_backup_finish(backup);
                rc = rc == SQLITE_DONE ? finish : rc;
            }
        }
        // Read before the close, which frees the message.
        const QString why = target ? QString::fromUtf8(sqlite3_errmsg(target)) : QStringLiteral("out of memory");
        sqlite3_close(target);
        // Renamed only after the close; being in the same folder, the file appears at its final
        // name in one step.
        if (rc == SQLITE_OK && ::rename(partialName.constData(), QFile::encodeName(path).constData()) != 0)
            rc = SQLITE_IOERR;
        if (rc != SQLITE_OK) {
            // A partial file left here would make the next attempt fail at O_EXCL.
            QFile::remove(partial);
            throw sql::SqlError(rc, QStringLiteral("copy of the catalogue to %1: %2").arg(path, why));
        }
        return 0;
    });
}

} // namespace ombrisca::catalogue::repair_queries
