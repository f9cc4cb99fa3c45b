#include "core/base/log_service.h"
#include "core/catalogue/codes.h"
#include "core/catalogue/paths.h"
#include "core/lifecycle/ombrisca.h"
#include "core/media/content_hash.h"
#include "core/media/external_tool.h"
#include "core/phonelink/routes/media_routes.h"
#include "core/platform/platform.h"
#include "core/thumbs/thumb_cache.h"
#include "paired_core.h"
#include "support/test_support.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <optional>
#include <utility>

using namespace ombrisca;
using namespace ombrisca::phonelink;
using ombrisca::test::await;

namespace {

using Route = QCoro::Task<HttpResponse> (MediaRoutes::*)(HttpRequest);
using QueryItems = QList<std::pair<QString, QString>>;

QByteArray encoded(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

QByteArray picture(int width, int height, const char *format, QRgb colour = qRgb(200, 40, 40))
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    return encoded(image, format);
}

QSize sizeOf(const QByteArray &jpeg)
{
    return QImage::fromData(jpeg).size();
}

bool isJpeg(const QByteArray &bytes)
{
    return bytes.startsWith("\xFF\xD8");
}

std::optional<QByteArray> header(const HttpResponse &response, const QByteArray &name)
{
    for (const auto &[key, value] : response.headers) {
        if (key == name)
            return value;
    }
    return std::nullopt;
}

bool logContains(const QString &line)
{
    QFile file(LogService::logPath().value_or(QString()));
    return file.open(QIODevice::ReadOnly) && QString::fromUtf8(file.readAll()).contains(line);
}

class MediaRoutesTest : public test::PairedCoreTest
{
protected:
    void TearDown() override
    {
        // The stand-in FFmpeg goes away with the temporary folder.
        media::forgetToolsForTesting();
        PairedCoreTest::TearDown();
    }

    HttpResponse call(Route route, const QueryItems &items, const QByteArray &body = {})
    {
        HttpRequest request;
        request.method = "GET";
        for (const auto &[key, value] : items)
            request.query.addQueryItem(key, value);
        request.body = body;
        request.peer = QHostAddress::LocalHost;
        return await((routes.*route)(request));
    }
    HttpResponse call(Route route, const QString &id) { return call(route, {{QStringLiteral("id"), id}}); }

