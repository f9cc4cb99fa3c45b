#pragma once

#include "core/base/host_life.h"
#include "core/base/phone_activity.h"
#include "core/base/stores.h"
#include "core/catalogue/catalogue_counts.h"
#include "core/catalogue/paths.h"

namespace ombrisca::volumes {

// What the volume subsystem works on: the catalogue and settings, the map of
// connected volumes (which its parts keep up to date), whether the host is
// still there, the phone's activity (scans yield to it) and the catalogue's
// counts. Owned by the program; every part of the subsystem shares it.
struct VolumeContext
{
    const Stores &stores;
    paths::VolumeRoots &roots;
    const HostLife &life;
    const PhoneActivity &phone;
    catalogue::CatalogueCounts &counts;
};

} // namespace ombrisca::volumes
