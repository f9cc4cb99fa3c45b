#pragma once

#include <QObject>
#include <QStringList>
#include <QTimer>

#include "core/base/async.h"
#include "core/platform/platform.h"

namespace ombrisca {
class Ombrisca;
}

namespace ombrisca::volumes {

class VolumeRegistry;
class VolumeScanner;

// Watches the mounted drives: recognises known ones by serial wherever they
// are mounted now (keeping the program's map of connected volumes), and
// offers new ones to the user once at a time. Main thread only.
class DriveWatcher : public QObject
{
    Q_OBJECT
public:
    static constexpr int kFirstPassDelayMs = 2'000;
    static constexpr int kPollMs = 10'000;

    DriveWatcher(Ombrisca &app, VolumeRegistry &registry, VolumeScanner &scanner, QObject *parent = nullptr);

    // The first full pass after 2 seconds, then a poll every 10 seconds.
    void start();
    void stop();

    // Every drive mounted now, each handled in turn; then the serial-less
    // volumes are looked for; then the watcher is ready.
    QCoro::Task<> firstPass();
    // Drives that appeared since the last look are handled.
    QCoro::Task<> poll();

    // One drive that is present.
    QCoro::Task<> checkAndRegisterVolume(platform::Drive drive, bool isReconnect = true);

    // Volume names of system partitions that are never offered.
    static bool isReservedName(const QString &name);

Q_SIGNALS:
    // A backup volume was connected and should be backed up now.
    void backupRequested(qint64 volumeId, QString folder, int type);

private:
    QCoro::Task<> offerStandardFolders(platform::Drive drive, platform::DriveDetails details, QString serial,
                                       int type);
    QCoro::Task<> offerNewDrive(platform::Drive drive, platform::DriveDetails details, QString serial, int type);
    QCoro::Task<> offerReconnect(qint64 volumeId, QString serial, QString root);

    Ombrisca &m_app;
    VolumeRegistry &m_registry;
    VolumeScanner &m_scanner;
    QTimer m_firstPassTimer;
    QTimer m_pollTimer;
    bool m_polling = false;
};

} // namespace ombrisca::volumes
