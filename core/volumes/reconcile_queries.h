#pragma once

#include <qcoro/qcorotask.h>

#include "core/base/database.h"

#include <utility>
#include <vector>

// The statements of the copy reconciliation (copy_reconcile.h).
namespace ombrisca::volumes::reconcile_queries {

// The recorded copies with a path on the volume (every volume when none),
// whatever their status, with the volume's location and kind (cid, path,
// volume_id, status, scan_from, root_path, is_backup).
QCoro::Task<sql::Rows> copiesToReconcile(Database &db, std::optional<qint64> volumeId);

// New statuses of copies, (copy id, status) pairs, in one transaction.
QCoro::Task<> setCopyStatuses(Database &db, std::vector<std::pair<qint64, int>> statuses);

// The counts of the diagnosis line: files, copies, volumes, copies naming a
// volume that does not exist, groups of repeated (file, path, volume) rows,
// files with more than five copies.
QCoro::Task<sql::Row> diagnosisCounts(Database &db);
// The device ids with most copies, most first.
QCoro::Task<sql::Rows> topDevices(Database &db, int limit);

} // namespace ombrisca::volumes::reconcile_queries
