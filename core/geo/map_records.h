#pragma once

#include <QByteArray>

#include "core/geo/photo_pin.h"

namespace ombrisca::geo {

// The records the map page takes: pins with a position only, in list order.
// `onlyUnsafe` leaves out the safe ones.
QByteArray pinRecordsJson(const Pins &pins, bool onlyUnsafe = false);

} // namespace ombrisca::geo
