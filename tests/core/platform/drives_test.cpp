/*
 * Checks how mounted filesystems become a list of user drives, and how a drive's serial, label,
 * sizes and format are found. Apart from the parser test and the last one, the tests build a
 * temporary tree with a mount table, device nodes and udev links, and hand its paths to the code
 * under test through SystemFiles. The tree must be filled before a query is made. The last test
 * asks the real system instead, so it checks just that a profile drive exists and contains the
 * home folder.
 */
#include "core/platform/linux/linux_drives.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/test_support.h"

using namespace ombrisca::platform;

namespace ombrisca::platform {
// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of Drive; elsewhere a failed comparison would not use it.
void PrintTo(const Drive &d, std::ostream *os)
{
    *os << "{\"" << d.root.toStdString() << "\", " << d.type << (d.holdsProfile ? ", profile}" : "}");
}
} // namespace ombrisca::platform

namespace {

// A fake system: a mount table, sysfs device nodes and udev's /dev/disk links.
class FakeSystem
{
public:
    // The two link folders are made here because creating a symbolic link does not create its
    // parent folders. A test that needs another /dev/disk folder must add it here.
    FakeSystem()
    {
        files.mountInfo = dir.filePath(QStringLiteral("mountinfo"));
        files.sysClassBlock = dir.filePath(QStringLiteral("sys/class/block"));
        files.devDisk = dir.filePath(QStringLiteral("dev/disk"));
        files.machineId = dir.filePath(QStringLiteral("machine-id"));
        files.blkid.clear(); // the devices named here are not this machine's
        QDir().mkpath(files.sysClassBlock);
        QDir().mkpath(files.devDisk + QStringLiteral("/by-uuid"));
        QDir().mkpath(files.devDisk + QStringLiteral("/by-label"));
    }
    // A failed ASSERT leaves this helper but not the test that called it, which runs on with the
    // file missing.
    void write(const QString &path, const QByteArray &content)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    // A block device placed in the device tree at `devicePath`
    // ("devices/pci0/usb1/block/sdb/sdb1"), its disk's removable flag set.
    void device(const QString &name, const QString &devicePath, const char *removable)
    {
        // For ".../block/sdb/sdb1" the node is the partition's folder, and the flag lands one
        // level up in ".../block/sdb/removable", since it belongs to the whole disk.
        const QString node = dir.filePath(QStringLiteral("sys/") + devicePath);
        QDir().mkpath(node);
        write(QFileInfo(node).path() + QStringLiteral("/removable"), removable);
        ASSERT_TRUE(QFile::link(node, files.sysClassBlock + QLatin1Char('/') + name));
    }
    void udev(const char *folder, const QString &linkName, const QString &device)
    {
        // The target is relative, as udev writes it: from dev/disk/by-uuid, "../../sdb1" means
        // dev/sdb1. No such file is created, so the link dangles and a lookup has just its target
        // to go by.
        ASSERT_TRUE(QFile::link(QStringLiteral("../../") + device,
                                files.devDisk + QLatin1Char('/') + QLatin1String(folder) + QLatin1Char('/') + linkName));
    }

