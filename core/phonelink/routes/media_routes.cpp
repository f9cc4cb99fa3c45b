#include "core/phonelink/routes/media_routes.h"
#include "core/phonelink/routes/replies.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTimer>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "core/base/async.h"
#include "core/base/atomic_file.h"
#include "core/base/format.h"
#include "core/base/log_service.h"
#include "core/catalogue/catalogue_ops.h"
#include "core/catalogue/codes.h"
#include "core/catalogue/paths.h"
#include "core/media/content_hash.h"
#include "core/media/external_tool.h"
#include "core/platform/platform.h"
#include "core/thumbs/shell_thumbnail.h"
#include "core/thumbs/thumb_cache.h"

namespace ombrisca::phonelink {

namespace {

using Json = nlohmann::ordered_json;

constexpr int kThumbnailSize = 200;
constexpr int kVideoFrameTimeoutMs = 8'000;
constexpr int kBatchStatusMs = 10'000;
// A packed record gives the id one length byte and the data three.
constexpr qsizetype kMaxPackedId = 0xFF;
constexpr qsizetype kMaxPackedData = 0xFFFFFF;

const QByteArray kCacheControl = QByteArrayLiteral("public, max-age=86400");
const QString kScaleToFit = QStringLiteral("scale=200:200:force_original_aspect_ratio=decrease");

// A content hash as a client may send it: anything that could name another
// place in the thumbnail cache is refused.
bool acceptableId(const QString &id)
{
    return !id.isEmpty() && !id.contains(QLatin1Char('\\')) && !id.contains(QLatin1Char('/'))
           && !id.contains(QLatin1String(".."));
}

QString queryValue(const HttpRequest &request, const QString &key)
{
    return request.query.queryItemValue(key, QUrl::FullyDecoded);
}

// The text after the last ".", in lower case; "" when there is none.
QString extensionOf(const QString &path)
{
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : path.mid(dot + 1).toLower();
}

bool isHeif(const QString &extension)
{
    return extension == QLatin1String("heic") || extension == QLatin1String("heif");
}

QString kindOfExtension(const QString &extension)
{
    static const QStringList videos = {QStringLiteral("mp4"), QStringLiteral("mov"), QStringLiteral("avi"),
                                       QStringLiteral("mkv"), QStringLiteral("m4v"), QStringLiteral("wmv"),
                                       QStringLiteral("flv"), QStringLiteral("3gp")};
    static const QStringList audio = {QStringLiteral("mp3"), QStringLiteral("m4a"), QStringLiteral("flac"),
                                      QStringLiteral("wav"), QStringLiteral("aac"), QStringLiteral("ogg")};
    static const QStringList documents = {QStringLiteral("pdf"), QStringLiteral("doc"), QStringLiteral("docx"),
                                          QStringLiteral("xls"), QStringLiteral("xlsx"), QStringLiteral("ppt"),
                                          QStringLiteral("pptx")};
    if (videos.contains(extension))
        return QStringLiteral("video");
    if (audio.contains(extension))
        return QStringLiteral("audio");
    if (documents.contains(extension))
        return QStringLiteral("document");
    return QStringLiteral("photo");
}

QByteArray downloadContentType(const QString &extension)
{
    static const QHash<QString, QByteArray> types = {
        {QStringLiteral("jpg"), "image/jpeg"},
        {QStringLiteral("jpeg"), "image/jpeg"},
        {QStringLiteral("png"), "image/png"},
        {QStringLiteral("heic"), "image/heic"},
        {QStringLiteral("heif"), "image/heif"},
        {QStringLiteral("webp"), "image/webp"},
        {QStringLiteral("mp4"), "video/mp4"},
        {QStringLiteral("mov"), "video/quicktime"},
        {QStringLiteral("avi"), "video/x-msvideo"},
        {QStringLiteral("mkv"), "video/x-matroska"},
        {QStringLiteral("3gp"), "video/3gpp"},
        {QStringLiteral("pdf"), "application/pdf"},
        {QStringLiteral("doc"), "application/msword"},
        {QStringLiteral("docx"), "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    };
    return types.value(extension, QByteArrayLiteral("application/octet-stream"));
}

// Failures without a body of their own carry the server's standard text.
HttpResponse standardReply(int status)
{
    return HttpResponse::text(status == 400 ? QByteArrayLiteral("Bad Request")
                                            : QByteArrayLiteral("Internal Server Error"),
                              status);
}

HttpResponse notFound(const QString &text)
{
    return HttpResponse::text(text.toUtf8(), 404);
}

HttpResponse pictureReply(QByteArray bytes, const QByteArray &contentType)
{
    HttpResponse response{200, contentType, std::move(bytes), {}, {}};
    response.headers.append({QByteArrayLiteral("Cache-Control"), kCacheControl});
    return response;
}

// The whole file; throws when it cannot be read. Runs on any thread.
QByteArray readWholeFile(const QString &path)
{
    QString why;
    const int fd = openRegularFileNoFollow(path, &why);
    if (fd < 0)
        throw std::runtime_error(QStringLiteral("%1: %2").arg(path, why).toStdString());
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        throw std::runtime_error(QStringLiteral("%1: %2").arg(path, file.errorString()).toStdString());
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw std::runtime_error(QStringLiteral("%1: %2").arg(path, file.errorString()).toStdString());
    return bytes;
}

// A thumbnail that may be served: long enough and a JPEG.
bool usableThumbnail(const QByteArray &bytes)
{
    return bytes.size() >= thumbs::ThumbCache::kMinUsableBytes && quint8(bytes.at(0)) == 0xFF
           && quint8(bytes.at(1)) == 0xD8;
}

// Writes into the cache, making the folder first: the cache may have been
// cleared since its path was computed. A failure only costs a later miss.
void storeInCache(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    writeFileAtomically(path, bytes);
}

// FFmpeg reading one input. "-nostdin" keeps it from waiting on a terminal;
// the "file:" prefix makes it read the input as a path even when the name
// holds "%" (a frame pattern) or starts with "name:" (a protocol).
QCoro::Task<media::ToolRun> runFfmpeg(QString ffmpeg, QStringList beforeInput, QString input, QStringList afterInput,
                                      std::optional<int> timeoutMs)
{
    QStringList arguments{QStringLiteral("-nostdin")};
    arguments << beforeInput << QStringLiteral("-i") << QStringLiteral("file:") + input << afterInput;
    co_return co_await media::runTool(std::move(ffmpeg), std::move(arguments), timeoutMs);
}

bool gaveOutput(const media::ToolRun &run)
{
    return run.ok() && !run.output.isEmpty();
}

// One copy of a file, as the routes look for it: as catalogued (its stored
// `path`), and where it would be now.
struct Copy : catalogue::LiveCopy
{
    QString resolved;
    bool onProfileDrive = false;
};

// The copies of a file that may exist on this PC (status ok or local, with a
// path), in catalogue order, each resolved against the disks connected now.
QCoro::Task<QList<Copy>> copiesOf(const PhoneContext &ctx, QString hash)
{
    const QList<catalogue::LiveCopy> live = co_await catalogue::liveCopies(*ctx.db(), catalogue::FileKey::byHash(hash));
    // Copies outside every volume are on the PC's own disk; a volume counts
    // when it is connected now on the filesystem that holds the profile.
    platform::Platform &system = platform::current();
    const QString profileRoot = system.driveRootOf(system.userProfileDir());
    QList<Copy> copies;
    copies.reserve(live.size());
    for (const catalogue::LiveCopy &row : live) {
        Copy copy{row, QString(), false};
        copy.resolved = paths::resolvePinPath(ctx.volumeRoots, row.path, row.scanFrom, row.rootPath, row.volumeId);
        if (!copy.volumeId) {
            copy.onProfileDrive = true;
        } else {
            const auto root = ctx.volumeRoots.constFind(*copy.volumeId);
            copy.onProfileDrive = root != ctx.volumeRoots.constEnd() && root->driveRoot == profileRoot;
        }
        copies.append(std::move(copy));
    }
    co_return copies;
}

// Stable, so the catalogue order holds within each group.
template<typename Key>
void orderCopies(QList<Copy> &copies, Key key)
{
    std::stable_sort(copies.begin(), copies.end(), [&key](const Copy &a, const Copy &b) { return key(a) < key(b); });
}

// A regular file that is itself no link: a catalogued path swapped for a link
// could otherwise serve any file this user can read (the TLS key, say).
bool fileExists(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && !info.isSymLink();
}

// The label of a stored media type: a code gives its label, a text written
// by an older program is taken as it is, none is a photo.
QString mediaKind(const QVariant &stored)
{
    if (stored.isNull())
        return QStringLiteral("photo");
    if (stored.typeId() == QMetaType::QString)
        return stored.toString();
    const qint64 code = stored.toLongLong();
    return codes::mediaTypeLabel(code >= 0 && code <= codes::MediaType::Other ? int(code) : codes::MediaType::Other);
}

// encodeURIComponent: everything but letters, digits and - _ . ! ~ * ' ( )
QByteArray uriEncoded(const QString &text)
{
    return QUrl::toPercentEncoding(text, QByteArrayLiteral("!'()*"));
}

} // namespace

QCoro::Task<HttpResponse> MediaRoutes::image(HttpRequest request)
{
    const QString id = queryValue(request, QStringLiteral("id"));
    if (!acceptableId(id))
        co_return standardReply(400);
    try {
        LogService::write(QStringLiteral("Image request: id=%1").arg(id.left(8)));
        QList<Copy> copies = co_await copiesOf(m_ctx, id);
        orderCopies(copies, [](const Copy &c) { return c.onProfileDrive ? 0 : 1; });
        LogService::write(QStringLiteral("Image copies: %1").arg(copies.size()));
        std::optional<Copy> found;
        for (const Copy &copy : copies) {
            if (fileExists(copy.resolved)) {
                found = copy;
                break;
            }
            LogService::write(QStringLiteral("Image: non accessibile: %1").arg(copy.resolved));
        }
        if (!found)
            co_return notFound(QStringLiteral("File non trovato su nessun volume"));
        const QString path = found->resolved;

        // A copy whose content changed on disk is not the file the phone
        // asked for; marked missing, it is asked for again from the phone.
        // When the hash cannot be computed the check is skipped.
        const std::optional<QString> actual = co_await async::runPure([path]() -> std::optional<QString> {
            try {
                return media::quickHashFilePath(path);
            } catch (const std::exception &) {
                return std::nullopt;
            }
        });
        if (actual && *actual != id) {
            LogService::write(QStringLiteral("[Image] hash mismatch per %1 (atteso %2, trovato %3) — marco missing")
                                  .arg(path, id.left(8), actual->left(8)));
            co_await catalogue::markCopyMissing(*m_ctx.db(), found->fileId, found->path, found->volumeId);
            co_return notFound(QStringLiteral("File corrotto su disco, richiesta nuova copia dal telefono"));
        }

        const QString extension = extensionOf(path);
        if (isHeif(extension)) {
            if (const auto ffmpeg = media::findFfmpeg()) {
                const media::ToolRun run =
                    co_await runFfmpeg(*ffmpeg, {}, path,
                                       {QStringLiteral("-f"), QStringLiteral("image2pipe"), QStringLiteral("-vcodec"),
                                        QStringLiteral("mjpeg"), QStringLiteral("-q:v"), QStringLiteral("2"),
                                        QStringLiteral("pipe:1")},
                                       std::nullopt);
                if (gaveOutput(run))
                    co_return pictureReply(run.output, "image/jpeg");
            }
        }

        QByteArray bytes = co_await async::runPure([path]() { return readWholeFile(path); });
        if (extension == QLatin1String("jpg") || extension == QLatin1String("jpeg"))
            co_return pictureReply(std::move(bytes), "image/jpeg");
        if (extension == QLatin1String("png"))
            co_return pictureReply(std::move(bytes), "image/png");
        if (extension == QLatin1String("webp"))
            co_return pictureReply(std::move(bytes), "image/webp");

        // Anything else is shown as JPEG when it can be decoded at all.
        const std::optional<QByteArray> jpeg = co_await async::runPure([bytes]() -> std::optional<QByteArray> {
            QImage picture;
            if (!picture.loadFromData(bytes))
                return std::nullopt;
            QByteArray out;
            QBuffer buffer(&out);
            buffer.open(QIODevice::WriteOnly);
            if (!picture.save(&buffer, "JPEG", 90))
                return std::nullopt;
            return out;
        });
        if (jpeg)
            co_return pictureReply(*jpeg, "image/jpeg");
        const bool tiff = extension == QLatin1String("tif") || extension == QLatin1String("tiff");
        co_return HttpResponse{200, tiff ? QByteArrayLiteral("image/tiff") : QByteArrayLiteral("image/jpeg"),
                               std::move(bytes), {}, {}};
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("Image error: %1").arg(errorText(e)));
    }
    co_return standardReply(500);
}

QCoro::Task<HttpResponse> MediaRoutes::download(HttpRequest request)
{
    const QString id = queryValue(request, QStringLiteral("id"));
    if (!acceptableId(id))
        co_return standardReply(400);
    try {
        QList<Copy> copies = co_await copiesOf(m_ctx, id);
        const QString profile = platform::current().userProfileDir();
        orderCopies(copies, [&profile](const Copy &c) {
            const bool inProfile = !profile.isEmpty()
                                   && (c.path == profile
                                       || c.path.startsWith(profile + QLatin1Char('/')));
            return inProfile ? 0 : 1;
        });
        QString found;
        std::optional<QString> label;
        for (const Copy &copy : copies) {
            if (!label && !copy.volumeLabel.isEmpty())
                label = copy.volumeLabel;
            if (QDir::isAbsolutePath(copy.resolved) && fileExists(copy.resolved)) {
                found = copy.resolved;
                break;
            }
        }
        if (found.isEmpty()) {
            // The phone tells the user which disk to connect.
            if (!label)
                co_return jsonReply({{"error", "not_found"}}, 404);
            co_return jsonReply({{"error", "disk_not_connected"}, {"label", label->toStdString()}}, 404);
        }
        const QString name = QFileInfo(found).fileName();
        // Sent from the file as the phone takes it: a video may be larger
        // than the memory. The server writes Content-Length from its size.
        HttpResponse response{200, downloadContentType(extensionOf(found)), {}, {}, found};
        response.headers.append({QByteArrayLiteral("Content-Disposition"),
                                 "attachment; filename=\"" + (name.isEmpty() ? QByteArrayLiteral("file") : uriEncoded(name))
                                     + '"'});
        co_return response;
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("Download error: %1").arg(errorText(e)));
    }
    co_return standardReply(500);
}

QCoro::Task<HttpResponse> MediaRoutes::thumbnail(HttpRequest request)
{
    const QString id = queryValue(request, QStringLiteral("id"));
    if (!acceptableId(id))
        co_return standardReply(400);
    QElapsedTimer clock;
    clock.start();
    try {
        const QString cache = m_ctx.thumbCache.cachePath(id);
        const QString marker = thumbs::ThumbCache::brokenMarkerPath(cache);

        // A hit costs one file read.
        if (QFileInfo::exists(cache)) {
            QFile file(cache);
            const QByteArray cached = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
            file.close();
            if (usableThumbnail(cached)) {
                if (QFileInfo::exists(marker))
                    QFile::remove(marker);
                co_return pictureReply(cached, "image/jpeg");
            }
            LogService::write(QStringLiteral("[thumb] cache invalida (") + QString::number(cached.size())
                              + QStringLiteral(" B), elimino: ") + id);
            QFile::remove(cache);
        }
        if (QFileInfo::exists(marker))
            co_return notFound(QStringLiteral("File corrotto, thumb non generabile"));

        QList<Copy> copies = co_await copiesOf(m_ctx, id);
        // Working disks before backup disks, the profile's own disk first.
        orderCopies(copies, [](const Copy &c) { return (c.onBackup ? 2 : 0) + (c.onProfileDrive ? 0 : 1); });

        // The loopback route answers any local program without a token, so a
        // path given by the caller is taken only when it is a copy of this
        // very file; otherwise it is ignored.
        QString source;
        QString kind;
        const QString asked = queryValue(request, QStringLiteral("path"));
        const bool askedIsCopy = !asked.isEmpty()
                                 && std::any_of(copies.cbegin(), copies.cend(),
                                                [&asked](const Copy &c) { return c.resolved == asked; });
        if (askedIsCopy && fileExists(asked)) {
            source = asked;
            kind = kindOfExtension(extensionOf(asked));
        } else {
            if (copies.isEmpty())
                co_return notFound(QStringLiteral("File non trovato"));
            kind = mediaKind(copies.first().mediaType);
            const auto existing = std::find_if(copies.cbegin(), copies.cend(),
                                               [](const Copy &c) { return fileExists(c.resolved); });
            if (existing == copies.cend()) {
                LogService::write(QStringLiteral("[thumb] Nessun path accessibile per ") + id + QStringLiteral(" (")
                                  + QString::number(copies.size()) + QStringLiteral(" copie, media=") + kind
                                  + QLatin1Char(')'));
                co_return notFound(QStringLiteral("File non trovato su disco"));
            }
            source = existing->resolved;
        }

        if (kind == QLatin1String("audio"))
            co_return notFound(QStringLiteral("Nessun thumbnail per ") + kind);
        LogService::write(QStringLiteral("[thumb] MISS ") + QString::number(clock.elapsed()) + QStringLiteral("ms ")
                          + id);

        const QStringList toJpegPipe = {QStringLiteral("-f"), QStringLiteral("image2pipe"), QStringLiteral("-vcodec"),
                                        QStringLiteral("mjpeg"), QStringLiteral("pipe:1")};
        if (kind == QLatin1String("video")) {
            const auto ffmpeg = media::findFfmpeg();
            if (!ffmpeg) {
                LogService::write(QStringLiteral("[thumb] FFmpeg non trovato per video %1").arg(source));
                co_return notFound(QStringLiteral("FFmpeg non disponibile"));
            }
            // A copy that FFmpeg cannot read (truncated, still being
            // written) need not stop the others.
            QStringList candidates{source};
            for (const Copy &copy : copies) {
                if (!candidates.contains(copy.resolved) && fileExists(copy.resolved))
                    candidates.append(copy.resolved);
            }
            for (const QString &candidate : candidates) {
                const media::ToolRun run = co_await runFfmpeg(
                    *ffmpeg, {QStringLiteral("-ss"), QStringLiteral("0")}, candidate,
                    QStringList{QStringLiteral("-vframes"), QStringLiteral("1"), QStringLiteral("-vf"), kScaleToFit}
                        + toJpegPipe,
                    kVideoFrameTimeoutMs);
                if (gaveOutput(run)) {
                    storeInCache(cache, run.output);
                    co_return pictureReply(run.output, "image/jpeg");
                }
                if (!run.started) {
                    LogService::write(QStringLiteral("[thumb] Video FFmpeg exception su %1: %2").arg(candidate, run.error));
                } else {
                    const int code = run.timedOut ? -1 : run.exitCode;
                    LogService::write(QStringLiteral("[thumb] Video FFmpeg fallito su ") + candidate
                                      + QStringLiteral(" (exit=") + QString::number(code)
                                      + QStringLiteral("), tento altri path..."));
                }
            }
            // Marked, so later requests answer at once instead of running
            // FFmpeg on every copy again.
            const QString reason = QStringLiteral("Tutti i path falliti (%1 tentativi)").arg(candidates.size());
            LogService::write(QStringLiteral("[thumb] %1 per %2").arg(reason, id));
            QDir().mkpath(QFileInfo(marker).absolutePath());
            writeFileAtomically(marker, reason.toUtf8());
            co_return notFound(QStringLiteral("FFmpeg non disponibile"));
        }

        if (m_ctx.thumbCache.progress().pregenBatchRunning())
            co_return notFound(QStringLiteral("PreGen in corso"));
        const std::optional<QByteArray> shell = co_await m_ctx.shellThumbnail.generateBytes(source, kThumbnailSize);
        if (shell && !shell->isEmpty()) {
            storeInCache(cache, *shell);
            co_return pictureReply(*shell, "image/jpeg");
        }
        if (const auto ffmpeg = media::findFfmpeg()) {
            QStringList arguments{QStringLiteral("-vframes"), QStringLiteral("1")};
            if (isHeif(extensionOf(source)))
                arguments << QStringLiteral("-update") << QStringLiteral("1") << QStringLiteral("-s")
                          << QStringLiteral("200x200");
            else
                arguments << QStringLiteral("-vf") << kScaleToFit;
            const media::ToolRun run = co_await runFfmpeg(*ffmpeg, {}, source, arguments + toJpegPipe, std::nullopt);
            if (gaveOutput(run)) {
                storeInCache(cache, run.output);
                co_return pictureReply(run.output, "image/jpeg");
            }
        }
        co_return notFound(QStringLiteral("Thumbnail non generabile"));
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("Thumbnail error: %1").arg(errorText(e)));
    }
    co_return standardReply(500);
}

