/*
 * Reads and writes the catalogue for the detail of one file, which callers name by its hash; the
 * statements look up the row id themselves. The reads turn rows into plain values, and the writes
 * that return a bool use it to say whether the file exists.
 */
#include "core/geo/file_detail_queries.h"

#include "core/catalogue/catalogue_ops.h"
#include "core/catalogue/codes.h"

namespace ombrisca::geo::file_detail_queries {

// Left joins keep copies without a volume or a device name. The location is the first value that
// is not NULL: NULLIF turns empty texts into NULL so the next choice gets its turn, and the CASE
// gives NULL when neither branch fits. So a copy on an unnamed volume with root "E:/" shows "E:/".
// The PC's device id fills the first placeholder and the hash the second.
QCoro::Task<QList<CopyRow>> copiesOf(Database &db, QString hash)
{
    // By file first: every phone copy shares the null volume, so the volume
    // term stays off the index.
    const sql::Rows rows = co_await db.query(
        QStringLiteral(
            "SELECT c.path AS path, dir(c.path) AS folder, c.status AS status, c.volume_id AS volume_id, "
            "c.device_id AS device_id, v.scan_from AS scan_from, v.is_backup AS is_backup, "
            "COALESCE(NULLIF(v.label, ''), NULLIF(v.root_path, ''), "
            "CASE WHEN c.device_id = ? THEN 'PC locale' WHEN c.path = '' THEN 'Dispositivo' END, "
            "NULLIF(s.value, ''), c.device_id) AS location "
            "FROM copies c LEFT JOIN volumes v ON v.id = c.volume_id "
            "LEFT JOIN settings s ON s.device_id = c.device_id AND s.key = 'device_name' "
            "WHERE c.file_id = (SELECT id FROM files WHERE hash = ?) ORDER BY c.status, c.id"),
        sql::params(codes::kPcLocalDevice, hash));
    QList<CopyRow> out;
    out.reserve(rows.size());
    for (const sql::Row &row : rows) {
        CopyRow copy;
        copy.path = row.stringOr(u"path");
        copy.folder = row.stringOr(u"folder");
        copy.status = int(row.intOr(u"status", 0));
        // Stays none for a copy on no volume, which tells the detail to group it by device
        // instead.
        copy.volumeId = row.optInt(u"volume_id");
        copy.deviceId = row.stringOr(u"device_id");
        copy.scanFrom = row.optString(u"scan_from");
        // Without a joined volume the column is NULL and the default 0 applies: such a copy does
        // not count as a backup.
        copy.onBackup = row.intOr(u"is_backup", 0) != 0;
        copy.location = row.stringOr(u"location");
        out << copy;
    }
    co_return out;
}

// The order matters to the suggestions, which stop at a maximum: frequent names come first, and
// equal counts go by name.
QCoro::Task<QStringList> allTagNames(Database &db)
{
    const sql::Rows rows =
        co_await db.query(QStringLiteral("SELECT tag FROM tag_dictionary ORDER BY use_count DESC, tag ASC"));
    QStringList names;
    names.reserve(rows.size());
    for (const sql::Row &row : rows) {
        QString name = row.stringOr(u"tag");
        if (!name.isEmpty())
            names << std::move(name);
    }
    co_return names;
}

QCoro::Task<bool> addTag(Database &db, QString hash, QString tag)
{
    // The check and the insert share one transaction, so the file cannot disappear between them.
    // An unknown hash returns false before anything is written.
    co_return co_await db.transaction([hash, tag](sql::Connection &c) {
        if (c.query(QStringLiteral("SELECT id FROM files WHERE hash = ?"), {hash}).isEmpty())
            return false;
        catalogue::addFileTag(c, hash, tag);
        return true;
    });
}

QCoro::Task<> removeTag(Database &db, QString hash, QString tag)
{
    // If the file or the tag is not there, nothing matches and no row is deleted, which is not an
    // error.
    co_await db.execute(
        QStringLiteral("DELETE FROM tags WHERE file_id = (SELECT id FROM files WHERE hash = ?) AND tag = ?"),
        sql::params(hash, tag));
}

QCoro::Task<bool> setDescription(Database &db, QString hash, QString text)
{
    const sql::ExecResult result = co_await db.execute(
        QStringLiteral("UPDATE files SET description = ? WHERE hash = ?"), sql::params(text, hash));
    // SQLite counts a matched row even when the value stays the same, so saving an unchanged title
    // still gives true.
    co_return result.changes > 0;
}

} // namespace ombrisca::geo::file_detail_queries
