#include "core/media/exif_extractor.h"

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/media/file_probe.h"
#include "media_fixtures.h"

using namespace ombrisca::media;
using ombrisca::test::media::local;
using ombrisca::test::media::ToolFiles;
using ombrisca::test::media::toolPhotos;
using ombrisca::test::media::toolVideos;
using ombrisca::test::media::readFile;
using ombrisca::test::media::writeFile;

namespace {

#define REQUIRE_PHOTOS()                                                                                              \
    const ToolFiles &photos = toolPhotos();                                                                           \
    REQUIRE_TOOL_FILES(photos)

struct Expected
{
    std::optional<QDateTime> dateTaken;
    std::optional<double> lat, lng;
};

void expectExif(const ExifData &actual, const Expected &expected)
{
    EXPECT_EQ(actual.dateTaken.has_value(), expected.dateTaken.has_value());
    if (actual.dateTaken && expected.dateTaken) {
        EXPECT_EQ(*actual.dateTaken, *expected.dateTaken);
        // The EXIF time is the camera's wall clock, read as local time.
        EXPECT_EQ(actual.dateTaken->time(), expected.dateTaken->time());
    }
    EXPECT_EQ(actual.lat.has_value(), expected.lat.has_value());
    if (actual.lat && expected.lat)
        EXPECT_DOUBLE_EQ(*actual.lat, *expected.lat);
    EXPECT_EQ(actual.lng.has_value(), expected.lng.has_value());
    if (actual.lng && expected.lng)
        EXPECT_DOUBLE_EQ(*actual.lng, *expected.lng);
}

// Segments of junk between the JPEG start marker and the rest of the file,
// which pushes the EXIF segment further in.
QByteArray withCommentsFirst(const QByteArray &jpeg, int segments)
{
    QByteArray padding;
    for (int i = 0; i < segments; ++i) {
        const int payload = 60'000;
        padding += QByteArray::fromHex("fffe");
        padding += char((payload + 2) >> 8);
        padding += char((payload + 2) & 0xff);
        padding += QByteArray(payload, 'x');
    }
    QByteArray out = jpeg;
    out.insert(2, padding);
    return out;
}

} // namespace

TEST(ExifExtractor, ReadsToolWrittenTagsInEveryContainer)
{
    REQUIRE_PHOTOS();
    // Check the fixtures are what they claim: the PNG carries a standard eXIf
    // chunk and the HEIC is an ISO-BMFF "heic" file.
    EXPECT_TRUE(readFile(photos.path("base.png")).contains("eXIf"));
    EXPECT_EQ(readFile(photos.path("base.heic")).mid(4, 8), QByteArrayLiteral("ftypheic"));
    EXPECT_TRUE(readFile(photos.path("base.webp")).startsWith("RIFF"));

    const Expected southWest{local(2019, 7, 4, 18, 15), -45.5, -9.25};
    for (const char *name : {"tagged.jpg", "base.png", "base.tif", "base.webp", "base.heic", "tiff-based.dng"}) {
        SCOPED_TRACE(name);
        expectExif(ExifExtractor::extract(photos.path(name)), southWest);
        const QByteArray bytes = readFile(photos.path(name));
        expectExif(ExifExtractor::fromBytes(bytes), southWest);
        expectExif(hashAndExif(photos.path(name), bytes.size(), true).exif, southWest);
        EXPECT_TRUE(hashAndExif(photos.path(name), bytes.size(), false).exif.isEmpty());
    }
}

