#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>

#include <functional>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

#include "core/base/sqlite.h"
#include "core/catalogue/paths.h"
#include "core/geo/dashboard.h"
#include "core/geo/geo_context.h"
#include "core/geo/map_records.h"
#include "core/geo/photo_pin.h"
#include "core/geo/pin_queries.h"

namespace ombrisca::geo {

// Pin loading: the lists of pins from the catalogue, the map's pins and the
// at-risk count, and finding a pin's file on the drives connected now.
class PinLoader : public QObject
{
    Q_OBJECT
public:
    explicit PinLoader(GeoContext context, QObject *parent = nullptr);

    // The catalogue as the map and the panels show it: every file with a
    // position (newest first) and every file without a live copy in a
    // download folder. The side panel's list is the view's.
    PinList gpsPins = makePinList();
    PinList recentFiles = makePinList();
    // Whether a front-end shows the pins (the window does; the program
    // without one has no use for them and skips loading them).
    bool showsPins = false;

    // Reloads gpsPins and recentFiles, the file count, the view's
    // filteredPins, the map and (without waiting) the at-risk count, which
    // is counted even where the lists are not loaded. An empty answer while
    // the lists held files, or an empty position list during or right after
    // a scan, is taken as a passing state and not shown. A failing query
    // leaves everything as it was.
    QCoro::Task<> refreshPinsFromDb();

    // A reload a moment from now, for what may have changed the catalogue
    // (a scan's batch, a merge, the start-up's catch-up): requests within a
    // second of each other are one reload, one that comes during a reload
    // is one more after it, and none is done while the catalogue and the
    // connected drives are as the lists were last read from.
    void requestReload();

    // The lists as the catalogue holds them now: when they were read since
    // the last change (and no read is under way) they are kept, and only
    // sent to the map again with `sendToPage` (a page that was reloaded),
    // otherwise they are read. For the map page's load and the start-up's
    // first look, which come close together.
    QCoro::Task<> refreshUnlessCurrent(bool sendToPage);

    // Another catalogue took the place of the one the lists were read from
    // (an import): nothing read from the old one is kept, not even for the
    // passing-state rules of refreshPinsFromDb(), and the lists are read.
    QCoro::Task<> reloadForNewCatalogue();

    // Whether gpsPins hold the positioned files as the catalogue holds them
    // now: nothing was written since the read that made them, the drives
    // connected choose the same best copies, and no pin of that read was
    // changed or dropped in memory since (the live pins of watched folders,
    // added since, are the only pins that were not read).
    QCoro::Task<bool> gpsPinsAsRead();

    // Counts the files at risk (no copy on a backup volume).
    QCoro::Task<> refreshUnsafeCount();

    // The dashboard's figures, reloaded (without waiting) with every reload
    // of the lists where a front-end shows them.
    Dashboard dashboard;
    QCoro::Task<> reloadDashboard();

    // Sends gpsPins to the map and fits the view to them; nothing when empty.
    void updateMapPins();

    // How the map takes a new list of pins.
    enum class MapUpdate { Replace, ReplaceAndFit, ReplaceNoFit };
    Q_ENUM(MapUpdate)

    // Sends these pins to the map, when it is ready.
    void sendToMap(const Pins &pins, MapUpdate how);
    // The same with their records already made (pinRecordsJson), off the
    // event loop for a long list.
    void sendRecordsToMap(const QByteArray &records, MapUpdate how);

    // Files that left the catalogue leave the lists and the view at once
    // (the next reload would drop them too).
    void removePins(const QSet<QString> &hashes);

    // A photo that appeared in a watched folder, put on the map before any
    // scan has catalogued it: a pin named by its absolute path, with its
    // position and capture time and nothing else known. The next reload
    // from the catalogue replaces it.
    void addLivePin(const QString &path, double lat, double lng, std::optional<qint64> takenMs);
    // A file deleted from a watched folder: the pins of that path leave the
    // lists, and the pins are sent to the map again either way.
    void removeLivePins(const QString &path);

    // A file placed somewhere else: its pin, in every list and view that
    // holds it, becomes a copy at the new position (a reload may be reading
    // the old one on another thread). Returns whether some list held it.
    bool movePin(const QString &hash, double lat, double lng);

    // The absolute path of a pin's file that exists on a drive connected now,
    // remembered per file for the rest of the run; falls back to the stored
    // path rules without looking at the disk.
    QString resolvedPinPath(const PhotoPin &pin);

    // Whether the drives connected now are known (the drive watcher has
    // looked at each once); none: they always are.
    std::function<bool()> drivesKnown;

    // Tests replace the existence probe.
    std::function<bool(const QString &)> fileExists;

Q_SIGNALS:
    // The lists were replaced.
    void pinsChanged();
    // The map's records (JSON) for the page, when the map is ready.
    void mapPinsReady(const QByteArray &records, ombrisca::geo::PinLoader::MapUpdate how);

private:
    // The side panel lists every pin with a position (nothing narrows it).
    bool panelShowsAllPins() const;
    QCoro::Task<> loadPins();
    QCoro::Task<> reloadIfChanged();
    // Whether the lists were read since the catalogue or the connected
    // drives last changed.
    QCoro::Task<bool> listsAreCurrent();

    // What the lists were last read from.
    struct ReadStamp
    {
        const Database *db = nullptr;
        std::pair<qint64, qint64> catalogue;
        DrivePreference drives;
        QList<qint64> rankedVolumes;
    };
    std::optional<ReadStamp> m_lastStamp;
    // The same for gpsPins alone, kept through live pins.
    std::optional<ReadStamp> m_gpsStamp;
    QCoro::Task<bool> stampIsCurrent(const std::optional<ReadStamp> &stamp);
    QTimer m_reloadTimer;
    int m_loading = 0;
    bool m_requestedWhileLoading = false;

    GeoContext m_ctx;
    QHash<QString, QString> m_resolvedPathCache;
    // The pins of the last read that replaced the lists, for the next read
    // to take unchanged pins from.
    std::shared_ptr<const PinsByFile> m_lastRead;
};

} // namespace ombrisca::geo
