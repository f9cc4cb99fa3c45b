/*
 * Checks how catalogue paths are split, stored and put together again, with the Windows and the
 * POSIX rules tested in the same run. The path style is a value handed to each call, and the POSIX
 * one takes its mount points from a fixed table, so the expected results do not depend on the
 * disks of the machine. Tables of cases feed short test bodies, first for the single steps and
 * then for resolving a stored copy. The last test chains the steps: a scan stores a folder without
 * its drive and a file relative to that folder, and the roots of the connected volumes turn both
 * back into absolute paths, also after the disk has moved to another drive.
 */
#include "core/catalogue/paths.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <optional>
#include <ostream>

using namespace ombrisca::paths;

// Readable failure messages; QString lives in the global namespace.
static void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// A fixed mount table. The lookup is a plain longest string prefix, without
// any check that the match ends at "/", so the path rules must reject
// "/media/usbstick" themselves.
QString fakeMountOf(const QString &path)
{
    // Neither entry is a prefix of the other, so at most one can match a path. The length
    // comparison below starts to matter only when a mount nested in another one is added.
    static const QStringList mounts = {"/media/usb", "/mnt/e"};
    QString best;
    for (const QString &m : mounts)
        if (path.startsWith(m) && m.size() > best.size())
            best = m;
    // Still null when nothing matched. The POSIX style must read that as the root filesystem, so a
    // path under "/home" splits into an empty root and the whole path.
    return best;
}

PathStyle win()
{
    return PathStyle::windows();
}

// Hands the table lookup to the style as its resolver, so "/media/usb/Photos" splits after
// "/media/usb" whatever the machine has mounted.
PathStyle posix()
{
    return PathStyle::posix(fakeMountOf);
}

// ---------------------------------------------------------------------------

