#include "core/geo/map_link.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include "core/base/log_service.h"
#include "core/catalogue/paths.h"
#include "core/geo/pin_loader.h"
#include "core/lifecycle/ombrisca.h"
#include "core/platform/app_paths.h"
#include "core/platform/platform.h"
#include "core/volumes/scan_progress.h"

namespace ombrisca::geo {

namespace {

PinRef findPin(const Pins &pins, const QString &id)
{
    for (const PinRef &pin : pins) {
        if (pin->id == id)
            return pin;
    }
    return nullptr;
}

} // namespace

MapLink::MapLink(Ombrisca &app) : m_app(app) {}

QCoro::Task<> MapLink::onMapAreaSelected(QString text)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        co_return;
    const QJsonObject message = doc.object();
    const QJsonValue typeValue = message.value(QLatin1String("type"));
    if (!typeValue.isUndefined() && !typeValue.isString())
        co_return;
    const QString type = typeValue.isString() ? typeValue.toString() : QStringLiteral("select");

    if (type == QLatin1String("pin")) {
        const QJsonValue idValue = message.value(QLatin1String("id"));
        if (!idValue.isUndefined() && !idValue.isString())
            co_return;
        const QString id = idValue.toString();
        if (id.isEmpty())
            co_return;
        PinRef pin = findPin(*m_app.gpsPins, id);
        if (!pin)
            pin = findPin(*m_app.recentFiles, id);
        if (pin && m_app.hostAlive()) {
            m_app.detailOpenedAt = QDateTime::currentDateTime();
            m_app.suppressNextMapMove = true;
            m_app.selectedPin = pin;
            m_app.refresh();
        }
        // A file no list holds (yet) still opens when a copy of it exists.
        co_await openFileById(id);
        co_return;
    }

    if (type == QLatin1String("geotag")) {
        const QJsonValue lat = message.value(QLatin1String("lat"));
        const QJsonValue lng = message.value(QLatin1String("lng"));
        if (!lat.isDouble() || !lng.isDouble())
            co_return;
        if (applyGeotag)
            co_await applyGeotag(lat.toDouble(), lng.toDouble());
        co_return;
    }

    double edges[4];
    const char *const keys[] = {"latMin", "latMax", "lngMin", "lngMax"};
    for (int i = 0; i < 4; ++i) {
        const QJsonValue value = message.value(QLatin1String(keys[i]));
        if (!value.isDouble())
            co_return;
        edges[i] = value.toDouble();
    }
    // The first move or zoom is the page settling on its initial view, not
    // the user; a drawn area always counts.
    if (!m_app.mapEventsArmed && type != QLatin1String("select")) {
        m_app.mapEventsArmed = true;
        co_return;
    }
    if (onArea)
        onArea(type, edges[0], edges[1], edges[2], edges[3]);
}

QCoro::Task<> MapLink::onPageFinished()
{
    LogService::write(QStringLiteral("[MAP] onPageFinished — selectedPin=%1 scanning=%2")
                          .arg(m_app.selectedPin ? m_app.selectedPin->name : QStringLiteral("null"),
                               m_app.scanProgress().running() ? QStringLiteral("true") : QStringLiteral("false")));
    co_await m_app.pins().refreshPinsFromDb();
}

QCoro::Task<> MapLink::openFileById(QString hash)
{
    Database *db = m_app.db();
    if (!db || db->isClosed() || hash.isEmpty())
        co_return;
    try {
        const QString profile = userProfileDir();
        const auto rows = co_await db->query(
            QStringLiteral("SELECT c.path, c.volume_id, c.device_id, v.scan_from, v.root_path "
                           "FROM copies c JOIN files f ON f.id = c.file_id "
                           "LEFT JOIN volumes v ON v.id = c.volume_id "
                           "WHERE f.hash = ? AND c.status IN (0, 1) AND c.path <> '' "
                           "ORDER BY CASE WHEN v.is_backup = 1 THEN 0 "
                           "WHEN ? <> '' AND substr(c.path, 1, length(?)) = ? THEN 1 ELSE 2 END, c.id"),
            sql::params(hash, profile, profile, profile));
        for (const sql::Row &row : rows) {
            const auto volumeId = row.optInt(u"volume_id");
            // A phone's copy names a path on the phone; on this PC the same
            // text could name an unrelated file.
            if (!volumeId && row.stringOr(u"device_id") != QLatin1String("pc_local"))
                continue;
            const QString path = paths::resolvePinPath(m_app.volumeRoots, row.stringOr(u"path"), row.optString(u"scan_from"),
                                                      row.optString(u"root_path"), volumeId);
            if (!m_app.pins().fileExists(path))
                continue;
            platform::current().openFile(path);
            co_return;
        }
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("openFileById error: %1").arg(QString::fromUtf8(e.what())));
    }
}

} // namespace ombrisca::geo
