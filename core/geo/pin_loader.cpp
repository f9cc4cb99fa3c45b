#include "core/geo/pin_loader.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>

#include <algorithm>

#include "core/base/app_paths.h"
#include "core/base/async.h"
#include "core/base/json_text.h"
#include "core/base/log_service.h"
#include "core/catalogue/codes.h"
#include "core/lifecycle/ombrisca.h"
#include "core/platform/platform.h"

namespace ombrisca::geo {

namespace {

// The best copy of a file: a live copy with a path on a volume, backup
// volumes first, then volumes on the profile's drive, then any. One
// correlated lookup picks the copy's id; the path and the volume are then
// read from that one row, so they always describe the same copy.
QString bestCopySql(bool liveOnly)
{
    return QStringLiteral(
               "(SELECT c.id FROM copies c LEFT JOIN volumes v ON v.id = c.volume_id "
               "WHERE c.file_id = f.id %1 AND c.path <> '' AND +c.volume_id IS NOT NULL "
               "ORDER BY CASE WHEN v.is_backup = 1 THEN 0 "
               "WHEN c.volume_id IN (SELECT value FROM json_each(?1)) OR v.root_path LIKE ?2 THEN 1 "
               "ELSE 2 END, c.id LIMIT 1) AS best_copy_id")
        .arg(liveOnly ? QStringLiteral("AND c.status IN (0, 1)") : QString());
}

QString pinQuerySql(bool recent)
{
    // Places holding a copy: each volume once, and all phone copies (no
    // volume) together once.
    const QString columns = QStringLiteral(
        "f.hash AS id, f.name, f.lat, f.lng, f.created_at, f.description, f.media_type, f.size, %1, "
        "(SELECT COUNT(DISTINCT c.volume_id) + COALESCE(MAX(c.volume_id IS NULL), 0) "
        " FROM copies c WHERE c.file_id = f.id) AS copies, "
        "EXISTS (SELECT 1 FROM copies c JOIN volumes v ON v.id = c.volume_id "
        " WHERE c.file_id = f.id AND v.is_backup = 1) AS is_safe, "
        "(SELECT GROUP_CONCAT(t.tag, '|') FROM tags t WHERE t.file_id = f.id) AS tags")
                                .arg(bestCopySql(!recent));
    // A live copy in a folder named Download or Downloads keeps a file out of
    // the recent list (LIKE ignores ASCII case).
    const QString where = recent
        ? QStringLiteral(
              "NOT EXISTS (SELECT 1 FROM copies c WHERE c.file_id = f.id AND c.status IN (0, 1) AND ("
              "c.path LIKE '%' || CHAR(92) || 'Download' || CHAR(92) || '%' OR "
              "c.path LIKE '%' || CHAR(92) || 'Downloads' || CHAR(92) || '%' OR "
              "c.path LIKE '%/Download/%' OR c.path LIKE '%/Downloads/%' OR "
              "c.path LIKE 'Download/%' OR c.path LIKE 'Downloads/%'))")
        : QStringLiteral("f.lat IS NOT NULL AND f.lng IS NOT NULL AND NOT (f.lat = 0 AND f.lng = 0)");
    return QStringLiteral(
               "SELECT x.id, x.name, x.lat, x.lng, x.created_at, x.description, x.media_type, x.size, "
               "bc.path AS path, bv.scan_from, bv.root_path, bc.volume_id AS best_vol_id, "
               "x.copies, x.is_safe, x.tags "
               "FROM (SELECT %1 FROM files f WHERE %2) x "
               "LEFT JOIN copies bc ON bc.id = x.best_copy_id "
               "LEFT JOIN volumes bv ON bv.id = bc.volume_id "
               "ORDER BY x.created_at DESC")
        .arg(columns, where);
}

const QString kDateFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz");

} // namespace

DrivePreference drivePreference(const paths::PathStyle &style, const QString &profileDir,
                                const paths::VolumeRoots &roots)
{
    DrivePreference preference;
    if (style.isWindows()) {
        // A profile without a drive is taken to be on C:.
        const QString profile = profileDir.isEmpty() ? QStringLiteral("C:\\Users\\Default") : profileDir;
        preference.rootPattern = QString(profile.left(1) + QLatin1Char('%'));
    }
    const QString profileRoot = style.splitDrive(profileDir).root;
    for (auto it = roots.cbegin(); it != roots.cend(); ++it) {
        if (!profileDir.isEmpty() && it->driveRoot.compare(profileRoot, style.isWindows() ? Qt::CaseInsensitive
                                                                                            : Qt::CaseSensitive)
                                         == 0)
            preference.volumeIds << it.key();
    }
    std::sort(preference.volumeIds.begin(), preference.volumeIds.end());
    return preference;
}

QString positionQuerySql()
{
    return pinQuerySql(false);
}

QString recentQuerySql()
{
    return pinQuerySql(true);
}

QString unsafeCountSql()
{
    return QStringLiteral(
        "SELECT COUNT(DISTINCT mf.id) AS cnt FROM files mf "
        "WHERE mf.media_type IN (0, 1, 2, 3) "
        "AND EXISTS (SELECT 1 FROM copies c WHERE c.file_id = mf.id) "
        "AND NOT EXISTS (SELECT 1 FROM copies c JOIN volumes v ON v.id = c.volume_id "
        "WHERE c.file_id = mf.id AND v.is_backup = 1)");
}

Pins loadPins(sql::Connection &connection, const QString &sqlText, const DrivePreference &preference, bool recent)
{
    QJsonArray ids;
    for (const qint64 id : preference.volumeIds)
        ids.append(id);
    const QString idsJson = QString::fromUtf8(QJsonDocument(ids).toJson(QJsonDocument::Compact));
    const sql::Rows rows = connection.query(sqlText, {idsJson, preference.rootPattern});
    Pins pins;
    pins.reserve(rows.size());
    for (const sql::Row &row : rows) {
        auto pin = std::make_shared<PhotoPin>();
        pin->id = row.stringOr(u"id");
        pin->name = row.stringOr(u"name");
        const auto lat = row.optDouble(u"lat");
        const auto lng = row.optDouble(u"lng");
        if (lat && lng && !(recent && *lat == 0 && *lng == 0)) {
            pin->lat = *lat;
            pin->lng = *lng;
        }
        pin->path = row.stringOr(u"path");
        pin->copies = row.intOr(u"copies", 0);
        pin->isSafe = row.intOr(u"is_safe", 0) == 1;
        pin->size = row.optDouble(u"size").value_or(0);
        pin->description = row.stringOr(u"description");
        const QString tags = row.stringOr(u"tags");
        if (!tags.isEmpty())
            pin->tags = tags.split(QLatin1Char('|'));
        const auto mediaType = row.optInt(u"media_type");
        pin->mediaType = codes::mediaTypeLabel(mediaType ? int(*mediaType) : -1);
        if (const auto created = row.optInt(u"created_at"))
            pin->date = QDateTime::fromMSecsSinceEpoch(*created);
        pin->bestVolumeId = row.optInt(u"best_vol_id");
        pin->scanFrom = row.optString(u"scan_from");
        pin->rootPath = row.optString(u"root_path");
        pins.append(std::move(pin));
    }
    return pins;
}

QByteArray pinRecordsJson(const Pins &pins, bool onlyUnsafe)
{
    JsonText out(pins.size() * 160 + 2);
    out.open('[');
    for (const PinRef &pin : pins) {
        if (!pin->hasPosition() || (onlyUnsafe && pin->isSafe))
            continue;
        out.open('{')
            .key("id").string(pin->id)
            .key("lat").real(pin->lat)
            .key("lng").real(pin->lng)
            .key("name").string(pin->name)
            .key("date").string(pin->date ? pin->date->toString(kDateFormat) : QString())
            .key("copies").integer(pin->copies)
            .key("isSafe").boolean(pin->isSafe)
            .key("hasPc").boolean(pin->hasPc())
            .close('}');
    }
    out.close(']');
    return out.take();
}

PinLoader::PinLoader(Ombrisca &app)
    : fileExists([](const QString &path) { return QFileInfo(path).isFile(); }), m_app(app)
{
}

QCoro::Task<> PinLoader::refreshPinsFromDb()
{
    Database *db = m_app.db();
    if (!db || db->isClosed())
        co_return;
    const DrivePreference preference =
        drivePreference(platform::current().pathStyle(), userProfileDir(), m_app.volumeRoots);
    QElapsedTimer clock;
    clock.start();
    struct Loaded
    {
        Pins pins;
        QByteArray records; // the map's records of every pin (position list only)
    };
    Loaded g;
    Loaded r;
    try {
        // Both lists at once, each on a read-only connection of its own,
        // turned into pins off the event loop.
        auto positions = db->readOnly([preference](sql::Connection &c) {
            Loaded loaded;
            loaded.pins = loadPins(c, positionQuerySql(), preference, false);
            loaded.records = pinRecordsJson(loaded.pins);
            return loaded;
        });
        auto recent = db->readOnly([preference](sql::Connection &c) {
            return Loaded{loadPins(c, recentQuerySql(), preference, true), {}};
        });
        g = co_await std::move(positions);
        r = co_await std::move(recent);
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("[refreshPins] errore: %1").arg(QString::fromUtf8(e.what())));
        co_return;
    }
    if (!m_app.hostAlive())
        co_return;
    LogService::write(QStringLiteral("[refreshPins] queries: %1ms").arg(clock.elapsed()));

