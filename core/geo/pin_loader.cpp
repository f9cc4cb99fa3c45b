#include "core/geo/pin_loader.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>

#include <QVarLengthArray>

#include <sqlite3.h>

#include <algorithm>
#include <utility>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/base/async.h"
#include "core/base/file_names.h"
#include "core/base/format.h"
#include "core/base/json_text.h"
#include "core/base/log_service.h"
#include "core/catalogue/at_risk.h"
#include "core/catalogue/codes.h"
#include "core/catalogue/paths.h"
#include "core/geo/map_view_state.h"
#include "core/platform/app_paths.h"
#include "core/platform/platform.h"
#include "core/volumes/scan_progress.h"

namespace ombrisca::geo {

PinLoader::PinLoader(GeoContext context, QObject *parent)
    : QObject(parent), fileExists([](const QString &path) { return isRegularFile(path); }), m_ctx(context)
{
    m_reloadTimer.setSingleShot(true);
    m_reloadTimer.setInterval(1'000);
    connect(&m_reloadTimer, &QTimer::timeout, this, [this]() {
        if (m_ctx.life.alive())
            async::launch(reloadIfChanged(), QStringLiteral("[refreshPins] errore"));
    });
}

void PinLoader::requestReload()
{
    if (!m_reloadTimer.isActive())
        m_reloadTimer.start();
}

QCoro::Task<bool> PinLoader::listsAreCurrent()
{
    co_return co_await stampIsCurrent(m_lastStamp);
}

QCoro::Task<bool> PinLoader::gpsPinsAsRead()
{
    co_return co_await stampIsCurrent(m_gpsStamp);
}

// `stamp` is one of this loader's own, read again after the wait.
QCoro::Task<bool> PinLoader::stampIsCurrent(const std::optional<ReadStamp> &stamp)
{
    Database *db = m_ctx.stores.db();
    if (!showsPins || !db || db->isClosed() || !stamp || stamp->db != db)
        co_return false;
    const DrivePreference drives = drivePreference(platform::current().pathStyle(), userProfileDir(), m_ctx.volumeRoots);
    std::optional<std::pair<qint64, qint64>> now;
    try {
        now = co_await db->run([](sql::Connection &c) { return c.changeStamp(); });
    } catch (const std::exception &) {
        // Unknown: read again.
    }
    // Drives connected or gone that hold none of the ranked copies (a
    // standard folder recognised at start-up, a card reader) change no pin.
    co_return now && stamp && *now == stamp->catalogue && drives.sameFor(stamp->rankedVolumes, stamp->drives);
}

QCoro::Task<> PinLoader::reloadIfChanged()
{
    if (m_loading > 0) {
        m_requestedWhileLoading = true;
        co_return;
    }
    const bool current = co_await listsAreCurrent();
    if (!m_ctx.life.alive())
        co_return;
    if (current) {
        LogService::write(QStringLiteral("[refreshPins] catalogo e dischi invariati dall'ultima lettura — "
                                         "ricarica non necessaria"));
        co_return;
    }
    co_await refreshPinsFromDb();
}

QCoro::Task<> PinLoader::refreshUnlessCurrent(bool sendToPage)
{
    // A read under way gives the lists of that moment: wait for it rather
    // than read the same catalogue twice side by side.
    while (m_loading > 0 && m_ctx.life.alive())
        co_await async::sleepMs(this, 50);
    // The first read of a run waits a moment for the drives to be known:
    // what the drive watcher finds (and notes in the catalogue) would make
    // a read before it stale at once.
    for (int waited = 0; showsPins && !m_lastStamp && drivesKnown && !drivesKnown() && m_ctx.life.alive()
                         && waited < 4'000;
         waited += 100)
        co_await async::sleepMs(this, 100);
    while (m_loading > 0 && m_ctx.life.alive())
        co_await async::sleepMs(this, 50);
    if (!m_ctx.life.alive())
        co_return;
    if (co_await listsAreCurrent()) {
        if (sendToPage && m_ctx.life.alive() && m_ctx.view.mapReady)
            Q_EMIT mapPinsReady(pinRecordsJson(*gpsPins, m_ctx.view.showOnlyUnsafe), MapUpdate::Replace);
        co_return;
    }
    if (m_ctx.life.alive())
        co_await refreshPinsFromDb();
}

QCoro::Task<> PinLoader::refreshPinsFromDb()
{
    co_await loadPins();
    // Counted whatever became of the lists (a passing empty answer, a program
    // with no map): the badge and the warnings read the count.
    Database *db = m_ctx.stores.db();
    if (db && !db->isClosed() && m_ctx.life.alive())
        async::launch(refreshUnsafeCount(), QStringLiteral("[refreshPins] conteggio file a rischio errore"));
    if (showsPins && db && !db->isClosed() && m_ctx.life.alive())
        async::launch(reloadDashboard(), QStringLiteral("[refreshPins] dashboard errore"));
}

QCoro::Task<> PinLoader::reloadDashboard()
{
    Database *db = m_ctx.stores.db();
    if (!db || db->isClosed())
        co_return;
    const DashboardFigures figures = co_await loadDashboardFigures(*db, dashboard.figures());
    if (m_ctx.life.alive())
        dashboard.setFigures(figures);
}

QCoro::Task<> PinLoader::reloadForNewCatalogue()
{
    m_lastRead.reset();
    m_lastStamp.reset();
    m_gpsStamp.reset();
    m_resolvedPathCache.clear();
    gpsPins = makePinList();
    recentFiles = makePinList();
    m_ctx.view.filteredPins = gpsPins;
    m_ctx.view.searchResults = makePinList();
    m_ctx.view.selectedPin.reset();
    m_ctx.view.selection.clear();
    sendToMap({}, MapUpdate::ReplaceNoFit);
    Q_EMIT pinsChanged();
    m_ctx.view.notify();
    co_await refreshPinsFromDb();
}

QCoro::Task<> PinLoader::loadPins()
{
    Database *db = m_ctx.stores.db();
    if (!showsPins || !db || db->isClosed())
        co_return;
    const DrivePreference preference =
        drivePreference(platform::current().pathStyle(), userProfileDir(), m_ctx.volumeRoots);
    // A request for a reload that comes while this one reads is one more
    // reload after it: this read may have begun before the change.
    ++m_loading;
    struct Done
    {
        PinLoader *loader;
        ~Done()
        {
            if (--loader->m_loading == 0 && std::exchange(loader->m_requestedWhileLoading, false))
                loader->requestReload();
        }
    } done{this};
    // Where the catalogue stood before the read: any write after it shows
    // as a different stamp, and the next requested reload reads again. A
    // worker that cannot answer leaves no stamp, and every request reads.
    std::optional<std::pair<qint64, qint64>> stamp;
    try {
        stamp = co_await db->run([](sql::Connection &c) { return c.changeStamp(); });
    } catch (const std::exception &) {
    }
    if (!m_ctx.life.alive() || db != m_ctx.stores.db() || db->isClosed())
        co_return;
    QElapsedTimer clock;
    clock.start();
    PinLists loaded;
    try {
        // One read of the catalogue on a connection of its own, off the
        // event loop: both lists and the map's records.
        loaded = co_await db->readOnly([preference, previous = m_lastRead](sql::Connection &c) {
            PinLists lists =
                c.readTransaction([&](sql::Connection &r) { return loadPinLists(r, preference, previous.get()); });
            // The read's own buffers are free now: given back before the
            // records take theirs, the two do not add up in the peak (the
            // allocator would keep them for this thread, in pieces).
            platform::current().releaseFreedMemory();
            lists.records = pinRecordsJson(lists.gps);
            return lists;
        });
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("[refreshPins] errore: %1").arg(QString::fromUtf8(e.what())));
        co_return;
    }
    if (!m_ctx.life.alive())
        co_return;
    LogService::write(QStringLiteral("[refreshPins] queries: %1ms").arg(clock.elapsed()));

    if (loaded.gps.isEmpty() && loaded.recent.isEmpty() && (!gpsPins->isEmpty() || !recentFiles->isEmpty())) {
        LogService::write(QStringLiteral("[refreshPins] DB restituisce vuoto totale con dati esistenti — skip transitorio"));
        co_return;
    }
    const bool postScan =
        m_ctx.scan.lastEnd() && m_ctx.scan.lastEnd()->msecsTo(QDateTime::currentDateTime()) < 30'000;
    if (loaded.gps.isEmpty() && !gpsPins->isEmpty() && (m_ctx.scan.running() || postScan)) {
        LogService::write(QStringLiteral("[refreshPins] GPS vuoto (scanning=%1 postScan=%2) — pin preservati")
                              .arg(m_ctx.scan.running() ? QStringLiteral("true") : QStringLiteral("false"),
                                   postScan ? QStringLiteral("true") : QStringLiteral("false")));
        if (!loaded.recent.isEmpty())
            recentFiles = makePinList(std::move(loaded.recent));
        co_return;
    }
    const bool panelShowedAll = m_ctx.view.filteredPins->isEmpty() || m_ctx.view.filteredPins == gpsPins;
    // The counter's figure comes from the read that made the pins: the two
    // never disagree on screen.
    m_ctx.counts.setTotalFiles(loaded.totalFiles);

    QStringList top;
    for (qsizetype i = 0; i < std::min<qsizetype>(5, loaded.recent.size()); ++i) {
        const PhotoPin &pin = *loaded.recent.at(i);
        top << QStringLiteral("%1 %2").arg(pin.name, pin.createdAt ? pin.dateText() : QStringLiteral("null"));
    }
    LogService::write(QStringLiteral("[refreshPins] top5 _recentFiles dopo update: %1").arg(top.join(QStringLiteral(", "))));

    m_lastRead = std::move(loaded.byFile);
    m_lastStamp.reset();
    if (stamp)
        m_lastStamp = ReadStamp{db, *stamp, preference, loaded.rankedVolumes};
    m_gpsStamp = m_lastStamp;
    const PinList gps = makePinList(std::move(loaded.gps));
    gpsPins = gps;
    recentFiles = makePinList(std::move(loaded.recent));
    if (m_ctx.view.showOnlyUnsafe) {
        Pins unsafe;
        std::copy_if(gps->cbegin(), gps->cend(), std::back_inserter(unsafe),
                     [](const PinRef &pin) { return !pin->isSafe; });
        m_ctx.view.filteredPins = makePinList(std::move(unsafe));
    } else if (m_ctx.view.textSearchActive) {
        // The search result stays as it is.
    } else if (m_ctx.view.mapFiltered) {
        Pins inside;
        std::copy_if(gps->cbegin(), gps->cend(), std::back_inserter(inside), [this](const PinRef &pin) {
            return m_ctx.view.areaLatMin <= pin->lat && pin->lat <= m_ctx.view.areaLatMax && m_ctx.view.areaLngMin <= pin->lng
                   && pin->lng <= m_ctx.view.areaLngMax;
        });
        m_ctx.view.filteredPins = makePinList(std::move(inside));
    } else if (panelShowedAll) {
        m_ctx.view.filteredPins = gps;
    }
    Q_EMIT pinsChanged();

    if (m_ctx.view.mapReady)
        Q_EMIT mapPinsReady(m_ctx.view.showOnlyUnsafe ? pinRecordsJson(*gps, true) : loaded.records, MapUpdate::Replace);
    LogService::write(QStringLiteral("Refresh pins: %1 pin GPS, %2 recenti").arg(argText(gps->size()),
                                                                                 argText(recentFiles->size())));
    // The lists just replaced are gone once the views have redrawn: what
    // they held goes back to the system, off the event loop.
    QTimer::singleShot(0, this, []() {
        QThreadPool::globalInstance()->start([]() { platform::current().releaseFreedMemory(); });
    });
}

QCoro::Task<> PinLoader::refreshUnsafeCount()
{
    Database *db = m_ctx.stores.db();
    if (!db || db->isClosed())
        co_return;
    // Errors are not caught here; they leave through the task to whoever runs it.
    const qint64 atRisk = co_await db->readOnly([](sql::Connection &c) { return catalogue::countAtRisk(c); });
    if (!m_ctx.life.alive())
        co_return;
    m_ctx.counts.setUnsafeCount(atRisk);
}

void PinLoader::updateMapPins()
{
    // With no pins nothing is sent, so the map is not asked to fit an empty set.
    if (gpsPins->isEmpty())
        return;
    if (m_ctx.view.mapReady && m_ctx.life.alive())
        Q_EMIT mapPinsReady(pinRecordsJson(*gpsPins), MapUpdate::ReplaceAndFit);
}

void PinLoader::sendToMap(const Pins &pins, MapUpdate how)
{
    if (m_ctx.view.mapReady && m_ctx.life.alive())
        Q_EMIT mapPinsReady(pinRecordsJson(pins), how);
}

void PinLoader::sendRecordsToMap(const QByteArray &records, MapUpdate how)
{
    if (m_ctx.view.mapReady && m_ctx.life.alive())
        Q_EMIT mapPinsReady(records, how);
}

void PinLoader::removePins(const QSet<QString> &hashes)
{
    if (hashes.isEmpty())
        return;
    // The lists no longer are what was read.
    m_lastStamp.reset();
    m_gpsStamp.reset();
    const auto without = [&hashes](const PinList &list) {
        Pins kept;
        kept.reserve(list->size());
        for (const PinRef &pin : *list) {
            if (!hashes.contains(pin->id))
                kept << pin;
        }
        return kept;
    };
    const bool filteredIsGps = m_ctx.view.filteredPins == gpsPins;
    gpsPins = makePinList(without(gpsPins));
    recentFiles = makePinList(without(recentFiles));
    m_ctx.view.filteredPins = filteredIsGps ? gpsPins : makePinList(without(m_ctx.view.filteredPins));
    m_ctx.view.searchResults = makePinList(without(m_ctx.view.searchResults));
    m_ctx.view.unsafeFiles.removeIf(
        [&hashes](const catalogue::AtRiskEntry &entry) { return hashes.contains(entry.hash); });
    for (const QString &hash : hashes)
        m_ctx.view.selection.remove(hash);
    if (m_ctx.view.selectedPin && hashes.contains(m_ctx.view.selectedPin->id))
        m_ctx.view.selectedPin.reset();
    Q_EMIT pinsChanged();
    m_ctx.view.notify();
}

bool PinLoader::panelShowsAllPins() const
{
    const MapViewState &view = m_ctx.view;
    return view.filteredPins == gpsPins
           || (view.filteredPins->isEmpty() && !view.textSearchActive && !view.mapFiltered && !view.showOnlyUnsafe);
}

void PinLoader::addLivePin(const QString &path, double lat, double lng, std::optional<qint64> takenMs)
{
    auto pin = std::make_shared<PhotoPin>();
    pin->id = path;
    pin->path = path;
    pin->name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    pin->lat = lat;
    pin->lng = lng;
    pin->createdAt = takenMs;
    pin->mediaType = QStringLiteral("photo");
    // The lists no longer are what was read.
    m_lastStamp.reset();
    Pins grown = *gpsPins;
    grown << pin;
    const bool filteredIsGps = panelShowsAllPins();
    gpsPins = makePinList(std::move(grown));
    if (filteredIsGps)
        m_ctx.view.filteredPins = gpsPins;
    Q_EMIT pinsChanged();
    m_ctx.view.notify();
    updateMapPins();
    LogService::write(QStringLiteral("Nuovo pin aggiunto: %1").arg(pin->name));
}

void PinLoader::removeLivePins(const QString &path)
{
    Pins kept;
    kept.reserve(gpsPins->size());
    for (const PinRef &pin : *gpsPins) {
        if (pin->path != path)
            kept << pin;
        else if (pin->id != path)
            m_gpsStamp.reset(); // a pin that was read, not a live one
    }
    if (kept.size() != gpsPins->size()) {
        m_lastStamp.reset();
        const bool filteredIsGps = panelShowsAllPins();
        gpsPins = makePinList(std::move(kept));
        if (filteredIsGps)
            m_ctx.view.filteredPins = gpsPins;
    }
    Q_EMIT pinsChanged();
    m_ctx.view.notify();
    updateMapPins();
    LogService::write(QStringLiteral("Pin rimosso: %1").arg(path));
}

bool PinLoader::movePin(const QString &hash, double lat, double lng)
{
    PinRef moved;
    const auto replaceIn = [&](const PinList &list) {
        for (PinRef &pin : *list) {
            if (pin->id != hash)
                continue;
            if (!moved) {
                moved = std::make_shared<PhotoPin>(*pin);
                moved->lat = lat;
                moved->lng = lng;
            }
            pin = moved;
        }
    };
    replaceIn(gpsPins);
    if (!moved)
        return false;
    // The lists no longer are what was read.
    m_lastStamp.reset();
    m_gpsStamp.reset();
    replaceIn(recentFiles);
    if (m_ctx.view.filteredPins != gpsPins)
        replaceIn(m_ctx.view.filteredPins);
    if (m_ctx.view.searchResults != gpsPins && m_ctx.view.searchResults != m_ctx.view.filteredPins)
        replaceIn(m_ctx.view.searchResults);
    if (m_ctx.view.selectedPin && m_ctx.view.selectedPin->id == hash)
        m_ctx.view.selectedPin = moved;
    return true;
}

QString PinLoader::resolvedPinPath(const PhotoPin &pin)
{
    if (const auto cached = m_resolvedPathCache.constFind(pin.id); cached != m_resolvedPathCache.cend())
        return *cached;
    const paths::PathStyle style = platform::current().pathStyle();
    const QChar sep = style.separator();
    QString t = pin.path;
    if (style.isWindows())
        t.replace(QLatin1Char('/'), QLatin1Char('\\'));
    if (style.isWindows() ? (t.size() >= 2 && t.at(1) == QLatin1Char(':')) : t.startsWith(QLatin1Char('/')))
        return t;
    if (t.isEmpty())
        return pin.path;
    auto tryRoot = [&](const QString &root) -> std::optional<QString> {
        if (root.isEmpty())
            return std::nullopt;
        const QString candidate = root.endsWith(sep) ? root + t : root + sep + t;
        if (!fileExists(candidate))
            return std::nullopt;
        m_resolvedPathCache.insert(pin.id, candidate);
        return candidate;
    };
    if (pin.bestVolumeId) {
        if (const auto it = m_ctx.volumeRoots.constFind(*pin.bestVolumeId); it != m_ctx.volumeRoots.cend()) {
            if (auto found = tryRoot(it->folder))
                return *found;
        }
    }
    // Then every connected volume, in the order of their ids.
    QList<qint64> ids = m_ctx.volumeRoots.keys();
    std::sort(ids.begin(), ids.end());
    for (const qint64 id : ids) {
        if (auto found = tryRoot(m_ctx.volumeRoots.value(id).folder))
            return *found;
    }
    if (pin.bestVolumeId || pin.scanFrom())
        return paths::resolvePinPath(m_ctx.volumeRoots, pin.path, pin.scanFrom(), pin.rootPath(), pin.bestVolumeId);
    return pin.path;
}

} // namespace ombrisca::geo
