/*
 * Checks the Linux platform code from text parsing up to the process-wide platform object. The
 * mount and user-dirs parsers mostly get literal text, so those results do not depend on the
 * machine. The folder and profile tests redirect environment variables through ScopedEnv and ask a
 * LinuxPlatform created after the variables are set. The environment and the object behind
 * current() are shared by the whole process, so the last test puts the default platform back.
 */
#include "core/platform/linux/linux_platform.h"
#include "core/platform/platform.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/test_support.h"

#include <pwd.h>
#include <unistd.h>

#include <optional>

using namespace ombrisca::platform;
using ombrisca::test::ScopedEnv;

namespace {

// The ASSERT macros return from the function they stand in, so a failure here ends this helper and
// not the calling test. The parent folders are made first because QFile does not create them.
void writeFile(const QString &path, const QByteArray &content)
{
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(content), content.size());
}

// Builds a new LinuxPlatform for each call, so that a lookup sees the environment as it is now and
// nothing an earlier instance may have kept.
QString folderOf(UserFolder folder)
{
    LinuxPlatform platform;
    return platform.userFolder(folder);
}

} // namespace

TEST(MountInfo, ParsesMountPointsAndDecodesEscapes)
{
    // The fifth field is the mount point, with special characters written as a backslash and three
    // octal digits: \040 gives a space, \134 a backslash and \011 a tab. In \08 the 8 is not an
    // octal digit, so the text stays as it is. The truncated and the empty line have no fifth
    // field and are dropped, leaving six entries from eight lines.
    const QByteArray text =
        "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
        "25 22 0:22 / /proc rw,nosuid - proc proc rw\n"
        "80 22 8:17 / /media/anna/My\\040Disk rw,nosuid shared:40 - vfat /dev/sdb1 rw\n"
        "81 22 8:18 / /mnt/back\\134slash\\011tab rw - ext4 /dev/sdb2 rw\n"
        "82 22 8:19 / /mnt/caf\xc3\xa9 rw - ext4 /dev/sdb3 rw\n"
        "83 22 8:20 / /mnt/not\\08octal rw - ext4 /dev/sdb4 rw\n"
        "truncated line\n"
        "\n";
    const QStringList expected{
        QStringLiteral("/"),
        QStringLiteral("/proc"),
        QStringLiteral("/media/anna/My Disk"),
        QStringLiteral("/mnt/back\\slash\ttab"),
        QStringLiteral("/mnt/caf\u00e9"),
        QStringLiteral("/mnt/not\\08octal"),
    };
    EXPECT_EQ(parseMountInfo(text), expected);
}

TEST(MountInfo, PicksTheLongestMountPointThatHoldsThePath)
{
    // "/media/usb" comes before the shorter "/media" on purpose: the first
    // match is not the answer.
    const QStringList mounts{QStringLiteral("/"), QStringLiteral("/media/usb"),
                             QStringLiteral("/media"), QStringLiteral("/media/usb2"),
                             QStringLiteral("/home/anna/mnt dir")};
    // A match must end at a path separator: /media/usbx/y shares characters with /media/usb, yet
    // belongs to /media. The root mount counts as no drive, so /etc/fstab and /mediax give an
    // empty string although / is in the list.
    const struct
    {
        const char *path;
        const char *root;
    } cases[] = {
        {"/media/usb", "/media/usb"},
        {"/media/usb/", "/media/usb"},
        {"/media/usb/DCIM/a.jpg", "/media/usb"},
        {"/media/usb2/x", "/media/usb2"},
        {"/media/usbx/y", "/media"},
        {"/media", "/media"},
        {"/mediax", ""},
        {"/home/anna/mnt dir/p.jpg", "/home/anna/mnt dir"},
        {"/home/anna/mnt", ""},
        {"/", ""},
        {"/etc/fstab", ""},
        {"relative/media/usb", ""},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mountPointFor(mounts, QString::fromUtf8(c.path)), QString::fromUtf8(c.root))
            << c.path;
}

TEST(MountInfo, LiveLookupUsesThisProcessMounts)
{
    // /proc is its own filesystem on every Linux system we run on.
    LinuxPlatform platform;
    EXPECT_EQ(platform.driveRootOf(QStringLiteral("/")), QString());
    EXPECT_EQ(platform.driveRootOf(QStringLiteral("/proc/self/status")), QStringLiteral("/proc"));
    EXPECT_EQ(platform.pathStyle().splitDrive(QStringLiteral("/proc/self/status")).root,
              QStringLiteral("/proc"));
}

