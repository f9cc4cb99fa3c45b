#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

#include "core/platform/platform.h"

// The drive list of Linux, read from the kernel's mount table, sysfs and
// udev's /dev/disk links. Kept apart from LinuxPlatform so that tests can
// point it at a fake system tree.

namespace ombrisca::platform {

// One line of /proc/self/mountinfo.
struct MountEntry
{
    QString majorMinor;
    QString root;       // the folder of the filesystem that is mounted ("/" unless a bind mount)
    QString mountPoint; // escapes decoded
    QString fsType;
    QString source;     // "/dev/sdb1", "server:/export", …
    bool readOnly = false;
};

// The entries of a mountinfo text in file order; malformed lines skipped.
QList<MountEntry> parseMountTable(const QByteArray &mountInfo);

// Where the system is read from.
struct SystemFiles
{
    QString mountInfo = QStringLiteral("/proc/self/mountinfo");
    QString sysClassBlock = QStringLiteral("/sys/class/block");
    QString devDisk = QStringLiteral("/dev/disk");
    QString machineId = QStringLiteral("/etc/machine-id");
    // Reads a filesystem's UUID and label from the device itself where udev
    // keeps no links (containers, minimal systems); "" to never run it.
    QString blkid = QStringLiteral("blkid");
};

// The drives: filesystems of real block devices and network shares, each
// device once (at its shortest mount point), plus always the filesystem of
// the user profile. System mounts (/boot, /efi, /proc, /sys, /dev, /run
// except /run/media, snaps, containers' private mounts) are left out.
QList<Drive> listDrives(const SystemFiles &files, const QString &profileDir);

// Details of the drive whose root is `root` ("" for the root filesystem).
std::optional<DriveDetails> readDriveDetails(const SystemFiles &files, const QString &root,
                                             const QString &profileDir);

// The format of the filesystem holding `path` ("ext4", "vfat", "exfat"): the
// mount table's type for the kernel's drivers; for a filesystem in user
// space, whose type there is only the driver's ("fuse", "fuseblk"), the format
// of the device or image it was mounted from, as blkid reads it. "" when it
// cannot be told (a driver mounted from no device, blkid not allowed).
QString filesystemFormat(const SystemFiles &files, const QString &path);

// udev's escaping in /dev/disk/by-label names ("My\x20Disk").
QString decodeUdevName(const QString &name);

} // namespace ombrisca::platform
