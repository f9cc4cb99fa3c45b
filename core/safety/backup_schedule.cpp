/*
 * Runs the automatic backup of a connected disk as a chain of timers and coroutines, and the two
 * backups asked for by hand. scheduleBackupScan() counts down, then goes to doStartBackupScan()
 * directly or through waitForScanThenBackup() while another scan runs; there the order is rescan,
 * pending deletions, backup run. The manual actions share scanVolume() and
 * backupPassingFailures(). All of them write the same BackupProgress, and a change to it reaches
 * the views only through notify().
 */
#include "core/safety/backup_schedule.h"

#include <QDateTime>

#include "core/base/format.h"
#include "core/base/log_service.h"
#include "core/catalogue/paths.h"
#include "core/platform/platform.h"
#include "core/safety/backup.h"
#include "core/volumes/volume_queries.h"
#include "core/volumes/volume_scan.h"

namespace ombrisca::safety {

BackupSchedule::BackupSchedule(volumes::VolumeContext context, BackupProgress &progress,
                               volumes::VolumeScanner &scanner, BackupRunner &runner, QObject *parent)
    : QObject(parent), m_ctx(context), m_progress(progress), m_scanner(scanner), m_runner(runner)
{
}

void BackupSchedule::hideBanner()
{
    // Without a visible banner nothing changes, so the views are spared a redraw.
    if (!m_progress.countdownVisible)
        return;
    m_progress.countdownVisible = false;
    m_progress.notify();
}

void BackupSchedule::scheduleBackupScan(qint64 volumeId, QString scanPath, int volumeType)
{
    m_countdown.stop();
    // The old connection captured the previous volume and path; left in place, it would fire
    // beside the new one and start a backup for both.
    m_countdown.disconnect(this);
    m_progress.countdownVisible = true;
    m_progress.countdownSeconds = kCountdownSeconds;
    // The hooks are optional, and calling an empty std::function throws, hence the test before
    // each call.
    if (clearStaleBackupMessage)
        clearStaleBackupMessage();
    m_progress.notify();
    connect(&m_countdown, &QTimer::timeout, this, [this, volumeId, scanPath, volumeType]() {
        if (!m_ctx.life.alive()) {
            m_countdown.stop();
            return;
        }
        // With 5 seconds, four ticks bring the number down to 1 and the fifth starts the backup,
        // so the banner never shows 0.
        if (m_progress.countdownSeconds > 1) {
            --m_progress.countdownSeconds;
            m_progress.notify();
            return;
        }
        m_countdown.stop();
        // Checked when the countdown ends, not when the disk was connected, since a scan may have
        // begun or finished in between.
        if (m_scanner.progress().running()) {
            LogService::write(QStringLiteral("[Backup] Scan principale in corso — attendo fine prima di avviare backup"));
            hideBanner();
            waitForScanThenBackup(volumeId, scanPath, volumeType);
        } else {
            async::launch(doStartBackupScan(volumeId, scanPath, volumeType), QStringLiteral("[Backup] Errore avvio"));
        }
    });
    m_countdown.start(countdownTickMs);
}

void BackupSchedule::skipCountdown()
{
    // Stopping the timer is enough: its connection stays, but cannot fire until
    // scheduleBackupScan() replaces it.
    m_countdown.stop();
    hideBanner();
}

void BackupSchedule::waitForScanThenBackup(qint64 volumeId, QString scanPath, int volumeType)
{
    m_wait.stop();
    m_wait.disconnect(this);
    m_waited = 0;
    connect(&m_wait, &QTimer::timeout, this, [this, volumeId, scanPath, volumeType]() {
        if (!m_ctx.life.alive()) {
            m_wait.stop();
            return;
        }
        // Time is counted in nominal steps per tick, not measured. At 30 seconds a step the 60th
        // tick reaches 1800 and the backup starts even if the scan still runs; a scan that ends
        // early is noticed at the next tick.
        m_waited += waitStepSeconds;
        if (m_scanner.progress().running() && m_waited < kMaxWaitForScanSeconds) {
            LogService::write(QStringLiteral("[Backup] Scan in corso, attendo ancora... (%1s / %2s)")
                                  .arg(m_waited)
                                  .arg(kMaxWaitForScanSeconds));
            return;
        }
        m_wait.stop();
        LogService::write(
            QStringLiteral("[Backup] Scan principale terminata (atteso %1s) — avvio backup").arg(m_waited));
        async::launch(doStartBackupScan(volumeId, scanPath, volumeType), QStringLiteral("[Backup] Errore avvio"));
    });
    m_wait.start(waitTickMs);
}

QCoro::Task<> BackupSchedule::scanVolume(qint64 volumeId, QString path, int type)
{
    co_await m_scanner.beginScans();
    volumes::ScanTotals totals;
    // The scans are ended whatever happens, so the progress row never stays
    // up for a scan that failed; the failure goes on to the caller.
    std::exception_ptr failure;
    try {
        totals.add(co_await m_scanner.scanVolumeFiles(volumeId, path, type, true, false, true));
    } catch (...) {
        // A handler may not contain co_await, so the exception is kept here and endScans() is
        // awaited after the block.
        failure = std::current_exception();
    }
    // After a failure the totals are still empty, because add() was not reached.
    co_await m_scanner.endScans(totals);
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> BackupSchedule::backupPassingFailures(qint64 volumeId, QString backupPath, bool silent)
{
    // A run that failed half way must not leave the top bar saying a backup
    // runs.
    try {
        co_await m_runner.backupToVolume(volumeId, backupPath, silent);
    } catch (...) {
        // The flag is cleared before the rethrow, so the views are already right when the caller
        // sees the failure.
        m_progress.running = false;
        m_progress.notify();
        throw;
    }
}

QCoro::Task<> BackupSchedule::doStartBackupScan(qint64 volumeId, QString scanPath, int volumeType)
{
    Database *db = m_ctx.stores.db();
    if (!db || db->isClosed())
        co_return;
    // 1. A rescan of the disk, unless it was scanned within the hour.
    const auto row = co_await volumes::volume_queries::volumeRow(*db, volumeId);
    const auto lastScanned = row ? row->optInt(u"last_scanned") : std::nullopt;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // A volume without a row or a scan time is rescanned. The limit is one millisecond short of an
    // hour, so an age of exactly 3'600'000 ms rescans, while 3'599'999 ms skips and is logged as
    // 59 minutes.
    if (!lastScanned || now - *lastScanned > kRescanAfterMs) {
        hideBanner();
        co_await scanVolume(volumeId, scanPath, volumeType);
        // The scan can take long, and the context's life may have ended while this coroutine was
        // suspended.
        if (!m_ctx.life.alive())
            co_return;
    } else {
        LogService::write(QStringLiteral("[Backup] Volume già scansionato %1min fa — skip doppia scan, solo backup")
                              .arg((now - *lastScanned) / 60'000));
        hideBanner();
    }
    // 2. The deletions waiting for the disk, then the backup.
    if (m_ctx.life.alive()) {
        if (applyPendingDeletions)
            co_await applyPendingDeletions(volumeId);
        // The row is read again because the scan and the deletions took time: the backup goes to
        // the path recorded now, not the one from before.
        const auto again = co_await volumes::volume_queries::volumeRow(*db, volumeId);
        const auto backupPath = again ? again->optString(u"backup_path") : std::nullopt;
        // Another run may have started during the awaits above; this one then gives way to it.
        if (backupPath && !m_progress.running)
            co_await m_runner.backupToVolume(volumeId, *backupPath, true);
    }
    // Reached also when there was no backup path or another run was active, as the rescan alone
    // may have brought in new files.
    if (scheduleThumbnails)
        scheduleThumbnails();
}

QCoro::Task<> BackupSchedule::scanAndBackupVolume(catalogue::Volume volume, QString defaultPath)
{
    const paths::PathStyle style = platform::current().pathStyle();
    // The stored scan folder is resolved against the volume's current root; defaultPath serves
    // when none is stored or it cannot be resolved.
    const auto connected =
        volume.scanFrom ? paths::volAbs(style, m_ctx.roots, volume.id, *volume.scanFrom) : std::nullopt;
    const QString path = connected.value_or(defaultPath);
    // Rescans whatever the age of the last scan, unlike the automatic start; a failed scan throws
    // here, so no deletion or backup follows it.
    co_await scanVolume(volume.id, path, volume.type);
    if (volume.isBackup && m_ctx.life.alive()) {
        if (applyPendingDeletions)
            co_await applyPendingDeletions(volume.id);
        if (volume.backupPath)
            co_await backupPassingFailures(volume.id, *volume.backupPath, true);
    }
}

QCoro::Task<> BackupSchedule::backupOnlyVolume(catalogue::Volume volume)
{
    // Neither rescans nor applies pending deletions, and does nothing for a volume that is not a
    // backup or has no backup path.
    if (volume.isBackup && volume.backupPath)
        co_await backupPassingFailures(volume.id, *volume.backupPath, false);
}

QCoro::Task<std::optional<QString>> BackupSchedule::currentBackupVolumeRoot()
{
    Database *db = m_ctx.stores.db();
    if (!db || db->isClosed())
        co_return std::nullopt;
    const sql::Rows rows =
        co_await db->query(QStringLiteral("SELECT id FROM volumes WHERE is_backup = 1 AND ignored = 0 LIMIT 1"));
    if (rows.isEmpty())
        co_return std::nullopt;
    // A volume with no entry among the roots has no mount point to give, so the caller gets
    // nothing, as it does when no backup volume is recorded.
    const auto root = m_ctx.roots.constFind(rows.first().intOr(u"id", 0));
    if (root == m_ctx.roots.cend())
        co_return std::nullopt;
    // The root filesystem's drive root is empty: its top is "/".
    co_return root->driveRoot.isEmpty() ? QStringLiteral("/") : root->driveRoot;
}

} // namespace ombrisca::safety
