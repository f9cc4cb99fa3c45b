#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "core/geo/area_index.h"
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
//
// The files in view come from the positioned pins the window holds when
// they are what the catalogue holds now (an index of them is made after
// each change of the lists), otherwise from the catalogue: both give the
// same pins in the same order.
class AreaSelection : public QObject
{
    Q_OBJECT
public:
    static constexpr int kDebounceMs = 800;
    // A detail opened less than this ago stays open through the move its
    // opening caused; the volume browser likewise just after it opened.
    static constexpr qint64 kDetailGraceMs = 2'000;
    static constexpr qint64 kBrowserGraceMs = 1'500;
    // How long a filter waits to learn whether the pins held can answer.
    static constexpr int kWorkerWaitMs = 25;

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
    void setWorkerWaitMs(int ms) { m_workerWaitMs = ms; }

    // Whether the last area shown was found among the pins held (rather
    // than read from the catalogue).
    bool lastAreaFromPins() const { return m_lastFromPins; }

Q_SIGNALS:
    // The pins just put on the map by the area filter, by content hash: the
    // thumbnails of the visible pins are worth making now.
    void visiblePinsShown(const QStringList &hashes);
    // One filter has ended (applied, absorbed or dropped).
    void filterFinished();

private:
    QCoro::Task<> applyFilter(area_queries::Area area, QString type);
    void narrowSearch(const area_queries::Area &area);
    // Whether the positioned pins hold what the catalogue holds now, when
    // that is known soon; false otherwise.
    QCoro::Task<bool> pinsCanAnswer();
    // The index of the positioned pins when they can answer for the
    // catalogue; null when the catalogue has to.
    QCoro::Task<std::shared_ptr<const AreaIndex>> heldIndex();
    // The index of this list, made unless it is there (one build at a time).
    QCoro::Task<std::shared_ptr<const AreaIndex>> indexOf(Pins listed);
    QCoro::Task<> prepareIndex();
    // The thumbnails of the files just shown, by hash, made off the event
    // loop; dropped when another area is under way.
    QCoro::Task<> askThumbnails(Pins pins, int generation);

    GeoContext m_ctx;
    PinLoader &m_pins;
    QTimer m_debounce;
    area_queries::Area m_pendingArea;
    QString m_pendingType;
    // Raised by every filter that queries: one that ends after a later one
    // began is not shown.
    int m_generation = 0;
    std::shared_ptr<const AreaIndex> m_index;
    bool m_building = false;
    bool m_prepareQueued = false;
    bool m_lastFromPins = false;
    int m_workerWaitMs = kWorkerWaitMs;
};

} // namespace ombrisca::geo
