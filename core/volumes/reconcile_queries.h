#pragma once

#include <qcoro/qcorotask.h>

#include <QHash>

#include "core/base/database.h"

#include <utility>
#include <vector>

// The statements of the copy reconciliation (copy_reconcile.h).
namespace ombrisca::volumes::reconcile_queries {

// One recorded copy to check, as read.
struct CopyToCheck
{
    qint64 id = 0;
    int status = 0;
    std::optional<qint64> volumeId;
    QString path; // as stored
};

// The volumes' stored folders and kind, by id, for the copies above.
struct VolumeFolders
{
    std::optional<QString> scanFrom;
    std::optional<QString> rootPath;
    bool isBackup = false;
};

// The recorded copies with a path on the volume (every volume when none),
// whatever their status. Blocking: run it on its own connection.
std::vector<CopyToCheck> copiesToReconcile(sql::Connection &c, std::optional<qint64> volumeId);
QHash<qint64, VolumeFolders> volumeFolders(sql::Connection &c);

// New statuses of copies, (copy id, status) pairs, in one transaction.
QCoro::Task<> setCopyStatuses(Database &db, std::vector<std::pair<qint64, int>> statuses);

// The counts of the diagnosis line: files, copies, volumes, copies naming a
// volume that does not exist, groups of repeated (file, path, volume) rows,
// files with more than five copies.
QCoro::Task<sql::Row> diagnosisCounts(Database &db);
// The device ids with most copies, most first.
QCoro::Task<sql::Rows> topDevices(Database &db, int limit);

} // namespace ombrisca::volumes::reconcile_queries
