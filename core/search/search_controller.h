#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>

#include <qcoro/qcorotask.h>

#include "core/geo/geo_context.h"
#include "core/geo/photo_pin.h"
#include "core/search/geo_merge.h"
#include "core/search/geocoder.h"

namespace ombrisca::geo {
class PinLoader;
}

namespace ombrisca::search {

// The search field of the window: what typing does (the log commands,
// "#nosafe", the pause before a search, the emptied field), the search
// itself with its hits in the view and on the map, and the place lookup that
// follows it. Owns the typing pause's timer and the geocoding client.
// Main thread only.
class SearchController : public QObject
{
    Q_OBJECT
public:
    static constexpr int kTypingPauseMs = 3000;

    SearchController(geo::GeoContext context, geo::PinLoader &pins, SearchLog &log, QObject *parent = nullptr);
    ~SearchController() override;

    // Every change of the field's text.
    void onSearchChanged(const QString &text);
    // The search now: the text hits in the panel and on the map, then (with
    // `geocode`, unless the text is a bare file type) the place the text may
    // name. `hideMapIfNoGps` false keeps the map shown when no hit has a
    // position. A failing query leaves the previous result shown.
    QCoro::Task<> searchPins(QString text, bool geocode = true, bool hideMapIfNoGps = true);
    // The field's text searched again after `delayMs`, if it is still there
    // (not blank) and the window too.
    void searchFieldAgainLater(int delayMs, bool geocode, bool hideMapIfNoGps);
    // Enter: the pending search after typing is dropped (Enter searches now).
    void stopTypingPause() { m_typingPause.stop(); }
    // The result is being put away (home, the map shown again): what is
    // still under way for it, the pending search after typing too, is
    // dropped when it ends.
    void dropSearchesUnderWay();
    bool typingPausePending() const { return m_typingPause.isActive(); }

    // Whether a place lookup would be asked for this text: not for a bare
    // file type such as "jpg" or "PDF " (nor for a blank text).
    static bool mayNamePlace(const QString &text);

    // The at-risk files instead of a search ("#nosafe").
    std::function<QCoro::Task<>()> showAtRisk;
    // Raises the thumbnail cache version.
    std::function<void()> bumpThumbs;
    // Where the geocoding service is; by default from the settings.
    std::function<QCoro::Task<GeocoderConfig>()> geocoderConfig;
    // When the thumbnails are fetched again after a merge.
    std::chrono::milliseconds firstThumbBump{3000};
    std::chrono::milliseconds secondThumbBump{8000};
    // Tests shorten the pause.
    void setTypingPauseMs(int ms) { m_typingPause.setInterval(ms); }

Q_SIGNALS:
    // A statement for the map page (a move the program makes).
    void mapStatement(const QString &statement);
    // A place lookup started by a search has ended, used or dropped.
    void placeLookupFinished();

private:
    // The emptied field: no result, the full lists back.
    void clearResults();
    QCoro::Task<> lookUpPlace(QString text, int generation);
    GeoMergeContext mergeContext();

    geo::GeoContext m_ctx;
    geo::PinLoader &m_pins;
    SearchLog &m_log;
    Geocoder m_geocoder;
    QTimer m_typingPause;
    QString m_typed;
    // Raised by every search started and every clearing: a text query that
    // ends after a later one began (or after the field was emptied) is not
    // shown.
    int m_latestRequest = 0;
};

} // namespace ombrisca::search
