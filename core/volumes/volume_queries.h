#pragma once

#include <QString>
#include <QVariant>

#include <optional>

#include "core/base/async.h"
#include "core/base/database.h"

// The statements on the volumes table, for every part of the program that
// reads or records volumes.
namespace ombrisca::volumes::volume_queries {

// Every volume row, in id order.
QCoro::Task<sql::Rows> allVolumes(Database &db);

// The volume's row; none when there is no such volume.
QCoro::Task<std::optional<sql::Row>> volumeRow(Database &db, qint64 volumeId);

// The rows whose serial is `serial` or, with `asPrefix`, begins with it, in
// id order.
QCoro::Task<sql::Rows> volumesWithSerial(Database &db, const QString &serial, bool asPrefix);

// Rows registered before serials were kept, named by their root (id, label).
QCoro::Task<sql::Rows> unnamedVolumesAt(Database &db, const QString &rootPath);

QCoro::Task<> setSerial(Database &db, qint64 volumeId, const QString &serial);

// The volume was seen now, with these sizes.
QCoro::Task<> markSeen(Database &db, qint64 volumeId, qint64 now, const QVariant &totalSize, const QVariant &freeSize);

// A new row; returns its id.
struct NewVolume
{
    QString label;
    int type = 0;
    QString rootPath;
    QString serial;
    QString scanFrom;
    QVariant backupPath;
    bool ignored = false;
    qint64 lastSeen = 0;
    QVariant totalSize;
    QVariant freeSize;
    bool isBackup = false;
};
QCoro::Task<qint64> insertVolume(Database &db, const NewVolume &volume);

// The whole rows of the volumes that are watched (not ignored) and have a
// scan folder, in id order.
QCoro::Task<sql::Rows> watchedVolumes(Database &db);

// Volumes with a scan folder, for finding rows that name one disk twice (id,
// label, serial_number, scan_from, last_scanned).
QCoro::Task<sql::Rows> volumesWithScanFolder(Database &db);

// The watched archive disks (id, label, free_size, total_size).
QCoro::Task<sql::Rows> watchedArchives(Database &db);

// The watched serial-less volume of a folder indexed by hand, if any.
QCoro::Task<std::optional<qint64>> folderVolume(Database &db, const QString &scanFrom, const QString &rootPath);

// What the user may edit of a volume, written as a whole.
QCoro::Task<> saveVolumeSettings(Database &db, qint64 volumeId, const QString &label, bool ignored, bool isBackup,
                                 const QVariant &backupPath);

// What the volume manager's edit dialog writes, as a whole.
QCoro::Task<> saveEditedVolume(Database &db, qint64 volumeId, const QString &label, const QString &scanFrom,
                               bool ignored, bool isBackup, const QVariant &backupPath);

// In a transaction: drops the row.
void deleteVolume(sql::Connection &c, qint64 volumeId);

} // namespace ombrisca::volumes::volume_queries
