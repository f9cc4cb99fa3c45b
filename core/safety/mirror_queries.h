#pragma once

#include <QString>

#include <optional>

#include "core/base/async.h"
#include "core/base/database.h"

// The statements of the mirror folders.
namespace ombrisca::safety::mirror_queries {

struct BackupVolume
{
    qint64 id = 0;
    QString backupPath;
};

// The first backup volume that is not ignored and has a backup folder.
QCoro::Task<std::optional<BackupVolume>> firstBackupVolume(Database &db);

} // namespace ombrisca::safety::mirror_queries
