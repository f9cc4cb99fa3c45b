#pragma once

#include <qcoro/qcorotask.h>

#include "core/base/sqlite.h"
#include "core/geo/photo_pin.h"
#include "core/search/geocoder.h"

namespace ombrisca {
class Database;
}

// The place lookup's own reading of the catalogue.
namespace ombrisca::search {

// The files whose position lies in the area (edges included), none at a
// coordinate of exactly 0, newest first (files without a date last), as
// pins: the path is the stored path of a live copy on a volume, one on an
// ordinary volume before one on a backup volume ("" when none); copies
// count each volume once and all phone copies together once; the date only
// for a creation time after 1970; a media type stored as text is kept as it
// is, none reads as "photo". The pins carry no volume of their path.
geo::Pins pinsInArea(sql::Connection &connection, const GeoBox &area);
QCoro::Task<geo::Pins> pinsInArea(Database &db, GeoBox area);

} // namespace ombrisca::search
