/*
 * Lists a folder and tells kernel filesystems from ordinary ones. On Unix the listing goes through
 * the directory descriptor and per-entry status calls; elsewhere it goes through QDir. Both routes
 * give entries sorted by name, and set ok only at the end, so an early return carries an error
 * text and no entries. The filesystem check is separate and compares the type number reported by
 * statfs.
 */
#include "core/platform/dir_listing.h"

#include "core/base/file_names.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#endif

namespace ombrisca::platform {

namespace {

void sortByName(QList<DirEntry> &entries)
{
    // Code-unit comparison ignores locale and keeps case apart: "B" (0x42) comes before "a"
    // (0x61).
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry &a, const DirEntry &b) { return a.name < b.name; });
}

#ifdef Q_OS_UNIX

// ENOTDIR counts as not found because opening a plain file with O_DIRECTORY fails that way.
QString errorText(int error)
{
    if (error == ENOENT || error == ENOTDIR)
        return QStringLiteral("cartella non trovata");
    if (error == EACCES || error == EPERM)
        return QStringLiteral("permesso negato");
    return QString::fromLocal8Bit(std::strerror(error));
}

qint64 mtimeMsOf(const struct stat &st)
{
    // Widened before multiplying so the product is 64-bit; 5 s and 123456789 ns give 5123.
    return qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// Only regular files get a size and time; the other kinds keep the defaults, -1 and 0.
void fillFromStat(DirEntry &entry, const struct stat &st)
{
    if (S_ISREG(st.st_mode)) {
        entry.kind = DirEntry::Kind::File;
        entry.size = qint64(st.st_size);
        entry.mtimeMs = mtimeMsOf(st);
    } else if (S_ISDIR(st.st_mode)) {
        entry.kind = DirEntry::Kind::Dir;
    } else if (S_ISLNK(st.st_mode)) {
        entry.kind = DirEntry::Kind::Link;
    } else {
        entry.kind = DirEntry::Kind::Other;
    }
}

DirListing listPosix(const QString &dir)
{
    DirListing listing;
    const int dirFd = ::open(encodeFileName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        listing.error = errorText(errno);
        return listing;
    }
    // On success the stream owns dirFd, which stays usable for fstatat until closedir; on failure
    // it must be closed by hand.
    DIR *stream = ::fdopendir(dirFd);
    if (!stream) {
        // The text is made before close, which could overwrite errno.
        listing.error = errorText(errno);
        ::close(dirFd);
        return listing;
    }
    // readdir returns null both at the end and on failure; only a changed errno tells them apart.
    errno = 0;
    while (const dirent *item = ::readdir(stream)) {
        const char *raw = item->d_name;
        if (raw[0] == '.' && (raw[1] == '\0' || (raw[1] == '.' && raw[2] == '\0')))
            continue;
        DirEntry entry;
        entry.name = decodeFileName(raw);
        struct stat st{};
        // Some filesystems report DT_UNKNOWN, so the status call then decides the kind. Folders
        // skip that call.
        switch (item->d_type) {
        case DT_DIR:
            entry.kind = DirEntry::Kind::Dir;
            break;
        case DT_REG:
        case DT_LNK:
        case DT_UNKNOWN:
            // Uses the raw name bytes, not the decoded text, and describes a link itself rather
            // than its target.
            if (::fstatat(dirFd, raw, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                fillFromStat(entry, st);
            } else {
                // Gone since the directory was read: still reported, so the
                // caller can notice a disk that is going away.
                entry.kind = DirEntry::Kind::File;
                entry.size = -1;
            }
            break;
        default:
            entry.kind = DirEntry::Kind::Other;
            break;
        }
        // This second call follows the link; a broken one fails and leaves linkToDir false.
        if (entry.kind == DirEntry::Kind::Link)
            entry.linkToDir = ::fstatat(dirFd, raw, &st, 0) == 0 && S_ISDIR(st.st_mode);
        listing.entries.append(std::move(entry));
        // A failed fstatat above leaves errno set, which would otherwise look like a read error at
        // the end of the folder.
        errno = 0;
    }
    // Saved before closedir can change it.
    const int readError = errno;
    ::closedir(stream); // closes dirFd too
    if (readError != 0) {
        // A folder read only in part (its disk went away) must not look
        // complete: a full scan would take the missing files as deleted.
        listing.entries.clear();
        listing.error = errorText(readError);
        return listing;
    }
    sortByName(listing.entries);
    listing.ok = true;
    return listing;
}

#else

DirListing listWithQt(const QString &dir)
{
    DirListing listing;
    QDir directory(dir);
    if (!directory.exists()) {
        listing.error = QStringLiteral("cartella non trovata");
        return listing;
    }
    if (!directory.isReadable()) {
        listing.error = QStringLiteral("permesso negato");
        return listing;
    }
    const QFileInfoList infos =
        directory.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QFileInfo &info : infos) {
        DirEntry entry;
        entry.name = info.fileName();
        // Tested first because isDir and isFile follow links and would report the target's kind.
        if (info.isSymLink()) {
            entry.kind = DirEntry::Kind::Link;
            entry.linkToDir = QFileInfo(info.symLinkTarget()).isDir();
        } else if (info.isDir()) {
            entry.kind = DirEntry::Kind::Dir;
        } else if (info.isFile()) {
            entry.kind = DirEntry::Kind::File;
            entry.size = info.size();
            entry.mtimeMs = info.lastModified().toMSecsSinceEpoch();
        }
        listing.entries.append(std::move(entry));
    }
    sortByName(listing.entries);
    listing.ok = true;
    return listing;
}

#endif

} // namespace

DirListing listDirectory(const QString &dir)
{
#ifdef Q_OS_UNIX
    return listPosix(dir);
#else
    return listWithQt(dir);
#endif
}

bool isPseudoFilesystem(const QString &dir)
{
    // A path that statfs cannot examine counts as ordinary.
    struct statfs fs {};
    if (::statfs(encodeFileName(dir).constData(), &fs) != 0)
        return false;
    // Where f_type is a signed 32-bit number, values such as 0xcafe4a11 are negative; the cast
    // lets them match.
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x9fa0:     // proc
    case 0x62656572: // sysfs
    case 0x1cd1:     // devpts
    case 0x27e0eb:   // cgroup
    case 0x63677270: // cgroup2
    case 0x64626720: // debugfs
    case 0x74726163: // tracefs
    case 0x73636673: // securityfs
    case 0x6165676c: // pstore
    case 0xcafe4a11: // bpf
    case 0x62656570: // configfs
    case 0x42494e4d: // binfmt_misc
    case 0x19800202: // mqueue
    case 0xde5e81e4: // efivarfs
    case 0x65735543: // fusectl
        return true;
    default:
        return false;
    }
}

} // namespace ombrisca::platform
