#pragma once

#include <qcoro/qcorotask.h>

#include "core/volumes/volume_context.h"

namespace ombrisca::volumes {

// What one reconciliation pass did.
struct ReconcileCounts
{
    int checked = 0;
    int marked = 0;   // recorded copies whose file is gone: status 2 (missing)
    int restored = 0; // missing copies whose file is back
};

// Checks the recorded copies of one connected volume against its disk and
// flips their status: a copy whose file is gone becomes missing, a missing
// one whose file is back is restored (0 on a backup volume, 1 elsewhere). No
// row is deleted. Errors are logged, never thrown.
QCoro::Task<ReconcileCounts> reconcileStaleCopiesForVolume(VolumeContext ctx, qint64 volumeId);

} // namespace ombrisca::volumes
