#include "core/geo/area_selection.h"

#include <QPointer>

#include <cmath>
#include <utility>

#include "core/base/format.h"
#include "core/base/log_service.h"
#include "core/geo/map_records.h"
#include "core/geo/map_view_state.h"
#include "core/geo/pin_loader.h"
#include "core/platform/app_paths.h"
#include "core/platform/platform.h"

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
    // New lists: their index is made before the next move needs it (once
    // for a burst of changes).
    connect(&m_pins, &PinLoader::pinsChanged, this, [this]() {
        if (!m_pins.showsPins || std::exchange(m_prepareQueued, true))
            return;
        QTimer::singleShot(0, this, [this]() {
            m_prepareQueued = false;
            if (m_ctx.life.alive())
                async::launch(prepareIndex(), QStringLiteral("[applyFilter] indice dei pin errore"));
        });
    });
}

QCoro::Task<bool> AreaSelection::pinsCanAnswer()
{
    // The check waits for the catalogue's worker; one busy for longer is
    // most likely writing, and the catalogue answers then, as it can beside
    // the writer.
    struct Race
    {
        async::Latch latch;
        std::optional<bool> current;
    };
    auto race = std::make_shared<Race>();
    const auto check = [](std::shared_ptr<Race> race, PinLoader *pins) -> QCoro::Task<> {
        race->current = co_await pins->gpsPinsAsRead();
        race->latch.fire();
    };
    async::launch(check(race, &m_pins), QStringLiteral("[applyFilter] errore"));
    QTimer::singleShot(m_workerWaitMs, this, [race]() { race->latch.fire(); });
    co_await race->latch;
    co_return race->current.value_or(false);
}

QCoro::Task<std::shared_ptr<const AreaIndex>> AreaSelection::heldIndex()
{
    const QPointer<AreaSelection> self(this);
    if (!m_pins.showsPins || !co_await pinsCanAnswer() || !self || !m_ctx.life.alive())
        co_return std::shared_ptr<const AreaIndex>();
    co_return co_await indexOf(*m_pins.gpsPins);
}

QCoro::Task<std::shared_ptr<const AreaIndex>> AreaSelection::indexOf(Pins listed)
{
    const QPointer<AreaSelection> self(this);
    // A build under way may be of this very list.
    while (m_building) {
        co_await async::sleepMs(this, 5);
        if (!self)
            co_return std::shared_ptr<const AreaIndex>();
    }
    if (m_index && m_index->isOf(listed))
        co_return std::shared_ptr<const AreaIndex>(m_index); // a copy: QCoro moves from what it returns
    m_building = true;
    // The index of another list answers for nothing any more: the list it
    // keeps goes now rather than after the build.
    m_index.reset();
    std::shared_ptr<const AreaIndex> built;
    try {
        built = co_await async::runPure([listed]() { return AreaIndex::build(listed); });
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("[applyFilter] indice dei pin errore: %1").arg(QString::fromUtf8(e.what())));
    }
    if (!self)
        co_return std::shared_ptr<const AreaIndex>();
    m_building = false;
    if (built)
        m_index = built;
    co_return built;
}

QCoro::Task<> AreaSelection::prepareIndex()
{
    // Lists that cannot answer for the catalogue get no index: the next
    // reload replaces them.
    const QPointer<AreaSelection> self(this);
    if (!m_pins.showsPins || !m_ctx.life.alive())
        co_return;
    const bool asRead = co_await m_pins.gpsPinsAsRead();
    if (!self || !m_ctx.life.alive())
        co_return;
    if (asRead) {
        co_await indexOf(*m_pins.gpsPins);
    } else if (!m_building) {
        // An index of older lists answers for nothing, and would keep the
        // pins of a whole earlier read alive.
        m_index.reset();
    }
}

QCoro::Task<> AreaSelection::askThumbnails(Pins pins, int generation)
{
    const QPointer<AreaSelection> self(this);
    const QStringList placed = co_await async::runPure([pins]() {
        QStringList hashes;
        hashes.reserve(pins.size());
        for (const PinRef &pin : pins) {
            if (pin->hasPosition())
                hashes << pin->id.toString();
        }
        return hashes;
    });
    if (self && m_ctx.life.alive() && generation == m_generation)
        Q_EMIT visiblePinsShown(placed);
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
    AreaAnswer found;
    bool fromPins = false;
    try {
        const std::shared_ptr<const AreaIndex> index = co_await heldIndex();
        if (!finished.self || !m_ctx.life.alive())
            co_return;
        if (index) {
            found = co_await async::runPure([index, area]() { return index->answer(area); });
            fromPins = true;
            if (!finished.self || !m_ctx.life.alive())
                co_return;
        }
        // The lists changed while the answer was made (a reload, files
        // removed): the catalogue answers instead of the pins they held.
        if (index && !index->isOf(*m_pins.gpsPins)) {
            fromPins = false;
            found = AreaAnswer();
        }
        if (!fromPins) {
            db = m_ctx.stores.db();
            if (!db || db->isClosed())
                co_return;
            // What the panel lists and what the map is sent, made off the
            // event loop: a wide view holds a few hundred thousand files.
            const DrivePreference preference =
                drivePreference(platform::current().pathStyle(), userProfileDir(), m_ctx.volumeRoots);
            found = co_await db->readOnly([area, preference](sql::Connection &c) {
                return answerOf(area_queries::filesInArea(c, area, preference));
            });
        }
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
    m_lastFromPins = fromPins;
    m_pins.sendRecordsToMap(found.records, PinLoader::MapUpdate::Replace);
    LogService::write(QStringLiteral("[applyFilter] setPins %1 pin → mappa").arg(argText(found.pins->size())));
    // A list of its own: the panel's may be edited on this thread meanwhile.
    async::launch(askThumbnails(*found.pins, generation), QStringLiteral("[applyFilter] errore"));
}

} // namespace ombrisca::geo
