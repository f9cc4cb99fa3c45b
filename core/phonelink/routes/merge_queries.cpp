#include "core/phonelink/routes/merge_queries.h"

#include <QHash>
#include <QSet>

#include "core/catalogue/at_risk.h"
#include "core/catalogue/catalogue_ops.h"
#include "core/catalogue/codes.h"

namespace ombrisca::phonelink::merge_queries {

namespace {

const char *const kWhatsAppCopy =
    "(path LIKE '%\\WhatsApp\\%' OR path LIKE '%/WhatsApp/%' OR path LIKE '%com.whatsapp%')";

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
    return path.contains(QLatin1String("\\WhatsApp\\"), Qt::CaseInsensitive)
           || path.contains(QLatin1String("/WhatsApp/"), Qt::CaseInsensitive)
           || path.contains(QLatin1String("com.whatsapp"), Qt::CaseInsensitive);
}

} // namespace

QCoro::Task<> volumeSeenAt(Database &db, const QString &serial, qint64 time)
{
    co_await db.execute(QStringLiteral("UPDATE volumes SET last_seen = ? WHERE serial_number = ? AND "
                                       "(last_seen IS NULL OR last_seen < ?)"),
                        sql::params(time, serial, time));
}

QCoro::Task<sql::Rows> copiesOnThisMachine(Database &db, const QString &hash)
{
    co_return co_await db.query(
        QStringLiteral("SELECT DISTINCT c.path AS path, c.volume_id AS volume_id, v.scan_from AS scan_from, "
                       "v.root_path AS root_path FROM copies c JOIN files f ON f.id = c.file_id LEFT JOIN volumes v "
                       "ON v.id = c.volume_id WHERE f.hash = ? AND c.path IS NOT NULL AND c.path != '' AND "
                       "(c.volume_id IS NOT NULL OR c.device_id = ?)"),
        sql::params(hash, codes::kPcLocalDevice));
}

QCoro::Task<> forgetDeletedEverywhere(Database &db, const QString &hash, qint64 now)
{
    co_await db.transaction([hash, now](sql::Connection &c) {
        catalogue::forgetFile(c, hash);
        catalogue::recordPendingDeletion(c, hash, now);
    });
}

void dropWhatsAppCopiesAndOrphans(sql::Connection &c, qint64 now)
{
    c.execute(QStringLiteral("DELETE FROM copies WHERE %1").arg(QLatin1String(kWhatsAppCopy)));
    catalogue::pruneFilesWithoutCopies(c, now);
}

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
    sql::Statement &tag =
        c.prepare(QStringLiteral("INSERT OR IGNORE INTO tags (file_id, tag) SELECT id, ? FROM files WHERE hash = ?"));
    sql::Statement &dictionary = c.prepare(QStringLiteral(
        "INSERT INTO tag_dictionary (tag, use_count) VALUES (?, 1) ON CONFLICT (tag) DO UPDATE SET "
        "use_count = use_count + 1"));
    for (const MergeRequest::Tag &t : tags) {
        runPrepared(tag, {t.tag, t.fileHash});
        runPrepared(dictionary, {t.tag});
    }
}

