#include "core/safety/backup_files.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/base/file_names.h"
#include "core/catalogue/codes.h"
#include "core/media/content_hash.h"
#include "core/platform/dir_listing.h"
#include "core/platform/linux/linux_drives.h"

namespace ombrisca::safety {

namespace {

// FAT32 keeps a file's size in 32 bits.
constexpr qint64 kFatMaxFileBytes = 0xFFFFFFFFLL;
constexpr qint64 kCopyStepBytes = 8LL << 20;
constexpr int kListingThreads = 4;

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Closes a descriptor when it goes out of scope.
struct Fd
{
    // -1 means nothing is held. Do not copy an Fd: both objects would close the same descriptor.
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // Hands the descriptor to the caller and leaves -1 behind, so the destructor does not close it
    // a second time.
    int release()
    {
        const int f = fd;
        fd = -1;
        return f;
    }
};

// rename() that never replaces what is already at `to`.
int renameNoReplace(const QByteArray &from, const QByteArray &to)
{
#ifdef SYS_renameat2
    // Called by number, so no libc wrapper is needed. syscall() returns -1 and sets errno on
    // failure.
    const long done = ::syscall(SYS_renameat2, AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), 1 /*RENAME_NOREPLACE*/);
    if (done == 0)
        return 0;
    // Only "kernel lacks the call" and "flag not supported" go on to the fallback. Other errors,
    // an existing name among them, are final.
    if (errno != ENOSYS && errno != EINVAL)
        return -1;
#endif
    // Filesystems without it (FAT through some drivers): a hard link fails
    // on an existing name; where links are not supported either, check and
    // rename (the window between the two is ours alone in this folder).
    if (::link(from.constData(), to.constData()) == 0) {
        ::unlink(from.constData());
        return 0;
    }
    if (errno == EEXIST)
        return -1;
    // lstat() does not follow links, so even a dangling link at `to` counts as a taken name.
    struct stat st {};
    if (::lstat(to.constData(), &st) == 0) {
        // lstat() succeeded and left no error of its own; placePartial() needs EEXIST here to
        // report Taken.
        errno = EEXIST;
        return -1;
    }
    return ::rename(from.constData(), to.constData());
}

// Whether the filesystem of `dir` is FAT, whose files hold at most 4 GiB.
// The kernel's driver says so itself; a driver in user space says only that
// it is one, and the format is read from what it was mounted from.
bool holdsFat(const QString &dir)
{
    struct statfs fs {};
    if (::statfs(encodeFileName(dir).constData(), &fs) != 0)
        return false;
    if (fs.f_type == MSDOS_SUPER_MAGIC)
        return true;
    if (fs.f_type != FUSE_SUPER_MAGIC)
        return false;
    const QString format = platform::filesystemFormat(platform::SystemFiles{}, QFileInfo(dir).canonicalFilePath());
    return format == QLatin1String("vfat") || format == QLatin1String("msdos");
}

CopyOutcome fail(CopyOutcome::Kind kind, const QString &error)
{
    return CopyOutcome{kind, error};
}

// Takes a saved errno value, because the cleanup calls made before returning may overwrite errno
// itself. A full disk and an exhausted quota both count as DiskFull.
CopyOutcome::Kind kindOfWriteError(int error)
{
    return error == ENOSPC || error == EDQUOT ? CopyOutcome::Kind::DiskFull
           : error == EFBIG                  ? CopyOutcome::Kind::TooLarge
                                             : CopyOutcome::Kind::Failed;
}

} // namespace

QString mediaFolderFor(const QVariant &mediaType)
{
    int type = codes::MediaType::Photo;
    if (mediaType.isValid() && !mediaType.isNull()) {
        bool isNumber = false;
        const int number = mediaType.toInt(&isNumber);
        // Strings skip this branch even when they hold digits, so that the text branch can trim
        // them first: " Video " and "1" are both read there. Words it does not know become
        // documents.
        if (isNumber && mediaType.typeId() != QMetaType::QString) {
            type = number;
        } else {
            const QString word = mediaType.toString().trimmed().toLower();
            bool numeric = false;
            const int fromText = word.toInt(&numeric);
            if (numeric)
                type = fromText;
            else if (word == QLatin1String("photo"))
                type = codes::MediaType::Photo;
            else if (word == QLatin1String("video"))
                type = codes::MediaType::Video;
            else if (word == QLatin1String("audio"))
                type = codes::MediaType::Audio;
            else
                type = codes::MediaType::Document;
        }
    }
    switch (type) {
    case codes::MediaType::Photo:
        return QStringLiteral("Pictures");
    case codes::MediaType::Video:
        return QStringLiteral("Videos");
    case codes::MediaType::Audio:
        return QStringLiteral("Music");
    default:
        return QStringLiteral("Documents");
    }
}

