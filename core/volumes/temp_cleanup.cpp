/*
 * Clears old upload leftovers from five media folders of a profile. The coroutine computes the
 * cutoff and hands the blocking walk to another thread, then logs what the walk reports as
 * removed. The walk sorts old files into temporaries and chunk records by name, and for records
 * also by content and by the absence of their file. Deletion starts after a folder has been walked
 * through.
 */
#include "core/volumes/temp_cleanup.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "core/base/async.h"
#include "core/base/log_service.h"

namespace ombrisca::volumes {

namespace {

// Two hours in milliseconds, 7,200,000.
constexpr qint64 kAgeMs = 2 * 3'600'000;
// A chunk record is one short line; anything larger is not ours.
constexpr qint64 kMaxRecordBytes = 128;

bool isChunkRecord(const QString &path)
{
    QFile file(path);
    // The size is checked before opening, so a large file that merely has a matching name is not
    // read.
    if (file.size() > kMaxRecordBytes || !file.open(QIODevice::ReadOnly))
        return false;
    return file.read(kMaxRecordBytes).startsWith("ombrisca-chunk ");
}

} // namespace

TempCleanupResult removeUploadLeftovers(const QString &profile, qint64 cutoffMs)
{
    static const QRegularExpression uploadPart(QStringLiteral("^\\..+\\.ombrisca-part$"));
    static const QRegularExpression writePart(QStringLiteral("^\\.ombrisca_[A-Za-z0-9]+\\.part$"));
    // Matched against the whole path, so the first group is the path of the file the record
    // belongs to: "/p/a.jpg.c3" gives "/p/a.jpg".
    static const QRegularExpression chunk(QStringLiteral("^(.+)\\.c(\\d+)$"));
    TempCleanupResult result;
    const QDateTime cutoff = QDateTime::fromMSecsSinceEpoch(cutoffMs);
    for (const char *folder : {"Pictures", "Videos", "Documents", "DCIM", "Music"}) {
        const QString root = QDir(profile).filePath(QString::fromLatin1(folder));
        if (!QFileInfo(root).isDir())
            continue;
        // Paths are gathered first and removed after the walk, so the iterator does not run over a
        // folder that is changing.
        QStringList temporaries;
        QStringList chunks;
        // Hidden is needed because both kinds of temporary start with a dot.
        QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QFileInfo info = it.fileInfo();
            // A file modified exactly at the cutoff stays. Links are skipped, so a link's target
            // does not count as a leftover.
            if (info.isSymLink() || info.lastModified() >= cutoff)
                continue;
            const QString name = info.fileName();
            if (uploadPart.match(name).hasMatch() || writePart.match(name).hasMatch()) {
                temporaries << path;
            } else if (const auto m = chunk.match(path); m.hasMatch() && !QFileInfo::exists(m.captured(1))
                                                          && isChunkRecord(path)) {
                chunks << path;
            }
        }
        // Records first: a record must never outlive the bytes it counts.
        for (const QString &path : chunks)
            if (QFile::remove(path))
                result.removedChunks << path;
        // A file that cannot be removed is left out of the result, so it is not logged as removed.
        for (const QString &path : temporaries)
            if (QFile::remove(path))
                result.removedTemporaries << path;
    }
    return result;
}

QCoro::Task<TempCleanupResult> cleanupTempFiles(QString profile)
{
    const qint64 cutoff = QDateTime::currentMSecsSinceEpoch() - kAgeMs;
    // The profile and cutoff are captured by value, so the work on the other thread holds its own
    // copies.
    TempCleanupResult result =
        co_await async::runPure([profile, cutoff]() { return removeUploadLeftovers(profile, cutoff); });
    for (const QString &path : result.removedTemporaries)
        LogService::write(QStringLiteral("OMBRISCA: rimosso tmp orfano: %1").arg(path));
    for (const QString &path : result.removedChunks)
        LogService::write(QStringLiteral("OMBRISCA: rimosso chunk orfano: %1").arg(path));
    co_return result;
}

} // namespace ombrisca::volumes
