#include "core/platform/linux/linux_drives.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QFileInfo>
#include <QSet>

#include <sys/statvfs.h>

namespace ombrisca::platform {

namespace {

// The kernel writes space, tab, newline and backslash in mount fields as
// three-digit octal escapes.
QString decodeOctal(const QByteArray &field)
{
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const QByteArray digits = field.mid(i + 1, 3);
            bool ok = digits.size() == 3;
            for (char c : digits)
                ok = ok && c >= '0' && c <= '7';
            if (ok) {
                out.append(char(digits.toInt(nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.append(field[i]);
    }
    return QString::fromUtf8(out);
}

const QSet<QString> &networkTypes()
{
    static const QSet<QString> types = {
        QStringLiteral("nfs"),  QStringLiteral("nfs4"),       QStringLiteral("cifs"),
        QStringLiteral("smb3"), QStringLiteral("smbfs"),      QStringLiteral("fuse.sshfs"),
        QStringLiteral("afs"),  QStringLiteral("fuse.rclone"), QStringLiteral("9p"),
    };
    return types;
}

bool isUnder(const QString &path, const QString &folder)
{
    return path == folder || path.startsWith(folder + QLatin1Char('/'));
}

// Mount points that belong to the system, not to the user's files.
bool isSystemMount(const QString &mountPoint)
{
    if (isUnder(mountPoint, QStringLiteral("/run/media")))
        return false;
    static const QStringList systemFolders = {
        QStringLiteral("/boot"), QStringLiteral("/efi"),     QStringLiteral("/proc"),
        QStringLiteral("/sys"),  QStringLiteral("/dev"),     QStringLiteral("/run"),
        QStringLiteral("/snap"), QStringLiteral("/var/snap"), QStringLiteral("/var/lib"),
        QStringLiteral("/etc"),  QStringLiteral("/usr"),
    };
    for (const QString &folder : systemFolders) {
        if (isUnder(mountPoint, folder))
            return true;
    }
    return false;
}

bool isNetwork(const MountEntry &m)
{
    return networkTypes().contains(m.fsType);
}

// The kernel name of a block device ("sdb1", "dm-0", "nvme0n1p2").
QString deviceName(const MountEntry &m)
{
    if (!m.source.startsWith(QLatin1String("/dev/")))
        return QString();
    const QFileInfo info(m.source);
    const QString canonical = info.canonicalFilePath();
    return QFileInfo(canonical.isEmpty() ? m.source : canonical).fileName();
}

bool isBlockDevice(const MountEntry &m)
{
    if (!m.source.startsWith(QLatin1String("/dev/")))
        return false;
    const QString name = QFileInfo(m.source).fileName();
    // A disk image mounted through a loop device is a drive like any other
    // when it can be written (people keep backups on images); the read-only
    // images packaged applications come in are not.
    if (name.startsWith(QLatin1String("loop")))
        return !m.readOnly && m.fsType != QLatin1String("squashfs") && m.fsType != QLatin1String("iso9660")
               && m.fsType != QLatin1String("erofs");
    return !name.startsWith(QLatin1String("zram")) && !name.startsWith(QLatin1String("ram"))
           && m.fsType != QLatin1String("swap") && m.fsType != QLatin1String("squashfs");
}

int deviceType(const SystemFiles &files, const MountEntry &m)
{
    if (isNetwork(m))
        return DriveType::Network;
    const QString name = deviceName(m);
    if (name.startsWith(QLatin1String("sr")))
        return DriveType::Optical;
    // sysfs links each block device to its place in the device tree; a
    // partition's "removable" flag lives on its parent disk.
    const QString node = QFileInfo(files.sysClassBlock + QLatin1Char('/') + name).canonicalFilePath();
    if (!node.isEmpty()) {
        if (node.contains(QLatin1String("/usb")) || node.contains(QLatin1String("/mmc")))
            return DriveType::Removable;
        for (const QString &dir : {node, QFileInfo(node).path()}) {
            QFile removable(dir + QStringLiteral("/removable"));
            if (removable.open(QIODevice::ReadOnly))
                return removable.readAll().trimmed() == "1" ? DriveType::Removable : DriveType::Fixed;
        }
    }
    return DriveType::Fixed;
}

QList<MountEntry> readMounts(const SystemFiles &files)
{
    QFile file(files.mountInfo);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return parseMountTable(file.readAll());
}

QString rootOf(const QString &mountPoint)
{
    return mountPoint == QLatin1String("/") ? QString() : mountPoint;
}

// The mount that holds a path (longest mount point that contains it).
std::optional<MountEntry> mountHolding(const QList<MountEntry> &mounts, const QString &path)
{
    std::optional<MountEntry> best;
    for (const MountEntry &m : mounts) {
        if (m.mountPoint == QLatin1String("/") || isUnder(path, m.mountPoint)) {
            if (!best || m.mountPoint.size() >= best->mountPoint.size())
                best = m;
        }
    }
    return best;
}

// The name in a /dev/disk/by-* folder whose link leads to the device.
QString linkNameFor(const SystemFiles &files, const char *folder, const QString &device)
{
    if (device.isEmpty())
        return QString();
    QDir dir(files.devDisk + QLatin1Char('/') + QLatin1String(folder));
    const auto entries = dir.entryInfoList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        if (!entry.isSymLink())
            continue;
        if (QFileInfo(entry.symLinkTarget()).fileName() == device)
            return entry.fileName();
    }
    return QString();
}

// What blkid reads from a device or image itself ("KEY=value" lines), for
// where udev keeps no links (containers, minimal systems) or a driver does
// not say the format; "" when it cannot be read (readable by root, or by a
// member of the disk group).
QByteArray probe(const SystemFiles &files, const QString &source)
{
    if (files.blkid.isEmpty() || !source.startsWith(QLatin1Char('/')))
        return {};
    QProcess blkid;
    blkid.start(files.blkid, {QStringLiteral("-p"), QStringLiteral("-o"), QStringLiteral("export"), source});
    if (blkid.waitForFinished(3'000) && blkid.exitStatus() == QProcess::NormalExit && blkid.exitCode() == 0)
        return blkid.readAllStandardOutput();
    if (blkid.state() != QProcess::NotRunning) {
        blkid.kill();
        blkid.waitForFinished(1'000);
    }
    return {};
}

// A filesystem in user space: its type in the mount table names the driver
// ("fuse", "fuseblk", "fuse.<driver>"), not the format.
bool isUserSpace(const MountEntry &m)
{
    return m.fsType == QLatin1String("fuse") || m.fsType == QLatin1String("fuseblk")
           || m.fsType.startsWith(QLatin1String("fuse."));
}

QString hashedSerial(const QByteArray &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex().left(16)).toUpper();
}

} // namespace

QString decodeUdevName(const QString &name)
{
    QByteArray out;
    const QByteArray in = name.toUtf8();
    for (qsizetype i = 0; i < in.size(); ++i) {
        if (in[i] == '\\' && i + 3 < in.size() && in[i + 1] == 'x') {
            bool ok = false;
            const int value = in.mid(i + 2, 2).toInt(&ok, 16);
            if (ok) {
                out.append(char(value));
                i += 3;
                continue;
            }
        }
        out.append(in[i]);
    }
    return QString::fromUtf8(out);
}

QList<MountEntry> parseMountTable(const QByteArray &mountInfo)
{
    QList<MountEntry> entries;
    for (const QByteArray &line : mountInfo.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // id parent major:minor root mountpoint options [optional…] - fstype source superoptions
        const qsizetype dash = fields.indexOf("-");
        if (fields.size() < 10 || dash < 6 || dash + 2 >= fields.size())
            continue;
        MountEntry m;
        m.majorMinor = QString::fromLatin1(fields[2]);
        m.root = decodeOctal(fields[3]);
        m.mountPoint = decodeOctal(fields[4]);
        m.fsType = decodeOctal(fields[dash + 1]);
        m.source = decodeOctal(fields[dash + 2]);
        m.readOnly = fields[5].split(',').contains("ro");
        if (!m.mountPoint.startsWith(QLatin1Char('/')))
            continue;
        entries << m;
    }
    return entries;
}

QList<Drive> listDrives(const SystemFiles &files, const QString &profileDir)
{
    const QList<MountEntry> mounts = readMounts(files);
    const auto profileMount = mountHolding(mounts, profileDir);

    QList<Drive> drives;
    QHash<QString, qsizetype> byDevice; // device → index in drives
    for (const MountEntry &m : mounts) {
        const bool isProfile = profileMount && m.mountPoint == profileMount->mountPoint;
        if (!isProfile) {
            if (!isBlockDevice(m) && !isNetwork(m))
                continue;
            if (m.root != QLatin1String("/") || isSystemMount(m.mountPoint))
                continue;
        }
        const QString key = isNetwork(m) ? m.fsType + QLatin1Char('|') + m.source : m.majorMinor;
        Drive drive{rootOf(m.mountPoint), isProfile ? DriveType::Fixed : deviceType(files, m), isProfile};
        const auto seen = byDevice.constFind(key);
        if (seen != byDevice.constEnd()) {
            // The same filesystem mounted twice: the first mount is where the
            // desktop put it; a later one is a bind or a second view.
            if (drive.holdsProfile)
                drives[*seen] = drive;
            continue;
        }
        byDevice.insert(key, drives.size());
        drives << drive;
    }
    if (profileMount && std::none_of(drives.begin(), drives.end(), [](const Drive &d) { return d.holdsProfile; }))
        drives << Drive{rootOf(profileMount->mountPoint), DriveType::Fixed, true};
    return drives;
}

std::optional<DriveDetails> readDriveDetails(const SystemFiles &files, const QString &root, const QString &profileDir)
{
    const QString mountPoint = root.isEmpty() ? QStringLiteral("/") : root;
    const QList<MountEntry> mounts = readMounts(files);
    std::optional<MountEntry> entry;
    for (const MountEntry &m : mounts) {
        if (m.mountPoint == mountPoint)
            entry = m; // the last mount at a place is the visible one
    }
    if (!entry)
        return std::nullopt;

    DriveDetails details;
    struct statvfs fs{};
    if (::statvfs(mountPoint.toLocal8Bit().constData(), &fs) == 0) {
        details.totalBytes = qint64(fs.f_blocks) * qint64(fs.f_frsize);
        details.freeBytes = qint64(fs.f_bavail) * qint64(fs.f_frsize);
    }

    if (isNetwork(*entry)) {
        // A share has no UUID; its address is what stays the same.
        details.serial = QStringLiteral("NET") + hashedSerial((entry->fsType + QLatin1Char('|') + entry->source).toUtf8());
        details.label = QFileInfo(entry->source).fileName();
        return details;
    }
    const QString device = deviceName(*entry);
    details.serial = linkNameFor(files, "by-uuid", device);
    details.label = decodeUdevName(linkNameFor(files, "by-label", device));
    if (details.serial.isEmpty() && entry->source.startsWith(QLatin1String("/dev/"))) {
        // No udev links: ask the filesystem itself.
        for (const QByteArray &line : probe(files, entry->source).split('\n')) {
            if (line.startsWith("UUID="))
                details.serial = QString::fromUtf8(line.mid(5)).trimmed();
            else if (line.startsWith("LABEL=") && details.label.isEmpty())
                details.label = QString::fromUtf8(line.mid(6)).trimmed();
        }
    }
    if (details.serial.isEmpty()) {
        const auto profileMount = mountHolding(mounts, profileDir);
        if (profileMount && profileMount->mountPoint == mountPoint) {
            // The profile's filesystem must always be recognisable, even where
            // it has no UUID (an overlay in a container): the machine's id
            // stands in for it.
            QFile machine(files.machineId);
            const QByteArray id = machine.open(QIODevice::ReadOnly) ? machine.readAll().trimmed() : QByteArray();
            if (!id.isEmpty())
                details.serial = hashedSerial(id + '|' + mountPoint.toUtf8());
        }
    }
    return details;
}

QString filesystemFormat(const SystemFiles &files, const QString &path)
{
    const auto mount = mountHolding(readMounts(files), path);
    if (!mount)
        return {};
    if (!isUserSpace(*mount))
        return mount->fsType;
    // The format is what the device or image holds; a driver mounted from
    // something else (its own name, a share) does not tell it.
    const QFileInfo source(mount->source);
    if (!mount->source.startsWith(QLatin1Char('/')) || !source.exists() || source.isDir())
        return {};
    for (const QByteArray &line : probe(files, mount->source).split('\n')) {
        if (line.startsWith("TYPE="))
            return QString::fromUtf8(line.mid(5)).trimmed();
    }
    return {};
}

} // namespace ombrisca::platform