QString backupDestination(const paths::PathStyle &style, const QString &folder, const QString &profileDir,
                          const QString &source, const QString &name, const QVariant &mediaType)
{
    const QChar sep = style.separator();
    const Qt::CaseSensitivity cs = style.isWindows() ? Qt::CaseInsensitive : Qt::CaseSensitive;
    QString profile = profileDir;
    while (profile.size() > 1 && (profile.endsWith(QLatin1Char('/')) || profile.endsWith(QLatin1Char('\\'))))
        profile.chop(1);
    if (!profile.isEmpty() && source.size() > profile.size() + 1 && source.startsWith(profile, cs)) {
        const QChar after = source.at(profile.size());
        if (after == QLatin1Char('/') || after == QLatin1Char('\\')) {
            QString rest = source.mid(profile.size() + 1);
            if (style.isWindows())
                rest.replace(QLatin1Char('/'), QLatin1Char('\\'));
            return folder + sep + rest;
        }
    }
    return folder + sep + mediaFolderFor(mediaType) + sep + plainFileName(name);
}

QString plainFileName(const QString &name)
{
    const qsizetype slash = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    const QString last = name.mid(slash + 1);
    if (last.isEmpty() || last == QLatin1String(".") || last == QLatin1String(".."))
        return QStringLiteral("file");
    return last;
}

QString backupKey(const QString &folder, const QString &path)
{
    QString rest = path;
    // Mostly the folder as it was given: the exact test first is cheaper.
    if (rest.startsWith(folder) || rest.startsWith(folder, Qt::CaseInsensitive))
        rest = rest.mid(folder.size());
    rest.replace(QLatin1Char('\\'), QLatin1Char('/'));
    while (rest.startsWith(QLatin1Char('/')))
        rest.remove(0, 1);
    return rest.toLower();
}

BackupListing listBackupFolder(const QString &folder, const std::atomic<bool> *stop)
{
    // Folders are read side by side: the status call for each file is most
    // of a listing's time, and one after another they leave the disk (and,
    // warm, the processor) mostly idle.
    struct Found
    {
        QString key;
        BackupListing::Entry entry;
    };
    BackupListing out;
    std::mutex mutex;
    std::condition_variable wake;
    QStringList pending{folder};
    int reading = 0;
    auto walk = [&](std::vector<Found> &found) {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&]() { return !pending.isEmpty() || reading == 0; });
            if (pending.isEmpty())
                return; // nothing left, and no folder being read could add any
            const QString dir = pending.takeLast();
            ++reading;
            lock.unlock();
            QStringList folders;
            QString error;
            if (stop && stop->load()) {
                error = QStringLiteral("interrotto");
            } else if (const platform::DirListing listing = platform::listDirectory(dir); !listing.ok) {
                error = QStringLiteral("%1: %2").arg(dir, listing.error);
            } else {
                for (const platform::DirEntry &entry : listing.entries) {
                    const QString path = dir + QLatin1Char('/') + entry.name;
                    if (entry.kind == platform::DirEntry::Kind::Dir) {
                        folders << path;
                    } else if (entry.kind == platform::DirEntry::Kind::File) {
                        if (entry.name.startsWith(QLatin1Char('.'))
                            && entry.name.endsWith(QLatin1String(kPartialSuffix))) {
                            // Half a copy from a run that was killed: never a
                            // file of the user's.
                            ::unlink(encodeFileName(path).constData());
                            continue;
                        }
                        found.push_back(Found{backupKey(folder, path), BackupListing::Entry{entry.size, path}});
                    }
                }
            }
            lock.lock();
            pending << folders;
            if (!error.isEmpty()) {
                out.complete = false;
                if (out.error.isEmpty())
                    out.error = error;
            }
            --reading;
            wake.notify_all();
        }
    };
    std::vector<std::vector<Found>> found(kListingThreads);
    {
        std::vector<std::jthread> helpers;
        for (int i = 1; i < kListingThreads; ++i)
            helpers.emplace_back([&walk, &found, i]() { walk(found[size_t(i)]); });
        walk(found[0]);
    }
    qsizetype total = 0;
    for (const std::vector<Found> &part : found)
        total += qsizetype(part.size());
    out.files.reserve(total);
    // Names that differ only by case in one folder are one key; each folder
    // is read by one thread, in name order, so the same name wins every time.
    for (std::vector<Found> &part : found) {
        for (Found &f : part)
            out.files.insert(std::move(f.key), std::move(f.entry));
    }
    return out;
}

