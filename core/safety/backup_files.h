#pragma once

#include <QHash>
#include <QString>
#include <QVariant>

#include <atomic>
#include <optional>

#include "core/base/path_style.h"

// What a backup does on disk: where a file goes in the backup folder, what
// the folder already holds, and copying a file so that nothing but the whole,
// catalogued content ever appears under its name.
//
// Pure functions on plain values, safe on any thread: the copies run on the
// thread pool, away from the event loop and the catalogue's worker.

namespace ombrisca::safety {

// The folder of a file kept outside the profile, by its media type (an
// integer code, a type word, or null for a photo): Pictures, Videos, Music,
// else Documents.
QString mediaFolderFor(const QVariant &mediaType);

// Where `source` goes in the backup folder `folder` (no trailing separator):
// below the profile folder it keeps its folders ("<profile>/Pictures/Trip/a.jpg"
// goes to "<folder>/Pictures/Trip/a.jpg"), elsewhere it lands flat in its
// media type's folder under its catalogue `name`.
QString backupDestination(const paths::PathStyle &style, const QString &folder, const QString &profileDir,
                          const QString &source, const QString &name, const QVariant &mediaType);

// The name a file takes when it lands flat in a backup folder: the last
// part of its catalogue name, so that a name that came from a phone cannot
// lead out of the folder ("file" for a name that is no name at all).
QString plainFileName(const QString &name);

// The key of a path below the backup folder: the part after the folder,
// "/"-separated, lower-cased, without a leading "/". Backup disks are often
// case-insensitive (FAT, exFAT, NTFS), so names that differ by case only
// are one place.
QString backupKey(const QString &folder, const QString &path);

// The files under the backup folder, by key, with their sizes. Links are
// not followed. Partial copies a killed run left behind (ours, by their
// name) are removed and not listed. `complete` is false when some folder
// could not be read, or `stop` was set before all were.
struct BackupListing
{
    struct Entry
    {
        qint64 size = -1;
        QString path; // as it is on the disk, in its own case
    };
    QHash<QString, Entry> files;
    bool complete = true;
    QString error;
};
BackupListing listBackupFolder(const QString &folder, const std::atomic<bool> *stop = nullptr);

// "a.jpg" with n = 1 → "a (1).jpg", n = 2 → "a (2).jpg": the names a copy
// takes, in turn, when its own holds a file of other content.
QString numberedName(const QString &destination, int n);

// How copying one file ended.
struct CopyOutcome
{
    enum class Kind {
        Copied,        // the whole, catalogued content is now under the destination name
        SourceChanged, // the source's size or content is not the catalogued one
        Unreadable,    // the source could not be read
        TooLarge,      // the destination's filesystem cannot hold a file this large
        DiskFull,      // no space left on the destination
        Taken,         // something appeared under the destination name meanwhile
        Cancelled,     // stopped by the caller
        Failed,        // anything else (permissions, a pulled disk …)
    };
    Kind kind = Kind::Failed;
    QString error;
};

// Copies `source` to `destination` only when the source's size and content
// hash are the catalogue's: under a temporary name in the destination's
// folder (made when missing), flushed to disk, checked again, then renamed
// into place without replacing anything. On any failure no file is left
// under the destination name and the temporary file is removed.
CopyOutcome copyIntoPlace(const QString &source, const QString &destination, qint64 expectedSize,
                          const QString &expectedHash, const std::atomic<bool> *cancel = nullptr);

// The same in two steps, so that many copies share one flush of the disk:
// writePartial() writes the temporary file (source checked first);
// syncFilesystem() flushes the destination's filesystem ("" when done,
// otherwise why not); placePartial() checks the temporary file again and
// renames it into place, never over anything; dropPartial() removes it.
CopyOutcome writePartial(const QString &source, const QString &destination, qint64 expectedSize,
                         const QString &expectedHash, const std::atomic<bool> *cancel = nullptr);
QString syncFilesystem(const QString &folder);
CopyOutcome placePartial(const QString &destination, qint64 expectedSize, const QString &expectedHash);
void dropPartial(const QString &destination);

// The bytes free for this user on the filesystem of `folder`; none when it
// does not say (some drivers report no sizes at all).
std::optional<qint64> freeBytes(const QString &folder);

// The content hash of a file whose size is known; "" when it cannot be read.
QString hashOrEmpty(const QString &path, qint64 size);

// The suffix of the temporary files copyIntoPlace() writes.
inline constexpr auto kPartialSuffix = ".ombrisca-part";

} // namespace ombrisca::safety
