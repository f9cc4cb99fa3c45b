#include "core/geo/area_selection.h"

#include <QPointer>

#include <cmath>

#include "core/base/format.h"
#include "core/base/log_service.h"
#include "core/geo/map_records.h"
#include "core/geo/map_view_state.h"
#include "core/geo/pin_loader.h"
#include "core/platform/app_paths.h"

namespace ombrisca::geo {

namespace {

QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Milliseconds since `when`, -1 when it was never noted.
qint64 since(const std::optional<QDateTime> &when, const QDateTime &now)
{
    return when ? when->msecsTo(now) : -1;
}

bool isMoveOrZoom(const QString &type)
{
    return type == QLatin1String("move") || type == QLatin1String("zoom");
}

} // namespace

AreaSelection::AreaSelection(GeoContext context, PinLoader &pins, QObject *parent)
    : QObject(parent), m_ctx(context), m_pins(pins)
{
    m_debounce.setSingleShot(true);
    m_debounce.setInterval(kDebounceMs);
    connect(&m_debounce, &QTimer::timeout, this, [this]() {
        async::launch(applyFilter(m_pendingArea, m_pendingType), QStringLiteral("[applyFilter] errore"));
    });
}

void AreaSelection::onAreaMessage(const QString &type, double latMin, double latMax, double lngMin, double lngMax)
{
    const area_queries::Area area{latMin, latMax, lngMin, lngMax};
    if (!isMoveOrZoom(type)) {
        async::launch(applyFilter(area, type), QStringLiteral("[applyFilter] errore"));
        return;
    }
    MapViewState &view = m_ctx.view;
    const QDateTime now = this->now();
    const qint64 sinceDetail = since(view.detailOpenedAt, now);
    LogService::write(QStringLiteral("[MAP] %1 event — selectedPin=%2 sinceDetail=%3ms suppress=%4")
                          .arg(type, view.selectedPin ? view.selectedPin->name : QStringLiteral("null"),
                               argText(sinceDetail), flag(view.suppressNextMapMove)));
    if (view.suppressNextMapMove) {
        LogService::write(QStringLiteral("[MAP] %1 sopresso da _suppressNextMapMove").arg(type));
        view.suppressNextMapMove = false;
        return;
    }
    bool changed = false;
    if (view.selectedPin && (sinceDetail < 0 || sinceDetail >= kDetailGraceMs) && view.showMapPanel
        && !view.detailNavList && !(placingOnMap && placingOnMap())) {
        LogService::write(
            QStringLiteral("[MAP] %1 chiude dettaglio (sinceDetail=%2ms > 2000)").arg(type, argText(sinceDetail)));
        view.selectedPin.reset();
        changed = true;
    }
    if (view.browserMode) {
        const qint64 sinceBrowser = since(view.browserNavAt, now);
        if (sinceBrowser < 0 || sinceBrowser >= kBrowserGraceMs) {
            if (leaveBrowser)
                leaveBrowser();
            else
                view.browserMode = false;
            changed = true;
        }
    }
    if (changed)
        view.notify();
    m_pendingArea = area;
    m_pendingType = type;
    m_debounce.start();
}

void AreaSelection::narrowSearch(const area_queries::Area &area)
{
    MapViewState &view = m_ctx.view;
    if (view.suppressNextMapMove || (view.searchKeepUntil && *view.searchKeepUntil > now())) {
        // The program moved the map to the search's own hits: they stay
        // listed whole.
        view.suppressNextMapMove = false;
        view.filteredPins = view.searchResults;
        view.notify();
        return;
    }
    Pins inside;
    Pins unplaced;
    for (const PinRef &pin : *view.searchResults) {
        if (std::isnan(pin->lat) || std::isnan(pin->lng) || (pin->lat == 0 && pin->lng == 0))
            unplaced << pin;
        else if (pin->lat != 0 && area.contains(pin->lat, pin->lng))
            inside << pin;
    }
    if (inside.isEmpty()) {
        view.filteredPins = view.searchResults;
    } else {
        Pins listed = inside;
        listed << unplaced;
        view.filteredPins = makePinList(std::move(listed));
    }
    view.notify();
    // No hit in view: the map is empty until the next move.
    m_pins.sendToMap(inside, PinLoader::MapUpdate::Replace);
}

QCoro::Task<> AreaSelection::applyFilter(area_queries::Area area, QString type)
{
    struct Finished
    {
        QPointer<AreaSelection> self;
        ~Finished()
        {
            if (self)
                Q_EMIT self->filterFinished();
        }
    } finished{this};
    if (!m_ctx.life.alive())
        co_return;
    MapViewState &view = m_ctx.view;
    view.areaLatMin = area.latMin;
    view.areaLatMax = area.latMax;
    view.areaLngMin = area.lngMin;
    view.areaLngMax = area.lngMax;
    if (view.textSearchActive) {
        narrowSearch(area);
        co_return;
    }
    view.suppressNextMapMove = false;
    Database *db = m_ctx.stores.db();
    if (!db || db->isClosed())
        co_return;
    const int generation = ++m_generation;
    // What the panel lists, what the map is sent and what is worth a
    // thumbnail, all made off the event loop: a wide view holds a few
    // hundred thousand files.
    struct Found
    {
        PinList pins;
        QByteArray records;
        QStringList placed;
    };
    Found found;
    try {
        found = co_await db->readOnly([area, profile = userProfileDir()](sql::Connection &c) {
            Found result{makePinList(area_queries::filesInArea(c, area, profile)), {}, {}};
            result.records = pinRecordsJson(*result.pins);
            for (const PinRef &pin : std::as_const(*result.pins)) {
                if (pin->hasPosition())
                    result.placed << pin->id.toString();
            }
            return result;
        });
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("[applyFilter] errore: %1").arg(QString::fromUtf8(e.what())));
        co_return;
    }
    // A later area has been asked for meanwhile: its answer is the one shown.
    if (!finished.self || !m_ctx.life.alive() || generation != m_generation)
        co_return;
    const bool whole = area.wholeWorld();
    const auto listArea = [&]() {
        view.filteredPins = found.pins;
        view.mapFiltered = !whole;
    };
    if (isMoveOrZoom(type)) {
        if (view.suppressNextMapMove) {
            view.suppressNextMapMove = false;
            if (!view.textSearchActive)
                listArea();
        } else {
            view.textSearchActive = false;
            listArea();
        }
    } else if (!view.textSearchActive) {
        listArea();
    }
    view.notify();
    m_pins.sendRecordsToMap(found.records, PinLoader::MapUpdate::Replace);
    LogService::write(QStringLiteral("[applyFilter] setPins %1 pin → mappa").arg(argText(found.placed.size())));
    Q_EMIT visiblePinsShown(found.placed);
}

} // namespace ombrisca::geo
