#pragma once

#include <qcoro/qcorotask.h>

#include "core/base/database.h"

// The statements of the one-shot start-up repairs (startup_repairs.h).
namespace ombrisca::catalogue::repair_queries {

QCoro::Task<qint64> countRows(Database &db, QString table);
QCoro::Task<> emptyFilesCopiesAndTags(Database &db);
// Up to `limit` files with a copy on a volume, with that copy's stored path
// and its volume's folders, for checking stored hashes against the disk.
QCoro::Task<sql::Rows> hashSamples(Database &db, int limit);

QCoro::Task<> bumpGeotaggedUploadedAt(Database &db, qint64 nowMs);
QCoro::Task<> zeroGpsToNull(Database &db);
// Every file with a capture time, with the copy paths the capture-time repair
// looks at.
QCoro::Task<sql::Rows> filesWithCaptureTime(Database &db);
QCoro::Task<> setCreatedAt(Database &db, qint64 fileId, qint64 createdAtMs);
QCoro::Task<> mediaTypeToInt(Database &db);
QCoro::Task<qint64> countMissingPhoneCopies(Database &db);
QCoro::Task<> markPhoneCopiesPresent(Database &db);

QCoro::Task<sql::Rows> allVolumes(Database &db);
QCoro::Task<> setVolumeFolders(Database &db, qint64 volumeId, const QVariant &rootPath, const QVariant &scanFrom,
                               const QVariant &backupPath);
// Volumes on the Windows system drive below the profile folder, oldest first.
QCoro::Task<sql::Rows> internalProfileVolumes(Database &db, QString profile);
// Moves the other volumes' copies to the master and removes the others, in
// one transaction, then names the master after the profile's folders.
QCoro::Task<> mergeVolumesInto(Database &db, qint64 master, QList<qint64> others, QString profile);

// Copies with a path that repeat another row's file, path and volume.
QCoro::Task<qint64> countDuplicateVolumeCopies(Database &db);
QCoro::Task<> removeDuplicateVolumeCopies(Database &db);
QCoro::Task<sql::Rows> absoluteBackupCopyPaths(Database &db);
QCoro::Task<> setCopyPath(Database &db, qint64 copyId, QString path);
QCoro::Task<> deleteCopy(Database &db, qint64 copyId);
QCoro::Task<qint64> countPhantomPhoneCopies(Database &db);
QCoro::Task<> removePhantomPhoneCopies(Database &db);

// A whole copy of the open catalogue, WAL included (SQLite's backup API), to
// a new file at `path`; throws when it cannot be made.
QCoro::Task<> copyCatalogueTo(Database &db, QString path);

} // namespace ombrisca::catalogue::repair_queries
