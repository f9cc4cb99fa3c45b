#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>

#include <qcoro/qcorotask.h>

#include "core/geo/area_queries.h"
#include "core/geo/geo_context.h"

namespace ombrisca::geo {

class PinLoader;

// While the map is shown, the side panel follows it: after a move or a zoom
// (once the map has been still for a moment) it lists the photos and videos
// in view, and a rectangle drawn on the map narrows it at once. While a
// search result is shown, the same movements narrow the result to its hits
// in view instead. Moves the program makes itself (a pin click, a search's
// fit) are absorbed once each. Main thread only.
class AreaSelection : public QObject
{
    Q_OBJECT
public:
    static constexpr int kDebounceMs = 800;
    // A detail opened less than this ago stays open through the move its
    // opening caused; the volume browser likewise just after it opened.
    static constexpr qint64 kDetailGraceMs = 2'000;
    static constexpr qint64 kBrowserGraceMs = 1'500;

    AreaSelection(GeoContext context, PinLoader &pins, QObject *parent = nullptr);

    // A message of the page with its four edges: "move" and "zoom" wait for
    // a pause of kDebounceMs (a later one replaces the earlier); "select"
    // and any other type are filtered at once.
    void onAreaMessage(const QString &type, double latMin, double latMax, double lngMin, double lngMax);

    // Whether a move or zoom waits for its pause.
    bool debouncePending() const { return m_debounce.isActive(); }

    // The clock of the grace periods and of the search's keep-until; tests
    // set their own.
    std::function<QDateTime()> now = []() { return QDateTime::currentDateTime(); };
    // Whether a file waits to be placed by a click on the map: its detail
    // stays open through the moves (showing the map for it makes one).
    std::function<bool()> placingOnMap;
    // Leaves the volume browser (by default only its flag is cleared).
    std::function<void()> leaveBrowser;
    void setDebounceMs(int ms) { m_debounce.setInterval(ms); }

Q_SIGNALS:
    // The pins just put on the map by the area filter, by content hash: the
    // thumbnails of the visible pins are worth making now.
    void visiblePinsShown(const QStringList &hashes);
    // One filter has ended (applied, absorbed or dropped).
    void filterFinished();

private:
    QCoro::Task<> applyFilter(area_queries::Area area, QString type);
    void narrowSearch(const area_queries::Area &area);

    GeoContext m_ctx;
    PinLoader &m_pins;
    QTimer m_debounce;
    area_queries::Area m_pendingArea;
    QString m_pendingType;
    // Raised by every filter that queries: one that ends after a later one
    // began is not shown.
    int m_generation = 0;
};

} // namespace ombrisca::geo
