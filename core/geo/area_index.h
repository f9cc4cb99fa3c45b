#pragma once

#include <QByteArray>

#include <memory>
#include <vector>

#include "core/geo/area_queries.h"
#include "core/geo/photo_pin.h"

// The area filter's answer from the pins the window holds: a view of the
// whole country holds a few hundred thousand files, which the catalogue
// cannot even list within a map move, while the positioned pins are in
// memory already.
namespace ombrisca::geo {

// What one area filter gives the side panel and the map.
struct AreaAnswer
{
    PinList pins = makePinList(); // newest first
    QByteArray records; // the map's records of those with a position (pinRecordsJson)
};

// The answer made of pins read from the catalogue.
AreaAnswer answerOf(Pins pins);

// Whether a pin of the lists was read from the catalogue. A live pin of a
// watched folder, like a pin a geotag placed since the read, has a path but
// no copy counted, which no pin read from the catalogue has (a geotag also
// writes the catalogue, after which the lists answer for nothing until they
// are read again).
inline bool wasRead(const PhotoPin &pin)
{
    return pin.copies > 0 || !pin.hasPc();
}

// The photos and videos of one positioned pin list (the pin loader's, newest
// first), with their positions side by side: what the area query gives for
// a rectangle when the catalogue is as the list was read. Holds no copy of
// the pins nor of their records (some 200 bytes a pin, 80 MiB for 400,000):
// an answer writes the records of the pins it finds. Built off the event
// loop in about a tenth of a second for 400,000 pins, most of it the local
// time offsets of their dates; immutable after.
class AreaIndex
{
public:
    static std::shared_ptr<const AreaIndex> build(Pins listed);

    // Whether this index was built from this very list, unchanged since:
    // lists are copied on write, so a list that was edited, or another
    // list, holds other storage.
    bool isOf(const Pins &listed) const
    {
        return listed.size() == m_source.size() && listed.constData() == m_source.constData();
    }

    // The pins in the area (edges included), in list order, with their
    // records.
    AreaAnswer answer(const area_queries::Area &area) const;

    qsizetype size() const { return qsizetype(m_places.size()); }
    // What the positions take, beside the list the index shares and the
    // clock of their dates.
    std::size_t heldBytes() const
    {
        return m_places.capacity() * sizeof(Place) + m_at.capacity() * sizeof(quint32);
    }

private:
    // The map's records of these pins of the index, as pinRecordsJson
    // writes them.
    QByteArray recordsOf(const Pins &pins) const;

    static constexpr qsizetype kPinsPerPart = 10'000;
    static constexpr qsizetype kParts = 8;

    AreaIndex() = default;

    struct Place
    {
        double lat;
        double lng;
    };
    Pins m_source; // the listed pins, shared with the list
    std::vector<Place> m_places; // the positions of the photos and videos read from the catalogue
    std::vector<quint32> m_at; // where each of them is in m_source, by the same index
    // The local time offsets of their dates, all asked at the build: the
    // system's answer costs a lock each time.
    mutable LocalClock m_clock;
    QByteArray m_timeZone; // the zone m_clock's offsets are of
};

} // namespace ombrisca::geo