QString numberedName(const QString &destination, int n)
{
    const qsizetype slash = std::max(destination.lastIndexOf(QLatin1Char('/')), destination.lastIndexOf(QLatin1Char('\\')));
    const QString dir = destination.left(slash + 1);
    const QString file = destination.mid(slash + 1);
    // The extension is what follows the last dot, unless the name starts there.
    const qsizetype dot = file.lastIndexOf(QLatin1Char('.'));
    // Only the last dot counts: "a.tar.gz" with n = 2 becomes "a.tar (2).gz". A name such as
    // ".profile" has its dot at 0 and gets the number at its end.
    const QString base = dot > 0 ? file.left(dot) : file;
    const QString suffix = dot > 0 ? file.mid(dot) : QString();
    return dir + base + QStringLiteral(" (") + QString::number(n) + QLatin1Char(')') + suffix;
}

std::optional<qint64> freeBytes(const QString &folder)
{
    struct statvfs fs {};
    if (::statvfs(encodeFileName(folder).constData(), &fs) != 0 || fs.f_blocks == 0)
        return std::nullopt;
    return qint64(fs.f_bavail) * qint64(fs.f_frsize);
}

// quickHash() reports trouble by throwing; here that becomes an empty result, so the callers need
// only compare strings.
QString hashOrEmpty(const QString &path, qint64 size)
{
    try {
        return media::quickHash(path, size);
    } catch (const std::exception &) {
        return {};
    }
}

// "/b/Pictures/a.jpg" gives "/b/Pictures/.a.jpg.ombrisca-part". Being in the same folder lets the
// final step be a plain rename. One destination has one temporary name, so two copies to the same
// destination must not overlap. listBackupFolder() recognises leftovers by this leading dot and
// suffix.
QString partialPathFor(const QString &destination)
{
    const QFileInfo target(destination);
    return target.absolutePath() + QLatin1String("/.") + target.fileName() + QLatin1String(kPartialSuffix);
}

CopyOutcome writePartial(const QString &source, const QString &destination, qint64 expectedSize,
                         const QString &expectedHash, const std::atomic<bool> *cancel)
{
    const QByteArray sourceBytes = encodeFileName(source);
    Fd in{::open(sourceBytes.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (in.fd < 0)
        return fail(CopyOutcome::Kind::Unreadable, errnoText(errno));
    struct stat sourceStat {};
    if (::fstat(in.fd, &sourceStat) != 0 || !S_ISREG(sourceStat.st_mode))
        return fail(CopyOutcome::Kind::Unreadable, QStringLiteral("non è un file"));
    if (sourceStat.st_size != expectedSize)
        return fail(CopyOutcome::Kind::SourceChanged,
                    QStringLiteral("dimensione %1 invece di %2").arg(sourceStat.st_size).arg(expectedSize));
    if (hashOrEmpty(source, expectedSize) != expectedHash)
        return fail(CopyOutcome::Kind::SourceChanged, QStringLiteral("contenuto diverso da quello catalogato"));

    const QString dir = QFileInfo(destination).absolutePath();
    if (!QDir().mkpath(dir))
        return fail(CopyOutcome::Kind::Failed, QStringLiteral("cartella non creata: %1").arg(dir));
    if (expectedSize > kFatMaxFileBytes && holdsFat(dir))
        return fail(CopyOutcome::Kind::TooLarge,
                    QStringLiteral("file di %1 byte: il disco (FAT32) non accetta file oltre 4 GB").arg(expectedSize));

    const QByteArray partialBytes = encodeFileName(partialPathFor(destination));
    ::unlink(partialBytes.constData()); // a leftover of ours, from a run that was killed
    Fd out{::open(partialBytes.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644)};
    if (out.fd < 0) {
        const int error = errno;
        return fail(kindOfWriteError(error), errnoText(error));
    }
    auto abandon = [&](CopyOutcome::Kind kind, const QString &why) {
        ::close(out.release());
        ::unlink(partialBytes.constData());
        return fail(kind, why);
    };
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    // The kernel copies between the two files itself where it can: within
    // one filesystem copy_file_range (which may share the blocks), across
    // filesystems sendfile (one pass from page to page); a plain loop through
    // this process's memory where neither is there.
    enum class Mover { KernelCopy, SendFile, ReadWrite };
    Mover mover = Mover::KernelCopy;
    qint64 done = 0;
    qint64 handedToDisk = 0;
    QByteArray buffer;
    while (done < expectedSize) {
        if (cancel && cancel->load())
            return abandon(CopyOutcome::Kind::Cancelled, QStringLiteral("interrotto"));
        const qint64 step = std::min(kCopyStepBytes, expectedSize - done);
        ssize_t moved = -1;
        if (mover == Mover::KernelCopy) {
            moved = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, size_t(step), 0);
            if (moved < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP
                              || errno == EBADF)) {
                mover = Mover::SendFile;
                continue;
            }
        } else if (mover == Mover::SendFile) {
            moved = ::sendfile(out.fd, in.fd, nullptr, size_t(step));
            if (moved < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                mover = Mover::ReadWrite;
                continue;
            }
        } else {
            if (buffer.isEmpty())
                buffer.resize(1 << 20);
            const ssize_t got = ::read(in.fd, buffer.data(), size_t(std::min<qint64>(step, buffer.size())));
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return abandon(CopyOutcome::Kind::Unreadable, errnoText(errno));
            }
            if (got == 0)
                break;
            qint64 written = 0;
            while (written < got) {
                const ssize_t w = ::write(out.fd, buffer.constData() + written, size_t(got - written));
                if (w < 0) {
                    if (errno == EINTR)
                        continue;
                    const int error = errno;
                    return abandon(kindOfWriteError(error), errnoText(error));
                }
                written += w;
            }
            moved = got;
        }
        if (moved < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            return abandon(kindOfWriteError(error), errnoText(error));
        }
        if (moved == 0)
            break; // the source ended early: caught below
        done += moved;
        // The disk starts writing what is copied now, while the copying goes
        // on, so that the one flush before the renames has little left to
        // wait for and a large file never piles up in memory. Only a start:
        // the flush is what makes it durable.
        if (done - handedToDisk >= kCopyStepBytes || done == expectedSize) {
            ::sync_file_range(out.fd, handedToDisk, done - handedToDisk, SYNC_FILE_RANGE_WRITE);
            handedToDisk = done;
        }
    }
    if (done != expectedSize)
        return abandon(CopyOutcome::Kind::SourceChanged, QStringLiteral("il file si è accorciato durante la copia"));
    if (::close(out.release()) != 0) {
        const int error = errno;
        ::unlink(partialBytes.constData());
        return fail(kindOfWriteError(error), errnoText(error));
    }
    return CopyOutcome{CopyOutcome::Kind::Copied, {}};
}

