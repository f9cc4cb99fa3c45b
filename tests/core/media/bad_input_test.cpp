/*
 * Feeds damaged, random, empty and unopenable input to the EXIF reader, the MP4 time reader and
 * the content hash. Files made by real tools are cut at many lengths and compared with what the
 * whole file gives, while noise must give no metadata at all. The two metadata readers report
 * trouble as an empty result. The hash instead covers whatever bytes are there and throws when the
 * path is not a readable regular file.
 */
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/media/content_hash.h"
#include "core/media/exif_extractor.h"
#include "core/media/file_probe.h"
#include "core/media/mp4_time.h"
#include "media_fixtures.h"

// Whatever a folder holds, the readers answer "none" rather than fail, and
// never report a value the file does not hold.

using namespace ombrisca::media;
using ombrisca::test::media::readFile;
using ombrisca::test::media::randomBytes;
using ombrisca::test::media::runTool;
using ombrisca::test::media::toolPhotos;
using ombrisca::test::media::toolVideos;
using ombrisca::test::media::writeFile;

namespace {

// A damaged file may still give a value when the part that holds it
// survived, but never a different one.
template<typename T>
void expectNoneOrSame(const std::optional<T> &actual, const std::optional<T> &whole, const char *what)
{
    // An empty result passes. A value where the whole file had none fails, since a filled optional
    // never equals an empty one.
    if (actual)
        EXPECT_EQ(actual, whole) << what;
}

} // namespace

TEST(BadInput, TruncatedToolMadeFiles)
{
    const auto &photos = toolPhotos();
    REQUIRE_TOOL_FILES(photos);
    const auto &videos = toolVideos();
    REQUIRE_TOOL_FILES(videos);

    QTemporaryDir dir;
    const struct
    {
        const char *name;
        QString source;
    } files[] = {
        {"cut.jpg", photos.path("tagged.jpg")}, {"cut.heic", photos.path("base.heic")},
        {"cut.tif", photos.path("base.tif")},   {"cut.png", photos.path("base.png")},
        {"cut.webp", photos.path("base.webp")}, {"cut.mp4", videos.path("start.mp4")},
    };
    for (const auto &f : files) {
        const QByteArray whole = readFile(f.source);
        ASSERT_FALSE(whole.isEmpty()) << f.name;
        // The baseline comes from the bytes in memory, while the cut files are read from disk, so
        // the comparison also ties the two ways of reading together.
        const ExifData full = ExifExtractor::fromBytes(whole);
        const auto fullTime = mp4CreationTimeFromBytes(whole);
        // Either kind of data will do, EXIF or a movie time. A file with neither would let every
        // cut pass without testing anything.
        EXPECT_FALSE(full.isEmpty() && !fullTime) << f.name << " should hold something to lose";

        // The small fixed offsets fall in signatures and headers, where the parsers make their
        // decisions. The sixteenths spread over the rest, and the last cut loses a single byte.
        QList<qsizetype> cuts = {1, 2, 3, 4, 8, 12, 16, 24, 32, 48, 64, 100, 150, 200, 300, 500};
        for (int step = 1; step < 16; ++step)
            cuts << whole.size() * step / 16;
        cuts << whole.size() - 1;
        for (const qsizetype cut : cuts) {
            // The fixed offsets can lie beyond a small file: at 400 bytes, the cut at 500 is
            // skipped. Taking the first bytes below needs a length within the file.
            if (cut <= 0 || cut >= whole.size())
                continue;
            SCOPED_TRACE(QStringLiteral("%1 cut at %2").arg(QLatin1String(f.name)).arg(cut).toStdString());
            const QByteArray part = whole.first(cut);
            const QString path = dir.filePath(QLatin1String(f.name));
            ASSERT_TRUE(writeFile(path, part));

            const ExifData exif = ExifExtractor::extract(path);
            expectNoneOrSame(exif.dateTaken, full.dateTaken, "dateTaken");
            expectNoneOrSame(exif.lat, full.lat, "lat");
            expectNoneOrSame(exif.lng, full.lng, "lng");
            expectNoneOrSame(readMp4CreationTime(path), fullTime, "mp4 time");
            const FileFacts facts = describeFile(path);
            expectNoneOrSame(facts.exif.dateTaken, full.dateTaken, "describeFile dateTaken");
            // Unlike metadata, the hash has no "none or same" rule: a cut file is a different
            // file, so it must match the hash of the remaining bytes.
            EXPECT_EQ(hashAndExif(path, cut, true).hash, quickHashBytes(part));
        }
    }
}

