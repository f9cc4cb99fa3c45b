#include "core/phonelink/routes/merge.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <stdexcept>

#include "core/base/async.h"
#include "core/base/db_prefs.h"
#include "core/base/format.h"
#include "core/base/json_text.h"
#include "core/base/log_service.h"
#include "core/catalogue/catalogue_writer.h"
#include "core/catalogue/codes.h"
#include "core/catalogue/paths.h"
#include "core/media/external_tool.h"
#include "core/thumbs/thumb_cache.h"
#include "core/volumes/scan_progress.h"

namespace ombrisca::phonelink {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

const char *const kWhatsAppCopy =
    "(path LIKE '%\\WhatsApp\\%' OR path LIKE '%/WhatsApp/%' OR path LIKE '%com.whatsapp%')";

// The same test in C++ for a path already read (LIKE is case-insensitive
// for ASCII).
bool isWhatsAppPath(const QString &path)
{
    return path.contains(QLatin1String("\\WhatsApp\\"), Qt::CaseInsensitive)
           || path.contains(QLatin1String("/WhatsApp/"), Qt::CaseInsensitive)
           || path.contains(QLatin1String("com.whatsapp"), Qt::CaseInsensitive);
}

QString placeholders(qsizetype count)
{
    QStringList marks;
    marks.fill(QStringLiteral("?"), count);
    return marks.join(QLatin1Char(','));
}

// The catalogue as the phone's reply shows it, read in one snapshot.
struct PcView
{
    struct File
    {
        QString hash;
        QString name;
        QVariant lat;
        QVariant lng;
        QVariant mediaType;
        QVariant createdAt;
        qint64 size = 0;
        QString description;
        QString latestVolumePath;
        bool hasVolumeCopy = false;
        int copies = 0;
        QList<int> fileCopies; // indexes into `copies`
    };
    struct Copy
    {
        qint64 volumeId = 0;
        QString volumeLabel;
        QString serial;
        QString path;
        int status = 0;
        QVariant deviceId;
    };
    QList<File> files;
    QList<Copy> copies;
    QList<std::pair<QString, QString>> tags;
    QStringList safeIds;
    QList<std::pair<QString, qint64>> otgLastSeen;
    QStringList pendingDeletions;
    QStringList vanished;
    bool scanInProgress = false;
};

QByteArray encodeView(const PcView &view)
{
    const QSet<QString> safe(view.safeIds.begin(), view.safeIds.end());
    JsonText out(view.files.size() * 400 + view.copies.size() * 160 + 4096);
    out.open('{').key("status").string(QStringLiteral("ok")).key("scan_in_progress").boolean(view.scanInProgress);
    out.key("pc_files").open('[');
    for (const PcView::File &f : view.files) {
        const char *status = !f.hasVolumeCopy ? "missing" : safe.contains(f.hash) ? "ok" : "local";
        out.open('{')
            .key("id").string(f.hash)
            .key("name").string(f.name)
            .key("lat").number(f.lat)
            .key("lng").number(f.lng)
            .key("media_type").string(codes::mediaTypeLabel(f.mediaType.isNull() ? -1 : f.mediaType.toInt()))
            .key("created_at").number(f.createdAt)
            .key("size").integer(f.size)
            .key("file_description").string(f.description)
            .key("path").string(f.latestVolumePath)
            .key("folder").string(paths::dirOf(f.latestVolumePath))
            .key("status").string(QLatin1String(status))
            .key("copies").integer(f.copies)
            .key("file_copies").open('[');
        for (int index : f.fileCopies) {
            const PcView::Copy &c = view.copies[index];
            out.open('{')
                .key("volume_id").integer(c.volumeId)
                .key("volume_label").string(c.volumeLabel)
                .key("serial_number").string(c.serial)
                .key("path").string(c.path)
                .key("status").string(c.status == 1 ? QStringLiteral("local") : c.status == 2 ? QStringLiteral("missing") : QStringLiteral("ok"))
                .key("device_id");
            if (c.deviceId.isNull())
                out.raw("null");
            else
                out.string(c.deviceId.toString());
            out.close('}');
        }
        out.close(']').close('}');
    }
    out.close(']');
    out.key("pc_tags").open('[');
    for (const auto &[hash, tag] : view.tags)
        out.open('{').key("file_id").string(hash).key("tag").string(tag).close('}');
    out.close(']');
    out.key("safe_ids").strings(view.safeIds);
    out.key("otg_last_seen").open('{');
    for (const auto &[serial, time] : view.otgLastSeen)
        out.key(serial.toStdString()).integer(time);
    out.close('}');
    out.key("pending_deletions").strings(view.pendingDeletions);
    out.key("vanished_hashes").strings(view.vanished);
    out.close('}');
    return out.take();
}

} // namespace

