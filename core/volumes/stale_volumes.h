#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

#include "core/base/async.h"
#include "core/volumes/volume_context.h"

namespace ombrisca::volumes {

// The warnings about volumes: how many were not scanned or seen for more than
// the warning days, the message about a backup disk that has been away while
// files are at risk, and the one about an archive disk that is not connected
// or nearly full. Views redraw on changed(). Main thread only.
class VolumeAlerts : public QObject
{
    Q_OBJECT
public:
    struct State
    {
        int staleVolumeCount = 0;
        int backupWarnDays = 7;
        std::optional<QString> staleBackupMessage;
        std::optional<QString> archiveDiskMessage;
        std::optional<qint64> archiveDiskVolumeId;
        // The user put the warnings away for today.
        bool staleDismissedToday = false;
    };

    // `watcherReady` tells whether the drive watcher has looked at every
    // drive once (before that, an archive disk is not called away).
    VolumeAlerts(VolumeContext context, std::function<bool()> watcherReady, QObject *parent = nullptr);

    const State &state() const { return m_state; }
    void setState(State state);

    // Recomputes the warnings; the two messages also go out as desktop
    // notifications, at most once a day each. Called at start-up, after a
    // recognised drive, after a backup and from the settings.
    QCoro::Task<> check();

    // The settings changed the warning days (stored by the caller).
    void setWarnDays(int days);
    void dismissStaleBackupMessage();
    // Clears the archive message; returns the disk it was about.
    std::optional<qint64> dismissArchiveDiskMessage();
    // The stale warnings are put away for today.
    void dismissForToday();
    // A backup disk was just connected: the warning that it is missing goes.
    void clearStaleBackupMessage();

Q_SIGNALS:
    void changed();

private:
    VolumeContext m_ctx;
    std::function<bool()> m_watcherReady;
    State m_state;
};

} // namespace ombrisca::volumes
