/*
 * Checks with tables of names what can be learnt from a file's name without opening it: a date
 * from the digits in it and a class from its extension. The expected dates are local midnights
 * built with local() from the fixtures, so they follow the time zone set there for the whole
 * process. The class tests cover both full paths and bare extensions, which go through different
 * functions of FileTypes.
 */
#include "core/media/file_scanner.h"
#include "core/media/file_types.h"

#include <QDate>

#include <gtest/gtest.h>

#include <optional>

#include "media_fixtures.h"

using namespace ombrisca::media;
using ombrisca::test::media::local;

namespace {
// The start of that local day in milliseconds since 1970. Returning an optional lets it stand in
// the same table column as nullopt.
std::optional<qint64> midnight(int y, int m, int d)
{
    return local(y, m, d).toMSecsSinceEpoch();
}
} // namespace

TEST(DateFromFilename, AcceptedAndRejectedNames)
{
    // The upper year limit moves with the calendar: next year is accepted and the year after
    // refused. Names with fixed years would make these two rows fail as time passes.
    const int thisYear = QDate::currentDate().year();
    const auto yearName = [](int year, const char *rest) {
        return QStringLiteral("IMG_%1%2").arg(year).arg(QLatin1String(rest));
    };
    // Month and day are held to 1-12 and 1-31, but not to the length of the month: 2021-02-31 is
    // three days past 28 February and so becomes 3 March. A group that fits the pattern but fails
    // these ranges ends the search. In "120190704.jpg" the group taken starts at the first digit,
    // and the good date one place further on is not tried.
    const struct
    {
        QString name;
        std::optional<qint64> expected;
    } cases[] = {
        {QStringLiteral("IMG_20190704_181500.jpg"), midnight(2019, 7, 4)},
        {QStringLiteral("2019-07-04 party.jpg"), midnight(2019, 7, 4)},
        {QStringLiteral("VID20190704.mp4"), midnight(2019, 7, 4)},
        {QStringLiteral("Screenshot_2019_07-04.png"), midnight(2019, 7, 4)},
        {QStringLiteral("20000101.jpg"), midnight(2000, 1, 1)},
        {QStringLiteral("2021-02-31.jpg"), midnight(2021, 3, 3)}, // rolls over
        {QStringLiteral("2024-02-30.jpg"), midnight(2024, 3, 1)}, // leap year
        {QStringLiteral("2021-04-31.jpg"), midnight(2021, 5, 1)},
        {yearName(thisYear + 1, "0101.jpg"), midnight(thisYear + 1, 1, 1)},
        {yearName(thisYear + 2, "0101.jpg"), std::nullopt},
        {QStringLiteral("DSC_0001.JPG"), std::nullopt},
        {QStringLiteral("IMG_20251301.jpg"), std::nullopt},  // month 13
        {QStringLiteral("IMG_20190001.jpg"), std::nullopt},  // month 0
        {QStringLiteral("IMG_20190700.jpg"), std::nullopt},  // day 0
        {QStringLiteral("IMG_20190732.jpg"), std::nullopt},  // day 32
        {QStringLiteral("19990704_scan.jpg"), std::nullopt}, // 1999
        {QStringLiteral("2019 07 04.jpg"), std::nullopt},    // blanks do not separate
        {QStringLiteral("2019--07-04.jpg"), std::nullopt},
        {QStringLiteral("party.jpg"), std::nullopt},
        {QString(), std::nullopt},
        // Only the first group counts, even when a later one would pass.
        {QStringLiteral("20191301_20190704.jpg"), std::nullopt},
        {QStringLiteral("19990101-20190704.jpg"), std::nullopt},
        {QStringLiteral("20190704_20200101.jpg"), midnight(2019, 7, 4)},
        // The first match starts at the first digit that can begin one.
        {QStringLiteral("1_20190704.jpg"), midnight(2019, 7, 4)},
        {QStringLiteral("120190704.jpg"), std::nullopt}, // "1201" "90" "70"
    };
    // The name is added to the message because all rows fail on the same source line. EXPECT lets
    // the remaining rows run after a failure.
    for (const auto &c : cases) {
        EXPECT_EQ(FileScanner::dateFromFilename(c.name), c.expected) << c.name.toStdString();
    }
}

