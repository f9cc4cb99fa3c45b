#pragma once

#include <QString>

#include "core/base/sqlite.h"
#include "core/geo/photo_pin.h"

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
// lies on a backup volume, the path of one live copy on a volume (one under
// `profile` first; "" when there is none), tags and description.
Pins filesInArea(sql::Connection &connection, const Area &area, const QString &profile);

} // namespace ombrisca::geo::area_queries
