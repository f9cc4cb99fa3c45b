#include "core/media/file_probe.h"

#include <QFile>
#include <QFileInfo>

#include "core/media/content_hash.h"
#include "core/media/file_scanner.h"
#include "core/media/mp4_time.h"

namespace ombrisca::media {

namespace {
QByteArray readAt(QFile &file, qint64 offset, qint64 length)
{
    if (!file.seek(offset))
        throw HashError(QStringLiteral("cannot seek in %1").arg(file.fileName()).toStdString());
    QByteArray bytes(length, Qt::Uninitialized);
    qint64 done = 0;
    while (done < length) {
        const qint64 n = file.read(bytes.data() + done, length - done);
        if (n <= 0)
            throw HashError(QStringLiteral("cannot read %1 whole: %2")
                                .arg(file.fileName(), n < 0 ? file.errorString() : QStringLiteral("shorter than expected"))
                                .toStdString());
        done += n;
    }
    return bytes;
}
} // namespace

HashAndExif hashAndExif(const QString &path, qint64 size, bool readExif)
{
    if (size < 0)
        throw HashError(QStringLiteral("negative size for %1").arg(path).toStdString());
    // Opening a FIFO would wait for a writer forever.
    const QFileInfo info(path);
    if (!info.exists())
        throw HashError(QStringLiteral("%1 does not exist").arg(path).toStdString());
    if (!info.isFile())
        throw HashError(QStringLiteral("%1 is not a regular file").arg(path).toStdString());
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw HashError(QStringLiteral("cannot open %1: %2").arg(path, file.errorString()).toStdString());
    HashAndExif result;
    if (size > kHashWholeLimit) {
        // The first 128 KiB hold the hash's head and the EXIF block.
        const QByteArray head = readAt(file, 0, kExifHeadBytes);
        const QByteArray tail = readAt(file, size - kHashPartBytes, kHashPartBytes);
        result.hash = quickHashParts(head.first(kHashPartBytes), tail, size);
        if (readExif)
            result.exif = ExifExtractor::fromBytes(head);
    } else {
        const QByteArray whole = readAt(file, 0, size);
        result.hash = quickHashParts(whole, QByteArray(), size);
        if (readExif)
            result.exif = ExifExtractor::fromBytes(whole);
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
