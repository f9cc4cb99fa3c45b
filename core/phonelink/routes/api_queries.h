#pragma once

#include <QString>
#include <QStringList>

#include "core/base/async.h"
#include "core/base/database.h"

// The phone API's own statements on the catalogue.
namespace ombrisca::phonelink::api_queries {

// The names of files at risk, sorted, at most `limit`.
QCoro::Task<QStringList> atRiskNames(Database &db, int limit);

// Files with a copy in status ok and a copy on a backup volume.
QCoro::Task<QStringList> syncedHashes(Database &db);

// For each file, on how many places it lies: distinct volumes, plus one when
// some copy is on no volume (a phone). Rows: hash, n.
QCoro::Task<sql::Rows> placesPerFile(Database &db);

// The latest upload time of the device (or of the unnamed Android phone of
// older versions); 0 without one.
QCoro::Task<qint64> lastUpload(Database &db, const QString &deviceId);

// Of the asked hashes, those with no live copy with a path outside the
// device: the ones the PC still needs. Each looked up on its own, so the cost
// follows the batch, not the catalogue.
QStringList notHeldElsewhere(sql::Connection &c, const QStringList &hashes, const QString &deviceId);

// The copies listed by the files route, optionally on one volume and
// matching a search on name or path. Rows: cid, hash, name, path, folder,
// size, media_type, status, volume_id, vol_alias, vol_label.
QCoro::Task<sql::Rows> listCopies(Database &db, const QString &volumeId, const QString &search);

// A phone's key for an OTG disk, replacing any earlier one.
QCoro::Task<> storeOtgKey(Database &db, const QString &serial, const QString &keyB64, qint64 now);


} // namespace ombrisca::phonelink::api_queries
