#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>

#include "core/base/host_life.h"
#include "core/thumbs/thumb_progress.h"

namespace ombrisca::thumbs {

// The disk cache of JPEG thumbnails, one file per content hash, that every
// screen and the phone read: where a thumbnail lives, when a cached file can
// be served, the marker of files that cannot be thumbnailed, and the cache
// version that makes views fetch again. Main thread only.
class ThumbCache : public QObject
{
    Q_OBJECT
public:
    static constexpr int kDefaultBumpDelayMs = 15'000;
    static constexpr int kStatusTextMs = 8'000;
    static constexpr qint64 kMinUsableBytes = 500;

    // `appDataDir` gives the application-data folder the cache lives in.
    ThumbCache(std::function<QString()> appDataDir, const HostLife &life, QObject *parent = nullptr);

    // The version, status line and pre-generation progress views show.
    ThumbProgress &progress() { return m_progress; }
    const ThumbProgress &progress() const { return m_progress; }

    // "thumbnails" in the application-data folder.
    QString folder() const;

    // "{folder}/{first two characters of hash, or "xx"}/{hash}.jpg"; whoever
    // writes there makes the subfolder. Throws std::invalid_argument for a
    // hash that could name another place (a separator or "..").
    QString cachePath(const QString &hash);

    // For serving: at least 500 bytes, beginning with the JPEG marker.
    static bool isUsable(const QString &path);
    // For pre-generation: exists and is not empty.
    static bool isPresent(const QString &path);
    // The marker that says no thumbnail can be made for this file.
    static QString brokenMarkerPath(const QString &cachePath);

    // Raises the cache version once, a while later; calls in between do
    // nothing more.
    void bumpVersionDebounced();
    // Empties the cache, raises the version at once and stops a running
    // pre-generation of the visible pins.
    void clear();

    // The delay of bumpVersionDebounced (tests shorten it).
    void setBumpDelayMs(int ms) { m_bumpTimer.setInterval(ms); }

private:
    std::function<QString()> m_appDataDir;
    const HostLife &m_life;
    ThumbProgress m_progress;
    mutable QString m_folder;
    QTimer m_bumpTimer;
};

} // namespace ombrisca::thumbs
