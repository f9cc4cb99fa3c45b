/*
 * Applies one batch of a phone's files, tags and deletions to the catalogue and, after the batch
 * marked last, answers with the whole catalogue view as JSON. handle() parses the body, runs the
 * removals, then the upserts in one transaction, and records the time; a batch that is not the
 * last gets a short ok. fullReply() streams the view through ReplyWriter into a temporary file and
 * maps it as the response body, while ReplyFile keeps that mapping valid and deletes the file at
 * the end. It also launches extractVideoGpsFromDisk(), which runs on beside the reply and uses
 * m_extractingVideoGps to keep passes from overlapping.
 */
#include "core/phonelink/routes/merge.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryFile>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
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
#include "core/platform/app_paths.h"
#include "core/phonelink/routes/merge_queries.h"
#include "core/platform/platform.h"
#include "core/thumbs/thumb_cache.h"
#include "core/volumes/scan_progress.h"

namespace ombrisca::phonelink {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

using merge_queries::PcCopy;
using merge_queries::PcFile;

// The reply written into a file as the catalogue is read, a megabyte at a
// time: neither the rows nor the text are ever held whole.
class ReplyWriter final : public merge_queries::PcViewVisitor
{
public:
    // A threshold, not a limit: it is tested after a complete entry, so the pending text may pass
    // it by that entry's length. With 1,048,500 pending, an entry of 700 brings it to 1,049,200
    // and the flush follows.
    static constexpr qsizetype kChunk = 1024 * 1024;

    ReplyWriter(QIODevice &file, bool scanInProgress) : m_file(file), m_out(kChunk + 64 * 1024)
    {
        // The outer object opened here stays open through all sections and is closed on entering
        // Stage::Done.
        m_out.open('{').key("status").string(QStringLiteral("ok")).key("scan_in_progress").boolean(scanInProgress);
    }

    // Must come before the first file(), which looks the hash up to choose its status, and before
    // the Seen section, which writes the list. Nothing is written here, so the stage does not
    // move.
    void safeIds(const QStringList &hashes) override
    {
        m_safeIds = hashes;
        m_safe = QSet<QString>(hashes.begin(), hashes.end());
    }
    void file(const PcFile &f) override
    {
        reach(Stage::Files);
        // A missing volume copy outranks the safe set: a file without one is "missing" even if its
        // hash is in the set. With a volume copy it is "ok" when in the set, otherwise "local".
        const char *status = !f.hasVolumeCopy ? "missing" : m_safe.contains(f.hash) ? "ok" : "local";
        // A null media type is passed on as -1, because toInt() on a null value would give 0 and
        // make it look like a real code.
        m_out.open('{')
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
        for (const PcCopy &c : f.volumeCopies) {
            // Status 1 becomes "local" and 2 "missing"; whatever else the column holds is reported
            // as "ok".
            m_out.open('{')
                .key("volume_id").integer(c.volumeId)
                .key("volume_label").string(c.volumeLabel)
                .key("serial_number").string(c.serial)
                .key("path").string(c.path)
                .key("status").string(c.status == 1 ? QStringLiteral("local") : c.status == 2 ? QStringLiteral("missing") : QStringLiteral("ok"))
                .key("device_id");
            // The key is already written, so one value has to follow on either branch. A null
            // device stays a JSON null, distinct from an empty string.
            if (c.deviceId.isNull())
                m_out.raw("null");
            else
                m_out.string(c.deviceId.toString());
            m_out.close('}');
        }
        m_out.close(']').close('}');
        ++m_files;
        m_copies += f.volumeCopies.size();
        flushWhenFull();
    }
    void tag(const QString &fileHash, const QString &tag) override
    {
        reach(Stage::Tags);
        m_out.open('{').key("file_id").string(fileHash).key("tag").string(tag).close('}');
        ++m_tags;
        flushWhenFull();
    }
    void otgLastSeen(const QList<std::pair<QString, qint64>> &seen) override
    {
        // No flush test follows here: this text leaves with a later flush, at the latest the one
        // in finish().
        reach(Stage::Seen);
        for (const auto &[serial, time] : seen)
            m_out.key(serial.toStdString()).integer(time);
    }
    void pendingDeletion(const QString &hash) override
    {
        reach(Stage::Pending);
        m_out.string(hash);
        flushWhenFull();
    }
    void vanished(const QString &hash) override
    {
        reach(Stage::Vanished);
        m_out.string(hash);
        flushWhenFull();
    }
    // Closes what is still open and writes the rest.
    void finish()
    {
        // With an empty view this walks from Head through all the sections, so the reply still has
        // its full set of keys. The flush after it is unconditional, since the remainder is
        // normally below the threshold.
        reach(Stage::Done);
        flush();
    }

