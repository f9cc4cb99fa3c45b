/*
 * Tests how the creation time is read from the mvhd header of MP4 and MOV files, first with videos
 * made by ffmpeg and then with bytes put together here. The helpers build on each other:
 * bigEndian() writes a number, mvhd() wraps it in a header box, and movie() places the boxes in a
 * moov behind an ftyp. The crafted cases go through both mp4CreationTimeFromBytes() and
 * readMp4CreationTime(), which must agree. Some expected results depend on the local time zone
 * that the fixtures set.
 */
#include "core/media/mp4_time.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "media_fixtures.h"

using namespace ombrisca::media;
using ombrisca::test::media::readFile;
using ombrisca::test::media::toolVideos;
using ombrisca::test::media::writeFile;

namespace {

const QDateTime kCreated(QDate(2019, 7, 4), QTime(18, 15), QTimeZone::utc());

// MP4 counts seconds from the start of 1904 in UTC, and the constant is the distance from there to
// 1970 in milliseconds. kCreated is 1,562,264,100 in Unix time and becomes 3,645,108,900, which
// fits the 32-bit field only when that is read as unsigned.
quint64 mp4Seconds(const QDateTime &when)
{
    return quint64((when.toMSecsSinceEpoch() + 2'082'844'800'000LL) / 1000);
}

// Writes the highest byte first and drops what does not fit: bigEndian(24, 4) gives 00 00 00 18.
QByteArray bigEndian(quint64 value, int bytes)
{
    QByteArray out;
    for (int i = bytes - 1; i >= 0; --i)
        out += char((value >> (8 * i)) & 0xff);
    return out;
}

// An `mvhd` box as a muxer writes it: size, type, version, flags, creation
// time (32 or 64 bits), then the rest of the header.
QByteArray mvhd(int version, quint64 seconds)
{
    // Only version 1 has 64-bit times. Other values, such as the 2 used below, get the short
    // layout.
    const int timeBytes = version == 1 ? 8 : 4;
    QByteArray body = QByteArrayLiteral("mvhd") + char(version) + QByteArray(3, '\0')
                      + bigEndian(seconds, timeBytes) + bigEndian(seconds, timeBytes) + QByteArray(80, '\0');
    // The size field counts itself, hence the 4. For version 0 the body is 4 + 4 + 8 + 80 = 96
    // bytes and the box says 100; for version 1 it says 108.
    return bigEndian(quint64(body.size() + 4), 4) + body;
}

QByteArray movie(const QByteArray &boxes)
{
    // Hex 18 is 24, the length of the whole ftyp box: 4 bytes of size, 8 of "ftypisom" and 12
    // zeros. The 8 added for the moov covers its own size and type.
    return QByteArray::fromHex("00000018") + "ftypisom" + QByteArray(12, '\0') + bigEndian(boxes.size() + 8, 4)
           + "moov" + boxes;
}

} // namespace

