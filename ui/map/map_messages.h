#pragma once

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

namespace ombrisca::geo {
class MapLink;
}

namespace ombrisca::ui {

// Hands one message the map page posted (JSON text) to the map link as a
// typed call: {type:'pin', id}, {type:'geotag', lat, lng}, or an area
// {type:'move'|'zoom'|'select', latMin, latMax, lngMin, lngMax} (no type
// means 'select'). Anything that is not a message of ours is ignored without
// a word.
QCoro::Task<> deliverMapMessage(geo::MapLink &link, QString text);

// The page statements that put a new list of pins (the map's JSON records)
// on the map: keeping the view, or fitting the view to them.
QString setPinsStatement(const QByteArray &records);
QString updatePinsStatement(const QByteArray &records);
// The pins replaced, the view left where it is.
QString updatePinsNoFitStatement(const QByteArray &records);

} // namespace ombrisca::ui