TEST(BadInput, GarbageWithPhotoAndVideoNames)
{
    QTemporaryDir dir;
    // Real signatures followed by noise get deeper into the decoders than
    // noise alone.
    const QByteArray heads[] = {
        QByteArray(),
        QByteArray::fromHex("ffd8ffe1ffff") + "Exif" + QByteArray(2, '\0') + "MM" + QByteArray::fromHex("002a00000008"),
        QByteArray::fromHex("ffd8ffe10010") + "Exif" + QByteArray(2, '\0') + "II*" + QByteArray(1, '\0'),
        QByteArrayLiteral("II*") + QByteArray(1, '\0') + QByteArray::fromHex("08000000"),
        QByteArrayLiteral("MM") + QByteArray::fromHex("002affffff00"),
        QByteArray::fromHex("89504e470d0a1a0a") + QByteArray::fromHex("7fffffff") + "eXIf",
        QByteArray::fromHex("00000018") + "ftypheic" + QByteArray(4, '\0') + "mif1heic",
        QByteArray::fromHex("00000018") + "ftypisom" + QByteArray(12, '\0') + QByteArray::fromHex("ffffffff") + "moov",
        QByteArrayLiteral("RIFF") + QByteArray::fromHex("ffffff7f") + "WEBPVP8X",
    };
    const char *names[] = {"noise.jpg", "noise.heic", "noise.TIF", "noise.png", "noise.mp4", "noise.dng"};
    // Goes up with each buffer, so the 9 heads at 3 sizes use seeds 1 to 27 and no two buffers
    // share one.
    quint32 seed = 1;
    for (const QByteArray &head : heads) {
        for (const qsizetype size : {qsizetype(16), qsizetype(4'000), qsizetype(200'000)}) {
            const QByteArray bytes = head + randomBytes(size, seed++);
            // Noise could spell the tag of a movie header by chance, and a time read from there
            // would fail the test although the reader did nothing wrong.
            ASSERT_EQ(bytes.indexOf("mvhd"), -1) << "pick another seed";
            // The same bytes go under every name, so content and extension disagree in most
            // combinations and neither may lead to an invented value.
            for (const char *name : names) {
                SCOPED_TRACE(QStringLiteral("%1, head %2, %3 bytes")
                                 .arg(QLatin1String(name), QString::fromLatin1(head.left(12).toHex()))
                                 .arg(bytes.size())
                                 .toStdString());
                const QString path = dir.filePath(QLatin1String(name));
                ASSERT_TRUE(writeFile(path, bytes));
                const ExifData exif = ExifExtractor::extract(path);
                EXPECT_FALSE(exif.dateTaken);
                EXPECT_FALSE(exif.lat || exif.lng);
                EXPECT_FALSE(readMp4CreationTime(path));
                EXPECT_EQ(hashAndExif(path, bytes.size(), true).hash, quickHashBytes(bytes));
            }
        }
    }
}

TEST(BadInput, EmptyFileFolderMissingAndFifo)
{
    QTemporaryDir dir;
    const QString empty = dir.filePath(QStringLiteral("empty.jpg"));
    ASSERT_TRUE(writeFile(empty, QByteArray()));
    // A folder with a video's extension, so the name alone suggests a file that can be read.
    const QString folder = dir.filePath(QStringLiteral("album.mov"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString missing = dir.filePath(QStringLiteral("gone.mp4"));
    // Opening a FIFO waits for a writer; a reader that did so would hang the
    // whole scan.
    const QString fifo = dir.filePath(QStringLiteral("pipe.mp4"));
    ASSERT_TRUE(runTool(QStringLiteral("mkfifo"), {fifo}));
    const QString fifoPhoto = dir.filePath(QStringLiteral("pipe.jpg"));
    ASSERT_TRUE(runTool(QStringLiteral("mkfifo"), {fifoPhoto}));

    for (const QString &path : {empty, folder, missing, fifo, fifoPhoto}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_TRUE(ExifExtractor::extract(path).isEmpty());
        EXPECT_FALSE(readMp4CreationTime(path));
        const FileFacts facts = describeFile(path);
        EXPECT_TRUE(facts.exif.isEmpty());
        EXPECT_FALSE(facts.mp4Creation);
    }
    EXPECT_TRUE(ExifExtractor::fromBytes(QByteArray()).isEmpty());
    EXPECT_FALSE(mp4CreationTimeFromBytes(QByteArray()));
    // An empty file is valid input for the hash: there is no content, only the size "0" to digest.
    EXPECT_EQ(quickHashFilePath(empty), QStringLiteral("5feceb66ffc86f38d952"));
    // Here the hash differs from the metadata readers: it has no "none" to return, so a path it
    // cannot read has to throw.
    for (const QString &path : {folder, missing, fifo})
        EXPECT_THROW(quickHashFilePath(path), HashError) << path.toStdString();
}