PcView readPcView(sql::Connection &connection)
{
    return connection.readTransaction([](sql::Connection &c) {
        PcView v;
        QHash<qint64, int> byId;
        sql::Statement &files = c.prepare(
            QStringLiteral("SELECT id, hash, name, lat, lng, media_type, created_at, size, description FROM files"));
        files.reset();
        while (files.step()) {
            const sql::Row row = files.row();
            PcView::File f;
            f.hash = row.stringOr(u"hash");
            f.name = row.stringOr(u"name");
            f.lat = row.value(u"lat");
            f.lng = row.value(u"lng");
            f.mediaType = row.value(u"media_type");
            f.createdAt = row.value(u"created_at");
            f.size = row.intOr(u"size", 0);
            f.description = row.stringOr(u"description");
            byId.insert(row.intOr(u"id", 0), int(v.files.size()));
            v.files << f;
        }
        files.reset();
        // Every copy once, in id order: the last volume copy seen is the
        // latest; the count is of distinct volumes plus one for copies
        // without a volume.
        QHash<int, QSet<qint64>> volumesOf;
        QSet<int> withoutVolume;
        sql::Statement &copies = c.prepare(QStringLiteral(
            "SELECT c.file_id AS file_id, c.volume_id AS volume_id, c.path AS path, c.status AS status, "
            "c.device_id AS device_id, v.label AS label, v.serial_number AS serial FROM copies c "
            "LEFT JOIN volumes v ON v.id = c.volume_id ORDER BY c.id"));
        copies.reset();
        while (copies.step()) {
            const sql::Row row = copies.row();
            const auto file = byId.constFind(row.intOr(u"file_id", 0));
            if (file == byId.constEnd())
                continue;
            PcView::File &f = v.files[*file];
            const auto volume = row.optInt(u"volume_id");
            if (!volume) {
                withoutVolume.insert(*file);
                continue;
            }
            volumesOf[*file].insert(*volume);
            f.hasVolumeCopy = true;
            f.latestVolumePath = row.stringOr(u"path");
            f.fileCopies << int(v.copies.size());
            v.copies.push_back({*volume, row.stringOr(u"label"), row.stringOr(u"serial"), row.stringOr(u"path"),
                                int(row.intOr(u"status", 0)), row.value(u"device_id")});
        }
        copies.reset();
        for (int i = 0; i < v.files.size(); ++i)
            v.files[i].copies = int(volumesOf.value(i).size()) + (withoutVolume.contains(i) ? 1 : 0);
        v.files.removeIf([](const PcView::File &f) { return isWhatsAppPath(f.latestVolumePath); });
        for (const auto &row :
             c.query(QStringLiteral("SELECT f.hash AS hash, t.tag AS tag FROM tags t JOIN files f ON f.id = t.file_id")))
            v.tags.push_back({row.stringOr(u"hash"), row.stringOr(u"tag")});
        v.safeIds = catalogue::safeHashes(c);
        QHash<QString, int> seenAt;
        for (const auto &row : c.query(QStringLiteral(
                 "SELECT serial_number, last_seen FROM volumes WHERE serial_number IS NOT NULL AND serial_number "
                 "!= '' ORDER BY id"))) {
            const QString serial = row.stringOr(u"serial_number");
            const qint64 seen = row.intOr(u"last_seen", 0);
            if (const auto it = seenAt.constFind(serial); it != seenAt.constEnd())
                v.otgLastSeen[*it].second = seen;
            else {
                seenAt.insert(serial, int(v.otgLastSeen.size()));
                v.otgLastSeen.push_back({serial, seen});
            }
        }
        v.pendingDeletions = sql::texts(c.query(QStringLiteral("SELECT hash FROM pending_deletions")), u"hash");
        v.vanished = sql::texts(c.query(QStringLiteral("SELECT hash FROM vanished_file_hashes")), u"hash");
        return v;
    });
}

QCoro::Task<QStringList> copiesPerPlace(Database &db)
{
    const auto rows = co_await db.query(QStringLiteral(
        "SELECT COALESCE(v.label, 'device:' || c.device_id) AS place, v.serial_number AS serial, COUNT(*) AS n "
        "FROM copies c LEFT JOIN volumes v ON v.id = c.volume_id GROUP BY place, serial ORDER BY n DESC"));
    QStringList counts;
    for (const auto &row : rows)
        counts << QStringLiteral("%1 [%2]: %3")
                      .arg(row.stringOr(u"place"), row.stringOr(u"serial"), QString::number(row.intOr(u"n", 0)));
    co_return counts;
}

QCoro::Task<sql::Rows> videosWithoutPosition(Database &db)
{
    co_return co_await db.query(QStringLiteral(
        "SELECT f.hash AS hash, f.name AS name, c.path AS path, c.volume_id AS volume_id, v.scan_from AS "
        "scan_from, v.root_path AS root_path FROM files f JOIN copies c ON c.file_id = f.id JOIN volumes v ON "
        "v.id = c.volume_id WHERE f.media_type = 1 AND f.lat IS NULL AND c.status IN (0,1) GROUP BY f.hash"));
}

QCoro::Task<> setPosition(Database &db, const QString &hash, double lat, double lng)
{
    co_await db.execute(QStringLiteral("UPDATE files SET lat = ?, lng = ? WHERE hash = ?"), sql::params(lat, lng, hash));
}

} // namespace ombrisca::phonelink::merge_queries
