#pragma once

#include <QList>
#include <QString>

#include <optional>

#include "core/base/sqlite.h"

// The statements of deleting files and of applying the deletions the phone
// (or the user's "everywhere") asked for on a backup volume.
namespace ombrisca::safety::deletion_queries {

// A copy of a file with a path, with what is needed to find it on the disks
// connected now and to tell whether the file there is still this one.
struct CopyOnDisk
{
    QString hash;
    qint64 size = 0;
    QString path;
    std::optional<qint64> volumeId;
    std::optional<QString> scanFrom;
    std::optional<QString> rootPath;
};

// Every copy of the file with a non-empty path.
QList<CopyOnDisk> copiesWithPath(sql::Connection &c, const QString &hash);

// The file's size in the catalogue; none when the hash is not catalogued.
std::optional<qint64> fileSize(sql::Connection &c, const QString &hash);

// One row per copy on the volume of a file whose deletion is pending, any
// status, in pending order.
QList<CopyOnDisk> pendingOnVolume(sql::Connection &c, qint64 volumeId);

// The volume's copies of the file go; the file goes when no copy is left
// anywhere; the pending deletion is done.
void applyPendingOnVolume(sql::Connection &c, const QString &hash, qint64 volumeId);

} // namespace ombrisca::safety::deletion_queries
