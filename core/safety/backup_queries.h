#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QVariant>

#include <optional>

#include "core/base/sqlite.h"

// The statements of the backup runs.
namespace ombrisca::safety::backup_queries {

// One copy to bring onto the backup volume: the file, the copy, and where
// the copy's volume keeps its folders.
struct Source
{
    qint64 fileId = 0;
    QString hash;
    QString name;
    qint64 size = 0;
    QVariant mediaType;
    QString path;
    qint64 volumeId = 0;
    std::optional<QString> scanFrom;
    std::optional<QString> rootPath;
};

// Every live copy (ok or local) with a path on a volume other than the
// backup volume: files already safe are sources too, and are found present.
QList<Source> sources(sql::Connection &c, qint64 backupVolumeId);

// "file_id|path" of every ok copy already recorded on the backup volume.
QSet<QString> correctRows(sql::Connection &c, qint64 backupVolumeId);
QString rowKey(qint64 fileId, const QString &path);

// The files whose copies are all on phones: at risk, and nothing on this PC
// can be copied for them.
qint64 phoneOnlyFileCount(sql::Connection &c);

} // namespace ombrisca::safety::backup_queries
