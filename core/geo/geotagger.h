#pragma once

#include <QObject>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "core/geo/geo_context.h"

namespace ombrisca {
class UserPrompts;
}

namespace ombrisca::geo {

class PinLoader;

// Placing files without a position (or correcting a wrong one) by a click on
// the map: one file, or every file without a position under a folder. The
// map comes to the front with a banner, the next click gives the position,
// and only files.lat and files.lng are written; the image files are never
// touched. After one file, the other files without a position in its folder
// or of its day may take the same position (the user is asked).
//
// Main thread only; each write is awaited before the next.
class Geotagger : public QObject
{
    Q_OBJECT
public:
    Geotagger(GeoContext context, PinLoader &pins, QObject *parent = nullptr);

    void setPrompts(UserPrompts *prompts) { m_prompts = prompts; }

    // How long the page is given to show itself when the layout had to
    // change to show the map.
    static constexpr int kMapShowDelayMs = 400;

    // What is being placed. `hash` none: a folder.
    struct State
    {
        bool mode = false; // a click on the map is awaited
        std::optional<QString> hash;
        QString name; // the file's name, or the folder's label
        QString folder; // a stored path prefix whose files may share the position
        std::optional<qint64> dateMs; // the file's creation time; its local day is offered
        // The volume the folder lies on (the volume browser's folders; the
        // volume's whole top when the folder is empty); none: any volume.
        std::optional<qint64> volumeId;
        bool hasFolder() const { return !folder.isEmpty() || volumeId.has_value(); }
    };
    const State &state() const { return m_state; }

    // Waits for a click that places one file. `folder` (a stored folder, as
    // in copies.path) and `dateMs` are what the position may be extended to.
    void startGeotag(const QString &hash, const QString &name, const QString &folder = QString(),
                     std::optional<qint64> dateMs = std::nullopt, std::optional<qint64> volumeId = std::nullopt);
    // Waits for a click that places every file without a position under
    // `folder`; `label` names it in the banner.
    void startGeotagFolder(const QString &folder, const QString &label,
                           std::optional<qint64> volumeId = std::nullopt);
    // Leaves geotag mode without placing anything.
    void cancelGeotag();
    // Brings the map to the front (out of the volume browser, map panel
    // shown, not hidden); true when the layout had to change.
    bool ensureMapVisibleForGeotag();

    // The click on the map: places what was started.
    QCoro::Task<> applyGeotag(double lat, double lng);
    // Places every file without a position of the day (YYYY-MM-DD as a UTC
    // date) or under the folder; the number placed. A failing write ends the
    // batch there; what was placed before it stays.
    QCoro::Task<int> applyGeotagBatch(double lat, double lng, std::optional<QString> dateFilter,
                                      std::optional<qint64> volumeId,
                                      std::optional<QString> folderFilter);
    // Writes one file's position; false when the catalogue has no such file.
    QCoro::Task<bool> writeGeotagSingle(QString hash, double lat, double lng);

    // The local calendar day of a time, YYYY-MM-DD.
    static QString localDay(qint64 msSinceEpoch);
    // "(45.1234, 9.1234)": a position as the notices show it.
    static QString positionText(double lat, double lng);

Q_SIGNALS:
    // The state changed.
    void changed();
    // The page should show the banner and wait for a click: for one file
    // (`folder` false) or a folder, named `name`.
    void mapGeotagOn(const QString &name, bool folder);
    // The page should leave geotag mode.
    void mapGeotagOff();
    // A short notice for the user.
    void shortMessage(const QString &text);

private:
    void begin(State state);
    // A pin of the placed file, added until the next reload brings its full record.
    void addPlaceholderPin(const QString &hash, const QString &path, const QString &name, double lat, double lng);
    // The position shows on the map, which fits its view to all pins.
    void sendPinsToMap();

    GeoContext m_ctx;
    PinLoader &m_pins;
    UserPrompts *m_prompts = nullptr;
    State m_state;
    // Each start counts; a delayed banner for an older start is not shown.
    quint64 m_generation = 0;
};

} // namespace ombrisca::geo