std::optional<std::pair<double, double>> parseIso6709(const QString &text)
{
    static const QRegularExpression position(QStringLiteral("([+-]\\d+\\.?\\d*)([+-]\\d+\\.?\\d*)"));
    const QRegularExpressionMatch match = position.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const double lat = match.captured(1).toDouble();
    const double lng = match.captured(2).toDouble();
    if (lat == 0 && lng == 0)
        return std::nullopt;
    return std::pair{lat, lng};
}

QCoro::Task<HttpResponse> Merge::handle(HttpRequest request)
{
    try {
        const MergeRequest merge =
            co_await async::runPure([body = std::move(request.body)]() { return parseMergeBody(body); });
        Database &db = *m_ctx.db();

        for (const auto &[serial, time] : merge.otgLastSeen)
            co_await db.execute(QStringLiteral("UPDATE volumes SET last_seen = ? WHERE serial_number = ? AND "
                                               "(last_seen IS NULL OR last_seen < ?)"),
                                sql::params(time, serial, time));
        for (const QString &hash : merge.phoneCopyRemovedIds)
            co_await db.execute(QStringLiteral("DELETE FROM copies WHERE file_id = (SELECT id FROM files WHERE "
                                               "hash = ?) AND device_id = ? AND +volume_id IS NULL"),
                                sql::params(hash, merge.deviceId));
        co_await applyDeletedEverywhere(merge.deletedEverywhereIds);

        LogService::write(QStringLiteral("[MERGE] tx-start isLast=%1 deletedIds=%2 files=%3")
                              .arg(merge.isLast ? QStringLiteral("true") : QStringLiteral("false"))
                              .arg(merge.deletedIds.size())
                              .arg(merge.files.size()));
        const qint64 withPath = co_await db.transaction([&merge, now = nowMs()](sql::Connection &c) {
            if (merge.isLast) {
                c.execute(QStringLiteral("DELETE FROM copies WHERE %1").arg(QLatin1String(kWhatsAppCopy)));
                c.execute(QStringLiteral("INSERT OR IGNORE INTO vanished_file_hashes (hash, vanished_at) SELECT hash, ? "
                                         "FROM files WHERE id NOT IN (SELECT file_id FROM copies)"),
                          sql::params(now));
                c.execute(QStringLiteral("DELETE FROM files WHERE id NOT IN (SELECT file_id FROM copies)"));
                for (qsizetype at = 0; at < merge.deletedIds.size(); at += 500) {
                    const QStringList slice = merge.deletedIds.mid(at, 500);
                    sql::Params hashes;
                    for (const QString &hash : slice)
                        hashes << hash;
                    c.execute(QStringLiteral("DELETE FROM copies WHERE device_id = ? AND file_id IN (SELECT id FROM "
                                             "files WHERE hash IN (%1))")
                                  .arg(placeholders(slice.size())),
                              sql::Params{merge.deviceId} + hashes);
                    c.execute(QStringLiteral("DELETE FROM files WHERE hash IN (%1) AND id NOT IN (SELECT file_id FROM "
                                             "copies)")
                                  .arg(placeholders(slice.size())),
                              hashes);
                }
            }
            catalogue::CatalogueWriter writer(c);
            for (const MergeRequest::File &file : merge.files) {
                if (file.path.toLower().contains(QLatin1String("com.whatsapp"))
                    || file.folder.toLower().contains(QLatin1String("whatsapp")))
                    continue;
                writer.upsertFile({file.id, file.name, file.size, file.createdAt, file.lat, file.lng, file.mediaType,
                                   file.description},
                                  catalogue::KeepRule::PhoneWins);
            }
            // Looked up by file (the "+" keeps the planner off the volume
            // index, where every phone copy shares the null volume).
            sql::Statement &others = c.prepare(QStringLiteral(
                "DELETE FROM copies WHERE file_id = (SELECT id FROM files WHERE hash = ?) AND device_id = ? AND "
                "+volume_id IS NULL AND path != ?"));
            qint64 counted = 0;
            for (const MergeRequest::File &file : merge.files) {
                const QString path = paths::normalizePath(file.path);
                if (path.isEmpty())
                    continue;
                ++counted;
                writer.upsertPhoneCopy(catalogue::FileKey::byHash(file.id), merge.deviceId, path, now);
                others.bind({file.id, merge.deviceId, path});
                while (others.step()) {
                }
                others.reset();
            }
            sql::Statement &tag = c.prepare(
                QStringLiteral("INSERT OR IGNORE INTO tags (file_id, tag) SELECT id, ? FROM files WHERE hash = ?"));
            sql::Statement &dictionary = c.prepare(QStringLiteral(
                "INSERT INTO tag_dictionary (tag, use_count) VALUES (?, 1) ON CONFLICT (tag) DO UPDATE SET "
                "use_count = use_count + 1"));
            for (const MergeRequest::Tag &t : merge.tags) {
                tag.bind({t.tag, t.fileHash});
                while (tag.step()) {
                }
                tag.reset();
                dictionary.bind({t.tag});
                while (dictionary.step()) {
                }
                dictionary.reset();
            }
            return counted;
        });
        LogService::write(QStringLiteral("[MERGE] copies telefono: %1 file, %2 con path")
                              .arg(merge.files.size())
                              .arg(withPath));
        LogService::write(QStringLiteral("Allineamento db: %1 file%2")
                              .arg(merge.files.size())
                              .arg(merge.isLast ? QStringLiteral(" (ultimo)") : QString()));
        if (m_ctx.prefs())
            co_await m_ctx.prefs()->setSetting(QStringLiteral("last_sync_handshake"), QString::number(nowMs()),
                                               merge.deviceId);
        if (!merge.isLast)
            co_return HttpResponse::json(R"({"status":"ok"})");
        co_return HttpResponse::json(co_await fullReply());
    } catch (const std::exception &e) {
        const QString why = QString::fromUtf8(e.what());
        LogService::write(QStringLiteral("Merge error: %1").arg(why));
        co_return HttpResponse::text(QByteArray::fromStdString(OrderedJson{{"error", why.toStdString()}}.dump()), 500);
    }
}

