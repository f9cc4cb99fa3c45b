#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

#include "core/base/async.h"
#include "core/catalogue/records.h"
#include "core/safety/backup_progress.h"
#include "core/volumes/volume_context.h"

namespace ombrisca::volumes {
class VolumeScanner;
}

namespace ombrisca::safety {

class BackupRunner;

// When a backup starts by itself: a backup disk was connected, a short
// countdown the user may skip, then (when the disk was not scanned in the
// last hour) a rescan of the disk, the deletions waiting for it, and the
// backup run. A running scan of other volumes is waited for first (at most
// half an hour). Also the reconnect dialog's two actions.
//
// Main thread only.
class BackupSchedule : public QObject
{
    Q_OBJECT
public:
    static constexpr int kCountdownSeconds = 5;
    static constexpr int kMaxWaitForScanSeconds = 1800;
    static constexpr qint64 kRescanAfterMs = 3'599'999;

    BackupSchedule(volumes::VolumeContext context, BackupProgress &progress, volumes::VolumeScanner &scanner,
                   BackupRunner &runner, QObject *parent = nullptr);

    // A backup disk was connected: the countdown starts (again, if one ran).
    void scheduleBackupScan(qint64 volumeId, QString scanPath, int volumeType);
    // The banner was clicked: no automatic backup follows this connection.
    void skipCountdown();

    // The countdown's two continuations.
    QCoro::Task<> doStartBackupScan(qint64 volumeId, QString scanPath, int volumeType);
    void waitForScanThenBackup(qint64 volumeId, QString scanPath, int volumeType);

    // The reconnect dialog's actions.
    QCoro::Task<> scanAndBackupVolume(catalogue::Volume volume, QString defaultPath);
    QCoro::Task<> backupOnlyVolume(catalogue::Volume volume);

    // The drive root (mount point) of the first backup volume that is not
    // ignored, when it is connected: where the mirror folders go.
    QCoro::Task<std::optional<QString>> currentBackupVolumeRoot();

    // Steps other parts of the program fill in.
    std::function<void()> clearStaleBackupMessage;
    std::function<QCoro::Task<>(qint64 volumeId)> applyPendingDeletions;
    std::function<void()> scheduleThumbnails;

    // Tests shorten the clocks.
    int countdownTickMs = 1'000;
    int waitTickMs = 30'000;
    int waitStepSeconds = 30;

private:
    QCoro::Task<> scanVolume(qint64 volumeId, QString path, int type);
    QCoro::Task<> backupPassingFailures(qint64 volumeId, QString backupPath, bool silent);
    void hideBanner();

    volumes::VolumeContext m_ctx;
    BackupProgress &m_progress;
    volumes::VolumeScanner &m_scanner;
    BackupRunner &m_runner;
    QTimer m_countdown;
    QTimer m_wait;
    int m_waited = 0;
};

} // namespace ombrisca::safety