TEST(FileTypes, ClassOfNames)
{
    // Only the text after the last dot of the last path part counts: "q.jpg.txt" is judged as txt,
    // and "/a.jpg/c" has no extension, as its dot belongs to the folder.
    const struct
    {
        const char *name;
        FileClass expected;
    } cases[] = {
        {"a.jpg", FileClass::Photo},
        {"B.JPEG", FileClass::Photo},
        {"c.HeIc", FileClass::Photo},
        {"d.nef", FileClass::Photo},
        {"e.3FR", FileClass::Photo},
        {"f.webp", FileClass::Photo},
        {"g.mp4", FileClass::Video},
        {"H.MOV", FileClass::Video},
        {"i.ts", FileClass::Video},
        {"j.3gp", FileClass::Video},
        {"k.m4a", FileClass::Audio},
        {"L.FLAC", FileClass::Audio},
        {"m.opus", FileClass::Audio},
        {"n.PDF", FileClass::Document},
        {"o.txt", FileClass::Unsupported},
        {"p.docx", FileClass::Unsupported},
        {"q.jpg.txt", FileClass::Unsupported},
        {"r.txt.jpg", FileClass::Photo},
        {"README", FileClass::Unsupported},
        {"trailing.", FileClass::Unsupported},
        {"/a.b/c", FileClass::Unsupported},
        {"/a.jpg/c", FileClass::Unsupported},
        {"/a.b/c.mp3", FileClass::Audio},
        {"C:\\Foto.2019\\IMG_1", FileClass::Unsupported},
        {"C:\\Foto\\IMG_1.Cr2", FileClass::Photo},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FileTypes::classOfName(QString::fromLatin1(c.name)), c.expected) << c.name;
}

TEST(FileTypes, MembershipTestsTakeAnyCaseWithOrWithoutDot)
{
    // These functions take an extension, not a file name. One leading dot is dropped and no more,
    // so ".JPG" passes while "..jpg" is refused further down.
    EXPECT_TRUE(FileTypes::isPhoto(u"jpg"));
    EXPECT_TRUE(FileTypes::isPhoto(u".JPG"));
    EXPECT_TRUE(FileTypes::isPhoto(u"Dng"));
    EXPECT_FALSE(FileTypes::isPhoto(u"mp4"));
    EXPECT_TRUE(FileTypes::isVideo(u".MKV"));
    // m4a shares its container with mp4 but counts as audio, so the two lists must stay apart.
    EXPECT_FALSE(FileTypes::isVideo(u"m4a"));
    EXPECT_TRUE(FileTypes::isAudio(u"WAV"));
    EXPECT_TRUE(FileTypes::isDocument(u".pdf"));
    EXPECT_FALSE(FileTypes::isDocument(u"pdfx"));
    EXPECT_TRUE(FileTypes::isSupported(u"AAC"));
    // An empty text and a lone dot both leave no extension, which must not match an entry.
    EXPECT_FALSE(FileTypes::isSupported(u""));
    EXPECT_FALSE(FileTypes::isSupported(u"."));
    EXPECT_FALSE(FileTypes::isSupported(u"..jpg"));
    EXPECT_FALSE(FileTypes::isSupported(u"xmp"));
    // The extension comes back in lower case and without its dot. The dot in the folder "x.y" must
    // not give the second name one.
    EXPECT_EQ(FileTypes::extensionOf(u"/x.y/IMG.JPEG"), QStringLiteral("jpeg"));
    EXPECT_EQ(FileTypes::extensionOf(u"/x.y/IMG"), QString());
}