    qint64 addFile(const QString &hash, const QVariant &mediaType)
    {
        return await(core.db()->execute(QStringLiteral("INSERT INTO files (hash, name, media_type) VALUES (?, ?, ?)"),
                                         sql::params(hash, QStringLiteral("f"), mediaType)))
            .lastInsertId;
    }
    void addCopy(qint64 fileId, const QString &path, std::optional<qint64> volume = std::nullopt)
    {
        await(core.db()->execute(
            QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, ?, ?, 1, ?)"),
            sql::params(fileId, volume ? QString::number(*volume) : QStringLiteral("pc_local"), path,
                        volume ? QVariant(*volume) : QVariant())));
    }
    // A volume whose scan folder is `folder`, stored as the catalogue stores
    // it; connected means it is among the volumes present now.
    void addVolume(qint64 id, const QString &label, const QString &folder, bool backup, bool connected)
    {
        const paths::PathStyle style = platform::current().pathStyle();
        await(core.db()->execute(
            QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from, is_backup) VALUES (?, ?, '', ?, ?)"),
            sql::params(id, label, paths::stripDrive(style, folder), backup ? 1 : 0)));
        if (connected)
            core.volumeRoots.insert(id, paths::volumeRootFor(style, folder));
    }
    int statusOf(const QString &path)
    {
        const auto rows = await(core.db()->query(QStringLiteral("SELECT status FROM copies WHERE path = ?"),
                                                 sql::params(path)));
        return rows.isEmpty() ? -1 : int(rows.first().intOr(u"status", -1));
    }

    QString write(const QString &relative, const QByteArray &bytes)
    {
        const QString path = files.filePath(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size()) << path.toStdString();
        return path;
    }
    static QByteArray read(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Puts a stand-in "ffmpeg" first on PATH that records its arguments and
    // hands every run to the real one. False when FFmpeg is not installed.
    bool recordFfmpegRuns()
    {
        m_realFfmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
        if (m_realFfmpeg.isEmpty())
            return false;
        const QString tools = files.filePath(QStringLiteral("tools"));
        QDir().mkpath(tools);
        m_runs = files.filePath(QStringLiteral("ffmpeg-runs.txt"));
        test::writeExecutable(tools + QStringLiteral("/ffmpeg"),
                              "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + m_runs.toUtf8() + "'\nexec '"
                                  + m_realFfmpeg.toUtf8() + "' \"$@\"\n");
        m_path.reset();
        m_path.emplace("PATH", tools + QLatin1Char(':') + qEnvironmentVariable("PATH"));
        media::forgetToolsForTesting();
        return true;
    }
    QStringList ffmpegRuns() const
    {
        return QString::fromUtf8(read(m_runs)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // A PATH on which no FFmpeg can be found.
    void hideFfmpeg()
    {
        const QString empty = files.filePath(QStringLiteral("no-tools"));
        QDir().mkpath(empty);
        m_path.reset();
        m_path.emplace("PATH", empty);
        media::forgetToolsForTesting();
    }
    // A one-second test picture as a video file, made by the real FFmpeg.
    QString makeVideo(const QString &relative, const QString &size)
    {
        const QString path = files.filePath(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        const int code = QProcess::execute(
            m_realFfmpeg, {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"),
                           QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("testsrc=size=%1:rate=5").arg(size),
                           QStringLiteral("-t"), QStringLiteral("1"), QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"),
                           QStringLiteral("-y"), path});
        EXPECT_EQ(code, 0);
        return path;
    }

    QTemporaryDir files;
    MediaRoutes routes{core.phoneContext()};

private:
    std::optional<test::ScopedEnv> m_path;
    QString m_realFfmpeg;
    QString m_runs;
};

TEST_F(MediaRoutesTest, IdsThatCouldLeaveTheCacheAreRefused)
{
    const struct
    {
        const char *name;
        Route route;
    } routeCases[] = {{"image", &MediaRoutes::image}, {"download", &MediaRoutes::download}, {"thumbnail", &MediaRoutes::thumbnail}};
    for (const auto &r : routeCases) {
        for (const char *id : {"", "..", "ab..cd", "a/b", "a\\b"}) {
            SCOPED_TRACE(std::string(r.name) + " id=" + id);
            const HttpResponse reply = call(r.route, QString::fromLatin1(id));
            EXPECT_EQ(reply.status, 400);
            EXPECT_EQ(reply.body, QByteArray("Bad Request"));
        }
    }

    // Asking for thumbnails that exist nowhere leaves no folder behind.
    for (const char *id : {"q1aaaa", "q2bbbb", "q3cccc"})
        EXPECT_EQ(call(&MediaRoutes::thumbnail, QString::fromLatin1(id)).status, 404) << id;
    const QStringList made =
        QDir(core.thumbCache().folder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    EXPECT_TRUE(made.isEmpty()) << made.join(QLatin1Char(' ')).toStdString();
}

TEST_F(MediaRoutesTest, ThumbnailCacheHitIsServedAndClearsTheMarker)
{
    const QString cache = core.thumbCache().cachePath(QStringLiteral("abc123"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(cache).absolutePath()));
    const QByteArray cached = QByteArray("\xFF\xD8") + QByteArray(498, 'x'); // the shortest servable file
    {
        QFile file(cache);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(cached);
        QFile marker(thumbs::ThumbCache::brokenMarkerPath(cache));
        ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
        marker.write("old reason");
    }

    // Not even in the catalogue: a hit needs nothing but the cache.
    const HttpResponse reply = call(&MediaRoutes::thumbnail, QStringLiteral("abc123"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentType, QByteArray("image/jpeg"));
    EXPECT_EQ(reply.body, cached);
    EXPECT_EQ(header(reply, "Cache-Control"), std::optional<QByteArray>("public, max-age=86400"));
    EXPECT_FALSE(QFileInfo::exists(thumbs::ThumbCache::brokenMarkerPath(cache)));
}

TEST_F(MediaRoutesTest, ThumbnailOfATooShortCacheFileIsRegenerated)
{
    if (!recordFfmpegRuns())
        GTEST_SKIP() << "ffmpeg is not installed";
    const QByteArray png = picture(400, 100, "PNG");
    const QString hash = media::quickHashBytes(png);
    const QString source = write(QStringLiteral("wide.png"), png);
    addCopy(addFile(hash, 0), source);
    const QString cache = core.thumbCache().cachePath(hash);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(cache).absolutePath()));
    {
        QFile file(cache);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("\xFF\xD8") + QByteArray(497, 'x'));
    }

    const HttpResponse reply = call(&MediaRoutes::thumbnail, hash);
    ASSERT_EQ(reply.status, 200) << reply.body.left(200).toStdString();
    EXPECT_TRUE(isJpeg(reply.body));
    EXPECT_EQ(sizeOf(reply.body), QSize(200, 50));
    EXPECT_EQ(read(cache), reply.body);
    EXPECT_TRUE(logContains(QStringLiteral("[thumb] cache invalida (499 B), elimino: ") + hash));
    // The shell helper is not beside the test program: FFmpeg made it.
    const QStringList runs = ffmpegRuns();
    ASSERT_EQ(runs.size(), 1);
    EXPECT_TRUE(runs[0].startsWith(QStringLiteral("-nostdin -i file:") + source + QStringLiteral(" -vframes 1 -vf ")))
        << runs[0].toStdString();
}

TEST_F(MediaRoutesTest, ThumbnailOfAVideoNoCopyCanReadIsMarkedAndNotRetried)
{
    if (!recordFfmpegRuns())
        GTEST_SKIP() << "ffmpeg is not installed";
    const QString hash = QStringLiteral("0a1b2c3d4e5f60718293");
    const qint64 file = addFile(hash, 1);
    const QString first = write(QStringLiteral("a.mp4"), "not a video");
    const QString second = write(QStringLiteral("b.mov"), "nor is this");
    addCopy(file, first);
    addCopy(file, second);

    const HttpResponse failed = call(&MediaRoutes::thumbnail, hash);
    EXPECT_EQ(failed.status, 404);
    EXPECT_EQ(failed.body, QByteArray("FFmpeg non disponibile"));
    const QStringList runs = ffmpegRuns();
    ASSERT_EQ(runs.size(), 2);
    EXPECT_TRUE(runs[0].startsWith(QStringLiteral("-nostdin -ss 0 -i file:") + first)) << runs[0].toStdString();
    EXPECT_TRUE(runs[1].startsWith(QStringLiteral("-nostdin -ss 0 -i file:") + second)) << runs[1].toStdString();
    const QString marker = thumbs::ThumbCache::brokenMarkerPath(core.thumbCache().cachePath(hash));
    EXPECT_EQ(read(marker), QByteArray("Tutti i path falliti (2 tentativi)"));

    const HttpResponse again = call(&MediaRoutes::thumbnail, hash);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.body, QByteArray("File corrotto, thumb non generabile"));
    EXPECT_EQ(ffmpegRuns().size(), 2) << "FFmpeg ran again";
}

TEST_F(MediaRoutesTest, ThumbnailOfAVideoTriesBackupCopiesLast)
{
    if (!recordFfmpegRuns())
        GTEST_SKIP() << "ffmpeg is not installed";
    const QString hash = QStringLiteral("11223344556677889900");
    const qint64 file = addFile(hash, 1);
    // Listed first, but on a backup disk; the working copy is unreadable.
    addVolume(7, QStringLiteral("Backup"), files.filePath(QStringLiteral("backup")), true, true);
    const QString good = makeVideo(QStringLiteral("backup/clip.mp4"), QStringLiteral("320x80"));
    addCopy(file, QStringLiteral("clip.mp4"), 7);
    const QString broken = write(QStringLiteral("clip.mp4"), "truncated");
    addCopy(file, broken);

    const HttpResponse reply = call(&MediaRoutes::thumbnail, hash);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_TRUE(isJpeg(reply.body));
    EXPECT_EQ(sizeOf(reply.body), QSize(200, 50));
    EXPECT_EQ(header(reply, "Cache-Control"), std::optional<QByteArray>("public, max-age=86400"));
    const QStringList runs = ffmpegRuns();
    ASSERT_EQ(runs.size(), 2);
    EXPECT_TRUE(runs[0].contains(QStringLiteral("file:") + broken)) << runs[0].toStdString();
    EXPECT_TRUE(runs[1].contains(QStringLiteral("file:") + good)) << runs[1].toStdString();
    const QString cache = core.thumbCache().cachePath(hash);
    EXPECT_EQ(read(cache), reply.body);
    EXPECT_FALSE(QFileInfo::exists(thumbs::ThumbCache::brokenMarkerPath(cache)));
}

TEST_F(MediaRoutesTest, ThumbnailAnswersWhatItCannotThumbnail)
{
    hideFfmpeg();
    const struct
    {
        const char *name;
        QVariant mediaType;      // none: the file is not in the catalogue
        const char *copy;        // a file written on disk, or nullptr
        const char *missingCopy; // a copy recorded but not on disk, or nullptr
        bool pregenRunning; // its helper phase
        const char *reply;
    } cases[] = {
        {"audio", 2, "song.mp3", nullptr, false, "Nessun thumbnail per audio"},
        {"media type stored as text", QStringLiteral("audio"), "voice.bin", nullptr, false, "Nessun thumbnail per audio"},
        {"not in the catalogue", QVariant(), nullptr, nullptr, false, "File non trovato"},
        {"every copy gone", 0, nullptr, "gone.jpg", false, "File non trovato su disco"},
        {"video without FFmpeg", 1, "clip.mp4", nullptr, false, "FFmpeg non disponibile"},
        {"picture while pre-generation runs", 0, "p.png", nullptr, true, "PreGen in corso"},
        {"picture nothing can read", 0, "q.png", nullptr, false, "Thumbnail non generabile"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString hash = QStringLiteral("cafe%1").arg(++n);
        if (c.mediaType.isValid()) {
            const qint64 file = addFile(hash, c.mediaType);
            if (c.copy)
                addCopy(file, write(QString::fromLatin1(c.copy), "garbage"));
            if (c.missingCopy)
                addCopy(file, files.filePath(QString::fromLatin1(c.missingCopy)));
        }
        core.thumbCache().progress().setPregenBatchRunning(c.pregenRunning);
        const HttpResponse reply = call(&MediaRoutes::thumbnail, hash);
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.body, QByteArray(c.reply));
        // Only a video that FFmpeg failed on is marked: a tool installed
        // later, or the end of the pre-generation, can still make these.
        const QString cache = core.thumbCache().cachePath(hash);
        EXPECT_FALSE(QFileInfo::exists(cache));
        EXPECT_FALSE(QFileInfo::exists(thumbs::ThumbCache::brokenMarkerPath(cache)));
    }
    core.thumbCache().progress().setPregenBatchRunning(false);
}

TEST_F(MediaRoutesTest, ThumbnailPathKeyIsHonouredOnlyForACopyOfThatFile)
{
    if (!recordFfmpegRuns())
        GTEST_SKIP() << "ffmpeg is not installed";
    const QString outsider = write(QStringLiteral("private/tall.png"), picture(100, 400, "PNG"));

    const QByteArray wide = picture(400, 100, "PNG");
    const QString hash = media::quickHashBytes(wide);
    const QString copy = write(QStringLiteral("wide.png"), wide);
    addCopy(addFile(hash, 0), copy);
    const HttpResponse ignored =
        call(&MediaRoutes::thumbnail, {{QStringLiteral("id"), hash}, {QStringLiteral("path"), outsider}, {QStringLiteral("v"), QStringLiteral("3")}});
    ASSERT_EQ(ignored.status, 200);
    EXPECT_EQ(sizeOf(ignored.body), QSize(200, 50)) << "made from the catalogued copy";
    ASSERT_EQ(ffmpegRuns().size(), 1);
    EXPECT_FALSE(ffmpegRuns()[0].contains(outsider));

    // A copy of the file other than the first one is taken when named.
    const QString other = QStringLiteral("a1b2c3");
    const qint64 file = addFile(other, 0);
    addCopy(file, write(QStringLiteral("b/wide.png"), picture(400, 100, "PNG", qRgb(1, 2, 3))));
    const QString named = write(QStringLiteral("b/tall.png"), picture(100, 400, "PNG", qRgb(1, 2, 3)));
    addCopy(file, named);
    const HttpResponse honoured = call(&MediaRoutes::thumbnail, {{QStringLiteral("id"), other}, {QStringLiteral("path"), named}});
    ASSERT_EQ(honoured.status, 200);
    EXPECT_EQ(sizeOf(honoured.body), QSize(50, 200));
}

TEST_F(MediaRoutesTest, DownloadPrefersTheProfileCopyAndNamesTheAttachment)
{
    const QByteArray content("movie bytes");
    const qint64 file = addFile(QStringLiteral("d0d0"), 1);
    addCopy(file, write(QStringLiteral("elsewhere/clip.bin"), content));
    const QString inProfile = profile.homeDir() + QStringLiteral("/Videos/Vacanze 2024 #1.mp4");
    QDir().mkpath(QFileInfo(inProfile).absolutePath());
    {
        QFile out(inProfile);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(content);
    }
    addCopy(file, inProfile);

    const HttpResponse reply = call(&MediaRoutes::download, QStringLiteral("d0d0"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.bodyFile, inProfile) << "sent from the file, not held in memory";
    EXPECT_EQ(reply.contentType, QByteArray("video/mp4"));
    EXPECT_EQ(header(reply, "Content-Disposition"),
              std::optional<QByteArray>(R"(attachment; filename="Vacanze%202024%20%231.mp4")"));
    EXPECT_FALSE(header(reply, "Cache-Control"));
}

// A catalogued path swapped for a link to some other file of the user (the
// TLS key, say) serves nothing.
TEST_F(MediaRoutesTest, ACopySwappedForALinkIsNotServed)
{
    const QString secret = write(QStringLiteral("private/key.pem"), "-----BEGIN PRIVATE KEY-----");
    const QString photo = profile.homeDir() + QStringLiteral("/Pictures/p.jpg");
    QDir().mkpath(QFileInfo(photo).absolutePath());
    ASSERT_TRUE(QFile::link(secret, photo));
    addCopy(addFile(QStringLiteral("e0e0"), 0), photo);
    for (const Route route : {&MediaRoutes::download, &MediaRoutes::image}) {
        const HttpResponse reply = call(route, QStringLiteral("e0e0"));
        EXPECT_EQ(reply.status, 404);
        EXPECT_FALSE(reply.body.contains("PRIVATE")) << reply.body.data();
    }
}

TEST_F(MediaRoutesTest, DownloadContentTypeFollowsTheExtension)
{
    const struct
    {
        const char *name;
        const char *type;
    } cases[] = {
        {"a.JPG", "image/jpeg"},
        {"b.heic", "image/heic"},
        {"c.mov", "video/quicktime"},
        {"d.mkv", "video/x-matroska"},
        {"e.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"f.tar.pdf", "application/pdf"},
        {"g.pdf.zip", "application/octet-stream"},
        {"noextension", "application/octet-stream"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString hash = QStringLiteral("e%1").arg(++n);
        addCopy(addFile(hash, 4), write(QString::fromLatin1(c.name), "x"));
        const HttpResponse reply = call(&MediaRoutes::download, hash);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.contentType, QByteArray(c.type));
    }
}

TEST_F(MediaRoutesTest, DownloadSaysWhichDiskToConnect)
{
    addVolume(3, QStringLiteral(""), files.filePath(QStringLiteral("unplugged/unnamed")), false, false);
    addVolume(4, QStringLiteral("Backup1"), files.filePath(QStringLiteral("unplugged/backup")), true, false);
    addVolume(5, QStringLiteral("Lavoro"), files.filePath(QStringLiteral("unplugged/work")), false, false);
    const qint64 onBackup = addFile(QStringLiteral("b1"), 0);
    addCopy(onBackup, QStringLiteral("a.jpg"), 4);
    const qint64 unnamedFirst = addFile(QStringLiteral("b2"), 0);
    addCopy(unnamedFirst, QStringLiteral("b.jpg"), 3);
    addCopy(unnamedFirst, QStringLiteral("b.jpg"), 4);
    addCopy(unnamedFirst, QStringLiteral("b.jpg"), 5);
    addCopy(addFile(QStringLiteral("b3"), 0), files.filePath(QStringLiteral("gone.jpg")));

    const struct
    {
        const char *id;
        const char *body;
    } cases[] = {
        {"b1", R"({"error":"disk_not_connected","label":"Backup1"})"},
        {"b2", R"({"error":"disk_not_connected","label":"Backup1"})"},
        {"b3", R"({"error":"not_found"})"},
        {"unknown", R"({"error":"not_found"})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        const HttpResponse reply = call(&MediaRoutes::download, QString::fromLatin1(c.id));
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.contentType, QByteArray("application/json"));
        EXPECT_EQ(reply.body, QByteArray(c.body));
    }
}

TEST_F(MediaRoutesTest, ImageIsSentInAFormatABrowserShows)
{
    QImage checker(30, 20, QImage::Format_RGB32);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 30; ++x)
            checker.setPixel(x, y, (x + y) % 2 ? qRgb(0, 0, 0) : qRgb(255, 255, 255));
    const QByteArray png = encoded(checker, "PNG");
    const QByteArray bmp = encoded(checker, "BMP");
    const QByteArray jpeg = encoded(checker, "JPEG");
    const QByteArray junk("neither a picture nor anything else");
    const struct
    {
        const char *name;
        QByteArray content;
        const char *type;
        bool asStored;
        bool cached;
    } cases[] = {
        {"p.png", png, "image/png", true, true},
        {"j.JPEG", jpeg, "image/jpeg", true, true},
        {"b.bmp", bmp, "image/jpeg", false, true},
        {"p.dat", picture(30, 20, "PNG"), "image/jpeg", false, true},
        {"scan.tif", junk, "image/tiff", true, false},
        {"x.raw", junk + "2", "image/jpeg", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString hash = media::quickHashBytes(c.content);
        addCopy(addFile(hash, 0), write(QString::fromLatin1(c.name), c.content));
        const HttpResponse reply = call(&MediaRoutes::image, hash);
        ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
        EXPECT_EQ(reply.contentType, QByteArray(c.type));
        if (c.asStored) {
            EXPECT_EQ(reply.body, c.content);
        } else {
            EXPECT_TRUE(isJpeg(reply.body));
            EXPECT_EQ(sizeOf(reply.body), QSize(30, 20));
        }
        EXPECT_EQ(header(reply, "Cache-Control").has_value(), c.cached);
    }

    addCopy(addFile(QStringLiteral("f00d"), 0), files.filePath(QStringLiteral("gone.png")));
    const HttpResponse missing = call(&MediaRoutes::image, QStringLiteral("f00d"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, QByteArray("File non trovato su nessun volume"));
}

TEST_F(MediaRoutesTest, ImageOfAFileChangedOnDiskMarksThatCopyMissing)
{
    const QByteArray original = picture(40, 40, "PNG", qRgb(10, 20, 30));
    const QByteArray changed = picture(40, 40, "PNG", qRgb(30, 20, 10));
    const QString hash = media::quickHashBytes(original);
    const qint64 file = addFile(hash, 0);
    const QString absent = files.filePath(QStringLiteral("absent.png"));
    addCopy(file, absent);
    const QString edited = write(QStringLiteral("edited.png"), changed);
    addCopy(file, edited);

    const HttpResponse reply = call(&MediaRoutes::image, hash);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, QByteArray("File corrotto su disco, richiesta nuova copia dal telefono"));
    EXPECT_EQ(statusOf(edited), codes::CopyStatus::Missing);
    EXPECT_EQ(statusOf(absent), codes::CopyStatus::Local) << "only the copy that was read is marked";
    EXPECT_TRUE(logContains(QStringLiteral("[Image] hash mismatch per %1 (atteso %2, trovato %3) — marco missing")
                                .arg(edited, hash.left(8), media::quickHashBytes(changed).left(8))));
    EXPECT_TRUE(logContains(QStringLiteral("Image: non accessibile: ") + absent));

    EXPECT_EQ(call(&MediaRoutes::image, hash).body, QByteArray("File non trovato su nessun volume"));
}

TEST_F(MediaRoutesTest, ThumbnailsBatchPacksOnlyCachedThumbnails)
{
    // Long enough that its length needs all three bytes.
    QByteArray data(70'000, '\0');
    for (int i = 0; i < data.size(); ++i)
        data[i] = char(i * 7);
    {
        const QString cached = core.thumbCache().cachePath(QStringLiteral("bb22"));
        ASSERT_TRUE(QDir().mkpath(QFileInfo(cached).absolutePath()));
        QFile file(cached);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(data);
    }

    const HttpResponse reply =
        call(&MediaRoutes::thumbnailsBatch, {}, R"(["aa11", "bb22", "../x"])");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentType, QByteArray("application/octet-stream"));
    EXPECT_EQ(reply.body, QByteArray("\x04" "bb22" "\x01\x11\x70", 8) + data);
    EXPECT_EQ(core.thumbCache().progress().statusText(), QStringLiteral("📦 Miniature: 1/3 (alcune in generazione)"));

    EXPECT_EQ(call(&MediaRoutes::thumbnailsBatch, {}, R"(["bb22","bb22"])").body.size(), 2 * (8 + data.size()));
    EXPECT_EQ(core.thumbCache().progress().statusText(), QStringLiteral("📦 Miniature: 2/2 (tutte ok)"));
    const HttpResponse none = call(&MediaRoutes::thumbnailsBatch, {}, "[]");
    EXPECT_EQ(none.status, 200);
    EXPECT_TRUE(none.body.isEmpty());

    for (const char *body : {"", "{", R"({"ids":["bb22"]})", R"(["bb22", 5])"}) {
        SCOPED_TRACE(body);
        const HttpResponse bad = call(&MediaRoutes::thumbnailsBatch, {}, body);
        EXPECT_EQ(bad.status, 500);
        EXPECT_EQ(bad.body, QByteArray("Internal Server Error"));
    }
}

} // namespace