QCoro::Task<> Merge::applyDeletedEverywhere(const QStringList &hashes)
{
    Database &db = *m_ctx.db();
    for (const QString &hash : hashes) {
        const auto rows = co_await db.query(
            QStringLiteral("SELECT DISTINCT c.path AS path, c.volume_id AS volume_id, v.scan_from AS scan_from, "
                           "v.root_path AS root_path FROM copies c JOIN files f ON f.id = c.file_id LEFT JOIN volumes v "
                           "ON v.id = c.volume_id WHERE f.hash = ? AND c.path IS NOT NULL AND c.path != '' AND "
                           "(c.volume_id IS NOT NULL OR c.device_id = ?)"),
            sql::params(hash, codes::kPcLocalDevice));
        for (const auto &row : rows) {
            // Only copies on this machine: a phone's path ("/DCIM/…") looks
            // absolute here and must never name a file of the PC.
            const QString absolute = paths::resolvePinPath(m_ctx.volumeRoots, row.stringOr(u"path"), row.optString(u"scan_from"),
                                                          row.optString(u"root_path"), row.optInt(u"volume_id"));
            if (QFileInfo(absolute).isAbsolute() && QFileInfo(absolute).isFile())
                QFile::remove(absolute);
        }
        co_await db.transaction([hash](sql::Connection &c) {
            c.execute(QStringLiteral("DELETE FROM copies WHERE file_id IN (SELECT id FROM files WHERE hash = ?)"),
                      sql::params(hash));
            c.execute(QStringLiteral("DELETE FROM tags WHERE file_id IN (SELECT id FROM files WHERE hash = ?)"),
                      sql::params(hash));
            c.execute(QStringLiteral("DELETE FROM files WHERE hash = ?"), sql::params(hash));
            c.execute(QStringLiteral("INSERT OR IGNORE INTO pending_deletions (hash, requested_at) VALUES (?, ?)"),
                      sql::params(hash, QDateTime::currentMSecsSinceEpoch()));
        });
        QFile::remove(m_ctx.thumbCache.cachePath(hash));
    }
}

