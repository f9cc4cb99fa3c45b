/*
 * Takes in a phone's state in batches, writes it into the catalogue, and answers the last batch
 * with the PC's whole view as JSON. A request passes through handle: the body is parsed on the
 * thread pool, removals are applied first, the batch follows in one transaction, and only then is
 * a reply chosen. For the last batch, fullReply reads a PcView, has encodeView turn it into text
 * off the main thread, and starts a background pass that reads video positions with ffprobe. That
 * pass outlives the request, so it works with a flag on the object and a guarded pointer to it.
 */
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
#include "core/catalogue/catalogue_ops.h"
#include "core/catalogue/catalogue_writer.h"
#include "core/catalogue/codes.h"
#include "core/catalogue/paths.h"
#include "core/media/external_tool.h"
#include "core/phonelink/routes/merge_queries.h"
#include "core/platform/platform.h"
#include "core/thumbs/thumb_cache.h"
#include "core/volumes/scan_progress.h"

namespace ombrisca::phonelink {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

using merge_queries::PcView;

// Turns the view into the reply text in one pass, touching nothing but its argument, which is what
// lets fullReply run it on the thread pool. Every open needs its matching close in the same
// nesting order, as the text is written straight out and no tree is built.
QByteArray encodeView(const PcView &view)
{
    // A set, because each file below is looked up in it; the list itself is still written out as
    // safe_ids, in its own order.
    const QSet<QString> safe(view.safeIds.begin(), view.safeIds.end());
    // An estimate from the counts: 1,000 files with 1,500 copies give 400,000 + 240,000 + 4,096 =
    // 644,096.
    JsonText out(view.files.size() * 400 + view.copies.size() * 160 + 4096);
    out.open('{').key("status").string(QStringLiteral("ok")).key("scan_in_progress").boolean(view.scanInProgress);
    out.key("pc_files").open('[');
    for (const PcView::File &f : view.files) {
        // The missing volume copy is tested first, so a hash listed in safeIds still reads
        // "missing" when hasVolumeCopy is false. With a volume copy, it is "ok" if listed and
        // "local" if not.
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
        // fileCopies holds positions in view.copies, not copies, so that list must not be
        // reordered or trimmed once the files point into it.
        for (int index : f.fileCopies) {
            const PcView::Copy &c = view.copies[index];
            // Of the status codes, 1 gives "local" and 2 gives "missing"; any other number falls
            // through to "ok".
            out.open('{')
                .key("volume_id").integer(c.volumeId)
                .key("volume_label").string(c.volumeLabel)
                .key("serial_number").string(c.serial)
                .key("path").string(c.path)
                .key("status").string(c.status == 1 ? QStringLiteral("local") : c.status == 2 ? QStringLiteral("missing") : QStringLiteral("ok"))
                .key("device_id");
            // A null device id must become a JSON null, not an empty string, so the key is written
            // above and its value chosen here.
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

// Finds the first two signed numbers that stand side by side: "+45.4642+009.1900+120/" gives
// 45.4642 and 9.19, and the altitude is ignored. Text without such a pair, the empty string
// included, gives nothing.
std::optional<std::pair<double, double>> parseIso6709(const QString &text)
{
    static const QRegularExpression position(QStringLiteral("([+-]\\d+\\.?\\d*)([+-]\\d+\\.?\\d*)"));
    const QRegularExpressionMatch match = position.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const double lat = match.captured(1).toDouble();
    const double lng = match.captured(2).toDouble();
    // Exactly 0,0 is taken as no position, so a placeholder does not become a pin in the sea.
    if (lat == 0 && lng == 0)
        return std::nullopt;
    return std::pair{lat, lng};
}

// Handles one batch from start to end. An exception from any step ends up in the catch below and
// becomes a 500 with a JSON error, so the phone does not get "ok" for a batch that failed.
QCoro::Task<HttpResponse> Merge::handle(HttpRequest request)
{
    try {
        // The body is moved into the lambda, which then owns the bytes while the pool thread
        // parses them.
        const MergeRequest merge =
            co_await async::runPure([body = std::move(request.body)]() { return parseMergeBody(body); });
        // Done in database calls of their own, ahead of the transaction in applyBatch; a failure
        // there does not take these removals back.
        co_await applyRemovals(merge);
        LogService::write(QStringLiteral("[MERGE] tx-start isLast=%1 deletedIds=%2 files=%3")
                              .arg(argText(merge.isLast ? QStringLiteral("true") : QStringLiteral("false")),
                                   argText(merge.deletedIds.size()), argText(merge.files.size())));
        const qint64 withPath = co_await applyBatch(merge);
        LogService::write(QStringLiteral("[MERGE] copies telefono: %1 file, %2 con path")
                              .arg(argText(merge.files.size()), argText(withPath)));
        LogService::write(QStringLiteral("Allineamento db: %1 file%2")
                              .arg(argText(merge.files.size()),
                                   argText(merge.isLast ? QStringLiteral(" (ultimo)") : QString())));
        // Written for every batch, not just the last, and only after applyBatch has succeeded.
        // Without a preferences store the step is skipped.
        if (m_ctx.prefs())
            co_await m_ctx.prefs()->setSetting(QStringLiteral("last_sync_handshake"), QString::number(nowMs()),
                                               merge.deviceId);
        if (!merge.isLast)
            co_return HttpResponse::json(R"({"status":"ok"})");
        co_return HttpResponse::json(co_await fullReply());
    } catch (const std::exception &e) {
        // Passing through QString replaces invalid UTF-8 in the message. Without that, dump()
        // would throw on such bytes, and from inside this handler nothing here would catch it.
        const QString why = QString::fromUtf8(e.what());
        LogService::write(QStringLiteral("Merge error: %1").arg(why));
        co_return HttpResponse::text(QByteArray::fromStdString(OrderedJson{{"error", why.toStdString()}}.dump()), 500);
    }
}

QCoro::Task<> Merge::applyRemovals(const MergeRequest &merge)
{
    Database &db = *m_ctx.db();
    for (const auto &[serial, time] : merge.otgLastSeen)
        co_await merge_queries::volumeSeenAt(db, serial, time);
    // One database call per hash. The lambda may hold references because each call is awaited
    // before the loop moves on.
    for (const QString &hash : merge.phoneCopyRemovedIds) {
        co_await db.run([&hash, &merge](sql::Connection &c) { catalogue::removePhoneCopies(c, hash, merge.deviceId); });
    }
    co_await applyDeletedEverywhere(merge.deletedEverywhereIds);
}

// Applies the batch as a single transaction and returns how many files came with a usable path.
// All rows share one timestamp, taken before the transaction starts.
QCoro::Task<qint64> Merge::applyBatch(const MergeRequest &merge)
{
    co_return co_await m_ctx.db()->transaction([&merge, now = nowMs()](sql::Connection &c) {
        // The last batch: what the phone no longer has leaves the catalogue.
        if (merge.isLast) {
            merge_queries::dropWhatsAppCopiesAndOrphans(c, now);
            // Removal comes before the writes below, so an id found in both deletedIds and files
            // is first removed and then written again.
            catalogue::removeDeviceCopies(c, merge.deviceId, merge.deletedIds);
        }
        // The files, then where the phone keeps each, then the tags.
        catalogue::CatalogueWriter writer(c);
        for (const MergeRequest::File &file : merge.files) {
            // Both tests ignore case: a folder named "WhatsApp Images" matches, and its file gets
            // no upsert here.
            if (file.path.toLower().contains(QLatin1String("com.whatsapp"))
                || file.folder.toLower().contains(QLatin1String("whatsapp")))
                continue;
            writer.upsertFile({file.id, file.name, file.size, file.createdAt, file.lat, file.lng, file.mediaType,
                               file.description},
                              catalogue::KeepRule::PhoneWins);
        }
        qint64 counted = 0;
        for (const MergeRequest::File &file : merge.files) {
            // A path that is empty after normalizing gets no phone copy and is not counted: three
            // files, one without a path, return 2.
            const QString path = paths::normalizePath(file.path);
            if (path.isEmpty())
                continue;
            ++counted;
            writer.upsertPhoneCopy(catalogue::FileKey::byHash(file.id), merge.deviceId, path, now);
            // Must get the same normalized path as the upsert above, since that is how the copy
            // just written is told from the others.
            merge_queries::dropPhoneCopiesElsewhere(c, file.id, merge.deviceId, path);
        }
        merge_queries::addTags(c, merge.tags);
        return counted;
    });
}

// For each hash, trashes the copies on this machine, then updates the catalogue, then drops the
// cached thumbnail. The catalogue comes second because the paths to trash are read from it.
QCoro::Task<> Merge::applyDeletedEverywhere(const QStringList &hashes)
{
    Database &db = *m_ctx.db();
    for (const QString &hash : hashes) {
        for (const auto &row : co_await merge_queries::copiesOnThisMachine(db, hash)) {
            // Only copies on this machine: a phone's path ("/DCIM/…") looks
            // absolute here and must never name a file of the PC.
            const QString absolute = paths::resolvePinPath(m_ctx.volumeRoots, row.stringOr(u"path"), row.optString(u"scan_from"),
                                                          row.optString(u"root_path"), row.optInt(u"volume_id"));
            // Into the trash, not unlinked: a deletion asked by a phone stays
            // recoverable, whoever held its token.
            if (QFileInfo(absolute).isAbsolute() && QFileInfo(absolute).isFile()) {
                // The result is the reason for a failure, and empty on success. A failure is
                // logged and the remaining copies are still tried.
                const QString why = platform::current().moveToTrash(absolute);
                if (!why.isEmpty())
                    LogService::write(QStringLiteral("[MERGE] %1 non spostato nel cestino: %2").arg(absolute, why));
            }
        }
        co_await merge_queries::forgetDeletedEverywhere(db, hash, QDateTime::currentMSecsSinceEpoch());
        QFile::remove(m_ctx.thumbCache.cachePath(hash));
    }
}

// Builds the reply to the last batch. The text is complete before the background work starts, so
// positions found by that pass are not in it.
QCoro::Task<QByteArray> Merge::fullReply()
{
    LogService::write(QStringLiteral("[MERGE] step1: file del PC"));
    PcView view = co_await m_ctx.db()->run([](sql::Connection &c) { return merge_queries::readPcView(c); });
    LogService::write(QStringLiteral("[MERGE] step2-4: %1 file, %2 copie su volume, %3 tag, %4 al sicuro")
                          .arg(argText(view.files.size()), argText(view.copies.size()), argText(view.tags.size()),
                               argText(view.safeIds.size())));
    // Set here because the scan state lives in the context and not in the database that readPcView
    // reads.
    view.scanInProgress = m_ctx.scan.running();
    LogService::write(QStringLiteral("[MERGE] step6: dischi, cancellazioni in attesa, file spariti"));
    // Taken now, because the view is moved into the encoder on the next line and the log below
    // still needs the number.
    const qsizetype fileCount = view.files.size();
    const QByteArray text = co_await async::runPure([view = std::move(view)]() { return encodeView(view); });
    // In the background: the map's pins and the positions of videos.
    if (m_ctx.hostAlive())
        Q_EMIT catalogueChanged();
    // The object is passed as a parameter, not captured: parameters are kept in the coroutine's
    // frame, while captures would die with this temporary lambda at the first wait.
    async::launch([](Merge *self) -> QCoro::Task<> { co_await self->extractVideoGpsFromDisk(); }(this),
                  QStringLiteral("[VideoGPS] errore"));
    LogService::write(QStringLiteral("[MERGE] step7: risposta pronta, %1 byte — %2 file inviati al telefono")
                          .arg(argText(text.size()), argText(fileCount)));
    // These counts only feed the log, so their failure is caught here and does not cost the phone
    // a finished reply.
    try {
        const QStringList counts = co_await merge_queries::copiesPerPlace(*m_ctx.db());
        LogService::write(QStringLiteral("[MERGE] copie per volume: %1").arg(counts.join(QStringLiteral(", "))));
    } catch (const std::exception &e) {
        LogService::write(
            QStringLiteral("[MERGE] diagnostica copie per volume fallita: %1").arg(QString::fromUtf8(e.what())));
    }
    co_return text;
}

// Asks ffprobe for the position of each video that has none, one video at a time, and returns how
// many were updated. Returns 0 at once when a pass is already running or ffprobe is not found.
QCoro::Task<int> Merge::extractVideoGpsFromDisk()
{
    // One pass at a time: a second merge while one runs has nothing to add.
    if (m_extractingVideoGps)
        co_return 0;
    const auto ffprobe = media::findFfprobe();
    if (!ffprobe)
        co_return 0;
    // Set only after the early returns above. While this object lives, each later way out has to
    // clear it, or no further pass would ever start.
    m_extractingVideoGps = true;
    // Runs in the background for minutes: the program may be gone when an
    // await comes back, and then nothing here may be touched.
    const QPointer<Merge> alive(this);
    int updated = 0;
    try {
        const auto rows = co_await merge_queries::videosWithoutPosition(*m_ctx.db());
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
            // Passes over a video whose file cannot be found at its resolved path, for instance on
            // a disk that is not connected.
            if (!QFileInfo(path).isFile())
                continue;
            // A try for each video, so that unreadable output from one is logged and the pass goes
            // on with the next.
            try {
                const media::ToolRun run = co_await media::runTool(
                    *ffprobe,
                    {QStringLiteral("-v"), QStringLiteral("quiet"), QStringLiteral("-print_format"),
                     QStringLiteral("json"), QStringLiteral("-show_format"), QStringLiteral("file:") + path},
                    10'000, 1024 * 1024);
                // The count is a local in the coroutine's frame and can still be returned; the
                // flag is a member of the object that is gone, so it is not cleared.
                if (!alive)
                    co_return updated;
                if (!run.ok() || run.output.isEmpty())
                    continue;
                const Json probe = Json::parse(run.output.constData(), run.output.constData() + run.output.size());
                // A missing "format" or "tags" becomes an empty object, so a video without tags
                // simply yields no location.
                const Json tags = probe.value("format", Json::object()).value("tags", Json::object());
                QString location;
                // The first key that holds a string wins, so the plain "location" is preferred to
                // the QuickTime one.
                for (const char *key : {"location", "location-eng", "com.apple.quicktime.location.ISO6709"}) {
                    if (tags.contains(key) && tags[key].is_string()) {
                        location = QString::fromStdString(tags[key].get<std::string>());
                        break;
                    }
                }
                const auto position = parseIso6709(location);
                if (!position)
                    continue;
                co_await merge_queries::setPosition(*m_ctx.db(), row.stringOr(u"hash"), position->first,
                                                    position->second);
                if (!alive)
                    co_return updated;
                LogService::write(QStringLiteral("[VideoGPS] %1: lat=%2, lng=%3")
                                      .arg(argText(row.stringOr(u"name")), argText(position->first),
                                           argText(position->second)));
                ++updated;
            } catch (const std::exception &e) {
                LogService::write(QStringLiteral("[VideoGPS] Errore %1: %2").arg(path, QString::fromUtf8(e.what())));
            }
        }
        LogService::write(QStringLiteral("[VideoGPS] Aggiornati %1 video con GPS da disco").arg(updated));
        // Signalled once for the whole pass, and only if a position was stored, so listeners do
        // not reload for nothing.
        if (updated > 0 && m_ctx.hostAlive())
            Q_EMIT catalogueChanged();
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("[VideoGPS] Errore: %1").arg(QString::fromUtf8(e.what())));
    }
    // Also reached after the catch above, so a failed pass does not block the next one.
    m_extractingVideoGps = false;
    co_return updated;
}

} // namespace ombrisca::phonelink
