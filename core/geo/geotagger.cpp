#include "core/geo/geotagger.h"

#include <QDateTime>
#include <QTimeZone>
#include <QTimer>

#include <cmath>
#include <exception>

#include "core/base/file_names.h"
#include "core/base/i18n.h"
#include "core/base/log_service.h"
#include "core/geo/geotag_queries.h"
#include "core/geo/map_view_state.h"
#include "core/geo/pin_loader.h"
#include "core/platform/app_paths.h"
#include "core/volumes/user_prompts.h"

namespace ombrisca::geo {

namespace {

// The point of the click as the catalogue keeps it: a map scrolled past the
// date line gives longitudes beyond ±180 for the same places, and those are
// brought back into range. Anything else that is not a place is refused.
std::optional<std::pair<double, double>> placeOf(double lat, double lng)
{
    if (!std::isfinite(lat) || !std::isfinite(lng) || lat < -90 || lat > 90)
        return std::nullopt;
    if (lng < -180 || lng > 180)
        lng = std::remainder(lng, 360.0);
    return std::make_pair(lat, lng);
}

QString errorText(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

} // namespace

Geotagger::Geotagger(GeoContext context, PinLoader &pins, QObject *parent)
    : QObject(parent), m_ctx(context), m_pins(pins)
{
}

QString Geotagger::localDay(qint64 msSinceEpoch)
{
    // The same local clock as the dates the panels show, so the day offered
    // is the day the user sees beside the file.
    LocalClock clock;
    const qint64 local = msSinceEpoch + qint64(clock.offsetSeconds(msSinceEpoch)) * 1000;
    return QDateTime::fromMSecsSinceEpoch(local, QTimeZone::utc()).date().toString(Qt::ISODate);
}

QString Geotagger::positionText(double lat, double lng)
{
    return QStringLiteral("(%1, %2)").arg(QString::number(lat, 'f', 4), QString::number(lng, 'f', 4));
}

bool Geotagger::ensureMapVisibleForGeotag()
{
    MapViewState &view = m_ctx.view;
    // The volume browser stays in the side panel beside the map.
    if (view.showMapPanel)
        return false;
    view.showMapPanel = true;
    view.mapHidden = false;
    return true;
}

void Geotagger::begin(State state)
{
    const bool layoutChanged = ensureMapVisibleForGeotag();
    m_state = std::move(state);
    m_state.mode = true;
    if (layoutChanged)
        m_ctx.view.notify();
    Q_EMIT changed();
    const quint64 generation = ++m_generation;
    const QString name = displayFileName(m_state.name);
    const bool folder = !m_state.hash.has_value();
    if (!layoutChanged) {
        Q_EMIT mapGeotagOn(name, folder);
        return;
    }
    // The map view is being laid out now; the page is told a moment later,
    // unless this start was replaced or cancelled meanwhile.
    QTimer::singleShot(kMapShowDelayMs, this, [this, generation, name, folder]() {
        if (generation == m_generation && m_state.mode && m_ctx.life.alive())
            Q_EMIT mapGeotagOn(name, folder);
    });
}

void Geotagger::startGeotag(const QString &hash, const QString &name, const QString &folder,
                            std::optional<qint64> dateMs, std::optional<qint64> volumeId)
{
    begin(State{true, hash, name, folder, dateMs, volumeId});
}

void Geotagger::startGeotagFolder(const QString &folder, const QString &label, std::optional<qint64> volumeId)
{
    begin(State{true, std::nullopt, label, folder, std::nullopt, volumeId});
}

void Geotagger::cancelGeotag()
{
    ++m_generation;
    m_state.mode = false;
    m_state.hash.reset();
    m_state.name.clear();
    Q_EMIT changed();
    Q_EMIT mapGeotagOff();
}

QCoro::Task<bool> Geotagger::writeGeotagSingle(QString hash, double lat, double lng)
{
    Database *db = m_ctx.stores.db();
    if (!db || db->isClosed())
        co_return false;
    co_return co_await geotag_queries::setPosition(*db, hash, lat, lng) > 0;
}

void Geotagger::addPlaceholderPin(const QString &hash, const QString &path, const QString &name, double lat, double lng)
{
    // A file on the map already: its pin moves.
    if (m_pins.movePin(hash, lat, lng))
        return;
    auto pin = std::make_shared<PhotoPin>();
    pin->id = hash;
    pin->path = path;
    pin->name = name;
    pin->lat = lat;
    pin->lng = lng;
    pin->mediaType = QStringLiteral("photo");
    m_pins.gpsPins->append(std::move(pin));
}

void Geotagger::sendPinsToMap()
{
    if (m_ctx.life.alive())
        m_pins.updateMapPins();
}

QCoro::Task<> Geotagger::applyGeotag(double clickedLat, double clickedLng)
{
    // A click the program no longer waits for (the mode was cancelled as it
    // came) places nothing: a cancelled folder would otherwise still be
    // placed, as its folder is kept after a cancel.
    if (!m_state.mode) {
        LogService::write(QStringLiteral("[Geotag] clic sulla mappa fuori dalla modalità posizionamento: ignorato"));
        co_return;
    }
    const State taken = m_state;
    cancelGeotag();
    const auto place = placeOf(clickedLat, clickedLng);
    if (!place) {
        LogService::write(QStringLiteral("[Geotag] posizione non valida (%1, %2): nulla posizionato")
                              .arg(QString::number(clickedLat), QString::number(clickedLng)));
        co_return;
    }
    const auto [lat, lng] = *place;
    Database *db = m_ctx.stores.db();
    if (!db || db->isClosed())
        co_return;
    if (!taken.hash) {
        if (taken.hasFolder())
            co_await applyGeotagBatch(lat, lng, std::nullopt, taken.volumeId, taken.folder);
        co_return;
    }
    const QString hash = *taken.hash;
    try {
        const QString path = co_await geotag_queries::livePath(*db, hash, userProfileDir());
        if (!co_await writeGeotagSingle(hash, lat, lng)) {
            LogService::write(QStringLiteral("[Geotag] %1 (%2) non è più nel catalogo: nulla posizionato")
                                  .arg(taken.name, hash));
            co_return;
        }
        LogService::write(QStringLiteral("[Geotag] %1 posizionata %2").arg(taken.name, positionText(lat, lng)));
        if (!m_ctx.life.alive())
            co_return;
        addPlaceholderPin(hash, path, taken.name, lat, lng);
        m_ctx.view.notify();
        sendPinsToMap();
        // The placeholder shows the place at once; the lists read again a
        // moment later give the file its date, size and copies back, and let
        // the map's moves be answered from them again.
        m_pins.requestReload();

        UserPrompts::GeotagExtension extension;
        extension.name = displayFileName(taken.name);
        extension.folder = taken.folder;
        if (taken.dateMs)
            extension.day = localDay(*taken.dateMs);
        if (taken.hasFolder())
            extension.folderCount =
                co_await geotag_queries::countFolderCandidates(*db, taken.folder, hash, taken.volumeId);
        if (!extension.day.isEmpty())
            extension.dayCount = co_await geotag_queries::countDayCandidates(*db, extension.day, hash);
        if (!m_ctx.life.alive())
            co_return;
        if (extension.folderCount < 1 && extension.dayCount < 1) {
            Q_EMIT shortMessage(QLatin1Char('"') + extension.name + QStringLiteral("\" posizionata ")
                                + positionText(lat, lng));
            co_return;
        }
        if (!m_prompts)
            co_return;
        const UserPrompts::GeotagExtensionAnswer answer = co_await m_prompts->askGeotagExtension(extension);
        if (answer == UserPrompts::GeotagExtensionAnswer::Folder && taken.hasFolder())
            co_await applyGeotagBatch(lat, lng, std::nullopt, taken.volumeId, taken.folder);
        else if (answer == UserPrompts::GeotagExtensionAnswer::Day && !extension.day.isEmpty())
            co_await applyGeotagBatch(lat, lng, extension.day, std::nullopt, std::nullopt);
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("[Geotag] errore posizionando %1: %2").arg(taken.name, errorText(e)));
    }
}

QCoro::Task<int> Geotagger::applyGeotagBatch(double lat, double lng, std::optional<QString> dateFilter,
                                             std::optional<qint64> volumeId, std::optional<QString> folderFilter)
{
    Database *db = m_ctx.stores.db();
    if (!db || db->isClosed() || (!dateFilter && !folderFilter))
        co_return 0;
    const QString profile = userProfileDir();
    int placed = 0;
    try {
        QList<geotag_queries::Placeable> files;
        if (folderFilter)
            files = co_await geotag_queries::unplacedInFolder(*db, *folderFilter, profile, volumeId);
        else
            files = co_await geotag_queries::unplacedOnDay(*db, *dateFilter, profile);
        for (const geotag_queries::Placeable &file : files) {
            if (!co_await writeGeotagSingle(file.hash, lat, lng))
                continue; // gone from the catalogue meanwhile
            ++placed;
            if (m_ctx.life.alive()) {
                addPlaceholderPin(file.hash, file.path, file.name, lat, lng);
                m_ctx.view.notify();
            }
        }
    } catch (const std::exception &e) {
        // What was placed stays placed; the rest keeps no position.
        LogService::write(QStringLiteral("[Geotag] errore dopo %1 file posizionati: %2")
                              .arg(QString::number(placed), errorText(e)));
    }
    LogService::write(QStringLiteral("[Geotag] %1 file posizionati %2 (%3)")
                          .arg(QString::number(placed), positionText(lat, lng),
                               folderFilter ? QStringLiteral("cartella ") + *folderFilter
                                            : QStringLiteral("giorno ") + *dateFilter));
    sendPinsToMap();
    if (placed > 0 && m_ctx.life.alive())
        m_pins.requestReload();
    if (m_ctx.life.alive())
        Q_EMIT shortMessage(tr2("%1 foto posizionate %2", "%1 photos positioned %2")
                                .arg(QString::number(placed), positionText(lat, lng)));
    co_return placed;
}

} // namespace ombrisca::geo
