#pragma once

#include <QString>

#include <functional>

#include <qcoro/qcorotask.h>

namespace ombrisca {
class Ombrisca;
}

namespace ombrisca::geo {

// What the map page tells the program: a pin was clicked, the view moved or
// zoomed, an area was drawn, a point was clicked to place a file.
class MapLink
{
public:
    explicit MapLink(Ombrisca &app);

    // Handles one message the page posted (JSON text). Anything that is not
    // a message of ours is ignored without a word.
    QCoro::Task<> onMapAreaSelected(QString text);

    // The page was (re)loaded and shows nothing: the pins go back on it.
    QCoro::Task<> onPageFinished();

    // Opens the file with this content hash in the system's default
    // application: its first live copy that exists on a drive connected now
    // (backup volumes first, then copies under the user's profile). Nothing
    // happens when no copy exists.
    QCoro::Task<> openFileById(QString hash);

    // Where a handled area message goes next (the area filter, once it
    // exists); tests observe it.
    std::function<void(const QString &type, double latMin, double latMax, double lngMin, double lngMax)>
        onArea;
    // Where a geotag click goes (placing a file, once it exists).
    std::function<QCoro::Task<>(double lat, double lng)> applyGeotag;

private:
    Ombrisca &m_app;
};

} // namespace ombrisca::geo
