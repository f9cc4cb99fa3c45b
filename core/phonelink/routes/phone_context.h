#pragma once

#include "core/base/host_life.h"
#include "core/base/phone_activity.h"
#include "core/base/stores.h"
#include "core/catalogue/catalogue_counts.h"
#include "core/catalogue/paths.h"
#include "core/phonelink/identity/phone_identity.h"

namespace ombrisca::thumbs {
class ShellThumbnail;
class ThumbCache;
} // namespace ombrisca::thumbs

namespace ombrisca::volumes {
class ScanProgress;
class VolumeRegistry;
} // namespace ombrisca::volumes

namespace ombrisca::phonelink {

// What the phone's routes work on: the catalogue and settings, the volumes
// connected now, whether the host is still there, the phone's activity, the
// catalogue's counts, the PC's identity, whether a scan runs, where uploads
// find their volume, and the thumbnail cache and helper. Owned by the
// program; every route class shares it.
struct PhoneContext
{
    const Stores &stores;
    const paths::VolumeRoots &volumeRoots;
    const HostLife &life;
    PhoneActivity &activity;
    catalogue::CatalogueCounts &counts;
    PhoneIdentity &identity;
    const volumes::ScanProgress &scan;
    volumes::VolumeRegistry &volumeRegistry;
    thumbs::ThumbCache &thumbCache;
    thumbs::ShellThumbnail &shellThumbnail;

    Database *db() const { return stores.db(); }
    DbPrefs *prefs() const { return stores.prefs(); }
    bool hostAlive() const { return life.alive(); }
};

} // namespace ombrisca::phonelink
