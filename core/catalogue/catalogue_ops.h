#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

#include "core/base/async.h"
#include "core/base/database.h"
#include "core/catalogue/at_risk.h"
#include "core/catalogue/catalogue_writer.h"

// What several subsystems ask of or do to files and copies, named once (which
// files are safe and which at risk: at_risk.h). The functions on a Connection
// run inside the caller's job (usually its transaction); those on a Database
// queue their own job.
namespace ombrisca::catalogue {

struct CatalogueSize
{
    qint64 files = 0;
    qint64 copies = 0;
};

qint64 countFiles(sql::Connection &c);
QCoro::Task<qint64> countFiles(Database &db);
QCoro::Task<CatalogueSize> catalogueSize(Database &db);

// The distinct files with a copy on the volume, and its copies.
QCoro::Task<CatalogueSize> sizeOnVolume(Database &db, qint64 volumeId);

// A copy that may exist on this PC or a volume now (status ok or local, with
// a path), with where its volume was when last seen.
struct LiveCopy
{
    qint64 id = 0;
    qint64 fileId = 0;
    QString path; // as stored: relative to the volume's scan folder when it has one
    std::optional<qint64> volumeId;
    QString deviceId;
    std::optional<QString> scanFrom;
    std::optional<QString> rootPath;
    QString volumeLabel;
    bool onBackup = false;
    QVariant mediaType;
};

// The live copies of a file (by id or by hash), oldest first.
QCoro::Task<QList<LiveCopy>> liveCopies(Database &db, FileKey file);

// One copy's status.
QCoro::Task<> setCopyStatus(Database &db, qint64 copyId, int status);

// Every live copy of the file is missing.
QCoro::Task<> markLiveCopiesMissing(Database &db, qint64 fileId);

// The copy of the file at `path` on the volume (none: on this PC) is missing.
QCoro::Task<> markCopyMissing(Database &db, qint64 fileId, const QString &path, std::optional<qint64> volumeId);

// Drops one copy row.
QCoro::Task<> removeCopy(Database &db, qint64 copyId);

// Drops the phone's copies of the file (those on no volume).
void removePhoneCopies(sql::Connection &c, const QString &hash, const QString &deviceId);

// Drops the device's copies of the given files, and each of those files left
// without a copy.
void removeDeviceCopies(sql::Connection &c, const QString &deviceId, const QStringList &hashes);

// Gives the file (by hash) the tag and counts one more use of the tag in the
// dictionary of suggestions. A tag the file has already is kept once; the
// count rises all the same, as every time someone gives the tag.
void addFileTag(sql::Connection &c, const QString &hash, const QString &tag);

// The file is gone everywhere: its copies, tags and row are dropped.
void forgetFile(sql::Connection &c, const QString &hash);

// The file is to be deleted on the phone and the backup disks too. The first
// request for a hash keeps its time.
void recordPendingDeletion(sql::Connection &c, const QString &hash, qint64 requestedAt);

// Files without any copy are dropped; their hashes are remembered as
// vanished at `now`.
void pruneFilesWithoutCopies(sql::Connection &c, qint64 now);

// The copies recorded on volume `from` move to volume `into` (taking the
// device name `into` uses); a copy `into` already has at the same path is
// dropped rather than held twice.
void moveVolumeCopies(sql::Connection &c, qint64 from, qint64 into);

} // namespace ombrisca::catalogue