    if (g.pins.isEmpty() && r.pins.isEmpty() && (!m_app.gpsPins->isEmpty() || !m_app.recentFiles->isEmpty())) {
        LogService::write(QStringLiteral("[refreshPins] DB restituisce vuoto totale con dati esistenti — skip transitorio"));
        co_return;
    }
    const bool postScan =
        m_app.lastScanEnd && m_app.lastScanEnd->msecsTo(QDateTime::currentDateTime()) < 30'000;
    if (g.pins.isEmpty() && !m_app.gpsPins->isEmpty() && (m_app.volumeScanRunning || postScan)) {
        LogService::write(QStringLiteral("[refreshPins] GPS vuoto (scanning=%1 postScan=%2) — pin preservati")
                              .arg(m_app.volumeScanRunning ? QStringLiteral("true") : QStringLiteral("false"),
                                   postScan ? QStringLiteral("true") : QStringLiteral("false")));
        if (!r.pins.isEmpty())
            m_app.recentFiles = makePinList(std::move(r.pins));
        co_return;
    }
    const bool panelShowedAll = m_app.filteredPins->isEmpty() || m_app.filteredPins == m_app.gpsPins;

    QStringList top;
    for (qsizetype i = 0; i < std::min<qsizetype>(5, r.pins.size()); ++i) {
        const PhotoPin &pin = *r.pins.at(i);
        top << QStringLiteral("%1 %2").arg(pin.name, pin.date ? pin.date->toString(kDateFormat)
                                                             : QStringLiteral("null"));
    }
    LogService::write(QStringLiteral("[refreshPins] top5 _recentFiles dopo update: %1").arg(top.join(QStringLiteral(", "))));

