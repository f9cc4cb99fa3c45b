#pragma once

#include <qcoro/qcorotask.h>

#include "core/volumes/volume_context.h"

#include <functional>
#include <optional>

namespace ombrisca::volumes {

// What one reconciliation pass did.
struct ReconcileCounts
{
    int checked = 0;
    int marked = 0;   // recorded copies whose file is gone: status 2 (missing)
    int restored = 0; // missing copies whose file is back
    int offline = 0;  // copies on volumes not connected now, left as they were
};

// Checks the recorded copies of one connected volume against its disk and
// flips their status: a copy whose file is gone becomes missing, a missing
// one whose file is back is restored (0 on a backup volume, 1 elsewhere). No
// row is deleted. Errors are logged, never thrown.
QCoro::Task<ReconcileCounts> reconcileStaleCopiesForVolume(VolumeContext ctx, qint64 volumeId);

// The same over the whole catalogue, at most once a day (the setting
// reconcile_stale_copies_last_run). Copies on volumes that are not connected
// now are left alone: a disk in a drawer is not a disk whose files are gone;
// so it runs once the drive watcher has looked at every drive. None when it
// did not run (too soon, or an error, which is logged).
QCoro::Task<std::optional<ReconcileCounts>> reconcileStaleCopies(
    VolumeContext ctx, std::function<qint64()> nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); });

} // namespace ombrisca::volumes