TEST(Mp4CreationTime, ToolMadeVideos)
{
    const auto &videos = toolVideos();
    REQUIRE_TOOL_FILES(videos);

    // start.mkv, start.jpg and start hold the same bytes as start.mp4, so they are refused for
    // their extension. START.MOV shows that its case does not matter.
    const struct
    {
        const char *name;
        bool found;
    } cases[] = {
        {"start.mp4", true}, {"START.MOV", true}, {"start.m4v", true},  {"start.3gp", true},
        {"end.mp4", false},  {"end.mov", false},  {"start.mkv", false}, {"start.jpg", false},
        {"start", false},    {"missing.mp4", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray bytes = readFile(videos.path(c.name));
        // The layout of the fixture is checked before the reader, so that a change in ffmpeg's
        // output is not taken for a reader error.
        const qsizetype mvhdAt = bytes.indexOf("mvhd");
        if (QByteArray(c.name).startsWith("start"))
            EXPECT_LT(mvhdAt, 200) << "faststart should put the moov first";
        if (QByteArray(c.name).startsWith("end"))
            EXPECT_GT(mvhdAt, kMp4HeadBytes) << "the fixture's moov should lie beyond 64 KiB";

        const auto when = readMp4CreationTime(videos.path(c.name));
        ASSERT_EQ(when.has_value(), c.found);
        if (when) {
            EXPECT_EQ(when->toMSecsSinceEpoch(), kCreated.toMSecsSinceEpoch());
            // Reported in local time: 18:15 UTC is 14:15 in New York's summer.
            EXPECT_EQ(when->time(), QTime(14, 15));
        }
    }
}

TEST(Mp4CreationTime, HeaderRules)
{
    // Read once, so that the input and the expected value of a row come from the same instant.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Noon UTC is 07:00 in the local zone, so this one falls in 2000 on both clocks.
    const QDateTime utc2000 = QDateTime(QDate(2000, 1, 1), QTime(12, 0), QTimeZone::utc());
    // 02:00 UTC on 1 January 2000 is still 1999 in the local zone (UTC-5).
    const QDateTime local1999 = QDateTime(QDate(2000, 1, 1), QTime(2, 0), QTimeZone::utc());
    // The version 2 box holds a time one hour earlier than the box after it, so reading it by
    // mistake would show in the result. In the row after that, the first box is readable but holds
    // 0, and this ends the search although a good box follows. The all-ones value has to be
    // refused without being scaled to milliseconds first, as that overflows 64 bits.
    const struct
    {
        const char *what;
        QByteArray bytes;
        std::optional<QDateTime> expected;
    } cases[] = {
        {"version 0", movie(mvhd(0, mp4Seconds(kCreated))), kCreated},
        {"version 1 reads 64 bits", movie(mvhd(1, mp4Seconds(kCreated))), kCreated},
        {"version 0, time 0", movie(mvhd(0, 0)), std::nullopt},
        {"version 1, time 0", movie(mvhd(1, 0)), std::nullopt},
        {"1995", movie(mvhd(0, mp4Seconds(QDateTime(QDate(1995, 5, 1), QTime(), QTimeZone::utc())))),
         std::nullopt},
        {"local year 1999", movie(mvhd(0, mp4Seconds(local1999))), std::nullopt},
        {"2000", movie(mvhd(0, mp4Seconds(utc2000))), utc2000},
        {"yesterday", movie(mvhd(0, mp4Seconds(now.addDays(-1)))), now.addDays(-1)},
        {"12 hours ahead", movie(mvhd(0, mp4Seconds(now.addSecs(12 * 3600)))), now.addSecs(12 * 3600)},
        {"two days ahead", movie(mvhd(0, mp4Seconds(now.addDays(2)))), std::nullopt},
        {"64-bit garbage", movie(mvhd(1, ~quint64(0))), std::nullopt},
        {"unknown version is skipped",
         movie(mvhd(2, mp4Seconds(kCreated.addSecs(-3600))) + mvhd(0, mp4Seconds(kCreated))), kCreated},
        {"the first readable box decides", movie(mvhd(0, 0) + mvhd(0, mp4Seconds(kCreated))), std::nullopt},
        {"no mvhd", movie(QByteArray(200, '\0')), std::nullopt},
        {"empty", QByteArray(), std::nullopt},
    };
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("crafted.mp4"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto fromBytes = mp4CreationTimeFromBytes(c.bytes);
        ASSERT_EQ(fromBytes.has_value(), c.expected.has_value());
        // The header holds whole seconds.
        if (fromBytes)
            EXPECT_EQ(fromBytes->toSecsSinceEpoch(), c.expected->toSecsSinceEpoch());
        ASSERT_TRUE(writeFile(path, c.bytes));
        // The file holds the same bytes, so both ways in must agree, also where nothing is found.
        EXPECT_EQ(readMp4CreationTime(path), fromBytes);
    }
}

// The type is looked for only where a whole version-0 header can still follow
// within the bytes read: 24 bytes from "mvhd" to the end are not enough.
TEST(Mp4CreationTime, BoxTooCloseToTheEndIsIgnored)
{
    const QByteArray header = QByteArrayLiteral("mvhd") + QByteArray(4, '\0') + bigEndian(mp4Seconds(kCreated), 4);
    // The header so far has 12 bytes, and the padding brings it to exactly 24. One more byte makes
    // it acceptable.
    const QByteArray exact = header + QByteArray(24 - header.size(), '\0');
    EXPECT_FALSE(mp4CreationTimeFromBytes(exact));
    EXPECT_TRUE(mp4CreationTimeFromBytes(exact + '\0'));
    // Bytes in front do not help: what counts is the distance from the type to the end, not the
    // total length.
    EXPECT_FALSE(mp4CreationTimeFromBytes(QByteArray(7, 'x') + exact));

    // A moov beyond the first 64 KiB of a file is not found.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("late.mov"));
    const QByteArray box = mvhd(0, mp4Seconds(kCreated));
    // The box begins 2 bytes before the limit and its type 2 bytes after it, so no part of "mvhd"
    // is read.
    ASSERT_TRUE(writeFile(path, QByteArray(kMp4HeadBytes - 2, '\0') + box));
    EXPECT_FALSE(readMp4CreationTime(path));
    // The box is 100 bytes long and now ends 100 bytes before the limit, so the whole header is
    // read.
    ASSERT_TRUE(writeFile(path, QByteArray(kMp4HeadBytes - 200, '\0') + box));
    EXPECT_TRUE(readMp4CreationTime(path));
}
