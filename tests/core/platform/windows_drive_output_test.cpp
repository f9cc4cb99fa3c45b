/*
 * Checks how the text printed by the Windows drive queries becomes lists, details and sizes, and
 * how a drive letter is quoted in the command.
 */
#include "core/platform/windows/drive_output.h"

#include <gtest/gtest.h>

using namespace ombrisca::platform::windows;

namespace {

TEST(WindowsDriveOutput, DriveListKeepsWellFormedEntries)
{
    // Both parts are trimmed and a third column is dropped. The entries without a colon, type or
    // letter are left out.
    const QString output = QStringLiteral("C:|3\r\n  E: | 2 \r\n\r\nno colon|2\r\nF:\r\n|3:\r\nZ:|4|extra\r\n");
    EXPECT_EQ(parseDriveList(output), (QStringList{"C:|3", "E:|2", "Z:|4"}));
    EXPECT_TRUE(parseDriveList(QString()).isEmpty());
}

TEST(WindowsDriveOutput, DetailsAndSpaceReadTheFirstLine)
{
    const auto details = parseDriveDetails(QStringLiteral("\r\n 1000|5000| Foto 2019 |1A2B-3C4D\r\nignored|1|2|3\r\n"));
    ASSERT_TRUE(details.has_value());
    EXPECT_EQ(details->freeBytes, 1000);
    EXPECT_EQ(details->totalBytes, 5000);
    EXPECT_EQ(details->volumeName, QStringLiteral("Foto 2019"));
    EXPECT_EQ(details->serial, QStringLiteral("1A2B-3C4D"));

    // An empty card reader slot reports no numbers: size 0, skipped later.
    const auto empty = parseDriveDetails(QStringLiteral("||| \r\n"));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->totalBytes, 0);
    EXPECT_FALSE(parseDriveDetails(QStringLiteral("1|2|3")).has_value());
    EXPECT_FALSE(parseDriveDetails(QStringLiteral("  \r\n")).has_value());

    // The text gives free space first, the pair total first: 250|1000 becomes (1000, 250).
    EXPECT_EQ(parseDriveSpace(QStringLiteral("250|1000\r\n")), std::make_pair(qint64(1000), qint64(250)));
    EXPECT_EQ(parseDriveSpace(QStringLiteral("garbage")), std::make_pair(qint64(0), qint64(0)));
}

TEST(WindowsDriveOutput, LetterCannotBreakOutOfTheFilterQuotes)
{
    const QStringList command = driveDetailsCommand(QStringLiteral("E:' or 1=1 '"));
    ASSERT_EQ(command.size(), 4);
    EXPECT_EQ(command.first(), QStringLiteral("-NoProfile"));
    // Each quote in the letter is doubled, so of the three at the end two belong to the value and
    // the last closes it.
    EXPECT_TRUE(command.last().contains(QStringLiteral("DeviceID='E:'' or 1=1 '''")));
}

} // namespace
