#pragma once

#include <QString>

#include "core/base/sqlite.h"
#include "core/geo/photo_pin.h"
#include "core/geo/pin_queries.h"

// The area filter's reading of the catalogue: the photos and videos inside a
// rectangle of the map.
namespace ombrisca::geo::area_queries {

// A rectangle of the map in degrees, edges included.
struct Area
{
    double latMin = -90;
    double latMax = 90;
    double lngMin = -180;
    double lngMax = 180;

    // What the page sends for "no area" (the deselect click): the whole
    // world, give or take a rounding.
    bool wholeWorld() const { return latMin <= -89.9 && latMax >= 89.9 && lngMin <= -179.9 && lngMax >= 179.9; }
    bool contains(double lat, double lng) const
    {
        return latMin <= lat && lat <= latMax && lngMin <= lng && lng <= lngMax;
    }
};

// The photos and videos whose position lies in the area, newest first, as
// pins: copies counted by volume (all phone copies once), safe when a copy
// lies on a backup volume, tags and description, and the best live copy
// with its volume, chosen as the pin loader chooses it with `preference`
// ("" when there is none). A file at exactly (0, 0) has no position, as in
// the pin lists. The same pins as the positioned pin list holds for these
// files.
Pins filesInArea(sql::Connection &connection, const Area &area, const DrivePreference &preference);

} // namespace ombrisca::geo::area_queries
