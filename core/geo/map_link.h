#pragma once

#include <QObject>
#include <QString>

#include <functional>

#include <qcoro/qcorotask.h>

#include "core/geo/geo_context.h"

namespace ombrisca::geo {

class PinLoader;

// What the map page tells the program, as typed calls (the window reads the
// page's messages): a pin was clicked, the view moved or zoomed, an area was
// drawn, a point was clicked to place a file.
class MapLink : public QObject
{
    Q_OBJECT
public:
    MapLink(GeoContext context, PinLoader &pins);

    // A pin was clicked: its detail opens (when a list holds it) and its
    // file opens.
    QCoro::Task<> onPinClicked(QString id);
    // A point was clicked in geotag mode.
    QCoro::Task<> onGeotagClicked(double lat, double lng);
    // The view moved ("move") or zoomed ("zoom"), or an area was drawn
    // ("select"), with its edges. The first move or zoom is ignored.
    void onViewReported(const QString &type, double latMin, double latMax, double lngMin, double lngMax);

    // The page was (re)loaded and shows nothing: the pins go back on it.
    QCoro::Task<> onPageFinished();

    // Opens the file with this content hash in the system's default
    // application: its first live copy that exists on a drive connected now
    // (backup volumes first, then copies under the user's profile). When no
    // copy is there, or no application takes the file, the user is told
    // (shortMessage) and the log gets one line.
    QCoro::Task<> openFileById(QString hash);

    // Where a handled area message goes next (the area filter, once it
    // exists); tests observe it.
    std::function<void(const QString &type, double latMin, double latMax, double lngMin, double lngMax)>
        onArea;
    // Where a geotag click goes (placing a file, once it exists).
    std::function<QCoro::Task<>(double lat, double lng)> applyGeotag;
    // What follows a reloaded page once its pins are back (the search shown
    // is put on it again).
    std::function<void()> afterPageFinished;

Q_SIGNALS:
    // A short message for the user, in the current language.
    void shortMessage(const QString &text);

private:
    // The name the user knows the file by.
    QCoro::Task<QString> displayName(const QString &hash);

    GeoContext m_ctx;
    PinLoader &m_pins;
};

} // namespace ombrisca::geo