    const PinList gps = makePinList(std::move(g.pins));
    m_app.gpsPins = gps;
    m_app.recentFiles = makePinList(std::move(r.pins));
    if (m_app.showOnlyUnsafe) {
        Pins unsafe;
        std::copy_if(gps->cbegin(), gps->cend(), std::back_inserter(unsafe),
                     [](const PinRef &pin) { return !pin->isSafe; });
        m_app.filteredPins = makePinList(std::move(unsafe));
    } else if (m_app.textSearchActive) {
        // The search result stays as it is.
    } else if (m_app.mapFiltered) {
        Pins inside;
        std::copy_if(gps->cbegin(), gps->cend(), std::back_inserter(inside), [this](const PinRef &pin) {
            return m_app.areaLatMin <= pin->lat && pin->lat <= m_app.areaLatMax && m_app.areaLngMin <= pin->lng
                   && pin->lng <= m_app.areaLngMax;
        });
        m_app.filteredPins = makePinList(std::move(inside));
    } else if (panelShowedAll) {
        m_app.filteredPins = gps;
    }
    m_app.refresh();

    const QByteArray records = m_app.showOnlyUnsafe ? pinRecordsJson(*gps, true) : g.records;
    m_app.runMapScript(QStringLiteral("map.invalidateSize(); setPins(%1)").arg(QString::fromUtf8(records)));
    LogService::write(QStringLiteral("Refresh pins: %1 pin GPS, %2 recenti").arg(gps->size()).arg(m_app.recentFiles->size()));

    async::launch(refreshUnsafeCount(), QStringLiteral("[refreshPins] conteggio file a rischio errore"));
}

QCoro::Task<> PinLoader::refreshUnsafeCount()
{
    Database *db = m_app.db();
    if (!db || db->isClosed())
        co_return;
    const auto rows = co_await db->readOnly([](sql::Connection &c) { return c.query(unsafeCountSql()); });
    if (!m_app.hostAlive())
        co_return;
    m_app.unsafeCount = rows.isEmpty() ? 0 : rows.first().intOr(u"cnt", 0);
    m_app.refresh();
}

void PinLoader::updateMapPins()
{
    if (m_app.gpsPins->isEmpty())
        return;
    m_app.runMapScript(QStringLiteral("updatePins(%1)").arg(QString::fromUtf8(pinRecordsJson(*m_app.gpsPins))));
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
        if (const auto it = m_app.volumeRoots.constFind(*pin.bestVolumeId); it != m_app.volumeRoots.cend()) {
            if (auto found = tryRoot(it->folder))
                return *found;
        }
    }
    // Then every connected volume, in the order of their ids.
    QList<qint64> ids = m_app.volumeRoots.keys();
    std::sort(ids.begin(), ids.end());
    for (const qint64 id : ids) {
        if (auto found = tryRoot(m_app.volumeRoots.value(id).folder))
            return *found;
    }
    if (pin.bestVolumeId || pin.scanFrom)
        return m_app.resolvePinPath(pin.path, pin.scanFrom, pin.rootPath, pin.bestVolumeId);
    return pin.path;
}

} // namespace ombrisca::geo
