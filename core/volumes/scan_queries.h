#pragma once

#include <QHash>
#include <QString>

#include <optional>

#include "core/base/async.h"
#include "core/base/database.h"

// The volume scan's own statements on the catalogue.
namespace ombrisca::volumes::scan_queries {

// Every copy the catalogue holds on the volume: its stored path and its
// file's size. Read straight into the map: a volume can hold a few hundred
// thousand copies, and a rescan of an unchanged disk is mostly this lookup.
QCoro::Task<QHash<QString, qint64>> knownCopies(Database &db, qint64 volumeId);

// In a batch: the path now holds other content, so it is no longer a copy
// of the file it held before.
void forgetOtherFileAt(sql::Connection &c, const QString &path, qint64 volumeId, const QString &hash);

// The copies recorded on the volume (id and stored path).
QCoro::Task<sql::Rows> copiesOnVolume(Database &db, qint64 volumeId);


// The volume was scanned now.
QCoro::Task<> markScanned(Database &db, qint64 volumeId);

} // namespace ombrisca::volumes::scan_queries
