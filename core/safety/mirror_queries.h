#pragma once

#include <QString>
#include <QStringList>

#include <optional>

#include "core/base/async.h"
#include "core/base/database.h"
#include "core/base/sqlite.h"

// The statements of the mirror folders.
namespace ombrisca::safety::mirror_queries {

struct BackupVolume
{
    qint64 id = 0;
    QString backupPath;
};

// The first backup volume that is not ignored and has a backup folder.
QCoro::Task<std::optional<BackupVolume>> firstBackupVolume(Database &db);

// Every copy the catalogue records on a volume, whatever its status, as
// stored, with the volume's folders that resolve them.
struct VolumeCopies
{
    QStringList paths;
    std::optional<QString> scanFrom;
    std::optional<QString> rootPath;
};
VolumeCopies copiesOnVolume(sql::Connection &c, qint64 volumeId);

} // namespace ombrisca::safety::mirror_queries
