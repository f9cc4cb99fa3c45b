#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/geo/photo_pin.h"
#include "core/search/geocoder.h"

namespace ombrisca {
class Database;
}

namespace ombrisca::search {

// How much the search and the place lookup tell the log: 0 only the one
// "[SEARCH]" line per search and merge, 1 also the steps of the lookup and
// the lists of positions, 2 also the lists of new and merged files. The
// program starts at 0; the user raises it by typing "#log1" or "#log2" in
// the search field. One object per program, shared by the window and the
// command line. Main thread only.
class SearchLog
{
public:
    using Sink = std::function<void(const QString &line)>;

    // Lines go to the program's log unless a sink is given.
    explicit SearchLog(Sink sink = {});

    int level() const { return m_level; }
    void setLevel(int level) { m_level = level; }
    bool atLeast(int level) const { return m_level >= level; }

    // "#log0", "#log1" or "#log2" (without surrounding blanks) set the level
    // and log it; true when the text was one of them.
    bool applyCommand(const QString &text);

    // One line, whatever the level.
    void write(const QString &line) const;
    // "[GEO] " + message, when the level is at least `level`.
    void geo(int level, const QString &message) const;

private:
    Sink m_sink;
    int m_level = 0;
};

// ---- The rules of the place lookup, each on plain values -------------------

// A number as the map's statements and the log write it: the shortest text
// that reads back as the same double.
QString coordinateText(double value);

// The search's test for a hit with a position: both coordinates numbers,
// not both 0.
bool hasSearchPosition(const geo::PhotoPin &pin);
// The map's test after a merge: both coordinates numbers, neither 0.
bool hasMapPosition(const geo::PhotoPin &pin);

// The headers of the two lists of positions: the text hits, and the result
// after a merge.
inline const QString kGpsListTextHeader = QStringLiteral("[GPS_LIST] --- GPS trovati (testo) ---");
inline const QString kGpsListMergeHeader = QStringLiteral("[GPS_LIST] --- GPS dopo geo-merge ---");

// "[SEARCH] \"text\" → N trovati (M con GPS)".
QString searchSummaryLine(const QString &text, qsizetype found, qsizetype withPosition);
// A list of positions for the log: `header`, the first 30 pins as
// "[GPS_LIST]   date name (lat,lng)", and "[GPS_LIST] --- FINE (N GPS) ---"
// with N the number of pins given.
QStringList gpsListLines(const QString &header, const geo::Pins &withPosition);
// The same lines, written when the level is 1 or more.
void logGpsList(const SearchLog &log, const QString &header, const geo::Pins &withPosition);

// The label of the place: "city, country" when both are known, otherwise the
// first two parts of the formatted address (or of the search text).
QString placeLabel(const GeoPlace &place, const QString &text);

// The area whose files join the result: the service's box; without one a
// box around the place by its kind ("state"/"region" ±2.5 degrees, none for
// a country, otherwise the current hits near the place widened by 0.1, or
// ±0.8 when none is near). None also when the place has no position.
std::optional<GeoBox> searchArea(const GeoPlace &place, const geo::Pins &hits, const SearchLog &log);

// The map statements of a lookup.
QString setViewStatement(double lat, double lon);
QString fitBoundsStatement(const GeoBox &area);

// The files of the area that are not hits already (and have an id).
geo::Pins newAreaPins(const geo::Pins &areaPins, const geo::Pins &hits);

// Whether the area's files would drown the text hits: more than 20 of them
// and more than three times as many as the hits.
bool areaSwampsHits(qsizetype newCount, qsizetype hitCount);
QString skippedMergeLine(const QString &text, qsizetype newCount, qsizetype hitCount);

// The hits followed by the new pins, newest first, pins without a date last;
// equal dates keep that order.
geo::Pins mergedOrder(const geo::Pins &hits, const geo::Pins &added);

// The level-2 listings of the new and the merged pins (without the "[GEO] "
// of the log).
QStringList newPinsListing(const geo::Pins &added);
QStringList mergedListing(const geo::Pins &merged, const geo::Pins &added);

// ---- The lookup and merge as the search runs it ------------------------------

// What a place lookup works on and where its results go. The window (or
// a test) fills it in; every callback runs on the main thread.
struct GeoMergeContext
{
    Geocoder &geocoder;
    Database &db;
    const SearchLog &log;
    // The service's address and key, read for each lookup.
    std::function<QCoro::Task<GeocoderConfig>()> config;
    // The number of the search shown now, and whether the window is still
    // there: a lookup whose search is no longer shown drops its answer.
    std::function<int()> currentGeneration;
    std::function<bool()> alive;
    // The search's result as it is now.
    std::function<geo::Pins()> results;
    // The place's label for the panel's header.
    std::function<void(const QString &label)> setPlace;
    // A move of the map by the program: the statement to run (the window
    // ignores the one move it causes), and until when moves must not narrow
    // the result to the view (none: no such time).
    std::function<void(const QString &statement, std::optional<QDateTime> keepResultUntil)> moveMap;
    // The merged result (the search's result and the panel's list).
    std::function<void(const geo::Pins &merged)> setResults;
    // The pins for the map, the view unmoved.
    std::function<void(const geo::Pins &pins)> setMapPins;
    // Raises the thumbnail cache version.
    std::function<void()> bumpThumbs;
    // Owns the delayed raises: none runs once it is gone.
    QObject *timerOwner = nullptr;
    std::chrono::milliseconds firstBump{3000};
    std::chrono::milliseconds secondBump{8000};
};

// Asks where the place `text` names lies, moves the map there and adds the
// files taken in its area to the result of search `generation`. Never
// throws: a failure is logged as "Geo-merge error: " and the error.
QCoro::Task<> mergeGeoResultsForSearch(QString text, int generation, GeoMergeContext context);

} // namespace ombrisca::search
