#pragma once

#include <QString>
#include <QStringList>

#include <optional>

#include "core/base/async.h"
#include "core/base/database.h"

// The upload commands' own statements on the catalogue.
namespace ombrisca::phonelink::transfer_queries {

// Of the hashes, those no file has.
QStringList unknownHashes(sql::Connection &c, const QStringList &hashes);

// Files with a copy in status ok.
QCoro::Task<QStringList> hashesWithOkCopy(Database &db);

// The files of that name and size with a live copy, oldest first.
QCoro::Task<QList<qint64>> namesakesWithLiveCopy(Database &db, const QString &name, qint64 size);

// The file takes the phone's hash. Throws when another row already holds it.
QCoro::Task<> adoptHash(Database &db, qint64 fileId, const QString &hash);

// A position sent with a file goes to every file of that name and size that
// has none yet.
void setPositionOnNamesakes(sql::Connection &c, double lat, double lng, const QString &name, qint64 size);
QCoro::Task<> setPositionOnNamesakes(Database &db, double lat, double lng, const QString &name, qint64 size);

// The id of the file with the hash.
std::optional<qint64> fileIdOf(sql::Connection &c, const QString &hash);

// The volume's scan folder, "" when it has none.
QCoro::Task<QString> scanFolderOf(Database &db, qint64 volumeId);

} // namespace ombrisca::phonelink::transfer_queries