struct SplitCase
{
    // Ends up in the gtest name of the case, so it must be unique within the suite and hold only
    // letters, digits and underscores.
    const char *name;
    bool windows;
    QString path;
    QString root;
    // Keeps its leading separator, because root and rest joined must give back the path.
    QString rest;
    // Equal to rest except at a bare POSIX mount point: "/media/usb" leaves an empty rest but
    // strips to "/", the top of that drive. The Windows counterpart "E:" strips to an empty
    // string.
    QString stripped;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of SplitCase.
// Without it a failure would show the bytes of the struct instead of the case name.
void PrintTo(const SplitCase &c, std::ostream *os)
{
    *os << c.name;
}

class SplitDriveTest : public testing::TestWithParam<SplitCase>
{};

TEST_P(SplitDriveTest, SplitsAndStrips)
{
    const SplitCase &c = GetParam();
    const PathStyle style = c.windows ? win() : posix();
    const PathStyle::Split split = style.splitDrive(c.path);
    EXPECT_EQ(split.root, c.root);
    EXPECT_EQ(split.rest, c.rest);
    EXPECT_EQ(stripDrive(style, c.path), c.stripped);
    // Splitting must lose nothing: "E:\Photos" gives "E:" and "\Photos", which join to the input
    // again. A path without a drive root therefore has to come back whole in rest.
    EXPECT_EQ(split.root + split.rest, c.path);
}

// A Windows drive needs a colon as the second character, so "ab:c" and the single "E" have none.
// For "/media/usbstick/a.jpg" the resolver answers "/media/usb", but the next character is "s" and
// not "/", so the style has to discard that answer. The styles do not mix: "E:\Photos" is an
// ordinary relative name under POSIX.
INSTANTIATE_TEST_SUITE_P(
    Paths, SplitDriveTest,
    testing::Values(
        SplitCase{"WinFolder", true, "E:\\Photos", "E:", "\\Photos", "\\Photos"},
        SplitCase{"WinDriveTop", true, "E:\\", "E:", "\\", "\\"},
        SplitCase{"WinLetterOnly", true, "E:", "E:", "", ""},
        SplitCase{"WinDriveLess", true, "\\Photos", "", "\\Photos", "\\Photos"},
        SplitCase{"WinOneChar", true, "E", "", "E", "E"},
        SplitCase{"WinEmpty", true, "", "", "", ""},
        SplitCase{"WinColonNotSecond", true, "ab:c", "", "ab:c", "ab:c"},
        SplitCase{"PosixFolder", false, "/media/usb/Photos", "/media/usb", "/Photos", "/Photos"},
        SplitCase{"PosixMountPoint", false, "/media/usb", "/media/usb", "", "/"},
        SplitCase{"PosixMountTop", false, "/media/usb/", "/media/usb", "/", "/"},
        SplitCase{"PosixSiblingOfMount", false, "/media/usbstick/a.jpg", "", "/media/usbstick/a.jpg", "/media/usbstick/a.jpg"},
        SplitCase{"PosixRootFilesystem", false, "/home/anna/Pictures", "", "/home/anna/Pictures", "/home/anna/Pictures"},
        SplitCase{"PosixRelative", false, "media/usb/x", "", "media/usb/x", "media/usb/x"},
        SplitCase{"PosixWindowsLooking", false, "E:\\Photos", "", "E:\\Photos", "E:\\Photos"}),
    [](const auto &info) { return std::string(info.param.name); });

// The style has to tidy what its resolver says. An answer of "/" counts as no drive root, and
// "/mnt/e/" loses its last slash, so that "/mnt/e/x" still splits into "/mnt/e" and "/x" with the
// separator on the side of rest.
TEST(PathsSplitDrive, PosixResolverAnsweringSlashMeansNoDriveRoot)
{
    // A resolver read straight from the mount table reports "/" for the root
    // filesystem and may keep a trailing slash on other mount points.
    const PathStyle style = PathStyle::posix([](const QString &p) {
        return p.startsWith("/mnt/e/") ? QString("/mnt/e/") : QString("/");
    });
    EXPECT_EQ(style.splitDrive("/home/anna").root, "");
    EXPECT_EQ(style.splitDrive("/home/anna").rest, "/home/anna");
    EXPECT_EQ(style.splitDrive("/mnt/e/x").root, "/mnt/e");
    EXPECT_EQ(style.splitDrive("/mnt/e/x").rest, "/x");
}

// With {} in place of a resolver no mount is known, so even "/media/usb/x" comes back whole in
// rest.
TEST(PathsSplitDrive, PosixWithoutResolverHasNoDriveRoots)
{
    const PathStyle style = PathStyle::posix({});
    EXPECT_EQ(style.splitDrive("/media/usb/x").root, "");
    EXPECT_EQ(style.splitDrive("/media/usb/x").rest, "/media/usb/x");
}

// ---------------------------------------------------------------------------

TEST(PathsDirOf, CutsAtTheRightMostSeparator)
{
    // dirOf takes no path style and cuts at whichever of the two separators comes last:
    // "a\b/c.jpg" gives "a\b" and "a/b\c.jpg" gives "a/b". A separator at the very start leaves an
    // empty folder rather than "/", and a trailing one is simply cut off, so "folder/" gives
    // "folder".
    const struct
    {
        QString path;
        QString dir;
    } cases[] = {
        {QString(), ""},
        {"", ""},
        {"a.jpg", ""},
        {"\\a.jpg", ""},
        {"/a.jpg", ""},
        {"C:\\x\\y.jpg", "C:\\x"},
        {"2019/trip/a.jpg", "2019/trip"},
        {"a\\b/c.jpg", "a\\b"},
        {"a/b\\c.jpg", "a/b"},
        {"folder/", "folder"},
    };
    for (const auto &c : cases) {
        const QString dir = dirOf(c.path);
        // QString's comparison treats null and empty as equal, so this line alone would also pass
        // for a null result.
        EXPECT_EQ(dir, c.dir) << c.path.toStdString();
        // SQL must receive '' rather than NULL.
        EXPECT_FALSE(dir.isNull()) << c.path.toStdString();
    }
}

// ---------------------------------------------------------------------------

TEST(PathsNormalizePath, PhonePathsTakeOneCanonicalForm)
{
    // Backslashes become slashes, a drive letter goes, one storage alias is cut from the start and
    // the result begins with "/". The drive has to go before the alias is looked for:
    // "C:\sdcard\DCIM\a.jpg" first becomes "/sdcard/DCIM/a.jpg" and then "/DCIM/a.jpg". Empty
    // input stays empty, while a path that is nothing but an alias becomes "/".
    const struct
    {
        QString in;
        QString out;
    } cases[] = {
        {"", ""},
        {"/storage/emulated/0/DCIM/a.jpg", "/DCIM/a.jpg"},
        {"/storage/self/primary/DCIM/a.jpg", "/DCIM/a.jpg"},
        {"/sdcard/DCIM/a.jpg", "/DCIM/a.jpg"},
        {"DCIM\\a.jpg", "/DCIM/a.jpg"},
        {"C:\\sdcard\\DCIM\\a.jpg", "/DCIM/a.jpg"},
        {"/DCIM/a.jpg", "/DCIM/a.jpg"},
        {"/storage/emulated/0", "/"},
        // Only the first alias that matches is removed.
        {"/storage/emulated/0/sdcard/a.jpg", "/sdcard/a.jpg"},
        {"/sdcard/storage/emulated/0/a.jpg", "/storage/emulated/0/a.jpg"},
        // An alias in the middle of the path is left alone.
        {"/DCIM/sdcard/a.jpg", "/DCIM/sdcard/a.jpg"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(normalizePath(c.in), c.out) << c.in.toStdString();
}

// ---------------------------------------------------------------------------

struct RelCase
{
    const char *name;
    bool windows;
    QString absolutePath;
    // May come with or without a drive and with or without a trailing separator; neither changes
    // the stored path.
    QString scanFrom;
    // Has no leading separator. Windows paths are stored with "/", whereas under POSIX a backslash
    // is a legal character of a name and stays.
    QString rel;
};

void PrintTo(const RelCase &c, std::ostream *os)
{
    *os << c.name;
}

class MakeRelPathTest : public testing::TestWithParam<RelCase>
{};

// The expected values follow from dropping the drive root of both paths, cutting the scan folder
// from the front and then the separator left over. For "E:\Photos\2019\a.jpg" scanned from
// "F:\Photos" that is "\Photos\2019\a.jpg" without "\Photos", so "\2019\a.jpg", stored as
// "2019/a.jpg".
TEST_P(MakeRelPathTest, StoresPathRelativeToScanFolder)
{
    const RelCase &c = GetParam();
    EXPECT_EQ(makeRelPath(c.windows ? win() : posix(), c.absolutePath, c.scanFrom), c.rel);
}

// A file outside the scan folder is not refused: it loses only its drive, so "E:\Other\a.jpg" is
// stored as "Other/a.jpg". Letter case is ignored under Windows alone, which is why "/photos" does
// not match "/media/usb/Photos" and the folder name stays in the result. What remains after the
// cut keeps its own case, as in "Trip/A.JPG".
INSTANTIATE_TEST_SUITE_P(
    Paths, MakeRelPathTest,
    testing::Values(
        RelCase{"WinIgnoresCase", true, "E:\\Photos\\2019\\a.jpg", "\\photos", "2019/a.jpg"},
        RelCase{"WinDriveTop", true, "E:\\Backup\\Pictures\\a.jpg", "\\", "Backup/Pictures/a.jpg"},
        RelCase{"WinIgnoresBothDrives", true, "E:\\Photos\\2019\\a.jpg", "F:\\Photos", "2019/a.jpg"},
        RelCase{"WinTrailingSeparator", true, "E:\\Photos\\a.jpg", "E:\\Photos\\", "a.jpg"},
        RelCase{"WinOutsideScanFolder", true, "E:\\Other\\a.jpg", "\\Photos", "Other/a.jpg"},
        RelCase{"WinKeepsCaseOfRest", true, "E:\\PHOTOS\\Trip\\A.JPG", "\\photos", "Trip/A.JPG"},
        // The match need not end at a separator.
        RelCase{"WinPrefixWithoutBoundary", true, "E:\\Photos2\\a.jpg", "\\Photos", "2/a.jpg"},
        RelCase{"PosixInsideScanFolder", false, "/media/usb/Photos/2019/a.jpg", "/Photos", "2019/a.jpg"},
        RelCase{"PosixCaseMatters", false, "/media/usb/Photos/2019/a.jpg", "/photos", "Photos/2019/a.jpg"},
        RelCase{"PosixDriveTop", false, "/media/usb/Backup/Pictures/a.jpg", "/", "Backup/Pictures/a.jpg"},
        RelCase{"PosixIgnoresBothDrives", false, "/media/usb/Photos/2019/a.jpg", "/mnt/e/Photos",
                "2019/a.jpg"},
        RelCase{"PosixTrailingSeparator", false, "/media/usb/Photos/a.jpg", "/media/usb/Photos/", "a.jpg"},
        RelCase{"PosixRootFilesystem", false, "/home/anna/Pictures/x/a.jpg", "/home/anna/Pictures",
                "x/a.jpg"},
        RelCase{"PosixOutsideScanFolder", false, "/media/usb/Other/a.jpg", "/Photos", "Other/a.jpg"},
        RelCase{"PosixKeepsBackslashInName", false, "/media/usb/Photos/a\\b.jpg", "/Photos", "a\\b.jpg"},
        RelCase{"PosixPrefixWithoutBoundary", false, "/media/usb/Photos2/a.jpg", "/Photos", "2/a.jpg"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

TEST(PathsVolumeRoots, VolumeRootForTakesTheFolderDriveRoot)
{
    const struct
    {
        bool windows;
        QString folder;
        // Empty where the folder has no drive of its own: "E" lacks the colon, and a folder under
        // "/home" lies on none of the mounts.
        QString driveRoot;
    } cases[] = {
        {true, "G:\\Media", "G:"},
        {true, "E:", "E:"},
        {true, "E", ""},
        {false, "/media/usb/Media", "/media/usb"},
        {false, "/media/usb", "/media/usb"},
        {false, "/home/anna/Pictures", ""},
    };
    for (const auto &c : cases) {
        const VolumeRoot root = volumeRootFor(c.windows ? win() : posix(), c.folder);
        EXPECT_EQ(root.driveRoot, c.driveRoot) << c.folder.toStdString();
        // The folder is kept as given, drive included; driveRoot is an extra and not a piece cut
        // from it.
        EXPECT_EQ(root.folder, c.folder);
    }
}

// volAbs looks up the id and puts that volume's drive root before the stored folder, adding a
// separator when the folder lacks one, so "\Backup" and "Backup" both give "E:\Backup". The folder
// the volume is connected with plays no part, only its drive.
TEST(PathsVolAbs, PutsStoredFolderOnCurrentDriveRoot)
{
    // Volume 4 is connected but has no drive root in either map, so its stored folder comes back
    // unchanged. Volume 9 is in neither map.
    const VolumeRoots winRoots = {{3, volumeRootFor(win(), "E:\\Photos")},
                                  {4, volumeRootFor(win(), "E")}};
    const VolumeRoots posixRoots = {{3, volumeRootFor(posix(), "/media/usb/Photos")},
                                    {4, volumeRootFor(posix(), "/home/anna/Pictures")}};
    const struct
    {
        bool windows;
        qint64 id;
        QString stored;
        // nullopt stands for a volume that is not connected.
        std::optional<QString> abs;
    } cases[] = {
        {true, 3, "\\Backup", "E:\\Backup"},
        {true, 3, "Backup", "E:\\Backup"},
        {true, 3, "\\", "E:\\"},
        {true, 4, "\\Backup", "\\Backup"}, // entry shorter than a drive letter
        {true, 9, "\\Backup", std::nullopt},
        {false, 3, "/Backup", "/media/usb/Backup"},
        {false, 3, "Backup", "/media/usb/Backup"},
        {false, 3, "/", "/media/usb/"},
        {false, 4, "/home/anna/Pictures", "/home/anna/Pictures"},
        {false, 9, "/Backup", std::nullopt},
    };
    for (const auto &c : cases) {
        const auto abs = c.windows ? volAbs(win(), winRoots, c.id, c.stored)
                                   : volAbs(posix(), posixRoots, c.id, c.stored);
        EXPECT_EQ(abs, c.abs) << (c.windows ? "win " : "posix ") << c.stored.toStdString();
    }
}

// ---------------------------------------------------------------------------

// Connected volumes of the resolving tests. Volume 8 is never connected.
//   7  its scan folder \Media is connected on G: (/media/usb)
//   9  no scan folder, connected on E: (/media/usb)
//   10 the whole drive (scan folder "\"), connected on E: (/media/usb)
//   11 POSIX only: a folder on the root filesystem
const VolumeRoots &rootsFor(bool windows)
{
    // The maps are static so that the returned reference stays valid for the rest of the run.
    static const VolumeRoots winRoots = {{7, volumeRootFor(win(), "G:\\Media")},
                                         {9, volumeRootFor(win(), "E:")},
                                         {10, volumeRootFor(win(), "E:\\")}};
    // Volume 10 keeps the trailing separator of a drive's top folder. Joined with "a/b.jpg" it
    // must still give "/media/usb/a/b.jpg" with single slashes.
    static const VolumeRoots posixRoots = {{7, volumeRootFor(posix(), "/media/usb/Media")},
                                           {9, volumeRootFor(posix(), "/media/usb")},
                                           {10, volumeRootFor(posix(), "/media/usb/")},
                                           {11, volumeRootFor(posix(), "/home/anna/Pictures")}};
    return windows ? winRoots : posixRoots;
}

struct ResolveCase
{
    const char *name;
    bool windows;
    QString path;
    std::optional<QString> scanFrom;
    // Its drive replaces that of the scan folder: "F:\" with "E:\Foto" leads to "F:\Foto". A root
    // without a drive, such as "\" or "/", changes nothing.
    std::optional<QString> rootPath;
    // nullopt means that no volume is known for the copy, and 8 one that is known but not
    // connected. Both must resolve from the stored texts alone.
    std::optional<qint64> volumeId;
    QString expected;
};

void PrintTo(const ResolveCase &c, std::ostream *os)
{
    *os << c.name;
}

class ResolvePathTest : public testing::TestWithParam<ResolveCase>
{};

// With a connected volume the scan folder decides what is used. One with its own drive or share
// stays where it is, a drive-less one is put on the volume's drive root, and without one the
// volume's own folder is taken. An absolute copy path overrides all of this, and an empty path
// stays empty.
TEST_P(ResolvePathTest, ResolvesStoredCopyPath)
{
    const ResolveCase &c = GetParam();
    const PathStyle style = c.windows ? win() : posix();
    EXPECT_EQ(resolvePinPathWithRoots(style, c.path, c.scanFrom, c.rootPath, c.volumeId, rootsFor(c.windows)),
              c.expected);
    // Without a volume, or with one that is not connected, the connected
    // volumes play no part.
    if (!c.volumeId || !rootsFor(c.windows).contains(*c.volumeId)) {
        EXPECT_EQ(buildRealPath(style, c.path, c.scanFrom, c.rootPath), c.expected);
    }
}

// In the first case "F:" comes from the root, "\Foto" from the scan folder and the rest from the
// path, giving "F:\Foto\DCIM\a.jpg". The Windows results use backslashes throughout once they
// start at a drive, a share or "\"; relative ones such as "Foto/a.jpg" and "x/y.jpg" keep the
// separators they were stored with. POSIX results keep a backslash, since it belongs to the name.
INSTANTIATE_TEST_SUITE_P(
    Paths, ResolvePathTest,
    testing::Values(
        // Drive from the root, folder from the scan folder.
        ResolveCase{"WinRootDriveWins", true, "DCIM/a.jpg", "E:\\Foto", "F:\\", std::nullopt, "F:\\Foto\\DCIM\\a.jpg"},
        ResolveCase{"WinRelativeScanFolder", true, "a.jpg", "Foto/", std::nullopt, std::nullopt, "Foto/a.jpg"},
        ResolveCase{"WinNoScanFolderConnected", true, "x\\y.jpg", std::nullopt, std::nullopt, 7, "G:\\Media\\x\\y.jpg"},
        ResolveCase{"WinScanFolderConnected", true, "x\\y.jpg", "\\Foto", std::nullopt, 7, "G:\\Foto\\x\\y.jpg"},
        ResolveCase{"WinSlashesBecomeBackslashes", true, "x/y.jpg", "\\Foto/", std::nullopt, 7, "G:\\Foto\\x\\y.jpg"},
        ResolveCase{"WinNotConnected", true, "2019/a.jpg", "\\Photos", "\\", 8, "\\Photos\\2019\\a.jpg"},
        ResolveCase{"WinNotConnectedNoScanFolder", true, "x/y.jpg", std::nullopt, std::nullopt, 8, "x/y.jpg"},
        ResolveCase{"WinWholeDriveVolume", true, "a/b.jpg", "\\", "\\", 10, "E:\\a\\b.jpg"},
        ResolveCase{"WinScanFolderWithDriveWins", true, "a/b.jpg", "E:\\Foto\\", std::nullopt, 7, "E:\\Foto\\a\\b.jpg"},
        ResolveCase{"WinNetworkShareKept", true, "a.jpg", "\\\\nas\\share", std::nullopt, 7, "\\\\nas\\share\\a.jpg"},
        ResolveCase{"WinEmptyPath", true, "", "\\Foto", std::nullopt, 7, ""},
        // A drive-less scan folder under a root with a drive letter keeps all
        // of its name, and a scan folder at the top of a drive adds no second
        // separator.
        ResolveCase{"WinRootDriveDriveLessScan", true, "a.jpg", "\\Foto", "F:\\", std::nullopt, "F:\\Foto\\a.jpg"},
        ResolveCase{"WinRootDriveScanAtTop", true, "a.jpg", "E:\\", "F:\\", std::nullopt, "F:\\a.jpg"},
        // An empty scan folder counts as none.
        ResolveCase{"WinEmptyScanFolderConnected", true, "x/y.jpg", "", std::nullopt, 9, "E:\\x\\y.jpg"},
        ResolveCase{"WinEmptyScanFolderAlone", true, "x/y.jpg", "", std::nullopt, std::nullopt, "x/y.jpg"},
        // A PC copy recorded with its absolute path stays there.
        ResolveCase{"WinAbsoluteCopyPathKept", true, "C:\\Users\\anna\\a.jpg", std::nullopt, std::nullopt, 9,
                    "C:\\Users\\anna\\a.jpg"},

        ResolveCase{"PosixRootDriveWins", false, "DCIM/a.jpg", "/media/usb/Foto", "/mnt/e/", std::nullopt,
                    "/mnt/e/Foto/DCIM/a.jpg"},
        ResolveCase{"PosixRelativeScanFolder", false, "a.jpg", "Foto/", std::nullopt, std::nullopt, "Foto/a.jpg"},
        ResolveCase{"PosixNoScanFolderConnected", false, "x/y.jpg", std::nullopt, std::nullopt, 7, "/media/usb/Media/x/y.jpg"},
        ResolveCase{"PosixScanFolderConnected", false, "x/y.jpg", "/Foto/", std::nullopt, 7, "/media/usb/Foto/x/y.jpg"},
        ResolveCase{"PosixNotConnected", false, "2019/a.jpg", "/Photos", "/", 8, "/Photos/2019/a.jpg"},
        ResolveCase{"PosixNotConnectedNoScanFolder", false, "x/y.jpg", std::nullopt, std::nullopt, 8, "x/y.jpg"},
        ResolveCase{"PosixWholeDriveVolume", false, "a/b.jpg", "/", "/", 10, "/media/usb/a/b.jpg"},
        ResolveCase{"PosixRootFilesystemVolume", false, "x/a.jpg", "/home/anna/Pictures", "/", 11,
                    "/home/anna/Pictures/x/a.jpg"},
        // An absolute scan folder on another mount is not moved to the
        // volume's current mount.
        ResolveCase{"PosixScanFolderWithDriveWins", false, "a/b.jpg", "/mnt/e/Foto/", std::nullopt, 7,
                    "/mnt/e/Foto/a/b.jpg"},
        ResolveCase{"PosixDoubleSlashKept", false, "a.jpg", "//nas/share", std::nullopt, 7, "//nas/share/a.jpg"},
        ResolveCase{"PosixBackslashIsAName", false, "a\\b.jpg", "/Foto", std::nullopt, 7, "/media/usb/Foto/a\\b.jpg"},
        ResolveCase{"PosixEmptyPath", false, "", "/Foto", std::nullopt, 7, ""},
        ResolveCase{"PosixRootDriveDriveLessScan", false, "a.jpg", "/Foto", "/mnt/e", std::nullopt, "/mnt/e/Foto/a.jpg"},
        ResolveCase{"PosixRootDriveScanAtTop", false, "a.jpg", "/media/usb/", "/mnt/e/", std::nullopt, "/mnt/e/a.jpg"},
        ResolveCase{"PosixEmptyScanFolderConnected", false, "x/y.jpg", "", std::nullopt, 9, "/media/usb/x/y.jpg"},
        ResolveCase{"PosixEmptyScanFolderAlone", false, "x/y.jpg", "", std::nullopt, std::nullopt, "x/y.jpg"},
        ResolveCase{"PosixAbsoluteCopyPathKept", false, "/home/anna/a.jpg", std::nullopt, std::nullopt, 9, "/home/anna/a.jpg"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

// What the scan writes must come back as the same file, and as the same file
// under the new drive root once the disk is connected elsewhere.
TEST(PathsRoundTrip, StoredCopyResolvesOnWhicheverDriveRootTheVolumeHasNow)
{
    const struct
    {
        bool windows;
        QString folder;   // absolute scan folder at scan time
        // Stripping turns this into "\" or "/" in each row, so the drive of the scan cannot slip
        // into the path resolved later.
        QString rootAtScan;
        QString file;     // absolute file at scan time
        QString folderNow; // the same folder after reconnecting
        QString fileNow;
    } cases[] = {
        {true, "E:\\Photos", "E:\\", "E:\\Photos\\2019\\trip\\a.jpg", "F:\\Photos", "F:\\Photos\\2019\\trip\\a.jpg"},
        {true, "E:\\", "E:\\", "E:\\DCIM\\a.jpg", "G:\\", "G:\\DCIM\\a.jpg"},
        {false, "/media/usb/Photos", "/media/usb", "/media/usb/Photos/2019/trip/a.jpg", "/mnt/e/Photos",
         "/mnt/e/Photos/2019/trip/a.jpg"},
        {false, "/media/usb", "/media/usb", "/media/usb/DCIM/a.jpg", "/mnt/e/", "/mnt/e/DCIM/a.jpg"},
        {false, "/home/anna/Pictures", "/", "/home/anna/Pictures/x/a.jpg", "/home/anna/Pictures",
         "/home/anna/Pictures/x/a.jpg"},
    };
    for (const auto &c : cases) {
        const PathStyle style = c.windows ? win() : posix();
        // Only the drive-less folder is stored, "\Photos" for "E:\Photos". With the letter kept,
        // the scan folder's own drive would win over the volume's current one, and a disk that
        // moved from E: to F: would still be looked for on E:.
        const QString scanFrom = stripDrive(style, c.folder);
        const QString rootPath = stripDrive(style, c.rootAtScan);
        const QString stored = makeRelPath(style, c.file, c.folder);
        SCOPED_TRACE(c.file.toStdString() + " stored as " + stored.toStdString());
        // Under POSIX a copy path that starts with "/" counts as absolute and is returned as it
        // stands, so the volume's current root would never be put before it.
        EXPECT_FALSE(stored.startsWith('/'));
        // Holds for the files of this table. A POSIX name may contain a backslash itself, and such
        // a file would fail here although it is stored correctly.
        EXPECT_FALSE(stored.contains('\\'));

        // The two maps differ only in where volume 1 is; the stored texts are the same for both.
        const VolumeRoots atScan = {{1, volumeRootFor(style, c.folder)}};
        const VolumeRoots now = {{1, volumeRootFor(style, c.folderNow)}};
        // For the disk whose top folder was scanned, scanFrom is "/" and the drive root now is
        // "/mnt/e", which join to "/mnt/e/". That is why the row spells folderNow with a trailing
        // slash.
        EXPECT_EQ(volAbs(style, now, 1, scanFrom), c.folderNow);
        EXPECT_EQ(resolvePinPathWithRoots(style, stored, scanFrom, rootPath, 1, atScan), c.file);
        // For the first row "2019/trip/a.jpg" is joined to "\Photos" on the drive root "F:", which
        // gives "F:\Photos\2019\trip\a.jpg".
        EXPECT_EQ(resolvePinPathWithRoots(style, stored, scanFrom, rootPath, 1, now), c.fileNow);
    }
}

} // namespace