QCoro::Task<QByteArray> Merge::fullReply()
{
    LogService::write(QStringLiteral("[MERGE] step1: file del PC"));
    PcView view = co_await m_ctx.db()->run([](sql::Connection &connection) {
        return connection.readTransaction([](sql::Connection &c) {
            PcView v;
            QHash<qint64, int> byId;
            sql::Statement &files = c.prepare(QStringLiteral(
                "SELECT id, hash, name, lat, lng, media_type, created_at, size, description FROM files"));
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
            for (const auto &row : c.query(QStringLiteral(
                     "SELECT f.hash AS hash, t.tag AS tag FROM tags t JOIN files f ON f.id = t.file_id")))
                v.tags.push_back({row.stringOr(u"hash"), row.stringOr(u"tag")});
            for (const auto &row : c.query(QStringLiteral(
                     "SELECT DISTINCT f.hash AS hash FROM files f JOIN copies c ON c.file_id = f.id JOIN volumes vo "
                     "ON vo.id = c.volume_id WHERE vo.is_backup = 1")))
                v.safeIds << row.stringOr(u"hash");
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
            for (const auto &row : c.query(QStringLiteral("SELECT hash FROM pending_deletions")))
                v.pendingDeletions << row.stringOr(u"hash");
            for (const auto &row : c.query(QStringLiteral("SELECT hash FROM vanished_file_hashes")))
                v.vanished << row.stringOr(u"hash");
            return v;
        });
    });
    LogService::write(QStringLiteral("[MERGE] step2-4: %1 file, %2 copie su volume, %3 tag, %4 al sicuro")
                          .arg(view.files.size())
                          .arg(view.copies.size())
                          .arg(view.tags.size())
                          .arg(view.safeIds.size()));
    view.scanInProgress = m_ctx.scan.running();
    LogService::write(QStringLiteral("[MERGE] step6: dischi, cancellazioni in attesa, file spariti"));
    const qsizetype fileCount = view.files.size();
    const QByteArray text = co_await async::runPure([view = std::move(view)]() { return encodeView(view); });
    // In the background: the map's pins and the positions of videos.
    if (m_ctx.hostAlive())
        Q_EMIT catalogueChanged();
    async::launch([](Merge *self) -> QCoro::Task<> { co_await self->extractVideoGpsFromDisk(); }(this),
                  QStringLiteral("[VideoGPS] errore"));
    LogService::write(QStringLiteral("[MERGE] step7: risposta pronta, %1 byte — %2 file inviati al telefono")
                          .arg(text.size())
                          .arg(fileCount));
    try {
        const auto rows = co_await m_ctx.db()->query(QStringLiteral(
            "SELECT COALESCE(v.label, 'device:' || c.device_id) AS place, v.serial_number AS serial, COUNT(*) AS n "
            "FROM copies c LEFT JOIN volumes v ON v.id = c.volume_id GROUP BY place, serial ORDER BY n DESC"));
        QStringList counts;
        for (const auto &row : rows)
            counts << QStringLiteral("%1 [%2]: %3").arg(row.stringOr(u"place"), row.stringOr(u"serial")).arg(row.intOr(u"n", 0));
        LogService::write(QStringLiteral("[MERGE] copie per volume: %1").arg(counts.join(QStringLiteral(", "))));
    } catch (const std::exception &e) {
        LogService::write(
            QStringLiteral("[MERGE] diagnostica copie per volume fallita: %1").arg(QString::fromUtf8(e.what())));
    }
    co_return text;
}

