/*
 * Runs the catalogue search behind the search field: it waits for a pause in typing, queries the
 * database, publishes the hits in the shared view state and on the map, then starts a place lookup
 * that may extend them. Two counters keep late answers out. m_latestRequest numbers the text
 * queries as they start, and view.searchGeneration numbers the results as they are shown, which is
 * what a place lookup is checked against. View fields are set before notify(), so listeners see a
 * consistent state.
 */
#include "core/search/search_controller.h"

#include <QDateTime>
#include <QRegularExpression>

#include <exception>

#include "core/base/async.h"
#include "core/base/database.h"
#include "core/base/db_prefs.h"
#include "core/geo/map_view_state.h"
#include "core/geo/pin_loader.h"
#include "core/geo/pin_queries.h"
#include "core/platform/app_paths.h"
#include "core/platform/platform.h"
#include "core/search/search_queries.h"

namespace ombrisca::search {

namespace {

geo::Pins withSearchPosition(const geo::Pins &pins)
{
    geo::Pins placed;
    for (const geo::PinRef &pin : pins) {
        if (hasSearchPosition(*pin))
            placed.append(pin);
    }
    return placed;
}

} // namespace

SearchController::SearchController(geo::GeoContext context, geo::PinLoader &pins, SearchLog &log, QObject *parent)
    : QObject(parent), m_ctx(context), m_pins(pins), m_log(log)
{
    // Single shot, and restarted by each change of text, so only the last text of a burst is
    // searched.
    m_typingPause.setSingleShot(true);
    m_typingPause.setInterval(kTypingPauseMs);
    connect(&m_typingPause, &QTimer::timeout, this, [this]() {
        if (m_ctx.life.alive())
            async::launch(searchPins(m_typed), QStringLiteral("[SEARCH] errore"));
    });
    geocoderConfig = [this]() -> QCoro::Task<GeocoderConfig> {
        // Without a settings store the lookup gets the default address and an empty key.
        if (DbPrefs *prefs = m_ctx.stores.prefs())
            co_return co_await readGeocoderConfig(*prefs);
        co_return GeocoderConfig{};
    };
}

SearchController::~SearchController() = default;

// The pattern is anchored at both ends: "pdf" and " PDF " are file types and name no place, while
// "pdf roma" still may.
bool SearchController::mayNamePlace(const QString &text)
{
    static const QRegularExpression fileType(
        QStringLiteral("^(pdf|jpg|jpeg|png|mp4|mov|avi|mkv|doc|docx|xls|xlsx|txt|zip|rar|svg|gif|bmp|wav|mp3|heic|"
                       "heif|webp)$"),
        QRegularExpression::CaseInsensitiveOption);
    const QString trimmed = text.trimmed();
    return !trimmed.isEmpty() && !fileType.match(trimmed).hasMatch();
}

void SearchController::onSearchChanged(const QString &text)
{
    // Stopped first, so a text still waiting is not searched after a command or after the field
    // was emptied.
    m_typingPause.stop();
    const QString trimmed = text.trimmed();
    if (m_log.applyCommand(trimmed))
        return;
    if (trimmed == QLatin1String("#nosafe")) {
        // Shown instead of whatever text query is still under way.
        ++m_latestRequest;
        if (showAtRisk)
            async::launch(showAtRisk(), QStringLiteral("[SEARCH] #nosafe errore"));
        return;
    }
    if (!trimmed.isEmpty()) {
        // Kept untrimmed; the timer reads it when it fires.
        m_typed = text;
        m_typingPause.start();
        return;
    }
    clearResults();
}

// Covers the three stages a search can be in: waiting for the typing pause, querying the database,
// and looking up its place. Raising a counter does not stop the work, it only makes its answer out
// of date.
void SearchController::dropSearchesUnderWay()
{
    m_typingPause.stop();
    ++m_ctx.view.searchGeneration;
    ++m_latestRequest;
}

void SearchController::clearResults()
{
    geo::MapViewState &view = m_ctx.view;
    // A place lookup still on its way, and a text query, now find their
    // search gone.
    dropSearchesUnderWay();
    view.textSearchActive = false;
    view.geoPlace.reset();
    // A new list replaces the old one here, so the shared pointer changes along with the contents.
    view.searchResults = geo::makePinList();
    view.mapFiltered = false;
    view.filteredPins = geo::makePinList();
    view.mapHiddenBySearch = false;
    view.suppressNextMapMove = true;
    view.notify();
    async::launch(m_pins.refreshPinsFromDb(), QStringLiteral("[SEARCH] ricarica pin errore"));
}

void SearchController::searchFieldAgainLater(int delayMs, bool geocode, bool hideMapIfNoGps)
{
    QTimer::singleShot(delayMs, this, [this, geocode, hideMapIfNoGps]() {
        // The text is read when the delay ends, not when the call was made, so the search uses
        // what the field holds by then and does nothing if it was emptied.
        const QString text = m_ctx.view.searchText;
        if (!m_ctx.life.alive() || text.trimmed().isEmpty())
            return;
        async::launch(searchPins(text, geocode, hideMapIfNoGps), QStringLiteral("[SEARCH] errore"));
    });
}

// The text is taken by value because the coroutine outlives the call, and m_typed may change while
// the query runs.
QCoro::Task<> SearchController::searchPins(QString text, bool geocode, bool hideMapIfNoGps)
{
    if (isSearchCommand(text))
        co_return;
    Database *db = m_ctx.stores.db();
    if (!db || db->isClosed())
        co_return;
    geo::MapViewState &view = m_ctx.view;
    // Numbered only after the checks above, so a call that is refused does not invalidate a query
    // under way. Mode and drive preference are also fixed before the wait, and a later change does
    // not affect this query.
    const int request = ++m_latestRequest;
    const SearchMode mode = view.exactSearch ? SearchMode::Exact : SearchMode::Partial;
    const geo::DrivePreference preference =
        geo::drivePreference(platform::current().pathStyle(), userProfileDir(), m_ctx.volumeRoots);
    QList<SearchHit> hits;
    try {
        hits = co_await runTextSearch(*db, text, mode, preference);
    } catch (const std::exception &e) {
        // The result shown before stays.
        m_log.write(QStringLiteral("[SEARCH] errore: %1").arg(QString::fromUtf8(e.what())));
        co_return;
    }
    // If request 4 is still waiting when request 5 starts, m_latestRequest is 5 by the time 4
    // returns, and its hits are dropped whichever query ends first.
    if (!m_ctx.life.alive() || request != m_latestRequest)
        co_return;
    // Qualified because the member function of the same name would hide the free one.
    const geo::Pins pins = search::searchPins(hits, m_ctx.volumeRoots);
    if (mode == SearchMode::Exact) {
        for (const geo::PinRef &pin : pins)
            m_log.write(QStringLiteral("SEARCH_EXACT hash=%1 name=%2 path=%3").arg(pin->id, pin->name, pin->path));
    }
    // Raised only when the new result is about to be shown. Until then a lookup for the result on
    // screen may still complete.
    const int generation = ++view.searchGeneration;
    const geo::Pins placed = withSearchPosition(pins);
    m_log.write(searchSummaryLine(text, pins.size(), placed.size()));
    logGpsList(m_log, kGpsListTextHeader, placed);

    view.searchResults = geo::makePinList(pins);
    view.filteredPins = view.searchResults;
    view.textSearchActive = true;
    view.mapFiltered = true;
    // The place of an earlier search is not this one's.
    view.geoPlace.reset();
    // The panel is hidden only when there are hits and none has a position; a search without hits
    // leaves it alone. mapHiddenBySearch records that the search, not the user, closed it.
    if (placed.isEmpty() && !pins.isEmpty() && view.showMapPanel && hideMapIfNoGps) {
        view.showMapPanel = false;
        view.mapHiddenBySearch = true;
    }
    view.notify();
    // With no positions to show, the map keeps the pins it had.
    if (!placed.isEmpty())
        m_pins.sendToMap(placed, geo::PinLoader::MapUpdate::Replace);
    if (geocode && mayNamePlace(text))
        async::launch(lookUpPlace(text, generation), QStringLiteral("Geo-merge error"));
}

QCoro::Task<> SearchController::lookUpPlace(QString text, int generation)
{
    co_await mergeGeoResultsForSearch(text, generation, mergeContext());
    // Marks the end of the lookup, not its success: it also follows a failure, which the merge
    // logs instead of throwing.
    Q_EMIT placeLookupFinished();
}

// Binds the database to a reference, so the store must hold one when this is called. The callbacks
// capture the view by reference and read it when they run, so the merge sees the current
// generation and results rather than those at the start.
GeoMergeContext SearchController::mergeContext()
{
    geo::MapViewState &view = m_ctx.view;
    return GeoMergeContext{
        .geocoder = m_geocoder,
        .db = *m_ctx.stores.db(),
        .log = m_log,
        .config = geocoderConfig,
        .currentGeneration = [&view]() { return view.searchGeneration; },
        .alive = [&life = m_ctx.life]() { return life.alive(); },
        .results = [&view]() { return *view.searchResults; },
        .setPlace =
            [&view](const QString &label) {
                view.geoPlace = label;
                view.notify();
            },
        .moveMap =
            [this, &view](const QString &statement, std::optional<QDateTime> keepResultUntil) {
                // The map's answer to this move must not narrow the result.
                view.suppressNextMapMove = true;
                // Without a new time, an earlier one stays in force. Both fields are set before
                // the signal, so whoever runs the statement finds them ready.
                if (keepResultUntil)
                    view.searchKeepUntil = keepResultUntil;
                Q_EMIT mapStatement(statement);
            },
        .setResults =
            [&view](const geo::Pins &merged) {
                // Both fields share one list, so the panel and the search result cannot differ
                // after a merge.
                view.searchResults = geo::makePinList(merged);
                view.filteredPins = view.searchResults;
                view.notify();
            },
        .setMapPins = [this](const geo::Pins &placed) { m_pins.sendToMap(placed, geo::PinLoader::MapUpdate::Replace); },
        .bumpThumbs =
            [this]() {
                // Looked up when the delayed raise runs, so a callback set in the meantime is used
                // and an empty one is skipped.
                if (bumpThumbs)
                    bumpThumbs();
            },
        .timerOwner = this,
        .firstBump = firstThumbBump,
        .secondBump = secondThumbBump,
    };
}

} // namespace ombrisca::search