TEST(UserDirs, ParsesTheFileFormat)
{
    // A raw string, so the backslashes in the DOCUMENTS line reach the parser. For a repeated key
    // the last line wins: PICTURES becomes Immagini, and the second VIDEOS line, which is the home
    // folder itself, also removes Film. PUBLICSHARE is left out for the same reason, DOWNLOAD
    // because its value has no quotes, TEMPLATES because it is relative, and XDG_DIR because no
    // name remains between prefix and suffix.
    const QByteArray text = R"dirs(# This file is written by the desktop's first-run tool.
# XDG_TEMPLATES_DIR="$HOME/Commented"
XDG_DESKTOP_DIR="$HOME/Scrivania"
XDG_PICTURES_DIR="$HOME/Old pictures"
XDG_PICTURES_DIR="$HOME/Immagini"
  XDG_MUSIC_DIR = "/srv/music/"
XDG_DOCUMENTS_DIR="$HOME/My \"Docs\""
XDG_VIDEOS_DIR="$HOME/Film"
XDG_VIDEOS_DIR="$HOME/"
XDG_PUBLICSHARE_DIR="$HOME"
XDG_DOWNLOAD_DIR=$HOME/Downloads
XDG_TEMPLATES_DIR="Templates"
XDG_DIR="/nameless"
)dirs";
    const QHash<QString, QString> expected{
        {QStringLiteral("DESKTOP"), QStringLiteral("/home/anna/Scrivania")},
        {QStringLiteral("PICTURES"), QStringLiteral("/home/anna/Immagini")},
        {QStringLiteral("MUSIC"), QStringLiteral("/srv/music")},
        {QStringLiteral("DOCUMENTS"), QStringLiteral("/home/anna/My \"Docs\"")},
    };
    // The home folder is passed with a trailing slash, which must not double in the joined paths:
    // the desktop entry gives /home/anna/Scrivania.
    EXPECT_EQ(parseUserDirs(text, QStringLiteral("/home/anna/")), expected);
}

TEST(UserDirs, HomeRelativeEntriesNeedAHome)
{
    const QByteArray text = "XDG_PICTURES_DIR=\"$HOME/Pictures\"\nXDG_MUSIC_DIR=\"/srv/music\"\n";
    // With an empty home, $HOME/Pictures must be dropped rather than turn into /Pictures at the
    // root of the disk.
    const QHash<QString, QString> expected{{QStringLiteral("MUSIC"), QStringLiteral("/srv/music")}};
    EXPECT_EQ(parseUserDirs(text, QString()), expected);
}

TEST(UserFolders, IsolatedProfileReadsOnlyItsOwnConfiguration)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString profile = tmp.filePath(QStringLiteral("profile"));
    // Three configuration files with different keys. Reading a wrong one would show below as a
    // wrong Videos or Music folder, because those two keys stand only in the files that must be
    // ignored.
    writeFile(profile + "/.config/user-dirs.dirs",
              "XDG_PICTURES_DIR=\"$HOME/Foto\"\nXDG_DOCUMENTS_DIR=\"$HOME\"\n");
    writeFile(tmp.filePath("xdg/user-dirs.dirs"), "XDG_VIDEOS_DIR=\"/not/this/one\"\n");
    writeFile(tmp.filePath("home/.config/user-dirs.dirs"), "XDG_MUSIC_DIR=\"/nor/this\"\n");

    const ScopedEnv ombriscaHome("OMBRISCA_HOME", profile);
    const ScopedEnv home("HOME", tmp.filePath("home"));
    const ScopedEnv configHome("XDG_CONFIG_HOME", tmp.filePath("xdg"));

    EXPECT_EQ(LinuxPlatform().userProfileDir(), profile);
    EXPECT_EQ(folderOf(UserFolder::Pictures), profile + "/Foto");
    EXPECT_EQ(folderOf(UserFolder::Documents), profile + "/Documents"); // disabled → default
    EXPECT_EQ(folderOf(UserFolder::Videos), profile + "/Videos");
    EXPECT_EQ(folderOf(UserFolder::Music), profile + "/Music");
    EXPECT_EQ(folderOf(UserFolder::Desktop), profile + "/Desktop");
}

TEST(UserFolders, ConfigurationFolderFollowsXdgConfigHome)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString home = tmp.filePath(QStringLiteral("home"));
    writeFile(tmp.filePath("xdg/user-dirs.dirs"),
              "XDG_PICTURES_DIR=\"$HOME/Bilder\"\nXDG_MUSIC_DIR=\"/mnt/music\"\n");
    writeFile(home + "/.config/user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/FromDefaultConfig\"\n");

    const ScopedEnv ombriscaHome("OMBRISCA_HOME", std::nullopt);
    const ScopedEnv homeEnv("HOME", home);
    {
        const ScopedEnv configHome("XDG_CONFIG_HOME", tmp.filePath("xdg"));
        EXPECT_EQ(folderOf(UserFolder::Pictures), home + "/Bilder");
        EXPECT_EQ(folderOf(UserFolder::Music), QStringLiteral("/mnt/music"));
        EXPECT_EQ(folderOf(UserFolder::Desktop), home + "/Desktop");
    }

    // Unset, or relative (invalid for a base folder): the profile's .config.
    for (const std::optional<QString> &value :
         {std::optional<QString>(), std::optional<QString>(QStringLiteral("xdg"))}) {
        const ScopedEnv configHome("XDG_CONFIG_HOME", value);
        EXPECT_EQ(folderOf(UserFolder::Pictures), home + "/FromDefaultConfig");
    }
}

