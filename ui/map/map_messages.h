#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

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

// The same records as the page's columns: `pinsFromColumns({...})`, an
// expression that gives back the list of pins. None when the text is not a
// list of the map's records (each with exactly id, lat, lng, name, date,
// copies, isSafe, hasPc); the statements above then hand the page the records
// as they are.
std::optional<QString> pinColumnsExpression(const QByteArray &records);

} // namespace ombrisca::ui
