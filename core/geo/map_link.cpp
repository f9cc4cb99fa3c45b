/*
 * Turns events of the map page into changes of the view state, callbacks and opened files. A pin
 * click first shows the detail, if a loaded list holds the pin, then opens the file from the
 * catalogue's copies; area and geotag events go to callbacks, and are dropped while those are
 * unset. The view state and the pin lists are shared with other parts, so code that touches the
 * view asks m_ctx.life first.
 */
#include "core/geo/map_link.h"

#include "core/geo/open_copy.h"

#include <QDateTime>
#include <QFileInfo>

#include "core/base/i18n.h"
#include "core/base/log_service.h"
#include "core/catalogue/catalogue_ops.h"
#include "core/catalogue/paths.h"
#include "core/geo/map_view_state.h"
#include "core/geo/pin_loader.h"
#include "core/platform/app_paths.h"
#include "core/platform/platform.h"
#include "core/volumes/scan_progress.h"

namespace ombrisca::geo {

namespace {

// A linear search by content hash that gives the first match or null. The caller holds its own
// reference to the pin, not a place in the list.
PinRef findPin(const Pins &pins, const QString &id)
{
    for (const PinRef &pin : pins) {
        if (pin->id == id)
            return pin;
    }
    return nullptr;
}

} // namespace

MapLink::MapLink(GeoContext context, PinLoader &pins) : m_ctx(context), m_pins(pins) {}

QCoro::Task<> MapLink::onPinClicked(QString id)
{
    if (id.isEmpty())
        co_return;
    PinRef pin = findPin(*m_pins.gpsPins, id);
    if (!pin)
        pin = findPin(*m_pins.recentFiles, id);
    if (pin && m_ctx.life.alive()) {
        m_ctx.view.detailOpenedAt = QDateTime::currentDateTime();
        // A pin of the map: not a step through the at-risk list.
        m_ctx.view.detailNavList.reset();
        m_ctx.view.suppressNextMapMove = true;
        m_ctx.view.selectedPin = pin;
        // Notified once, after the fields above are set, so that a listener finds the new pin
        // together with the cleared list.
        m_ctx.view.notify();
    }
    // A file no list holds (yet) still opens when a copy of it exists.
    co_await openFileById(id);
}

QCoro::Task<> MapLink::onGeotagClicked(double lat, double lng)
{
    // Calling an empty std::function would throw, so a click without a handler does nothing.
    if (applyGeotag)
        co_await applyGeotag(lat, lng);
}

void MapLink::onViewReported(const QString &type, double latMin, double latMax, double lngMin, double lngMax)
{
    // The first move or zoom is the page settling on its initial view, not
    // the user; a drawn area always counts.
    if (!m_ctx.view.mapEventsArmed && type != QLatin1String("select")) {
        // Moves and zooms pass from the second on. A "select" that comes first is handed on
        // without arming, so the next move is still the one dropped.
        m_ctx.view.mapEventsArmed = true;
        return;
    }
    if (onArea)
        onArea(type, latMin, latMax, lngMin, lngMax);
}

QCoro::Task<> MapLink::onPageFinished()
{
    LogService::write(QStringLiteral("[MAP] onPageFinished — selectedPin=%1 scanning=%2")
                          .arg(m_ctx.view.selectedPin ? m_ctx.view.selectedPin->name : QStringLiteral("null"),
                               m_ctx.scan.running() ? QStringLiteral("true") : QStringLiteral("false")));
    // Awaited so that the callback below finds the pins reloaded; the program may be closing by
    // then, hence the life check after it.
    co_await m_pins.refreshUnlessCurrent(true);
    if (afterPageFinished && m_ctx.life.alive())
        afterPageFinished();
}

// Falls back from the pin lists to the catalogue and last to the hash itself, so a message has
// something to name. The hash is a reference used across an await: the caller must keep it alive
// until the task ends, as openFileById does with its own copy.
QCoro::Task<QString> MapLink::displayName(const QString &hash)
{
    PinRef pin = findPin(*m_pins.gpsPins, hash);
    if (!pin)
        pin = findPin(*m_pins.recentFiles, hash);
    if (pin && !pin->name.isEmpty())
        co_return pin->name;
    if (Database *db = m_ctx.stores.db(); db && !db->isClosed()) {
        const sql::Rows rows =
            co_await db->query(QStringLiteral("SELECT name FROM files WHERE hash = ? LIMIT 1"), sql::params(hash));
        if (!rows.isEmpty()) {
            if (const QString name = rows.first().stringOr(u"name"); !name.isEmpty())
                co_return name;
        }
    }
    co_return hash;
}

QCoro::Task<> MapLink::openFileById(QString hash)
{
    Database *db = m_ctx.stores.db();
    if (!db || db->isClosed() || hash.isEmpty())
        co_return;
    try {
        const QString profile = userProfileDir();
        // Backup volumes first, then copies under the profile, then the
        // rest, the oldest first among equals.
        QList<catalogue::LiveCopy> copies = co_await catalogue::liveCopies(*db, catalogue::FileKey::byHash(hash));
        // Lower ranks are tried first. The empty test matters because every path starts with an
        // empty string, which would put all other copies in rank 1.
        const auto rank = [&profile](const catalogue::LiveCopy &copy) {
            return copy.onBackup ? 0 : !profile.isEmpty() && copy.path.startsWith(profile) ? 1 : 2;
        };
        // The sort must be stable, as equal ranks rely on the order liveCopies gave: ranks 2, 0, 2
        // put the second copy first and keep the other two in order.
        std::stable_sort(copies.begin(), copies.end(),
                         [&rank](const catalogue::LiveCopy &a, const catalogue::LiveCopy &b) { return rank(a) < rank(b); });
        const OpenAttempt opened = co_await openFirstCopyOnDisk(std::move(copies), m_ctx.volumeRoots, m_pins.fileExists);
        if (opened.outcome == OpenAttempt::Outcome::Opened)
            co_return;
        // A copy was found but nothing opens it: the log gets its path and the system's detail,
        // the user only the name.
        if (opened.outcome == OpenAttempt::Outcome::NoApplication) {
            const QString name = co_await displayName(hash);
            const QString said = opened.detail.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(opened.detail);
            LogService::write(QStringLiteral("[MAP] Impossibile aprire %1: nessuna applicazione%2").arg(opened.path, said));
            Q_EMIT shortMessage(
                tr2("Impossibile aprire %1: nessuna applicazione", "Cannot open %1: no application").arg(name));
            co_return;
        }
        const QString name = co_await displayName(hash);
        LogService::write(
            QStringLiteral("[MAP] Impossibile aprire %1 (%2): nessuna copia su un disco collegato").arg(name, hash));
        Q_EMIT shortMessage(tr2("Impossibile aprire %1: file non trovato", "Cannot open %1: file not found").arg(name));
    } catch (const std::exception &e) {
        // A failure ends here with a log line, and the user gets no message.
        LogService::write(QStringLiteral("openFileById error: %1").arg(QString::fromUtf8(e.what())));
    }
}

} // namespace ombrisca::geo
