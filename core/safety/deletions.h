#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include "core/base/async.h"
#include "core/volumes/volume_context.h"

namespace ombrisca {
class UserPrompts;
}

namespace ombrisca::safety {

// What became of a file the catalogue said was at a path.
enum class DiskDeletion {
    Removed,   // it was the catalogued content, and it is gone
    Absent,    // nothing there (already gone, or not a regular file)
    Different, // another content is there now: kept
    Failed,    // it could not be removed (permissions, a read-only disk …)
};

// How a file leaves its place: for good, or into the trash (the disk's own
// on an external disk), where the user can still find it.
enum class Removal { Unlink, Trash };

// Removes the file at `path` only when it is still the catalogued content
// (size and content hash). Blocking: call it on the thread pool.
DiskDeletion deleteIfCatalogued(const QString &path, qint64 size, const QString &hash, Removal how = Removal::Unlink);

// How far a deletion went.
struct DeletionReport
{
    qint64 files = 0; // catalogue entries removed
    qint64 removedFromDisk = 0;
    qint64 keptDifferent = 0; // a different file was found at a copy's path
    qint64 failed = 0;        // a file that could not be removed
    qint64 pendingRecorded = 0;
};

// Deleting files from this PC and from the catalogue, and applying the
// deletions that the phone (or "everywhere") asked for on a backup volume.
// The catalogue forgets the files whatever the disks do; a file on disk is
// removed only while it is still the catalogued content, so a file that has
// taken its place since is never lost.
//
// Main thread only; the disk work runs on the thread pool.
class Deletions : public QObject
{
    Q_OBJECT
public:
    enum class Scope { PcOnly, Everywhere };

    explicit Deletions(volumes::VolumeContext context, QObject *parent = nullptr);

    void setPrompts(UserPrompts *prompts) { m_prompts = prompts; }
    // Drops the cached thumbnail of a file.
    std::function<void(const QString &hash)> dropThumbnail;
    // After files were removed from the catalogue: the views drop them and
    // the pins are reloaded.
    std::function<QCoro::Task<>(QStringList hashes)> afterDelete;

    // The selection's "delete": asks PC only or everywhere, then deletes.
    // None when the user cancelled.
    QCoro::Task<std::optional<DeletionReport>> deleteSelectedPins(QStringList hashes);
    // The same without asking: each file's copies on the disks connected
    // now (and this PC's) are removed, the catalogue forgets it, and with
    // Everywhere its deletion is recorded for the phone and the backups.
    QCoro::Task<DeletionReport> deleteFiles(QStringList hashes, Scope scope);

    // One file from this PC: asks, then removes the file at `path` and
    // forgets every copy of it (copies on other disks stay where they are).
    // False when the user cancelled.
    QCoro::Task<bool> deleteFileFromPc(QString hash, QString path, QString name);
    QCoro::Task<DeletionReport> removeFileFromPc(QString hash, QString path);

    // The pending deletions on one backup volume, before it is backed up.
    // They may come from a phone, so the files go to the trash, never away
    // for good: a stolen token cannot destroy a backup. Returns the number
    // of copies handled.
    QCoro::Task<qint64> applyPendingDeletionsOnBackup(qint64 volumeId);

private:
    QCoro::Task<> finish(QStringList hashes);

    volumes::VolumeContext m_ctx;
    UserPrompts *m_prompts = nullptr;
};

} // namespace ombrisca::safety
