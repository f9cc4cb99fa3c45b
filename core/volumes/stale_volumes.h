#pragma once

#include "core/base/async.h"

namespace ombrisca {
class Ombrisca;
}

namespace ombrisca::volumes {

// Recomputes the warnings about volumes: how many were not scanned or seen
// for more than the warning days, the message about a backup disk that has
// been away while files are at risk, and the one about an archive disk that
// is not connected or nearly full; the two messages also go out as desktop
// notifications, at most once a day each. Called at start-up, after a
// recognised drive, after a backup and from the settings.
QCoro::Task<> checkStaleVolumes(Ombrisca &app);

} // namespace ombrisca::volumes