QCoro::Task<HttpResponse> MediaRoutes::thumbnailsBatch(HttpRequest request)
{
    try {
        const QStringList hashes = co_await async::runPure([body = std::move(request.body)]() {
            const Json parsed = Json::parse(body.constBegin(), body.constEnd());
            if (!parsed.is_array())
                throw std::runtime_error("not a list of hashes");
            QStringList out;
            out.reserve(qsizetype(parsed.size()));
            for (const Json &item : parsed)
                out.append(QString::fromStdString(item.get<std::string>()));
            return out;
        });
        const qsizetype requested = hashes.size();
        LogService::write(QStringLiteral("[thumbBatch] richiesta: %1 thumbnail").arg(requested));
        if (m_ctx.hostAlive())
            m_ctx.thumbCache.progress().setStatusText(QStringLiteral("📦 Miniature: 0/%1...").arg(requested));

        struct Wanted
        {
            QByteArray id;
            QString path;
        };
        QList<Wanted> wanted;
        for (const QString &hash : hashes) {
            if (!acceptableId(hash))
                continue;
            QByteArray utf8 = hash.toUtf8();
            if (utf8.size() > kMaxPackedId)
                continue; // its length does not fit the record
            try {
                wanted.append({std::move(utf8), m_ctx.thumbCache.cachePath(hash)});
            } catch (const std::runtime_error &) {
                // No cache folder for it: nothing cached either.
            }
        }
        struct Packed
        {
            QByteArray body;
            int found = 0;
        };
        // Only what is cached is sent: this route never generates.
        const Packed packed = co_await async::runPure([wanted = std::move(wanted)]() {
            Packed out;
            for (const Wanted &item : wanted) {
                QFile file(item.path);
                if (!file.open(QIODevice::ReadOnly))
                    continue;
                const QByteArray data = file.readAll();
                if (data.size() > kMaxPackedData)
                    continue;
                out.body.append(char(item.id.size()));
                out.body.append(item.id);
                out.body.append(char((data.size() >> 16) & 0xFF));
                out.body.append(char((data.size() >> 8) & 0xFF));
                out.body.append(char(data.size() & 0xFF));
                out.body.append(data);
                ++out.found;
            }
            return out;
        });
        LogService::write(QStringLiteral("[thumbBatch] %1 richiesti, %2 trovati in cache").arg(argText(requested),
                                                                                               argText(packed.found)));

        if (m_ctx.hostAlive()) {
            const QString status = QStringLiteral("📦 Miniature: %1/%2 (%3)")
                                       .arg(argText(packed.found), argText(requested),
                                            argText(packed.found < requested ? QStringLiteral("alcune in generazione")
                                                                     : QStringLiteral("tutte ok")));
            // A newer status is left alone.
            m_ctx.thumbCache.progress().showStatusFor(status, kBatchStatusMs);
        }
        co_return HttpResponse{200, QByteArrayLiteral("application/octet-stream"), packed.body, {}, {}};
    } catch (const std::exception &) {
    }
    co_return standardReply(500);
}

} // namespace ombrisca::phonelink