    qsizetype files() const { return m_files; }
    qsizetype copies() const { return m_copies; }
    qsizetype tags() const { return m_tags; }
    qsizetype safe() const { return m_safeIds.size(); }

private:
    // The reply's sections in order; each visitor call first closes the
    // sections before its own and opens the ones up to it, so that an empty
    // section is still written.
    enum class Stage { Head, Files, Tags, Seen, Pending, Vanished, Done };

    // Moves forward only, so the visitor calls must arrive in the order of Stage: a file() after
    // the first tag() would change no stage and land in the tags array. Going from Files to
    // Pending closes pc_files, writes an empty pc_tags, then safe_ids and an empty otg_last_seen,
    // and opens pending_deletions.
    void reach(Stage target)
    {
        while (m_stage < target) {
            leave(m_stage);
            // Relies on the enumerators being consecutive; a new section needs its place in the
            // enum and its cases in enter() and, unless it is an array, in leave().
            m_stage = Stage(int(m_stage) + 1);
            enter(m_stage);
        }
    }
    void enter(Stage stage)
    {
        switch (stage) {
        case Stage::Head: break;
        case Stage::Files: m_out.key("pc_files").open('['); break;
        case Stage::Tags: m_out.key("pc_tags").open('['); break;
        case Stage::Seen:
            // safe_ids has no stage of its own because the list is already complete and is written
            // in one go.
            m_out.key("safe_ids").strings(m_safeIds);
            m_out.key("otg_last_seen").open('{');
            break;
        case Stage::Pending: m_out.key("pending_deletions").open('['); break;
        case Stage::Vanished: m_out.key("vanished_hashes").open('['); break;
        case Stage::Done: m_out.close('}'); break;
        }
    }
    void leave(Stage stage)
    {
        switch (stage) {
        case Stage::Head:
        case Stage::Done: break;
        // The one section that is an object; those falling to the default are arrays. Head closes
        // nothing, as its brace belongs to the whole reply.
        case Stage::Seen: m_out.close('}'); break;
        default: m_out.close(']'); break;
        }
    }
    void flushWhenFull()
    {
        if (m_out.pending() >= kChunk)
            flush();
    }
    void flush()
    {
        m_out.drainTo([this](const QByteArray &text) {
            // A short write throws instead of going on, since text appended after a gap would no
            // longer be valid JSON.
            if (m_file.write(text) != text.size())
                throw std::runtime_error("merge reply not written: " + m_file.errorString().toStdString());
        });
    }

    QIODevice &m_file;
    JsonText m_out;
    Stage m_stage = Stage::Head;
    // The same hashes twice: the list keeps the order for the output, the set makes the lookup for
    // each file quick.
    QStringList m_safeIds;
    QSet<QString> m_safe;
    qsizetype m_files = 0;
    qsizetype m_copies = 0;
    qsizetype m_tags = 0;
};

// The reply's file, mapped so that a caller in this process reads it as the
// body, and removed when the last copy of the reply goes (the server sends
// it from its own handle on the file, which outlives the name).
struct ReplyFile
{
    // The mapping belongs to this QFile, so a body built on its address is valid only while a
    // ReplyFile owner is left.
    QFile file;
    ~ReplyFile() { file.remove(); }
};

} // namespace

