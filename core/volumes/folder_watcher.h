#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/volumes/volume_context.h"

namespace ombrisca::platform {
class DirWatch;
}

namespace ombrisca::volumes {

class ScanProgress;
class VolumeScanner;

// A photo that appeared in a watched folder with a usable position.
struct LivePhoto
{
    QString path; // absolute
    QString name; // the last path component
    double lat = 0;
    double lng = 0;
    std::optional<QDateTime> taken; // the EXIF capture time, local
};

// One change the system reported in a watched folder.
struct WatcherEvent
{
    QString path; // absolute
    bool created = false; // else deleted
};

// Keeps the map and the catalogue roughly current without the user asking.
// The live half watches the profile's Pictures, Videos and Documents (each
// by itself, not its subfolders) and reports a new geotagged photo or a
// deleted file at once, for the pins; it never writes the catalogue. The
// periodic half rescans every ordinary connected volume every two hours and
// asks for a pin reload once a day. Main thread only.
class FolderWatcher : public QObject
{
    Q_OBJECT
public:
    FolderWatcher(VolumeContext context, VolumeScanner &scanner, QObject *parent = nullptr);
    ~FolderWatcher() override;

    // Pictures, Videos and Documents of the user profile, in that order.
    static QStringList standardFolders();

    // Starts both halves (the live half only with `live`: a front-end that
    // shows pins). Missing folders are created first. Runs once.
    void startFileWatcher(bool live);
    // Watches one folder; a watch that fails or ends is started again after
    // restartDelay as long as the host is there.
    void watchFolder(const QString &folder);
    // One create or delete: a photo with a position is reported after
    // settleDelay (so that its writer can finish), a deletion at once. The
    // events of one folder are handled one after the other, so a card
    // copied into Pictures puts its photos on the map one by one rather
    // than all at once.
    QCoro::Task<> processWatcherEvent(WatcherEvent event);
    // One turn of the two-hour rescan: nothing while a scan or a backup
    // runs; otherwise each ordinary volume that is connected, one after the
    // other, under the scan's own rules (the daily rule, idle time).
    QCoro::Task<> rescanOrdinaryVolumes();
    // Stops the watches and the timers.
    void stop();

    // Whether a backup runs now.
    std::function<bool()> backupRunning;
    // The daily pin reload.
    std::function<void()> reloadPins;

    // The folders the live half watches (standardFolders() unless set
    // before the start).
    QStringList folders;
    std::chrono::milliseconds restartDelay{5'000};
    std::chrono::milliseconds settleDelay{500};
    std::chrono::milliseconds rescanPeriod{std::chrono::hours(2)};
    std::chrono::milliseconds reloadPeriod{std::chrono::hours(24)};

    // The folders watched now.
    QStringList watchedNow() const;

Q_SIGNALS:
    void photoAppeared(const ombrisca::volumes::LivePhoto &photo);
    void fileDeleted(const QString &path);
    // A watch of this folder has started (again).
    void watchStarted(const QString &folder);

private:
    void restartLater(const QString &folder);
    void dropWatch(const QString &folder);
    // Handles a folder's events in the order they came, one at a time.
    QCoro::Task<> drain(QString folder);

    VolumeContext m_ctx;
    VolumeScanner &m_scanner;
    QHash<QString, platform::DirWatch *> m_watches;
    // Per folder, the events waiting for the one being handled.
    QHash<QString, QList<WatcherEvent>> m_pending;
    QSet<QString> m_draining;
    QTimer m_rescanTimer;
    QTimer m_reloadTimer;
    bool m_started = false;
    bool m_stopped = false;
    bool m_rescanning = false;
};

// Whether an EXIF position can be a pin: both numbers, within the globe, and
// not exactly (0, 0), which is what a camera without a fix writes.
bool usablePosition(std::optional<double> lat, std::optional<double> lng);

} // namespace ombrisca::volumes