QCoro::Task<int> Merge::extractVideoGpsFromDisk()
{
    // One pass at a time: a second merge while one runs has nothing to add.
    if (m_extractingVideoGps)
        co_return 0;
    const auto ffprobe = media::findFfprobe();
    if (!ffprobe)
        co_return 0;
    m_extractingVideoGps = true;
    // Runs in the background for minutes: the program may be gone when an
    // await comes back, and then nothing here may be touched.
    const QPointer<Merge> alive(this);
    int updated = 0;
    try {
        const auto rows = co_await m_ctx.db()->query(QStringLiteral(
            "SELECT f.hash AS hash, f.name AS name, c.path AS path, c.volume_id AS volume_id, v.scan_from AS "
            "scan_from, v.root_path AS root_path FROM files f JOIN copies c ON c.file_id = f.id JOIN volumes v ON "
            "v.id = c.volume_id WHERE f.media_type = 1 AND f.lat IS NULL AND c.status IN (0,1) GROUP BY f.hash"));
        if (rows.isEmpty()) {
            m_extractingVideoGps = false;
            co_return 0;
        }
        LogService::write(QStringLiteral("[VideoGPS] %1 video senza GPS, estrazione con ffprobe...").arg(rows.size()));
        for (const auto &row : rows) {
            if (!m_ctx.hostAlive())
                break;
            const QString path = paths::resolvePinPath(m_ctx.volumeRoots, row.stringOr(u"path"), row.optString(u"scan_from"),
                                                      row.optString(u"root_path"), row.optInt(u"volume_id"));
            if (!QFileInfo(path).isFile())
                continue;
            try {
                const media::ToolRun run = co_await media::runTool(
                    *ffprobe,
                    {QStringLiteral("-v"), QStringLiteral("quiet"), QStringLiteral("-print_format"),
                     QStringLiteral("json"), QStringLiteral("-show_format"), QStringLiteral("file:") + path},
                    10'000, 1024 * 1024);
                if (!alive)
                    co_return updated;
                if (!run.ok() || run.output.isEmpty())
                    continue;
                const Json probe = Json::parse(run.output.constData(), run.output.constData() + run.output.size());
                const Json tags = probe.value("format", Json::object()).value("tags", Json::object());
                QString location;
                for (const char *key : {"location", "location-eng", "com.apple.quicktime.location.ISO6709"}) {
                    if (tags.contains(key) && tags[key].is_string()) {
                        location = QString::fromStdString(tags[key].get<std::string>());
                        break;
                    }
                }
                const auto position = parseIso6709(location);
                if (!position)
                    continue;
                co_await m_ctx.db()->execute(QStringLiteral("UPDATE files SET lat = ?, lng = ? WHERE hash = ?"),
                                             sql::params(position->first, position->second, row.stringOr(u"hash")));
                if (!alive)
                    co_return updated;
                LogService::write(QStringLiteral("[VideoGPS] %1: lat=%2, lng=%3")
                                      .arg(row.stringOr(u"name"))
                                      .arg(position->first)
                                      .arg(position->second));
                ++updated;
            } catch (const std::exception &e) {
                LogService::write(QStringLiteral("[VideoGPS] Errore %1: %2").arg(path, QString::fromUtf8(e.what())));
            }
        }
        LogService::write(QStringLiteral("[VideoGPS] Aggiornati %1 video con GPS da disco").arg(updated));
        if (updated > 0 && m_ctx.hostAlive())
            Q_EMIT catalogueChanged();
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("[VideoGPS] Errore: %1").arg(QString::fromUtf8(e.what())));
    }
    m_extractingVideoGps = false;
    co_return updated;
}

} // namespace ombrisca::phonelink
