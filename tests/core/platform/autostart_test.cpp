/*
 * Checks the desktop files that the Linux platform class writes into a user's home: the autostart
 * entry, the application entry and its icon. A table covers the quoting of the program path by
 * itself; the other tests let the class write into a temporary profile and read the files back as
 * text. The two kinds of entry follow opposite rules: the autostart entry is rewritten on request,
 * while the application entry and icon are left alone once they exist.
 */
#include "core/platform/linux/linux_platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "support/test_support.h"

using namespace ombrisca::platform;

namespace {

// A file that cannot be opened reads as an empty string, so a missing entry shows up as a failed
// comparison in the caller.
QString readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString execLine(const QString &entry)
{
    for (const QString &line : entry.split(QLatin1Char('\n'))) {
        // The five characters dropped are "Exec=" itself; the first such line is the one returned.
        if (line.startsWith(QLatin1String("Exec=")))
            return line.mid(5);
    }
    return QString();
}

} // namespace

// Two layers of escaping add up. Quoting the argument puts a backslash before a quote, dollar,
// backtick or backslash, and the desktop file's string rules then double each backslash. So one
// quote ends up behind two backslashes, and one backslash becomes four. A percent sign is doubled
// because Exec uses it for field codes.
TEST(Autostart, ExecArgumentsAreQuotedForTheDesktopEntry)
{
    const struct
    {
        const char *path;
        const char *exec; // nullptr: refused
    } cases[] = {
        {"/usr/bin/ombrisca", R"("/usr/bin/ombrisca")"},
        {"/opt/My Apps/ombrisca", R"("/opt/My Apps/ombrisca")"},
        {R"(/opt/a"b/ombrisca)", R"("/opt/a\\"b/ombrisca")"},
        {"/opt/$HOME`x`/ombrisca", R"("/opt/\\$HOME\\`x\\`/ombrisca")"},
        {R"(/opt/back\slash)", R"("/opt/back\\\\slash")"},
        {"/opt/100%/ombrisca", R"("/opt/100%%/ombrisca")"},
        {"/opt/new\nline", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // A line break has no quoted form here, so the result is an empty optional and no altered
        // path.
        const auto quoted = desktopExecArgument(QString::fromUtf8(c.path));
        if (c.exec)
            EXPECT_EQ(quoted, std::optional<QString>(QString::fromUtf8(c.exec)));
        else
            EXPECT_FALSE(quoted.has_value());
    }
}

TEST(Autostart, EntryIsWrittenWithTheQuotedBinaryAndRemoved)
{
    ombrisca::test::TempProfile profile;
    LinuxPlatform platform;
    const QString file = profile.homeDir() + QStringLiteral("/.config/autostart/ombrisca.desktop");
    EXPECT_EQ(platform.autostartFile(), file);
    EXPECT_FALSE(platform.isStartupEnabled());

    ASSERT_TRUE(platform.setStartupEnabled(true));
    EXPECT_TRUE(platform.isStartupEnabled());
    const QString entry = readText(file);
    EXPECT_TRUE(entry.startsWith(QLatin1String("[Desktop Entry]\n"))) << entry.toStdString();
    EXPECT_TRUE(entry.contains(QLatin1String("\nType=Application\n")));
    // The option stands outside the quotes, or it would be read as part of the program's name. The
    // comparison holds for a test binary whose path needs no escaping.
    EXPECT_EQ(execLine(entry),
              QLatin1Char('"') + QCoreApplication::applicationFilePath() + QStringLiteral("\" --minimized"));

    // Turning it on again rewrites the same entry; off removes it.
    ASSERT_TRUE(platform.setStartupEnabled(true));
    EXPECT_EQ(readText(file), entry);
    ASSERT_TRUE(platform.setStartupEnabled(false));
    EXPECT_FALSE(QFileInfo::exists(file));
    EXPECT_FALSE(platform.isStartupEnabled());
    EXPECT_TRUE(platform.setStartupEnabled(false)) << "already off is not a failure";
}

TEST(Notifications, DesktopEntryAndIconAreWrittenOnlyWhenMissing)
{
    ombrisca::test::TempProfile profile;
    LinuxPlatform platform;
    const QString entry = profile.homeDir() + QStringLiteral("/.local/share/applications/ombrisca.desktop");
    const QString icon = profile.homeDir() + QStringLiteral("/.local/share/icons/hicolor/scalable/apps/ombrisca.svg");
    EXPECT_EQ(platform.applicationsFile(), entry);

    // Neither file exists yet, so both are written.
    platform.setUpNotifications("<svg/>");
    const QString written = readText(entry);
    EXPECT_TRUE(written.contains(QLatin1String("\nName=Ombrisca\n")));
    EXPECT_TRUE(written.contains(QLatin1String("\nIcon=ombrisca\n")));
    // Unlike the autostart entry, this one starts the program without --minimized.
    EXPECT_EQ(execLine(written), QLatin1Char('"') + QCoreApplication::applicationFilePath() + QLatin1Char('"'));
    EXPECT_EQ(readText(icon), QStringLiteral("<svg/>"));

    // The user's own edits are kept.
    QFile edited(entry);
    // Opening for writing alone empties the file, so the new text replaces the whole entry.
    ASSERT_TRUE(edited.open(QIODevice::WriteOnly));
    edited.write("[Desktop Entry]\nName=Le mie foto\n");
    // Closed so that the edit is on disk before the next call looks at it.
    edited.close();
    platform.setUpNotifications("<svg other/>");
    // The edited entry has no Exec or Icon line and still stays as it is: existence decides, not
    // content.
    EXPECT_EQ(readText(entry), QStringLiteral("[Desktop Entry]\nName=Le mie foto\n"));
    EXPECT_EQ(readText(icon), QStringLiteral("<svg/>"));
}