QCoro::Task<HttpResponse> Merge::handle(HttpRequest request)
{
    try {
        // The body is moved into the closure, which keeps it alive for the parser during the wait;
        // request.body must not be read after this.
        const MergeRequest merge =
            co_await async::runPure([body = std::move(request.body)]() { return parseMergeBody(body); });
        // Not part of the transaction in applyBatch(): if that one fails, the removals, and files
        // already moved to the trash, stay done.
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
        // Recorded for each batch that was applied, not just the last, and skipped when there is
        // no preferences store.
        if (m_ctx.prefs())
            co_await m_ctx.prefs()->setSetting(QStringLiteral("last_sync_handshake"), QString::number(nowMs()),
                                               merge.deviceId);
        if (!merge.isLast)
            co_return HttpResponse::json(R"({"status":"ok"})");
        co_return co_await fullReply();
    } catch (const std::exception &e) {
        // The detour through QString replaces invalid UTF-8 in the message; dump() throws on such
        // bytes, and here that would escape the handler.
        const QString why = QString::fromUtf8(e.what());
        LogService::write(QStringLiteral("Merge error: %1").arg(why));
        co_return HttpResponse::text(QByteArray::fromStdString(OrderedJson{{"error", why.toStdString()}}.dump()), 500);
    }
}

// The batch is a reference into the frame of handle(), which stays suspended while this runs.
// Start this task without awaiting it and the reference could dangle.
QCoro::Task<> Merge::applyRemovals(const MergeRequest &merge)
{
    Database &db = *m_ctx.db();
    for (const auto &[serial, time] : merge.otgLastSeen)
        co_await merge_queries::volumeSeenAt(db, serial, time);
    for (const QString &hash : merge.phoneCopyRemovedIds) {
        co_await db.run([&hash, &merge](sql::Connection &c) { catalogue::removePhoneCopies(c, hash, merge.deviceId); });
    }
    co_await applyDeletedEverywhere(merge.deletedEverywhereIds);
}

QCoro::Task<qint64> Merge::applyBatch(const MergeRequest &merge)
{
    // The time is taken once, before the transaction, so the rows stamped in this batch carry the
    // same value.
    co_return co_await m_ctx.db()->transaction([&merge, now = nowMs()](sql::Connection &c) {
        // The last batch: what the phone no longer has leaves the catalogue.
        if (merge.isLast) {
            merge_queries::dropWhatsAppCopiesAndOrphans(c, now);
            // Runs before the upserts, so a hash listed both as deleted and among the files of
            // this batch is removed first and then recorded again.
            catalogue::removeDeviceCopies(c, merge.deviceId, merge.deletedIds);
        }
        // The files, then where the phone keeps each, then the tags.
        catalogue::CatalogueWriter writer(c);
        for (const MergeRequest::File &file : merge.files) {
            // Both tests ignore case but look for different text: the path must contain the
            // package name, while "whatsapp" anywhere in the folder is enough. A folder "WhatsApp
            // Images" is skipped whatever the path.
            if (file.path.toLower().contains(QLatin1String("com.whatsapp"))
                || file.folder.toLower().contains(QLatin1String("whatsapp")))
                continue;
            writer.upsertFile({file.id, file.name, file.size, file.createdAt, file.lat, file.lng, file.mediaType,
                               file.description},
                              catalogue::KeepRule::PhoneWins);
        }
        qint64 counted = 0;
        for (const MergeRequest::File &file : merge.files) {
            const QString path = paths::normalizePath(file.path);
            // A file without a usable path gets no phone copy and is not counted: five files, two
            // of them without a path, return 3.
            if (path.isEmpty())
                continue;
            ++counted;
            writer.upsertPhoneCopy(catalogue::FileKey::byHash(file.id), merge.deviceId, path, now);
            merge_queries::dropPhoneCopiesElsewhere(c, file.id, merge.deviceId, path);
        }
        merge_queries::addTags(c, merge.tags);
        return counted;
    });
}

