/*
 * Counts, lists, marks and drops rows of files and copies, along with the tables of tags, pending
 * deletions and vanished hashes. No state is kept between calls: a file row and its copies are
 * tied by file_id alone, and most callers name the file by its hash. Where several statements work
 * together, their order matters, because a later one looks at what an earlier one left behind.
 * Those functions open no transaction themselves, so the caller's job has to hold the steps
 * together.
 */
#include "core/catalogue/catalogue_ops.h"

#include "core/catalogue/codes.h"

namespace ombrisca::catalogue {

namespace {

// Reads the first column of the first row, with 0 standing for a result without rows.
qint64 firstNumber(const sql::Rows &rows)
{
    return rows.isEmpty() ? 0 : rows.first().at(0).toLongLong();
}

// Builds the inside of an IN list: 3 gives "?,?,?". The values themselves are still bound, in the
// same order as the marks.
QString placeholders(qsizetype count)
{
    QStringList marks;
    marks.fill(QStringLiteral("?"), count);
    return marks.join(QLatin1Char(','));
}

} // namespace

qint64 countFiles(sql::Connection &c)
{
    return firstNumber(c.query(QStringLiteral("SELECT COUNT(*) FROM files")));
}

QCoro::Task<qint64> countFiles(Database &db)
{
    co_return firstNumber(co_await db.query(QStringLiteral("SELECT COUNT(*) FROM files")));
}

QCoro::Task<CatalogueSize> catalogueSize(Database &db)
{
    // Both figures come from one statement, so they describe the same moment; two queued queries
    // could have a write between them.
    const auto rows = co_await db.query(
        QStringLiteral("SELECT (SELECT COUNT(*) FROM files) AS files, (SELECT COUNT(*) FROM copies) AS copies"));
    if (rows.isEmpty())
        co_return CatalogueSize{};
    co_return CatalogueSize{rows.first().intOr(u"files", 0), rows.first().intOr(u"copies", 0)};
}

QCoro::Task<CatalogueSize> sizeOnVolume(Database &db, qint64 volumeId)
{
    // A file kept at two paths on the volume counts as 1 file and 2 copies, hence DISTINCT on the
    // first figure only.
    const auto rows = co_await db.query(
        QStringLiteral("SELECT COUNT(DISTINCT file_id) AS files, COUNT(*) AS copies FROM copies WHERE volume_id = ?"),
        sql::params(volumeId));
    if (rows.isEmpty())
        co_return CatalogueSize{};
    co_return CatalogueSize{rows.first().intOr(u"files", 0), rows.first().intOr(u"copies", 0)};
}

QCoro::Task<QList<LiveCopy>> liveCopies(Database &db, FileKey file)
{
    // Any kind but Id is looked up by hash alone, so the name and size of a HashOrNamesake key
    // play no part here.
    const bool byId = file.kind == FileKey::Kind::Id;
    // The LEFT JOIN keeps copies that are on no volume; an inner join would lose the ones on this
    // PC. The single %1 takes the key condition, whose mark is the only parameter.
    const QString sqlText =
        QStringLiteral("SELECT c.id AS id, c.file_id AS file_id, c.path AS path, c.volume_id AS volume_id, "
                       "c.device_id AS device_id, v.scan_from AS scan_from, v.root_path AS root_path, v.label AS label, "
                       "v.is_backup AS is_backup, f.media_type AS media_type FROM copies c JOIN files f ON f.id = "
                       "c.file_id LEFT JOIN volumes v ON v.id = c.volume_id WHERE %1 AND c.status IN (0,1) AND "
                       "c.path != '' ORDER BY c.id")
            .arg(byId ? QStringLiteral("c.file_id = ?") : QStringLiteral("f.hash = ?"));
    const sql::Rows rows = co_await db.query(sqlText, byId ? sql::params(file.id) : sql::params(file.hash));
    QList<LiveCopy> copies;
    copies.reserve(rows.size());
    for (const sql::Row &row : rows) {
        LiveCopy copy;
        copy.id = row.intOr(u"id", 0);
        copy.fileId = row.intOr(u"file_id", 0);
        copy.path = row.stringOr(u"path");
        copy.volumeId = row.optInt(u"volume_id");
        copy.deviceId = row.stringOr(u"device_id");
        copy.scanFrom = row.optString(u"scan_from");
        copy.rootPath = row.optString(u"root_path");
        copy.volumeLabel = row.stringOr(u"label");
        copy.onBackup = row.intOr(u"is_backup", 0) != 0;
        copy.mediaType = row.value(u"media_type");
        copies << copy;
    }
    co_return copies;
}

QCoro::Task<> setCopyStatus(Database &db, qint64 copyId, int status)
{
    co_await db.execute(QStringLiteral("UPDATE copies SET status = ? WHERE id = ?"), sql::params(status, copyId));
}

QCoro::Task<> markLiveCopiesMissing(Database &db, qint64 fileId)
{
    // Uses the same path and status conditions as liveCopies(), so a copy recorded without a path
    // keeps its status.
    co_await db.execute(QStringLiteral("UPDATE copies SET status = ? WHERE file_id = ? AND path IS NOT NULL AND "
                                       "path != '' AND status IN (0,1)"),
                        sql::params(codes::CopyStatus::Missing, fileId));
}

QCoro::Task<> markCopyMissing(Database &db, qint64 fileId, const QString &path, std::optional<qint64> volumeId)
{
    // "IS" rather than "=" because a copy on this PC has a null volume: NULL = NULL is not true in
    // SQL, and such a copy would never be marked.
    co_await db.execute(QStringLiteral("UPDATE copies SET status = ? WHERE file_id = ? AND path = ? AND volume_id IS ?"),
                        sql::params(codes::CopyStatus::Missing, fileId, path,
                                    volumeId ? QVariant(*volumeId) : QVariant()));
}

QCoro::Task<> removeCopy(Database &db, qint64 copyId)
{
    co_await db.execute(QStringLiteral("DELETE FROM copies WHERE id = ?"), sql::params(copyId));
}

// An unknown hash makes the subquery null, which matches no copy, so nothing is deleted. The file
// row stays even when its last copy goes; pruneFilesWithoutCopies() is what drops such rows.
void removePhoneCopies(sql::Connection &c, const QString &hash, const QString &deviceId)
{
    // Looked up by file: the "+" keeps the planner off the volume index,
    // where every phone copy shares the null volume.
    c.execute(QStringLiteral("DELETE FROM copies WHERE file_id = (SELECT id FROM files WHERE hash = ?) AND "
                             "device_id = ? AND +volume_id IS NULL"),
              sql::params(hash, deviceId));
}

void removeDeviceCopies(sql::Connection &c, const QString &deviceId, const QStringList &hashes)
{
    // In slices: SQLite caps the number of parameters of one statement.
    constexpr qsizetype kSlice = 500;
    // 1200 hashes take three rounds, of 500, 500 and 200; an empty list runs no statement. A full
    // round binds 501 values in the first statement, the device being the extra one.
    for (qsizetype at = 0; at < hashes.size(); at += kSlice) {
        const QStringList slice = hashes.mid(at, kSlice);
        sql::Params params;
        for (const QString &hash : slice)
            params << hash;
        // The device's mark stands before the IN list, so its value is put in front of the hashes.
        c.execute(QStringLiteral("DELETE FROM copies WHERE device_id = ? AND file_id IN (SELECT id FROM files WHERE "
                                 "hash IN (%1))")
                      .arg(placeholders(slice.size())),
                  sql::Params{deviceId} + params);
        // Has to follow the deletion of the copies: only then does a file held by this device
        // alone count as having none. A file with a copy on another device or volume stays.
        c.execute(QStringLiteral("DELETE FROM files WHERE hash IN (%1) AND id NOT IN (SELECT file_id FROM copies)")
                      .arg(placeholders(slice.size())),
                  params);
    }
}

void addFileTag(sql::Connection &c, const QString &hash, const QString &tag)
{
    // The SELECT turns the hash into the file's id; an unknown hash selects no row and so adds no
    // tag.
    c.execute(QStringLiteral("INSERT OR IGNORE INTO tags (file_id, tag) SELECT id, ? FROM files WHERE hash = ?"),
              {tag, hash});
    // The first use of a tag inserts it with a count of 1, and the third leaves it at 3.
    c.execute(QStringLiteral("INSERT INTO tag_dictionary (tag, use_count) VALUES (?, 1) ON CONFLICT (tag) DO UPDATE "
                             "SET use_count = use_count + 1"),
              {tag});
}

void forgetFile(sql::Connection &c, const QString &hash)
{
    // The file row goes last, since copies and tags are found through it. Deleted first, it would
    // leave both subqueries empty and the dependent rows behind.
    c.execute(QStringLiteral("DELETE FROM copies WHERE file_id IN (SELECT id FROM files WHERE hash = ?)"),
              sql::params(hash));
    c.execute(QStringLiteral("DELETE FROM tags WHERE file_id IN (SELECT id FROM files WHERE hash = ?)"),
              sql::params(hash));
    c.execute(QStringLiteral("DELETE FROM files WHERE hash = ?"), sql::params(hash));
}

void recordPendingDeletion(sql::Connection &c, const QString &hash, qint64 requestedAt)
{
    c.execute(QStringLiteral("INSERT OR IGNORE INTO pending_deletions (hash, requested_at) VALUES (?, ?)"),
              sql::params(hash, requestedAt));
}

void pruneFilesWithoutCopies(sql::Connection &c, qint64 now)
{
    // The hashes are saved before the deletion, which removes the rows they are read from. Both
    // statements need the same condition, or a file could be dropped without being remembered.
    c.execute(QStringLiteral("INSERT OR IGNORE INTO vanished_file_hashes (hash, vanished_at) SELECT hash, ? FROM files "
                             "WHERE id NOT IN (SELECT file_id FROM copies)"),
              sql::params(now));
    c.execute(QStringLiteral("DELETE FROM files WHERE id NOT IN (SELECT file_id FROM copies)"));
}

void moveVolumeCopies(sql::Connection &c, qint64 from, qint64 into)
{
    // Read before any copy moves, while the rows on `into` are still its own. One copy with a
    // device name is enough to tell which name the volume uses.
    const auto device =
        c.query(QStringLiteral("SELECT device_id FROM copies WHERE volume_id = ? AND device_id != '' LIMIT 1"), {into});
    // Without such a copy the id written as text serves as the name, volume 7 becoming "7", the
    // form CatalogueWriter gives backup and found copies.
    const QString intoDevice = device.isEmpty() ? QString::number(into) : device.first().stringOr(u"device_id");
    // Twins go before the move: once the rest take the device name of `into`, two rows with the
    // same file and path would clash on the (file_id, device_id, path) key that the writer's
    // upserts rely on.
    c.execute(QStringLiteral("DELETE FROM copies WHERE volume_id = ? AND EXISTS (SELECT 1 FROM copies c2 WHERE "
                             "c2.volume_id = ? AND c2.file_id = copies.file_id AND c2.path = copies.path)"),
              {from, into});
    c.execute(QStringLiteral("UPDATE copies SET volume_id = ?, device_id = ? WHERE volume_id = ?"),
              {into, intoDevice, from});
}

} // namespace ombrisca::catalogue
