#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>

#include <QList>
#include <QSet>

#include <optional>

#include "core/catalogue/at_risk.h"
#include "core/geo/photo_pin.h"

namespace ombrisca::geo {

// What the window shows and how: the map and its panel, the volume browser,
// the open detail, the search and the area that filter the side panel. The
// window's actions and the flows that steer the view write it, then call
// notify(); the window redraws on changed(). Main thread only.
class MapViewState : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Tells the views that the state changed.
    void notify() { Q_EMIT changed(); }

    bool webView2Available = true; // the embedded map browser can be used
    bool mapReady = false;
    // The map area shows a plain dark area while a dialog is open over it.
    bool mapHidden = false;
    // The first move or zoom the page reports (the initial view) is ignored.
    bool mapEventsArmed = false;
    bool showMapPanel = false;
    bool browserMode = false;
    // When the volume browser was last opened.
    std::optional<QDateTime> browserNavAt;

    // What the side panel lists now (possibly the very list of the pins
    // with a position).
    PinList filteredPins = makePinList();
    // The file whose detail is open (null = none).
    PinRef selectedPin;
    // The list the detail steps through when it was opened from the at-risk
    // list (null: the side panel's list, or the recent files).
    PinList detailNavList;
    std::optional<QDateTime> detailOpenedAt;
    bool suppressNextMapMove = false;
    // Views of the side panel that filter the pins.
    bool showOnlyUnsafe = false;
    bool textSearchActive = false;
    bool exactSearch = false;
    bool mapHiddenBySearch = false;
    bool mapFiltered = false;
    // The text of the search field (the window shows it, flows may clear it).
    QString searchText;
    // What the last search found, and which search that was (a later one
    // makes the answers of an earlier one stale); the map keeps showing its
    // hits until searchKeepUntil.
    PinList searchResults = makePinList();
    int searchGeneration = 0;
    std::optional<QDateTime> searchKeepUntil;
    // The place the search text named, as the geocoding service labels it
    // (the side panel's header shows it).
    std::optional<QString> geoPlace;
    // The at-risk view's rows, while it is shown.
    QList<catalogue::AtRiskEntry> unsafeFiles;
    // The files the user selected, by content hash.
    QSet<QString> selection;
    // A volume folder whose files the side panel lists (its label), set by
    // the volume browser; none: the panel lists what the filters above say.
    std::optional<QString> listedFolder;
    // The last area the map reported, in degrees (the whole world at first).
    double areaLatMin = -90, areaLatMax = 90, areaLngMin = -180, areaLngMax = 180;

Q_SIGNALS:
    void changed();
};

} // namespace ombrisca::geo
