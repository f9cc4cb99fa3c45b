#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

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
// first), with their map records made once: what the area query gives for
// a rectangle when the catalogue is as the list was read. Built off the
// event loop (half a second for 400,000 pins, nearly all of it the records;
// pins shared with the index before cost nothing); immutable after.
class AreaIndex
{
public:
    // `previous` lends the records of the pins both lists hold (the pin
    // loader keeps the pins of unchanged files from one read to the next).
    // Throws when the records cannot be told apart (never expected).
    static std::shared_ptr<const AreaIndex> build(Pins listed, const AreaIndex *previous = nullptr);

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

    qsizetype size() const { return m_pins.size(); }

private:
    AreaIndex() = default;
    // The record of the i-th pin, in this index's text or another's.
    QByteArrayView record(qsizetype i) const;
    static QByteArrayView recordIn(const QByteArray &text, const std::vector<qsizetype> &ends, qsizetype i);

    struct Place
    {
        double lat;
        double lng;
    };
    Pins m_source; // keeps the listed pins' storage, for isOf()
    Pins m_pins; // the photos and videos read from the catalogue, in list order
    std::vector<Place> m_places; // their positions, by the same index
    QByteArray m_records; // their records, as pinRecordsJson writes a list of them
    std::vector<qsizetype> m_recordEnds; // where each one's record ends
    QByteArray m_timeZone; // the dates of the records are local time there
};

} // namespace ombrisca::geo
