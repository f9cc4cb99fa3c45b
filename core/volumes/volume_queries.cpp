/*
 * Runs one SQL statement on the volumes table per function and hands back the rows, the first row
 * or the new id. Values from the caller are bound as parameters, never put into the SQL text. The
 * deletion takes an open connection instead of a Database, so that it can join a transaction begun
 * by its caller. The coroutines hold their string arguments by reference, so the caller's objects
 * must live until the awaited call ends. Flags are written as 1 or 0, which the ignored = 0
 * filters rely on.
 */
#include "core/volumes/volume_queries.h"

#include "core/catalogue/codes.h"

namespace ombrisca::volumes::volume_queries {

QCoro::Task<sql::Rows> allVolumes(Database &db)
{
    co_return co_await db.query(QStringLiteral("SELECT * FROM volumes ORDER BY id"));
}

QCoro::Task<std::optional<sql::Row>> volumeRow(Database &db, qint64 volumeId)
{
    const auto rows = co_await db.query(QStringLiteral("SELECT * FROM volumes WHERE id = ?"), sql::params(volumeId));
    // first() needs a non-empty list, so an unknown id leaves here.
    if (rows.isEmpty())
        co_return std::nullopt;
    co_return rows.first();
}

QCoro::Task<sql::Rows> volumesWithSerial(Database &db, const QString &serial, bool asPrefix)
{
    // The serial is bound twice: once for its length, once for the comparison. "AB12" finds
    // "AB12-Foto" because the first 4 characters are equal. LIKE would take % and _ in a serial as
    // wildcards. An empty prefix matches every row whose serial is not NULL.
    if (asPrefix)
        co_return co_await db.query(
            QStringLiteral("SELECT * FROM volumes WHERE substr(serial_number, 1, length(?)) = ? ORDER BY id"),
            sql::params(serial, serial));
    co_return co_await db.query(QStringLiteral("SELECT * FROM volumes WHERE serial_number = ? ORDER BY id"),
                                sql::params(serial));
}

QCoro::Task<sql::Rows> unnamedVolumesAt(Database &db, const QString &rootPath)
{
    // A missing serial may be NULL or an empty string, so both are tested.
    co_return co_await db.query(QStringLiteral("SELECT id, label FROM volumes WHERE root_path = ? AND "
                                               "(serial_number IS NULL OR serial_number = '')"),
                                sql::params(rootPath));
}

QCoro::Task<> setSerial(Database &db, qint64 volumeId, const QString &serial)
{
    co_await db.execute(QStringLiteral("UPDATE volumes SET serial_number = ? WHERE id = ?"),
                        sql::params(serial, volumeId));
}

QCoro::Task<> markSeen(Database &db, qint64 volumeId, qint64 now, const QVariant &totalSize, const QVariant &freeSize)
{
    co_await db.execute(QStringLiteral("UPDATE volumes SET last_seen = ?, total_size = ?, free_size = ? WHERE id = ?"),
                        sql::params(now, totalSize, freeSize, volumeId));
}

QCoro::Task<qint64> insertVolume(Database &db, const NewVolume &v)
{
    // The bound values must follow the column order. The 11 placeholders fill the first 11
    // columns; is_read_only, the twelfth, is a literal 0.
    const auto inserted = co_await db.execute(
        QStringLiteral("INSERT INTO volumes (label, type, root_path, serial_number, scan_from, backup_path, ignored, "
                       "last_seen, total_size, free_size, is_backup, is_read_only) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0)"),
        sql::params(v.label, v.type, v.rootPath, v.serial, v.scanFrom, v.backupPath, v.ignored ? 1 : 0, v.lastSeen,
                    v.totalSize, v.freeSize, v.isBackup ? 1 : 0));
    co_return inserted.lastInsertId;
}

QCoro::Task<sql::Rows> watchedVolumes(Database &db)
{
    co_return co_await db.query(
        QStringLiteral("SELECT * FROM volumes WHERE ignored = 0 AND scan_from IS NOT NULL ORDER BY id"));
}

QCoro::Task<sql::Rows> volumesWithScanFolder(Database &db)
{
    // Ignored volumes are included here, unlike in watchedVolumes, and the rows come in no set
    // order.
    co_return co_await db.query(QStringLiteral(
        "SELECT id, label, serial_number, scan_from, last_scanned FROM volumes WHERE scan_from IS NOT NULL"));
}

QCoro::Task<sql::Rows> watchedArchives(Database &db)
{
    co_return co_await db.query(QStringLiteral("SELECT id, label, free_size, total_size FROM volumes WHERE type = ? "
                                               "AND ignored = 0 AND scan_from IS NOT NULL"),
                                sql::params(codes::VolumeType::Archive));
}

QCoro::Task<std::optional<qint64>> folderVolume(Database &db, const QString &scanFrom, const QString &rootPath)
{
    // COALESCE treats a NULL serial like an empty one. If several rows fit, the lowest id wins, so
    // repeated calls agree.
    const auto rows = co_await db.query(QStringLiteral("SELECT id FROM volumes WHERE scan_from = ? AND root_path = ? "
                                                       "AND ignored = 0 AND COALESCE(serial_number, '') = '' "
                                                       "ORDER BY id LIMIT 1"),
                                        sql::params(scanFrom, rootPath));
    if (rows.isEmpty())
        co_return std::nullopt;
    co_return rows.first().intOr(u"id", 0);
}

QCoro::Task<> saveVolumeSettings(Database &db, qint64 volumeId, const QString &label, bool ignored, bool isBackup,
                                 const QVariant &backupPath)
{
    // All four columns are overwritten, so the caller passes the present value of whatever should
    // stay.
    co_await db.execute(
        QStringLiteral("UPDATE volumes SET label = ?, ignored = ?, is_backup = ?, backup_path = ? WHERE id = ?"),
        sql::params(label, ignored ? 1 : 0, isBackup ? 1 : 0, backupPath, volumeId));
}

QCoro::Task<> saveEditedVolume(Database &db, qint64 volumeId, const QString &label, const QString &scanFrom,
                               bool ignored, bool isBackup, const QVariant &backupPath)
{
    co_await db.execute(QStringLiteral("UPDATE volumes SET label = ?, scan_from = ?, ignored = ?, is_backup = ?, "
                                       "backup_path = ? WHERE id = ?"),
                        sql::params(label, scanFrom, ignored ? 1 : 0, isBackup ? 1 : 0, backupPath, volumeId));
}

void deleteVolume(sql::Connection &c, qint64 volumeId)
{
    // Copies that should survive have to be moved to another volume earlier in the same
    // transaction, as deduplicateVolumes does.
    c.execute(QStringLiteral("DELETE FROM volumes WHERE id = ?"), {volumeId});
}

} // namespace ombrisca::volumes::volume_queries