TEST(ExifExtractor, CaptureTimeAndPositionRules)
{
    REQUIRE_PHOTOS();
    const struct
    {
        const char *name;
        Expected expected;
    } cases[] = {
        {"plain.jpg", {}},
        {"dateonly.jpg", {local(2018, 1, 2, 3, 4, 5), {}, {}}},
        {"both.jpg", {local(2019, 7, 4, 18, 15), {}, {}}},
        // An unknown original time is not replaced by the file's DateTime.
        {"zerodate.jpg", {}},
        {"rollover.jpg", {local(2021, 3, 3, 10, 0), 0.0, 0.0}},
        {"northeast.jpg", {std::nullopt, 45.5, 9.25}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        expectExif(ExifExtractor::extract(photos.path(c.name)), c.expected);
    }
}

// exiftool always writes three components, so the count in the tag's
// directory entry is edited in place from 3 to 2.
TEST(ExifExtractor, LatitudeWithTwoComponentsIsNone)
{
    REQUIRE_PHOTOS();
    QByteArray bytes = readFile(photos.path("tagged.jpg"));
    // exiftool writes JPEG EXIF big-endian: tag 2 (GPSLatitude), type 5
    // (rational), count 3.
    const QByteArray entry = QByteArray::fromHex("0002000500000003");
    ASSERT_EQ(bytes.count(entry), 1);
    bytes.replace(entry, QByteArray::fromHex("0002000500000002"));
    expectExif(ExifExtractor::fromBytes(bytes), {local(2019, 7, 4, 18, 15), std::nullopt, -9.25});
}

TEST(ExifExtractor, OnlyTheFirst128KiBAreDecoded)
{
    REQUIRE_PHOTOS();
    const QByteArray jpeg = readFile(photos.path("tagged.jpg"));
    const Expected southWest{local(2019, 7, 4, 18, 15), -45.5, -9.25};
    const struct
    {
        int commentSegments;
        bool exifFound;
    } cases[] = {{1, true}, {3, false}};
    QTemporaryDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.commentSegments);
        const QByteArray padded = withCommentsFirst(jpeg, c.commentSegments);
        const qsizetype exifAt = padded.indexOf("Exif");
        ASSERT_GT(exifAt, 0);
        ASSERT_EQ(exifAt < kExifHeadBytes, c.exifFound);
        const QString path = dir.filePath(QStringLiteral("padded.jpg"));
        ASSERT_TRUE(writeFile(path, padded));
        const Expected expected = c.exifFound ? southWest : Expected{};
        expectExif(ExifExtractor::extract(path), expected);
        expectExif(ExifExtractor::fromBytes(padded), expected);
        expectExif(hashAndExif(path, padded.size(), true).exif, expected);
    }
}

