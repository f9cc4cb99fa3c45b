#pragma once

#include "core/base/host_life.h"
#include "core/base/stores.h"
#include "core/catalogue/catalogue_counts.h"
#include "core/catalogue/paths.h"

namespace ombrisca::volumes {
class ScanProgress;
}

namespace ombrisca::geo {

class MapViewState;

// What the pins and the map's messages work on: the catalogue, the volumes
// connected now, whether the host is still there, whether a scan runs or
// just ended, the catalogue's counts (the at-risk count is kept here) and
// the view that filters the side panel. Owned by the program.
struct GeoContext
{
    const Stores &stores;
    const paths::VolumeRoots &volumeRoots;
    const HostLife &life;
    const volumes::ScanProgress &scan;
    catalogue::CatalogueCounts &counts;
    MapViewState &view;
};

} // namespace ombrisca::geo
