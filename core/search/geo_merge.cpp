/*
 * Widens a text search with the photos taken in the place its words name. The path runs from the
 * geocoder's answer to an area, then to the database pins inside it, and ends in a merged result
 * list, with the map moved on the way. Small pure functions make the decisions and the log texts,
 * while one coroutine holds the order of steps and reaches the window only through the callbacks
 * of its context. Because a newer search may start during a wait, the generation number is
 * compared again after the geocoder's answer and after the database query, before anything more is
 * changed.
 */
#include "core/search/geo_merge.h"

#include <QLocale>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <exception>

#include "core/base/database.h"
#include "core/base/log_service.h"
#include "core/search/geo_merge_queries.h"

namespace ombrisca::search {

namespace {

constexpr int kListedPositions = 30;
constexpr int kListedNewPins = 40;
constexpr int kListedMerged = 30;
// The limit is inclusive: 100 added pins still schedule the thumbnail refreshes, 101 schedule
// none.
constexpr qsizetype kMostNewPinsToRefetchThumbs = 100;
// Added to the current time to form the moment handed over with a fitted area; a move to a bare
// centre passes no such moment.
constexpr qint64 kKeepResultAfterFitMs = 2200;

QString dayOf(const geo::PhotoPin &pin)
{
    return pin.createdAt ? pin.dateText().left(10) : QStringLiteral("null");
}

QString boxText(const GeoBox &area)
{
    return QStringLiteral("s=%1 n=%2 w=%3 e=%4")
        .arg(coordinateText(area.south), coordinateText(area.north), coordinateText(area.west),
             coordinateText(area.east));
}

// The margin is in degrees and applies to each side, so 0.8 gives a box 1.6 degrees high and wide.
// GeoBox is filled in the order south, north, west, east.
GeoBox around(double lat, double lon, double margin)
{
    return {lat - margin, lat + margin, lon - margin, lon + margin};
}

QSet<QString> idsOf(const geo::Pins &pins)
{
    QSet<QString> ids;
    ids.reserve(pins.size());
    for (const auto &pin : pins)
        ids.insert(pin->id);
    return ids;
}

geo::Pins onMap(const geo::Pins &pins)
{
    geo::Pins placed;
    for (const auto &pin : pins) {
        if (hasMapPosition(*pin))
            placed.append(pin);
    }
    return placed;
}

} // namespace

SearchLog::SearchLog(Sink sink) : m_sink(std::move(sink)) {}

// Only the exact texts "#log0", "#log1" and "#log2" match, after trimming. Anything else, "#log3"
// included, returns false and leaves the level alone. The confirmation goes through write(), so it
// appears even when the new level is 0.
bool SearchLog::applyCommand(const QString &text)
{
    const QString command = text.trimmed();
    for (int level = 0; level <= 2; ++level) {
        if (command == QStringLiteral("#log%1").arg(level)) {
            m_level = level;
            write(QStringLiteral("[LOG] logLevel impostato a %1").arg(level));
            return true;
        }
    }
    return false;
}

void SearchLog::write(const QString &line) const
{
    if (m_sink)
        m_sink(line);
    else
        logLine(line);
}

// The level filters the output only: the caller has already built the message. Long listings are
// therefore guarded by their own atLeast() test before they are put together.
void SearchLog::geo(int level, const QString &message) const
{
    if (atLeast(level))
        write(QStringLiteral("[GEO] ") + message);
}

// Gives the shortest digits that read back as the same double, with a point as decimal separator
// whatever the locale. The map statements depend on that, since a decimal comma would split one
// coordinate into two arguments.
QString coordinateText(double value)
{
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

// Rejects only the exact point 0,0. A pin at latitude 0 and longitude 9.5 passes here but fails
// hasMapPosition(), which refuses a zero in either coordinate.
bool hasSearchPosition(const geo::PhotoPin &pin)
{
    return pin.hasPosition() && !(pin.lat == 0 && pin.lng == 0);
}

bool hasMapPosition(const geo::PhotoPin &pin)
{
    return pin.hasPosition() && pin.lat != 0 && pin.lng != 0;
}

// The three values go into one arg() call so that a "%2" typed in the search text is not taken for
// a placeholder.
QString searchSummaryLine(const QString &text, qsizetype found, qsizetype withPosition)
{
    return QStringLiteral("[SEARCH] \"%1\" → %2 trovati (%3 con GPS)")
        .arg(text, QString::number(found), QString::number(withPosition));
}

QStringList gpsListLines(const QString &header, const geo::Pins &withPosition)
{
    QStringList lines{header};
    // first() requires a count no larger than the list, hence the min. The closing line still
    // gives the full number: 45 pins yield 30 lines and a footer of 45.
    for (const auto &pin : withPosition.first(std::min<qsizetype>(withPosition.size(), kListedPositions))) {
        lines << QStringLiteral("[GPS_LIST]   %1 %2 (%3,%4)")
                     .arg(dayOf(*pin), pin->name, QString::number(pin->lat, 'f', 4), QString::number(pin->lng, 'f', 4));
    }
    lines << QStringLiteral("[GPS_LIST] --- FINE (%1 GPS) ---").arg(withPosition.size());
    return lines;
}

void logGpsList(const SearchLog &log, const QString &header, const geo::Pins &withPosition)
{
    if (!log.atLeast(1))
        return;
    for (const QString &line : gpsListLines(header, withPosition))
        log.write(line);
}

// Without both city and country, the first two comma-separated parts are kept: "A, B, C" becomes
// "A, B". A text with no comma comes back whole.
QString placeLabel(const GeoPlace &place, const QString &text)
{
    if (place.city && place.country)
        return *place.city + QStringLiteral(", ") + *place.country;
    const QString source = place.formatted ? *place.formatted : text.trimmed();
    return source.split(QStringLiteral(", ")).mid(0, 2).join(QStringLiteral(", "));
}

// Tries the sources from most to least exact: the service's own box, a fixed box for a state or
// region, then one drawn from nearby hits. None is returned without a centre, or for a country
// that came without a box, where a guessed size would mean little. A missing type is treated like
// a town.
std::optional<GeoBox> searchArea(const GeoPlace &place, const geo::Pins &hits, const SearchLog &log)
{
    if (place.bbox)
        return place.bbox;
    if (!place.lat || !place.lon)
        return std::nullopt;
    const double lat = *place.lat;
    const double lon = *place.lon;
    const QString type = place.resultType.value_or(QStringLiteral("null"));
    if (type == QLatin1String("state") || type == QLatin1String("region")) {
        const GeoBox area = around(lat, lon, 2.5);
        log.geo(1, QStringLiteral("bbox state/region centro±2.5: ") + boxText(area));
        return area;
    }
    if (type == QLatin1String("country"))
        return std::nullopt;

    // A town or a street: where the hits themselves were taken near it says
    // more about the area meant than any fixed size.
    qsizetype placed = 0;
    std::optional<GeoBox> near;
    qsizetype nearCount = 0;
    for (const auto &pin : hits) {
        if (!hasMapPosition(*pin))
            continue;
        ++placed;
        // Both differences must be under 1.5 degrees; a hit exactly 1.5 away is left out, so
        // distant hits cannot stretch the box.
        if (std::abs(pin->lat - lat) >= 1.5 || std::abs(pin->lng - lon) >= 1.5)
            continue;
        ++nearCount;
        if (!near) {
            near = GeoBox{pin->lat, pin->lat, pin->lng, pin->lng};
        } else {
            near->south = std::min(near->south, pin->lat);
            near->north = std::max(near->north, pin->lat);
            near->west = std::min(near->west, pin->lng);
            near->east = std::max(near->east, pin->lng);
        }
    }
    log.geo(1, QStringLiteral("no bbox from API (%1), gpsNear=%2/%3)")
                   .arg(type, QString::number(nearCount), QString::number(placed)));
    // The fixed box serves only when no hit is near. Otherwise the hits' extent grows by 0.1 on
    // each side: latitudes 45.2 to 45.4 give 45.1 to 45.5, and a single hit still gets a box 0.2
    // degrees wide rather than a point.
    GeoBox area = around(lat, lon, 0.8);
    if (near)
        area = {near->south - 0.1, near->north + 0.1, near->west - 0.1, near->east + 0.1};
    log.geo(1, QStringLiteral("computed bbox (%1): ").arg(type) + boxText(area));
    return area;
}

QString setViewStatement(double lat, double lon)
{
    return QStringLiteral("map.setView([%1, %2], 6);").arg(coordinateText(lat), coordinateText(lon));
}

// The corners go out as south-west then north-east, latitude first, which differs from the field
// order of GeoBox.
QString fitBoundsStatement(const GeoBox &area)
{
    return QStringLiteral("map.fitBounds([[%1,%2],[%3,%4]], {padding:[20,20]});")
        .arg(coordinateText(area.south), coordinateText(area.west), coordinateText(area.north),
             coordinateText(area.east));
}

// A pin without an id is dropped, as it could not be told apart from the hits.
geo::Pins newAreaPins(const geo::Pins &areaPins, const geo::Pins &hits)
{
    const QSet<QString> existing = idsOf(hits);
    geo::Pins added;
    for (const auto &pin : areaPins) {
        if (!pin->id.isEmpty() && !existing.contains(pin->id))
            added.append(pin);
    }
    return added;
}

// Both conditions must hold. With 8 hits, 25 new pins are too many (25 > 24); with 9 they are
// accepted (25 < 27). Up to 20 new pins pass even when there are no hits at all.
bool areaSwampsHits(qsizetype newCount, qsizetype hitCount)
{
    return newCount > 20 && newCount > 3 * hitCount;
}

QString skippedMergeLine(const QString &text, qsizetype newCount, qsizetype hitCount)
{
    return QStringLiteral("[SEARCH] geo-merge \"%1\": SALTATO — %2 GPS nell'area travolgerebbero i %3 risultati "
                          "testuali, resta sulla ricerca specifica")
        .arg(text, QString::number(newCount), QString::number(hitCount));
}

// Newest first, with undated pins after the dated ones. The sort is stable and the hits are placed
// in front, so on equal dates a hit stays ahead of an added pin.
geo::Pins mergedOrder(const geo::Pins &hits, const geo::Pins &added)
{
    geo::Pins merged = hits + added;
    std::stable_sort(merged.begin(), merged.end(), [](const geo::PinRef &a, const geo::PinRef &b) {
        if (a->createdAt.has_value() != b->createdAt.has_value())
            return a->createdAt.has_value();
        return a->createdAt && *a->createdAt > *b->createdAt;
    });
    return merged;
}

QStringList newPinsListing(const geo::Pins &added)
{
    QStringList lines{QStringLiteral("--- FIRST 20 NEW GPS PINS (sort field) ---")};
    for (const auto &pin : added.first(std::min<qsizetype>(added.size(), kListedNewPins)))
        lines << QStringLiteral("  cre=%1 [%2] %3").arg(dayOf(*pin), pin->mediaType, pin->name);
    lines << QStringLiteral("--- END NEW GPS ---");
    return lines;
}

QStringList mergedListing(const geo::Pins &merged, const geo::Pins &added)
{
    const QSet<QString> isNew = idsOf(added);
    QStringList lines{QStringLiteral("--- TOP-30 MERGED (dateTaken DESC) ---")};
    for (qsizetype i = 0; i < std::min<qsizetype>(merged.size(), kListedMerged); ++i) {
        const geo::PhotoPin &pin = *merged[i];
        // The row number is filled in first, padded to two digits ("03"); the remaining texts
        // follow in a single call, so a percent sign in a file name is not substituted again.
        lines << QStringLiteral("%1 %2 %3 [%4] %5")
                     .arg(i + 1, 2, 10, QLatin1Char('0'))
                     .arg(isNew.contains(pin.id) ? QStringLiteral("*NEW") : QStringLiteral("    "), dayOf(pin),
                          pin.mediaType, pin.name);
    }
    lines << QStringLiteral("--- END TOP-30 ---");
    return lines;
}

namespace {

// The references stay valid across the waits because the calling coroutine owns the objects and
// awaits this one to its end.
QCoro::Task<> runMerge(const QString &text, int generation, const GeoMergeContext &ctx)
{
    const SearchLog &log = ctx.log;
    const auto ids = [&]() { return QStringLiteral("id=%1 cur=%2").arg(generation).arg(ctx.currentGeneration()); };
    const auto current = [&]() { return ctx.currentGeneration() == generation && ctx.alive(); };

    // 1-2. Ask the service; a later search or a closed window drops the
    //      answer.
    log.geo(1, QStringLiteral("geo-merge START ") + ids());
    const GeocoderConfig config = co_await ctx.config();
    if (const auto url = Geocoder::requestUrl(text, config))
        log.geo(1, QStringLiteral("GET ") + Geocoder::loggedUrl(*url));
    const GeocodeResult answer = co_await ctx.geocoder.search(text, config);
    if (answer.error) {
        log.write(QStringLiteral("Geo-merge error: ") + *answer.error);
        co_return;
    }
    log.geo(1, QStringLiteral("HTTP %1 ").arg(answer.status) + ids());
    if (!current()) {
        log.geo(1, QStringLiteral("ABORTED after HTTP (stale)"));
        co_return;
    }
    if (answer.status != 200 || !answer.place)
        co_return;
    const GeoPlace &place = *answer.place;

    // 3-6. The place's label, its area, and the map moved there.
    ctx.setPlace(placeLabel(place, text));
    std::optional<GeoBox> area = place.bbox;
    if (!area && current())
        area = searchArea(place, ctx.results(), log);
    // With no area there is nothing to query: the map is centred if a position is known, and the
    // results stay as they were.
    if (!area) {
        if (place.lat && place.lon)
            ctx.moveMap(setViewStatement(*place.lat, *place.lon), std::nullopt);
        co_return;
    }
    ctx.moveMap(fitBoundsStatement(*area), QDateTime::currentDateTime().addMSecs(kKeepResultAfterFitMs));

    // 7-8. The files taken in the area.
    const geo::Pins inArea = co_await pinsInArea(ctx.db, *area);
    log.geo(1, QStringLiteral("DB: %1 gpsInBbox. ").arg(inArea.size()) + ids());
    if (!current()) {
        log.geo(1, QStringLiteral("ABORTED after DB (stale)"));
        co_return;
    }

    // 9-11. Those that are not hits already, unless they would drown them.
    const geo::Pins hits = ctx.results();
    const geo::Pins added = newAreaPins(inArea, hits);
    log.geo(1, QStringLiteral("newPins=%1 (exist=%2)").arg(added.size()).arg(idsOf(hits).size()));
    if (log.atLeast(2)) {
        for (const QString &line : newPinsListing(added))
            log.geo(2, line);
    }
    if (added.isEmpty() || !ctx.alive()) {
        log.geo(1, QStringLiteral("ABORTED: newPins empty or unmounted"));
        co_return;
    }
    // Stopping here leaves the results and map pins untouched, though the label and the map view
    // have already changed.
    if (areaSwampsHits(added.size(), hits.size())) {
        log.write(skippedMergeLine(text, added.size(), hits.size()));
        co_return;
    }

    // 12-14. The merged result, the thumbnails made meanwhile fetched again,
    //        and the map.
    const geo::Pins merged = mergedOrder(hits, added);
    ctx.setResults(merged);
    log.geo(1, QStringLiteral("MERGED tot=%1").arg(merged.size()));
    if (added.size() <= kMostNewPinsToRefetchThumbs && ctx.timerOwner) {
        for (const auto delay : {ctx.firstBump, ctx.secondBump}) {
            // The callbacks are copied into the timer because it fires after this coroutine may
            // have ended. Qt drops the call if timerOwner is destroyed first, and alive() is asked
            // again at firing time.
            QTimer::singleShot(delay, ctx.timerOwner, [alive = ctx.alive, bump = ctx.bumpThumbs]() {
                if (alive())
                    bump();
            });
        }
    }
    if (log.atLeast(2)) {
        for (const QString &line : mergedListing(merged, added))
            log.geo(2, line);
    }
    log.write(QStringLiteral("[SEARCH] geo-merge \"%1\": +%2 GPS → tot %3")
                  .arg(text, QString::number(added.size()), QString::number(merged.size())));
    // The result list keeps pins without a position; the map receives only those it can place.
    const geo::Pins placed = onMap(merged);
    ctx.setMapPins(placed);
    logGpsList(log, kGpsListMergeHeader, placed);
}

} // namespace

// Takes its arguments by value so they live in the coroutine's frame through every suspension.
// Exceptions end here as a log line; whatever was already set before the throw remains.
QCoro::Task<> mergeGeoResultsForSearch(QString text, int generation, GeoMergeContext context)
{
    try {
        co_await runMerge(text, generation, context);
    } catch (const std::exception &e) {
        context.log.write(QStringLiteral("Geo-merge error: ") + QString::fromUtf8(e.what()));
    } catch (...) {
        context.log.write(QStringLiteral("Geo-merge error: errore sconosciuto"));
    }
}

} // namespace ombrisca::search
