/*
 * Reports deleted files and new photos or videos that carry a position from a set of watched
 * folders, and rescans connected volumes from time to time. A DirWatch signal queues an event in
 * m_pending; one drain() per folder passes the events in order to processWatcherEvent(), which
 * emits the result. A watch that fails or ends is dropped and opened again after restartDelay. The
 * watcher can be stopped or destroyed while a coroutine is suspended, so the coroutines hold a
 * QPointer to it and test that before touching members again.
 */
#include "core/volumes/folder_watcher.h"

#include <QDir>
#include <QPointer>

#include <cmath>

#include "core/base/async.h"
#include "core/base/log_service.h"
#include "core/catalogue/paths.h"
#include "core/catalogue/records.h"
#include "core/media/exif_extractor.h"
#include "core/media/external_tool.h"
#include "core/media/file_types.h"
#include "core/media/video_position.h"
#include "core/platform/dir_watch.h"
#include "core/platform/platform.h"
#include "core/volumes/scan_progress.h"
#include "core/volumes/volume_queries.h"
#include "core/volumes/volume_scan.h"

namespace ombrisca::volumes {

namespace {

// QTimer takes an int here, so longer durations are capped instead of wrapping: 30 days are
// 2,592,000,000 ms and become 2,147,483,647, nearly 25 days.
int ms(std::chrono::milliseconds duration)
{
    return int(std::min<std::chrono::milliseconds::rep>(duration.count(), std::numeric_limits<int>::max()));
}

// The catalogue's own files (and those of other programs' databases) change
// all the time and are never photos.
bool isDatabaseFile(const QString &path)
{
    for (const char *suffix : {".db", ".db-journal", ".db-shm", ".db-wal"}) {
        if (path.endsWith(QLatin1String(suffix)))
            return true;
    }
    return false;
}

} // namespace

bool usablePosition(std::optional<double> lat, std::optional<double> lng)
{
    // NaN has to be refused before the range tests: it compares false with any number, so they
    // would let it through.
    if (!lat || !lng || !std::isfinite(*lat) || !std::isfinite(*lng))
        return false;
    if (std::abs(*lat) > 90 || std::abs(*lng) > 180)
        return false;
    // Only the exact pair 0, 0 is refused; a point on the equator such as 0, 9.5 passes.
    return !(*lat == 0 && *lng == 0);
}

FolderWatcher::FolderWatcher(VolumeContext context, VolumeScanner &scanner, QObject *parent)
    : QObject(parent), m_ctx(context), m_scanner(scanner)
{
    // The timers are only wired here; they begin to fire once startFileWatcher() has started them.
    connect(&m_rescanTimer, &QTimer::timeout, this, [this]() {
        if (m_ctx.life.alive())
            async::launch(rescanOrdinaryVolumes(), QStringLiteral("[Scan] Errore scansione periodica"));
    });
    connect(&m_reloadTimer, &QTimer::timeout, this, [this]() {
        if (m_ctx.life.alive() && reloadPins)
            reloadPins();
    });
}

FolderWatcher::~FolderWatcher()
{
    stop();
}

QStringList FolderWatcher::standardFolders()
{
    const platform::Platform &system = platform::current();
    return {system.userFolder(platform::UserFolder::Pictures), system.userFolder(platform::UserFolder::Videos),
            system.userFolder(platform::UserFolder::Documents)};
}

void FolderWatcher::startFileWatcher(bool live)
{
    // A second call does nothing. With `live` false no folder is watched, but both timers still
    // run. Folders set beforehand are kept; the standard ones fill in only for an empty list.
    if (m_started)
        return;
    m_started = true;
    m_stopped = false;
    if (live) {
        if (folders.isEmpty())
            folders = standardFolders();
        for (const QString &folder : std::as_const(folders)) {
            // A folder that cannot be made fails its watch, which then
            // tries again every few seconds and says so each time.
            QDir().mkpath(folder);
            watchFolder(folder);
        }
    }
    m_reloadTimer.start(ms(reloadPeriod));
    m_rescanTimer.start(ms(rescanPeriod));
    LogService::write(QStringLiteral("FileWatcher avviato"));
}

void FolderWatcher::watchFolder(const QString &folder)
{
    // A retry that fires after stop(), or once the folder is watched again, ends here, so a folder
    // has at most one watch.
    if (m_stopped || m_watches.contains(folder))
        return;
    QString error;
    std::unique_ptr<platform::DirWatch> watch = platform::DirWatch::open(folder, &error);
    if (!watch) {
        LogService::write(QStringLiteral("FileWatcher error %1: %2 — riavvio in 5s").arg(folder, error));
        restartLater(folder);
        return;
    }
    platform::DirWatch *raw = watch.release();
    // Ownership passes from the unique_ptr to this object as Qt parent. m_watches holds plain
    // pointers, and a watch taken out of it is deleted through deleteLater().
    raw->setParent(this);
    m_watches.insert(folder, raw);
    connect(raw, &platform::DirWatch::changed, this, [this, folder](const QString &path, bool created, bool) {
        if (!m_ctx.life.alive())
            return;
        // The event is queued first, so a drain already running picks it up in its loop; only an
        // idle folder needs a new one. Two drains on one folder would handle its events at the
        // same time.
        m_pending[folder].append({path, created});
        if (!m_draining.contains(folder))
            async::launch(drain(folder), QStringLiteral("FileWatcher errore"));
    });
    connect(raw, &platform::DirWatch::failed, this, [this, folder](const QString &why) {
        LogService::write(QStringLiteral("FileWatcher error %1: %2 — riavvio in 5s").arg(folder, why));
        dropWatch(folder);
        restartLater(folder);
    });
    connect(raw, &platform::DirWatch::ended, this, [this, folder]() {
        LogService::write(QStringLiteral("FileWatcher chiuso su %1 — riavvio in 5s").arg(folder));
        dropWatch(folder);
        restartLater(folder);
    });
    Q_EMIT watchStarted(folder);
}

void FolderWatcher::dropWatch(const QString &folder)
{
    // Called from the watch's own signal: it goes once that has returned.
    if (platform::DirWatch *watch = m_watches.take(folder))
        watch->deleteLater();
}

void FolderWatcher::restartLater(const QString &folder)
{
    // stop() does not cancel this timer, so the flag is read when it fires. An open that fails
    // again comes back here, and the retries go on until one succeeds or the watcher stops.
    QTimer::singleShot(ms(restartDelay), this, [this, folder]() {
        if (m_ctx.life.alive() && !m_stopped)
            watchFolder(folder);
    });
}

QCoro::Task<> FolderWatcher::drain(QString folder)
{
    m_draining.insert(folder);
    const QPointer<FolderWatcher> self(this);
    while (self && !m_stopped && !m_pending.value(folder).isEmpty()) {
        // Taken out by value before the wait, because the queue can grow, or be cleared by stop(),
        // while the event is processed.
        const WatcherEvent event = m_pending[folder].takeFirst();
        try {
            // An exception that escaped would leave the folder marked in m_draining, and later
            // events would be queued with no drain to take them. Caught here, it costs only its
            // own event.
            co_await processWatcherEvent(event);
        } catch (const std::exception &e) {
            if (self)
                LogService::write(QStringLiteral("FileWatcher errore %1: %2").arg(event.path, QString::fromUtf8(e.what())));
        }
    }
    if (self) {
        m_pending.remove(folder);
        m_draining.remove(folder);
    }
}

QStringList FolderWatcher::watchedNow() const
{
    return m_watches.keys();
}

void FolderWatcher::stop()
{
    // m_draining is left alone: a suspended drain sees this flag when it resumes, leaves its loop
    // and removes its own mark.
    m_stopped = true;
    m_rescanTimer.stop();
    m_reloadTimer.stop();
    for (platform::DirWatch *watch : std::as_const(m_watches))
        watch->deleteLater();
    m_watches.clear();
    m_pending.clear();
}

QCoro::Task<> FolderWatcher::processWatcherEvent(WatcherEvent event)
{
    // Tested before the deletion branch, so a vanished journal file is not reported either.
    if (isDatabaseFile(event.path))
        co_return;
    // Deletions are reported at once and whatever their extension.
    if (!event.created) {
        Q_EMIT fileDeleted(event.path);
        co_return;
    }
    const qsizetype dot = event.path.lastIndexOf(QLatin1Char('.'));
    const QString ext = dot < 0 ? QString() : event.path.mid(dot + 1).toLower();
    if (!media::FileTypes::isSupported(ext))
        co_return;
    const QPointer<FolderWatcher> self(this);
    // drain() awaits each event in turn, so these delays add up within a folder: with a delay of 2
    // s, ten new photos would take at least 20 s.
    co_await async::sleepMs(ms(settleDelay));
    if (!self || m_stopped || !m_ctx.life.alive())
        co_return;
    const QString path = event.path;
    media::ExifData exif = co_await async::runPure([path]() { return media::ExifExtractor::extract(path); });
    if (!self || m_stopped || !m_ctx.life.alive())
        co_return;
    // A video keeps its position in its container's location tag, where no
    // EXIF reader looks.
    if (!usablePosition(exif.lat, exif.lng) && media::FileTypes::classOf(ext) == media::FileClass::Video) {
        if (const auto ffprobe = media::findFfprobe()) {
            std::optional<std::pair<double, double>> position;
            try {
                position = co_await media::probeVideoPosition(*ffprobe, path);
            } catch (const std::exception &) {
                // An answer that is not ffprobe's: no position.
            }
            if (!self || m_stopped || !m_ctx.life.alive())
                co_return;
            if (position) {
                exif.lat = position->first;
                exif.lng = position->second;
            }
        }
    }
    // Tested again because a position from the container has not been checked yet. A true result
    // also means both optionals hold a value, which the dereferences below rely on.
    if (!usablePosition(exif.lat, exif.lng))
        co_return;
    // Without a slash the index is -1, and mid(0) gives the whole path as the name.
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    Q_EMIT photoAppeared(LivePhoto{path, path.mid(slash + 1), *exif.lat, *exif.lng, exif.dateTaken});
}

QCoro::Task<> FolderWatcher::rescanOrdinaryVolumes()
{
    Database *db = m_ctx.stores.db();
    // No co_await stands between this test and setting the flag, so two rescans cannot both pass.
    // A tick that finds a scan or a backup running is dropped, not queued; the next tick tries
    // again.
    if (!m_ctx.life.alive() || m_rescanning || m_scanner.progress().running() || (backupRunning && backupRunning())
        || !db || db->isClosed())
        co_return;
    const QPointer<FolderWatcher> self(this);
    m_rescanning = true;
    // Clears the flag on every way out, exceptions included, unless the watcher is gone. It refers
    // to `self`, which is declared earlier and therefore outlives it.
    struct Done
    {
        const QPointer<FolderWatcher> &watcher;
        ~Done()
        {
            if (watcher)
                watcher->m_rescanning = false;
        }
    } done{self};
    const sql::Rows rows = co_await volume_queries::allVolumes(*db);
    if (!self || !m_ctx.life.alive())
        co_return;
    const paths::PathStyle style = platform::current().pathStyle();
    QList<std::pair<catalogue::Volume, QString>> connected;
    for (const sql::Row &row : rows) {
        const catalogue::Volume volume = catalogue::Volume::fromRow(row);
        if (volume.isBackup || volume.ignored || !volume.scanFrom || volume.scanFrom->isEmpty())
            continue;
        // A disk that is not connected is simply left for another time.
        if (const auto folder = paths::volAbs(style, m_ctx.roots, volume.id, *volume.scanFrom))
            connected.append({volume, *folder});
    }
    // Leaving before beginScans() means a tick with nothing connected opens no run that endScans()
    // would have to close.
    if (connected.isEmpty())
        co_return;
    co_await m_scanner.beginScans();
    if (!self)
        co_return;
    ScanTotals totals;
    for (const auto &[volume, folder] : connected) {
        // `self` is tested first because m_ctx and m_scanner belong to the watcher. A cancel
        // request stops the loop before the next volume, and endScans() still gets the totals
        // gathered so far.
        if (!self || !m_ctx.life.alive() || m_scanner.progress().cancelRequested())
            break;
        totals.add(co_await m_scanner.scanVolumeFiles(volume.id, folder, volume.type));
    }
    if (self)
        co_await m_scanner.endScans(totals);
}

} // namespace ombrisca::volumes
