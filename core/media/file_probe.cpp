#include "core/media/file_probe.h"

#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/file_names.h"
#include "core/media/content_hash.h"
#include "core/media/file_scanner.h"
#include "core/media/mp4_time.h"

namespace ombrisca::media {

namespace {
// Reads exactly `length` bytes at `offset` into `buffer`, or fails: a file
// that is shorter than the size the caller knows has changed under us.
void readAt(int fd, const QString &path, QByteArray &buffer, qint64 offset, qint64 length)
{
    buffer.resize(length);
    qint64 done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, buffer.data() + done, size_t(length - done), off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw HashError(QStringLiteral("cannot read %1 whole: %2")
                                .arg(path, n < 0 ? QString::fromLocal8Bit(std::strerror(errno))
                                                 : QStringLiteral("shorter than expected"))
                                .toStdString());
        done += n;
    }
}
} // namespace

HashAndExif hashAndExif(const QString &path, qint64 size, bool readExif, bool readMp4Time)
{
    if (size < 0)
        throw HashError(QStringLiteral("negative size for %1").arg(path).toStdString());
    // Non-blocking open: a FIFO must not wait for a writer; it is refused
    // below like any other file that is not a regular one.
    const int fd = ::open(encodeFileName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw HashError(QStringLiteral("cannot open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))).toStdString());
    const auto closeLater = qScopeGuard([fd]() { ::close(fd); });
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw HashError(QStringLiteral("%1 is not a regular file").arg(path).toStdString());
    // Two short reads at both ends of the file: read-ahead would only fetch
    // bytes nobody looks at, which on a slow disk is most of the time spent.
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);

    // Indexing calls this for every photo: reuse one buffer per thread and
    // hash straight from it, so no byte is copied twice.
    thread_local QByteArray head;
    thread_local QByteArray tail;
    HashAndExif result;
    if (size > kHashWholeLimit) {
        readAt(fd, path, head, 0, kHashPartBytes);
        readAt(fd, path, tail, size - kHashPartBytes, kHashPartBytes);
        result.hash = quickHashParts(head, tail, size);
        if (readExif) {
            // Nearly every photo keeps its EXIF inside the hash's 64 KiB;
            // the rest get the full head, as a reader of the file would.
            if (auto direct = ExifExtractor::fromBytesDirect(head)) {
                result.exif = *direct;
            } else {
                thread_local QByteArray more;
                readAt(fd, path, more, kHashPartBytes, kExifHeadBytes - kHashPartBytes);
                head.append(more);
                result.exif = ExifExtractor::fromBytes(head);
            }
        }
    } else {
        readAt(fd, path, head, 0, size);
        result.hash = quickHashParts(head, QByteArrayView(), size);
        if (readExif)
            result.exif = ExifExtractor::fromBytes(head);
    }
    if (readMp4Time) {
        if (const auto created = mp4CreationTimeFromBytes(head.first(std::min<qsizetype>(head.size(), kMp4HeadBytes))))
            result.mp4Creation = created->toMSecsSinceEpoch();
    }
    return result;
}

FileFacts describeFile(const QString &path)
{
    FileFacts facts;
    facts.path = path;
    facts.fileClass = FileTypes::classOfName(path);
    facts.dateFromName = FileScanner::dateFromFilename(QFileInfo(path).fileName());
    if (facts.fileClass == FileClass::Photo || facts.fileClass == FileClass::Video)
        facts.exif = ExifExtractor::extract(path);
    if (const auto created = readMp4CreationTime(path))
        facts.mp4Creation = created->toMSecsSinceEpoch();
    return facts;
}

} // namespace ombrisca::media