QCoro::Task<> Merge::applyDeletedEverywhere(const QStringList &hashes)
{
    Database &db = *m_ctx.db();
    for (const QString &hash : hashes) {
        // The copies are looked up before the catalogue forgets the hash further down; the other
        // way round there might be no rows left to say where the files are.
        for (const auto &row : co_await merge_queries::copiesOnThisMachine(db, hash)) {
            // Only copies on this machine: a phone's path ("/DCIM/…") looks
            // absolute here and must never name a file of the PC.
            const QString absolute = paths::resolvePinPath(m_ctx.volumeRoots, row.stringOr(u"path"), row.optString(u"scan_from"),
                                                          row.optString(u"root_path"), row.optInt(u"volume_id"));
            // Into the trash, not unlinked: a deletion asked by a phone stays
            // recoverable, whoever held its token.
            if (QFileInfo(absolute).isAbsolute() && QFileInfo(absolute).isFile()) {
                // A non-empty result is the reason for a failure. It is logged and the loop goes
                // on, so one file that cannot be moved does not stop the rest.
                const QString why = platform::current().moveToTrash(absolute);
                if (!why.isEmpty())
                    LogService::write(QStringLiteral("[MERGE] %1 non spostato nel cestino: %2").arg(absolute, why));
            }
        }
        co_await merge_queries::forgetDeletedEverywhere(db, hash, QDateTime::currentMSecsSinceEpoch());
        QFile::remove(m_ctx.thumbCache.cachePath(hash));
    }
}

QCoro::Task<HttpResponse> Merge::fullReply()
{
    LogService::write(QStringLiteral("[MERGE] step1: file del PC"));
    struct Written
    {
        // Plain values, because the temporary file object and the writer they come from end with
        // the lambda.
        QString path;
        qsizetype files, copies, tags, safe;
        qint64 bytes;
    };
    // On a read-only connection of its own: the database worker stays free
    // for the other requests while the whole catalogue is read.
    const Written written = co_await m_ctx.db()->readOnly(
        [folder = ensureAppDataDir(), scanning = m_ctx.scan.running()](sql::Connection &c) {
            // The X's are replaced by a unique part, so two replies in the making do not share a
            // file.
            QTemporaryFile file(folder + QStringLiteral("/merge-reply-XXXXXX.json"));
            if (!file.open())
                throw std::runtime_error("merge reply not created: " + file.errorString().toStdString());
            ReplyWriter writer(file, scanning);
            merge_queries::readPcView(c, writer);
            writer.finish();
            // Forces buffered text out while a failure can still be reported, before the name and
            // size are handed on.
            if (!file.flush())
                throw std::runtime_error("merge reply not written: " + file.errorString().toStdString());
            // Until here an exception makes QTemporaryFile delete the file; from here on the
            // deletion is up to ReplyFile.
            file.setAutoRemove(false);
            return Written{file.fileName(), writer.files(), writer.copies(), writer.tags(), writer.safe(), file.size()};
        });
    auto reply = std::make_shared<ReplyFile>();
    // The name is set before opening, so the destructor removes the file even if opening or
    // mapping fails.
    reply->file.setFileName(written.path);
    // Either failure leaves a null pointer for the check below. The length is never zero, as the
    // writer puts out at least the fixed keys and braces.
    const uchar *text = reply->file.open(QIODevice::ReadOnly) ? reply->file.map(0, written.bytes) : nullptr;
    if (!text)
        throw std::runtime_error("merge reply not readable: " + reply->file.errorString().toStdString());
    LogService::write(QStringLiteral("[MERGE] step2-4: %1 file, %2 copie su volume, %3 tag, %4 al sicuro")
                          .arg(argText(written.files), argText(written.copies), argText(written.tags),
                               argText(written.safe)));
    LogService::write(QStringLiteral("[MERGE] step6: dischi, cancellazioni in attesa, file spariti"));
    // In the background: the map's pins and the positions of videos.
    if (m_ctx.hostAlive())
        Q_EMIT catalogueChanged();
    // The object is passed as a parameter, not captured: a coroutine copies its parameters into
    // its frame, while captures stay in the lambda object, which is gone after this statement.
    async::launch([](Merge *self) -> QCoro::Task<> { co_await self->extractVideoGpsFromDisk(); }(this),
                  QStringLiteral("[VideoGPS] errore"));
    LogService::write(QStringLiteral("[MERGE] step7: risposta pronta, %1 byte — %2 file inviati al telefono")
                          .arg(argText(written.bytes), argText(written.files)));
    // Has its own try because these counts only feed the log: a failure here must not turn a
    // finished reply into the 500 of handle().
    try {
        const QStringList counts = co_await merge_queries::copiesPerPlace(*m_ctx.db());
        LogService::write(QStringLiteral("[MERGE] copie per volume: %1").arg(counts.join(QStringLiteral(", "))));
    } catch (const std::exception &e) {
        LogService::write(
            QStringLiteral("[MERGE] diagnostica copie per volume fallita: %1").arg(QString::fromUtf8(e.what())));
    }
    // fromRawData() copies nothing: the body points straight into the mapping, and bodyOwner below
    // is what keeps it valid. Whoever takes the body out of the response must keep the owner too.
    HttpResponse response =
        HttpResponse::json(QByteArray::fromRawData(reinterpret_cast<const char *>(text), qsizetype(written.bytes)));
    response.bodyFile = written.path;
    response.bodyOwner = std::move(reply);
    co_return response;
}