    // Removed together with this object, so the paths in files are good only while it lives.
    QTemporaryDir dir;
    SystemFiles files;
};

// The "shared:N" field is present in some lines and absent in others, so the type and source have
// to be located from the lone "-" and not by a fixed column.
const QByteArray kMountInfo =
    "22 1 0:21 / / rw,relatime - overlay overlay rw\n"
    "23 22 0:5 / /proc rw - proc proc rw\n"
    "24 22 8:1 / /boot/efi rw shared:2 - vfat /dev/sda1 rw\n"
    "25 22 8:2 / /home rw shared:3 - ext4 /dev/sda2 rw\n"
    "26 22 8:17 / /media/anna/My\\040Disk rw,nosuid shared:9 - exfat /dev/sdb1 rw\n"
    "27 22 8:17 / /mnt/again rw - exfat /dev/sdb1 rw\n"
    "28 22 8:2 /anna/shared /srv/bind rw - ext4 /dev/sda2 rw\n"
    "29 22 11:0 / /media/anna/CDROM ro - iso9660 /dev/sr0 ro\n"
    "30 22 0:50 / /mnt/nas rw - nfs4 nas.local:/photos rw\n"
    "31 22 7:3 / /snap/core/1 ro - squashfs /dev/loop3 ro\n"
    "32 22 0:40 / /run/user/1000 rw - tmpfs tmpfs rw\n"
    "33 22 8:33 / /run/media/anna/CARD rw - vfat /dev/sdc1 rw\n"
    "34 22 7:5 / /mnt/image rw,relatime - ext4 /dev/loop5 rw\n"
    "35 22 7:6 / /mnt/image-ro ro,relatime - ext4 /dev/loop6 ro\n"
    "36 22 0:44 / /mnt/fat rw,nosuid,nodev - fuse /dev/loop2 rw,user_id=0\n"
    "37 22 0:45 / /mnt/fat2 rw,nosuid,nodev - fuse.fusefat fusefat rw,user_id=0\n"
    "broken line\n";

TEST(LinuxDrives, MountTableParsingDecodesEscapesAndSkipsBrokenLines)
{
    const auto mounts = parseMountTable(kMountInfo);
    ASSERT_EQ(mounts.size(), 16);
    EXPECT_FALSE(mounts[12].readOnly);
    EXPECT_TRUE(mounts[13].readOnly);
    // The mount table writes a space in octal, \040, while udev names use hexadecimal, \x20; both
    // are character 32.
    EXPECT_EQ(mounts[4].mountPoint, QStringLiteral("/media/anna/My Disk"));
    EXPECT_EQ(mounts[4].fsType, QStringLiteral("exfat"));
    EXPECT_EQ(mounts[4].source, QStringLiteral("/dev/sdb1"));
    EXPECT_EQ(mounts[6].root, QStringLiteral("/anna/shared"));
    EXPECT_EQ(decodeUdevName(QStringLiteral("My\\x20Disk")), QStringLiteral("My Disk"));
}

TEST(LinuxDrives, ListsUserFilesystemsOnceWithTheirTypes)
{
    FakeSystem sys;
    sys.write(sys.files.mountInfo, kMountInfo);
    // Three partitions separate the two grounds for Removable: sda2 has neither, sdb1 sits on USB
    // with its flag at 0, and sdc1 is on ATA with its flag at 1.
    sys.device(QStringLiteral("sda2"), QStringLiteral("devices/pci0/ata1/block/sda/sda2"), "0");
    sys.device(QStringLiteral("sdb1"), QStringLiteral("devices/pci0/usb1/block/sdb/sdb1"), "0");
    sys.device(QStringLiteral("sdc1"), QStringLiteral("devices/pci0/ata2/block/sdc/sdc1"), "1");

    const QList<Drive> drives = listDrives(sys.files, QStringLiteral("/home/anna"));
    const QList<Drive> expected = {
        {QStringLiteral("/home"), DriveType::Fixed, true},
        {QStringLiteral("/media/anna/My Disk"), DriveType::Removable, false}, // on USB; /mnt/again is the same disk
        {QStringLiteral("/media/anna/CDROM"), DriveType::Optical, false},
        {QStringLiteral("/mnt/nas"), DriveType::Network, false},
        {QStringLiteral("/run/media/anna/CARD"), DriveType::Removable, false}, // removable flag
        {QStringLiteral("/mnt/image"), DriveType::Fixed, false}, // a writable disk image; not the read-only one
        // A filesystem in user space on a loop device is one too; one that
        // names no device is not.
        {QStringLiteral("/mnt/fat"), DriveType::Fixed, false},
    };
    // The order counts too, and it follows the mount table. The overlay root is absent here
    // because /home is the closer mount for the profile.
    EXPECT_EQ(drives, expected);

    // A profile on the root filesystem of a container (an overlay, no
    // device) is still the profile's drive, with the root "".
    const QList<Drive> inContainer = listDrives(sys.files, QStringLiteral("/root"));
    // Stops the test before first() is called on an empty list.
    ASSERT_FALSE(inContainer.isEmpty());
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(inContainer.first(), (Drive{QString(), DriveType::Fixed, true}));
}

TEST(LinuxDrives, DetailsComeFromUdevLinksOrStableStandIns)
{
    FakeSystem sys;
    // Mount points that exist here, so statvfs has something to measure.
    const QString disk = sys.dir.filePath(QStringLiteral("mnt/disk"));
    const QString nas = sys.dir.filePath(QStringLiteral("mnt/nas"));
    QDir().mkpath(disk);
    QDir().mkpath(nas);
    sys.write(sys.files.mountInfo, "40 1 0:21 / / rw - overlay overlay rw\n"
                                   "41 1 8:17 / " + disk.toUtf8() + " rw - exfat /dev/sdb1 rw\n"
                                   "42 1 0:50 / " + nas.toUtf8() + " rw - cifs //nas/photos rw\n");
    sys.udev("by-uuid", QStringLiteral("1A2B-3C4D"), QStringLiteral("sdb1"));
    // A second device's UUID, so that a lookup ignoring the link target could pick the wrong one.
    sys.udev("by-uuid", QStringLiteral("9999-0000"), QStringLiteral("sdc1"));
    // The escape is followed by more digits: \x20 and then 2019. Decoding must stop after two
    // hexadecimal digits to give "Foto 2019".
    sys.udev("by-label", QStringLiteral("Foto\\x202019"), QStringLiteral("sdb1"));
    sys.write(sys.files.machineId, "0123456789abcdef\n");

    const auto details = readDriveDetails(sys.files, disk, QStringLiteral("/root"));
    ASSERT_TRUE(details.has_value());
    EXPECT_EQ(details->serial, QStringLiteral("1A2B-3C4D"));
    EXPECT_EQ(details->label, QStringLiteral("Foto 2019"));
    // The sizes are those of the filesystem holding the temporary folder, which differ by machine,
    // so only their bounds can be checked.
    EXPECT_GT(details->totalBytes, 0);
    EXPECT_GE(details->totalBytes, details->freeBytes);

    const auto share = readDriveDetails(sys.files, nas, QStringLiteral("/root"));
    ASSERT_TRUE(share.has_value());
    EXPECT_TRUE(share->serial.startsWith(QLatin1String("NET")));
    EXPECT_EQ(share->serial, readDriveDetails(sys.files, nas, QStringLiteral("/root"))->serial);

    // The profile's filesystem without a UUID gets one from the machine id;
    // any other filesystem without one stays unknown.
    const auto profile = readDriveDetails(sys.files, QString(), QStringLiteral("/root"));
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(profile->serial.size(), 16);
    // The same root is queried, but the home now lies on the exfat disk, so the root no longer
    // holds the profile. Its details still exist, with an empty serial.
    const auto notProfile = readDriveDetails(sys.files, QString(), disk + QStringLiteral("/x"));
    ASSERT_TRUE(notProfile.has_value());
    EXPECT_TRUE(notProfile->serial.isEmpty());

    // This path lies below the root mount but is no mount point itself, and the root's details are
    // not given in its place.
    EXPECT_FALSE(readDriveDetails(sys.files, QStringLiteral("/not/mounted"), QStringLiteral("/root")).has_value());
}

TEST(LinuxDrives, AFilesystemsFormatIsTheKernelsTypeOrWhatItsDeviceHolds)
{
    FakeSystem sys;
    const QString image = sys.dir.filePath(QStringLiteral("fat.img"));
    const QString other = sys.dir.filePath(QStringLiteral("other.img"));
    // The contents do not matter: the blkid script goes by the name in its fourth argument, and
    // answers vfat for a name ending in "fat.img" and exfat for anything else.
    sys.write(image, "x");
    sys.write(other, "x");
    // Stands in for blkid: a FAT image, and an image of another format.
    sys.files.blkid = ombrisca::test::writeExecutable(
        sys.dir.filePath(QStringLiteral("blkid")),
        "#!/bin/sh\ncase \"$4\" in *fat.img) echo TYPE=vfat ;; *) echo TYPE=exfat ;; esac\n");
    sys.write(sys.files.mountInfo, "40 1 0:21 / / rw - overlay overlay rw\n"
                                   "41 1 8:17 / /mnt/card rw - vfat /dev/sdb1 rw\n"
                                   "42 1 0:44 / /mnt/fuse-fat rw - fuse " + image.toUtf8() + " rw\n"
                                   "43 1 0:45 / /mnt/fuse-exfat rw - fuseblk " + other.toUtf8() + " rw\n"
                                   "44 1 0:46 / /mnt/fusefat rw - fuse.fusefat fusefat rw\n"
                                   "45 1 0:47 / /mnt/ssh rw - fuse.sshfs anna@nas:/photos rw\n");
    struct Case
    {
        const char *path;
        const char *format;
    };
    // The paths need not exist; each is matched to the mount above it, and /home/anna falls back
    // to "/". For /dev/sdb1 the script would answer exfat, so vfat in the first case shows that
    // the kernel's type was used.
    const Case cases[] = {
        {"/mnt/card/DCIM/a.jpg", "vfat"},    // the kernel's driver says it
        {"/mnt/fuse-fat/Backup", "vfat"},    // FUSE: what its image holds
        {"/mnt/fuse-exfat/Backup", "exfat"}, // FUSE on a format without the 4 GiB limit
        {"/mnt/fusefat/Backup", ""},         // mounted from no device: cannot be told
        {"/mnt/ssh/Backup", ""},
        {"/home/anna", "overlay"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // QString compares null and empty as equal, so "" accepts either as "cannot be told".
        EXPECT_EQ(filesystemFormat(sys.files, QString::fromUtf8(c.path)), QString::fromUtf8(c.format));
    }
}

TEST(LinuxDrives, ThisMachineHasAProfileDrive)
{
    const QList<Drive> drives = listDrives(SystemFiles{}, QDir::homePath());
    const auto profile = std::find_if(drives.begin(), drives.end(), [](const Drive &d) { return d.holdsProfile; });
    ASSERT_NE(profile, drives.end());
    // Also holds for a root of "", the form used for the root filesystem, since every string
    // starts with the empty one.
    EXPECT_TRUE(QDir::homePath().startsWith(profile->root));
}

} // namespace