TEST(UserFolders, MissingFileGivesTheDefaults)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    // The folder stays empty, so the defaults must come from the names alone, without the folders
    // existing.
    const QString home = tmp.path();

    const ScopedEnv ombriscaHome("OMBRISCA_HOME", std::nullopt);
    const ScopedEnv homeEnv("HOME", home);
    const ScopedEnv configHome("XDG_CONFIG_HOME", std::nullopt);

    const struct
    {
        UserFolder folder;
        const char *name;
    } cases[] = {{UserFolder::Pictures, "Pictures"},
                 {UserFolder::Videos, "Videos"},
                 {UserFolder::Music, "Music"},
                 {UserFolder::Documents, "Documents"},
                 {UserFolder::Desktop, "Desktop"}};
    for (const auto &c : cases)
        EXPECT_EQ(folderOf(c.folder), home + '/' + QLatin1String(c.name)) << c.name;
}

TEST(UserProfile, FallsBackFromOmbriscaHomeToHomeToTheAccount)
{
    // getpwuid returns storage that a later call may overwrite, so the path is copied into a
    // QString before the platform code, which may use the same function, runs.
    const passwd *account = getpwuid(getuid());
    ASSERT_NE(account, nullptr);
    const QString accountHome = QDir::cleanPath(QFile::decodeName(account->pw_dir));

    // QString() is a variable that is set but empty, std::nullopt one that is not set; both must
    // pass the choice on to the next source. The trailing slash of /srv/ombrisca-profile/ is
    // removed from the result.
    const struct
    {
        std::optional<QString> ombriscaHome, home;
        QString expected;
    } cases[] = {
        {QStringLiteral("/srv/ombrisca-profile/"), QStringLiteral("/home/anna"),
         QStringLiteral("/srv/ombrisca-profile")},
        {QString(), QStringLiteral("/home/anna"), QStringLiteral("/home/anna")},
        {std::nullopt, QStringLiteral("/home/anna"), QStringLiteral("/home/anna")},
        {std::nullopt, QString(), accountHome},
        {std::nullopt, std::nullopt, accountHome},
    };
    for (const auto &c : cases) {
        const ScopedEnv ombriscaHome("OMBRISCA_HOME", c.ombriscaHome);
        const ScopedEnv home("HOME", c.home);
        EXPECT_EQ(LinuxPlatform().userProfileDir(), c.expected)
            << c.ombriscaHome.value_or("(unset)").toStdString() << " "
            << c.home.value_or("(unset)").toStdString();
    }
}

TEST(TempDir, UsesTmpdirElseSlashTmp)
{
    const struct
    {
        std::optional<QString> tmpdir;
        const char *expected;
    } cases[] = {
        {QStringLiteral("/var/tmp/work/"), "/var/tmp/work"},
        {QString(), "/tmp"},
        {std::nullopt, "/tmp"},
    };
    for (const auto &c : cases) {
        const ScopedEnv tmpdir("TMPDIR", c.tmpdir);
        EXPECT_EQ(LinuxPlatform().tempDir(), QString::fromUtf8(c.expected))
            << c.tmpdir.value_or("(unset)").toStdString();
    }
}

TEST(ShellActions, NeedAGuiApplication)
{
    // Test processes run a QCoreApplication, like the headless front-end:
    // nothing may be launched and every action reports failure.
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString file = tmp.filePath(QStringLiteral("a.jpg"));
    // The file exists, so a false from openFile cannot come from a missing path.
    writeFile(file, "x");

    LinuxPlatform platform;
    EXPECT_FALSE(platform.openFolder(tmp.path()));
    EXPECT_FALSE(platform.openFile(file));
    EXPECT_FALSE(platform.revealFile(tmp.filePath(QStringLiteral("missing.jpg"))));
}

namespace {

// Overrides one method with a recognisable path, so the test can check both the type of the
// replacement and that calls reach it.
class ScriptedPlatform : public LinuxPlatform
{
public:
    QString tempDir() const override { return QStringLiteral("/scripted/tmp"); }
};

} // namespace

TEST(CurrentPlatform, CanBeReplacedAndRestored)
{
    current(); // make sure the default exists before replacing it
    setCurrent(std::make_unique<ScriptedPlatform>());
    EXPECT_NE(dynamic_cast<ScriptedPlatform *>(&current()), nullptr);
    EXPECT_EQ(current().tempDir(), QStringLiteral("/scripted/tmp"));

    // Passing null drops the replacement, and the next current() gives a LinuxPlatform again.
    // Later calls must return that same object rather than a new one each time.
    setCurrent(nullptr);
    Platform &restored = current();
    EXPECT_NE(dynamic_cast<LinuxPlatform *>(&restored), nullptr);
    EXPECT_EQ(dynamic_cast<ScriptedPlatform *>(&restored), nullptr);
    EXPECT_EQ(&restored, &current());
}
