/*
 * Runs the merge's SQL on the catalogue: small updates and lookups, clean-up inside a batch, and
 * one long read that streams the whole view. Functions that take a Database are coroutines and
 * await their own statement or transaction. Those that take a Connection run synchronously on it,
 * and the deletions and tags rely on the caller's transaction. readPcView opens its own read
 * transaction and pushes what it finds to a visitor. The WhatsApp test exists in SQL for deleting
 * and in C++ for rows already read, so a change to one must be made to the other.
 */
#include "core/phonelink/routes/merge_queries.h"

#include <QHash>

#include <algorithm>
#include <optional>

#include "core/catalogue/at_risk.h"
#include "core/catalogue/catalogue_ops.h"
#include "core/catalogue/codes.h"

namespace ombrisca::phonelink::merge_queries {

namespace {

const char *const kWhatsAppCopy =
    "(path LIKE '%\\WhatsApp\\%' OR path LIKE '%/WhatsApp/%' OR path LIKE '%com.whatsapp%')";

// Steps until the statement is done, discarding any rows, then resets it so that it can be bound
// again.
void runPrepared(sql::Statement &statement, const sql::Params &params)
{
    statement.bind(params);
    while (statement.step()) {
    }
    statement.reset();
}

// The same test in C++ for a path already read (LIKE ignores ASCII case, as
// this does).
bool isWhatsAppPath(const QString &path)
{
    // The folder name needs a separator on both sides: "/sdcard/WhatsApp/a.jpg" matches,
    // "WhatsApp/a.jpg" does not. An empty path never matches.
    return path.contains(QLatin1String("\\WhatsApp\\"), Qt::CaseInsensitive)
           || path.contains(QLatin1String("/WhatsApp/"), Qt::CaseInsensitive)
           || path.contains(QLatin1String("com.whatsapp"), Qt::CaseInsensitive);
}

// Every row of a statement without parameters, one at a time.
template<typename F>
void eachRow(sql::Connection &c, const QString &statement, F &&fn)
{
    sql::Statement &rows = c.prepare(statement);
    // Rewinds first, because a callback that throws skips the reset at the end.
    rows.reset();
    while (rows.step())
        fn(rows.row());
    rows.reset();
}

} // namespace

QCoro::Task<> volumeSeenAt(Database &db, const QString &serial, qint64 time)
{
    // The null test is needed because NULL < ? is not true in SQL, so a volume never seen would
    // stay so. With 500 stored, a time of 400 changes nothing.
    co_await db.execute(QStringLiteral("UPDATE volumes SET last_seen = ? WHERE serial_number = ? AND "
                                       "(last_seen IS NULL OR last_seen < ?)"),
                        sql::params(time, serial, time));
}

QCoro::Task<sql::Rows> copiesOnThisMachine(Database &db, const QString &hash)
{
    // The LEFT JOIN keeps the PC's own copies that have no volume; their scan_from and root_path
    // come back null. DISTINCT folds copies that differ only in columns not selected here.
    co_return co_await db.query(
        QStringLiteral("SELECT DISTINCT c.path AS path, c.volume_id AS volume_id, v.scan_from AS scan_from, "
                       "v.root_path AS root_path FROM copies c JOIN files f ON f.id = c.file_id LEFT JOIN volumes v "
                       "ON v.id = c.volume_id WHERE f.hash = ? AND c.path IS NOT NULL AND c.path != '' AND "
                       "(c.volume_id IS NOT NULL OR c.device_id = ?)"),
        sql::params(hash, codes::kPcLocalDevice));
}

QCoro::Task<> forgetDeletedEverywhere(Database &db, const QString &hash, qint64 now)
{
    // One transaction, so that the file cannot leave the catalogue without its pending deletion
    // being recorded. The lambda holds its own copy of the hash.
    co_await db.transaction([hash, now](sql::Connection &c) {
        catalogue::forgetFile(c, hash);
        catalogue::recordPendingDeletion(c, hash, now);
    });
}

void dropWhatsAppCopiesAndOrphans(sql::Connection &c, qint64 now)
{
    // A copy with a null path stays, since LIKE on null is not true. This must run before the
    // pruning, which looks for files that have just lost their last copy.
    c.execute(QStringLiteral("DELETE FROM copies WHERE %1").arg(QLatin1String(kWhatsAppCopy)));
    catalogue::pruneFilesWithoutCopies(c, now);
}

// An unknown hash makes the subquery null and deletes nothing. A copy whose path is null is kept
// too, as its comparison with `path` is null.
void dropPhoneCopiesElsewhere(sql::Connection &c, const QString &hash, const QString &deviceId, const QString &path)
{
    // Looked up by file (the "+" keeps the planner off the volume index,
    // where every phone copy shares the null volume).
    runPrepared(c.prepare(QStringLiteral("DELETE FROM copies WHERE file_id = (SELECT id FROM files WHERE hash = ?) "
                                         "AND device_id = ? AND +volume_id IS NULL AND path != ?")),
                {hash, deviceId, path});
}

void addTags(sql::Connection &c, const QList<MergeRequest::Tag> &tags)
{
    for (const MergeRequest::Tag &t : tags)
        catalogue::addFileTag(c, t.fileHash, t.tag);
}

void readPcView(sql::Connection &connection, PcViewVisitor &visitor)
{
    // All the queries below see the same state, so tags and deletions agree with the files. The
    // visitor is called while the transaction is open, and a slow one prolongs it.
    connection.readTransaction([&visitor](sql::Connection &c) {
        visitor.safeIds(catalogue::safeHashes(c));

        // Each file with its copies beside it, file after file, so that only
        // one file is ever held.
        sql::Statement &rows = c.prepare(QStringLiteral(
            "SELECT f.id AS id, f.hash AS hash, f.name AS name, f.lat AS lat, f.lng AS lng, f.media_type AS "
            "media_type, f.created_at AS created_at, f.size AS size, f.description AS description, c.id AS copy_id, "
            "c.volume_id AS volume_id, c.path AS path, c.status AS status, c.device_id AS device_id, v.label AS "
            "label, v.serial_number AS serial FROM files f LEFT JOIN copies c ON c.file_id = f.id LEFT JOIN volumes "
            "v ON v.id = c.volume_id ORDER BY f.id"));
        PcFile f;
        // Empty until the first row, so that any id, even 0, starts a file.
        std::optional<qint64> current;
        QList<qint64> volumes;
        bool withoutVolume = false;
        const auto finish = [&] {
            // The index hands a file's copies over by device and path: the
            // reply lists them, and takes the latest, by id.
            std::sort(f.volumeCopies.begin(), f.volumeCopies.end(),
                      [](const PcCopy &a, const PcCopy &b) { return a.id < b.id; });
            // std::unique only drops neighbouring duplicates, hence the sort. Volumes 3, 7, 3 and
            // two copies without a volume give 2 + 1 = 3.
            std::sort(volumes.begin(), volumes.end());
            f.hasVolumeCopy = !f.volumeCopies.isEmpty();
            f.latestVolumePath = f.hasVolumeCopy ? f.volumeCopies.constLast().path : QString();
            f.copies = int(std::unique(volumes.begin(), volumes.end()) - volumes.begin()) + (withoutVolume ? 1 : 0);
            // Only the latest volume copy decides: an older WhatsApp copy does not hide the file.
            // A file with no volume copy has an empty path here and is passed on.
            if (!isWhatsAppPath(f.latestVolumePath))
                visitor.file(f);
        };
        rows.reset();
        while (rows.step()) {
            const sql::Row row = rows.row();
            const qint64 id = row.intOr(u"id", 0);
            // Relies on ORDER BY f.id: a file's rows are adjacent, so a new id means that the
            // previous file is complete.
            if (id != current) {
                if (current)
                    finish();
                current = id;
                f.hash = row.stringOr(u"hash");
                f.name = row.stringOr(u"name");
                f.lat = row.value(u"lat");
                f.lng = row.value(u"lng");
                f.mediaType = row.value(u"media_type");
                f.createdAt = row.value(u"created_at");
                f.size = row.intOr(u"size", 0);
                f.description = row.stringOr(u"description");
                // `f` is reused for every file, so what the previous one accumulated is emptied
                // here; finish() sets the derived fields anew.
                f.volumeCopies.clear();
                volumes.clear();
                withoutVolume = false;
            }
            const auto copy = row.optInt(u"copy_id");
            if (!copy)
                continue; // a file without copies
            const auto volume = row.optInt(u"volume_id");
            if (!volume) {
                // Such copies count towards `copies` but are not listed in volumeCopies.
                withoutVolume = true;
                continue;
            }
            volumes << *volume;
            f.volumeCopies.push_back({*copy, *volume, row.stringOr(u"label"), row.stringOr(u"serial"),
                                      row.stringOr(u"path"), int(row.intOr(u"status", 0)), row.value(u"device_id")});
        }
        // No later row closes the last file. With an empty catalogue there is none to close.
        if (current)
            finish();
        rows.reset();

        // Not filtered like the files: a tag is handed over even when its file was held back as a
        // WhatsApp one.
        eachRow(c, QStringLiteral("SELECT f.hash AS hash, t.tag AS tag FROM tags t JOIN files f ON f.id = t.file_id"),
                [&visitor](const sql::Row &row) { visitor.tag(row.stringOr(u"hash"), row.stringOr(u"tag")); });
        QList<std::pair<QString, qint64>> seen;
        // Maps a serial to its index in `seen`, which keeps the order. Rows (A, 10), (B, 20), (A,
        // 5) give (A, 5), (B, 20): the last row wins, not the latest time. A null time reads as 0.
        QHash<QString, int> seenAt;
        for (const auto &row : c.query(QStringLiteral(
                 "SELECT serial_number, last_seen FROM volumes WHERE serial_number IS NOT NULL AND serial_number "
                 "!= '' ORDER BY id"))) {
            const QString serial = row.stringOr(u"serial_number");
            const qint64 time = row.intOr(u"last_seen", 0);
            if (const auto it = seenAt.constFind(serial); it != seenAt.constEnd())
                seen[*it].second = time;
            else {
                seenAt.insert(serial, int(seen.size()));
                seen.push_back({serial, time});
            }
        }
        visitor.otgLastSeen(seen);
        eachRow(c, QStringLiteral("SELECT hash FROM pending_deletions"),
                [&visitor](const sql::Row &row) { visitor.pendingDeletion(row.stringOr(u"hash")); });
        eachRow(c, QStringLiteral("SELECT hash FROM vanished_file_hashes"),
                [&visitor](const sql::Row &row) { visitor.vanished(row.stringOr(u"hash")); });
    });
}

QCoro::Task<QStringList> copiesPerPlace(Database &db)
{
    // A copy whose volume is absent or has no label is placed under its device id. Grouping by
    // serial as well keeps apart two volumes with the same label.
    const auto rows = co_await db.query(QStringLiteral(
        "SELECT COALESCE(v.label, 'device:' || c.device_id) AS place, v.serial_number AS serial, COUNT(*) AS n "
        "FROM copies c LEFT JOIN volumes v ON v.id = c.volume_id GROUP BY place, serial ORDER BY n DESC"));
    QStringList counts;
    // The three texts go into one arg() call, so a label containing "%2" is not itself
    // substituted.
    for (const auto &row : rows)
        counts << QStringLiteral("%1 [%2]: %3")
                      .arg(row.stringOr(u"place"), row.stringOr(u"serial"), QString::number(row.intOr(u"n", 0)));
    co_return counts;
}

QCoro::Task<sql::Rows> videosWithoutPosition(Database &db)
{
    // SQLite allows columns outside the GROUP BY and fills them from one row of each group; which
    // copy that is, is not defined. The inner joins leave out copies without a volume.
    co_return co_await db.query(QStringLiteral(
        "SELECT f.hash AS hash, f.name AS name, c.path AS path, c.volume_id AS volume_id, v.scan_from AS "
        "scan_from, v.root_path AS root_path FROM files f JOIN copies c ON c.file_id = f.id JOIN volumes v ON "
        "v.id = c.volume_id WHERE f.media_type = 1 AND f.lat IS NULL AND c.status IN (0,1) GROUP BY f.hash"));
}

QCoro::Task<> setPosition(Database &db, const QString &hash, double lat, double lng)
{
    // Replaces any position already there; an unknown hash changes nothing.
    co_await db.execute(QStringLiteral("UPDATE files SET lat = ?, lng = ? WHERE hash = ?"), sql::params(lat, lng, hash));
}

} // namespace ombrisca::phonelink::merge_queries