// syncfs() flushes the whole filesystem that holds the folder, so one call covers every temporary
// file written there before it.
QString syncFilesystem(const QString &folder)
{
    Fd fd{::open(encodeFileName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (fd.fd < 0 || ::syncfs(fd.fd) != 0)
        return errnoText(errno);
    return {};
}

CopyOutcome placePartial(const QString &destination, qint64 expectedSize, const QString &expectedHash)
{
    const QString partial = partialPathFor(destination);
    const QByteArray partialBytes = encodeFileName(partial);
    // A flush of the whole filesystem asks a driver in user space for
    // nothing: there the file is flushed on its own.
    if (Fd fd{::open(partialBytes.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)}; fd.fd >= 0) {
        struct statfs fs {};
        if (::fstatfs(fd.fd, &fs) == 0 && fs.f_type == FUSE_SUPER_MAGIC && ::fsync(fd.fd) != 0 && errno != EINVAL) {
            const int error = errno;
            ::close(fd.release());
            ::unlink(partialBytes.constData());
            return fail(kindOfWriteError(error), errnoText(error));
        }
    }
    // What reached the disk is what was catalogued, or it does not count.
    if (hashOrEmpty(partial, expectedSize) != expectedHash) {
        ::unlink(partialBytes.constData());
        return fail(CopyOutcome::Kind::SourceChanged, QStringLiteral("il file è cambiato durante la copia"));
    }
    if (renameNoReplace(partialBytes, encodeFileName(destination)) != 0) {
        const int error = errno;
        ::unlink(partialBytes.constData());
        return fail(error == EEXIST ? CopyOutcome::Kind::Taken : CopyOutcome::Kind::Failed, errnoText(error));
    }
    return CopyOutcome{CopyOutcome::Kind::Copied, {}};
}

// Pass the same destination as to writePartial(). The result of the unlink is ignored, so a
// temporary file that is already gone does no harm.
void dropPartial(const QString &destination)
{
    ::unlink(encodeFileName(partialPathFor(destination)).constData());
}

CopyOutcome copyIntoPlace(const QString &source, const QString &destination, qint64 expectedSize,
                          const QString &expectedHash, const std::atomic<bool> *cancel)
{
    const CopyOutcome written = writePartial(source, destination, expectedSize, expectedHash, cancel);
    if (written.kind != CopyOutcome::Kind::Copied)
        return written;
    const QString dir = QFileInfo(destination).absolutePath();
    // The data must be on disk before the rename; otherwise a power cut could leave the final name
    // on incomplete content.
    if (const QString why = syncFilesystem(dir); !why.isEmpty()) {
        dropPartial(destination);
        return fail(CopyOutcome::Kind::Failed, why);
    }
    const CopyOutcome placed = placePartial(destination, expectedSize, expectedHash);
    // This second flush pushes the rename itself to disk. Its result is not used: the outcome
    // returned is that of placePartial().
    syncFilesystem(dir);
    return placed;
}

} // namespace ombrisca::safety