TEST(ExifExtractor, ParseDateTime)
{
    const struct
    {
        const char *text;
        std::optional<QDateTime> expected;
    } cases[] = {
        {"2019:07:04 18:15:00", local(2019, 7, 4, 18, 15)},
        {"2021:02:31 10:00:00", local(2021, 3, 3, 10, 0)},
        {"2019:13:01 00:00:00", local(2020, 1, 1)},
        {"2019:07:04 24:00:00", local(2019, 7, 5)},
        {"0000:00:00 00:00:00", std::nullopt},
        {"2019:07:04", std::nullopt},
        {"2019:07:04 18:15", std::nullopt},
        {"2019:07:04 18:15:00:00", std::nullopt},
        {"2019-07-04 18:15:00", std::nullopt},
        {"2019:07:04  18:15:00", std::nullopt},
        {"2019:07:04 18:15:00 ", std::nullopt},
        {"2019:07:xx 18:15:00", std::nullopt},
        {"2019:07:04 18:15:0.5", std::nullopt},
        {"    :  :     :  :  ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases) {
        const auto actual = ExifExtractor::parseDateTime(QString::fromLatin1(c.text));
        EXPECT_EQ(actual, c.expected) << '"' << c.text << '"';
    }
}

TEST(ExifExtractor, ParseDegrees)
{
    const struct
    {
        QStringList parts;
        std::optional<double> expected;
    } cases[] = {
        {{"45", "27", "1234/100"}, 45.0 + 27.0 / 60 + 12.34 / 3600},
        {{"45/1", "30/1", "0/1"}, 45.5},
        {{" 9 ", "15", "0"}, 9.25},
        {{"0", "0", "0"}, 0.0},
        {{"0/1", "0/1", "0/1"}, 0.0},
        {{"45.5", "0", "0"}, 45.5},
        {{"45", "30"}, std::nullopt},
        {{"45", "30", "0", "0"}, std::nullopt},
        {{}, std::nullopt},
        {{"45", "1/0", "0"}, std::nullopt}, // zero denominator
        {{"45", "0/0", "0"}, std::nullopt},
        {{"45", "x", "0"}, std::nullopt},
        {{"45", "", "0"}, std::nullopt},
        {{"45", "3/", "0"}, std::nullopt},
        {{"1e400", "0", "0"}, std::nullopt},
    };
    for (const auto &c : cases) {
        const auto actual = ExifExtractor::parseDegrees(c.parts);
        ASSERT_EQ(actual.has_value(), c.expected.has_value()) << c.parts.join('|').toStdString();
        if (actual)
            EXPECT_DOUBLE_EQ(*actual, *c.expected) << c.parts.join('|').toStdString();
    }
}

// exiv2 0.27's QuickTime parser walks a sample description count taken from
// the file: a damaged count in a kilobyte of header kept it busy for minutes.
// Video containers hold no EXIF, so the answer is none, and it must come fast.
TEST(ExifExtractor, DamagedQuickTimeHeaderDoesNotHang)
{
    const auto &videos = toolVideos();
    REQUIRE_TOOL_FILES(videos);
    QByteArray bytes = readFile(videos.path("START.MOV"));
    const QByteArray oneEntry = QByteArrayLiteral("stsd") + QByteArray::fromHex("0000000000000001");
    ASSERT_EQ(bytes.count(oneEntry), 1);
    bytes.replace(oneEntry, QByteArrayLiteral("stsd") + QByteArray::fromHex("0000000033333333"));

    // On a thread of its own, so that a hang fails this test instead of
    // stalling the run.
    auto promise = std::make_shared<std::promise<ExifData>>();
    std::future<ExifData> answer = promise->get_future();
    std::thread([promise, bytes] { promise->set_value(ExifExtractor::fromBytes(bytes)); }).detach();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "reading EXIF from a damaged QuickTime header did not finish";
    EXPECT_TRUE(answer.get().isEmpty());
}

namespace {

void expectSameAnswer(const QByteArray &bytes, const std::string &what)
{
    const ExifData fast = ExifExtractor::fromBytes(bytes);
    const ExifData library = ExifExtractor::fromBytesWithLibrary(bytes);
    EXPECT_EQ(fast.dateTaken, library.dateTaken) << what;
    EXPECT_EQ(fast.lat.has_value(), library.lat.has_value()) << what;
    EXPECT_EQ(fast.lng.has_value(), library.lng.has_value()) << what;
    if (fast.lat && library.lat)
        EXPECT_DOUBLE_EQ(*fast.lat, *library.lat) << what;
    if (fast.lng && library.lng)
        EXPECT_DOUBLE_EQ(*fast.lng, *library.lng) << what;
}

} // namespace

// The direct reader of JPEG and TIFF layouts must agree with the library on
// every file, also on damaged ones: whatever it cannot read exactly it leaves
// to the library.
TEST(ExifExtractor, DirectReaderAgreesWithTheLibrary)
{
    const auto &files = ombrisca::test::media::toolPhotos();
    REQUIRE_TOOL_FILES(files);
    quint32 seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (const char *name : {"tagged.jpg", "plain.jpg", "dateonly.jpg", "both.jpg", "zerodate.jpg", "rollover.jpg",
                             "northeast.jpg", "base.tif", "tiff-based.dng"}) {
        const QByteArray original = ombrisca::test::media::readFile(files.path(name));
        ASSERT_FALSE(original.isEmpty()) << name;
        expectSameAnswer(original, name);
        for (int cut : {8, 64, 200, 400, 1000, 4000})
            expectSameAnswer(original.left(cut), std::string(name) + " cut at " + std::to_string(cut));
        // Damage a few bytes of the metadata area at a time.
        for (int round = 0; round < 300; ++round) {
            QByteArray damaged = original;
            const int span = int(std::min<qsizetype>(damaged.size(), 3000));
            for (int k = 0; k < 3; ++k)
                damaged[int(next() % span)] = char(next() & 0xff);
            expectSameAnswer(damaged, std::string(name) + " damage round " + std::to_string(round));
        }
    }
}