QCoro::Task<int> Merge::extractVideoGpsFromDisk()
{
    // One pass at a time: a second merge while one runs has nothing to add.
    if (m_extractingVideoGps)
        co_return 0;
    const auto ffprobe = media::findFfprobe();
    // Leaves before the flag is set, so there is nothing to reset on this path.
    if (!ffprobe)
        co_return 0;
    // Set before the first wait, so a call arriving during it is turned away. The ways out that
    // find the object still there have to clear it again.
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
            // Leaves the loop, not the function, so the summary is still logged and the flag
            // cleared below.
            if (!m_ctx.hostAlive())
                break;
            const QString path = paths::resolvePinPath(m_ctx.volumeRoots, row.stringOr(u"path"), row.optString(u"scan_from"),
                                                      row.optString(u"root_path"), row.optInt(u"volume_id"));
            // Covers a disk that is not connected as well as a file that is gone; the video's row
            // is left as it was.
            if (!QFileInfo(path).isFile())
                continue;
            // A try for each video, so one that cannot be probed or stored is logged and the pass
            // goes on.
            try {
                const auto position = co_await media::probeVideoPosition(*ffprobe, path);
                // The flag is not cleared here because it went with the object; updated lives in
                // the coroutine's frame and can still be returned.
                if (!alive)
                    co_return updated;
                if (!position)
                    continue;
                co_await merge_queries::setPosition(*m_ctx.db(), row.stringOr(u"hash"), position->first,
                                                    position->second);
                if (!alive)
                    co_return updated;
                LogService::write(QStringLiteral("[VideoGPS] %1: lat=%2, lng=%3")
                                      .arg(argText(row.stringOr(u"name")), argText(position->first),
                                           argText(position->second)));
                // Reached only after the position was stored. Of ten videos with three not on
                // disk, two without a position and one failing, four are counted.
                ++updated;
            } catch (const std::exception &e) {
                LogService::write(QStringLiteral("[VideoGPS] Errore %1: %2").arg(path, QString::fromUtf8(e.what())));
            }
        }
        LogService::write(QStringLiteral("[VideoGPS] Aggiornati %1 video con GPS da disco").arg(updated));
        // One signal for the whole pass, and none when nothing was stored, so listeners do not
        // reload for each video.
        if (updated > 0 && m_ctx.hostAlive())
            Q_EMIT catalogueChanged();
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("[VideoGPS] Errore: %1").arg(QString::fromUtf8(e.what())));
    }
    m_extractingVideoGps = false;
    co_return updated;
}

} // namespace ombrisca::phonelink
