#include "core/volumes/volume_scan.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QTimer>

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <coroutine>
#include <unordered_map>
#include <optional>
#include <utility>

#include "core/base/atomic_file.h"
#include "core/base/file_names.h"
#include "core/base/format.h"
#include "core/base/i18n.h"
#include "core/base/log_service.h"
#include "core/catalogue/catalogue.h"
#include "core/catalogue/catalogue_ops.h"
#include "core/catalogue/catalogue_writer.h"
#include "core/catalogue/paths.h"
#include "core/media/content_hash.h"
#include "core/media/file_probe.h"
#include "core/media/file_scanner.h"
#include "core/media/file_types.h"
#include "core/media/mp4_time.h"
#include "core/platform/dir_listing.h"
#include "core/platform/app_paths.h"
#include "core/platform/platform.h"
#include "core/volumes/scan_queries.h"
#include "core/volumes/volume_queries.h"
#include "core/volumes/user_prompts.h"
#include "core/volumes/volume_registry.h"

namespace ombrisca::volumes {

namespace {

constexpr qint64 kFutureToleranceMs = 86'400'000;
constexpr int kYieldEvery = 200;
constexpr int kProgressEvery = 100;
constexpr int kMaxLinkDepth = 5;

struct ScanItem
{
    QString hash;
    QString name;
    QString relPath;
    int mediaType = 4;
    qint64 size = 0;
    qint64 createdAt = 0;
    std::optional<double> lat;
    std::optional<double> lng;
};

// Everything about one file that needs its bytes: runs on a pool thread and
// touches nothing but its arguments.
ScanItem probeFile(const QString &path, const QString &relPath, qint64 size, qint64 mtimeMs, qint64 nowMs)
{
    const QString name = QFileInfo(path).fileName();
    const media::FileClass cls = media::FileTypes::classOfName(name);
    const bool withExif = cls == media::FileClass::Photo || cls == media::FileClass::Video;
    const bool video = cls == media::FileClass::Video;
    const media::HashAndExif probe = media::hashAndExif(path, size, withExif, video && media::hasMp4Extension(name));

    ScanItem item;
    item.hash = probe.hash;
    item.name = name;
    item.relPath = relPath;
    item.mediaType = media::FileTypes::mediaTypeOf(cls);
    item.size = size;
    item.lat = probe.exif.lat;
    item.lng = probe.exif.lng;
    // A position of exactly 0, 0 is what broken cameras write for "unknown".
    if (item.lat && item.lng && *item.lat == 0.0 && *item.lng == 0.0) {
        item.lat.reset();
        item.lng.reset();
    }

    std::optional<qint64> taken;
    if (probe.exif.dateTaken)
        taken = probe.exif.dateTaken->toMSecsSinceEpoch();
    if (!taken && video)
        taken = probe.mp4Creation;
    if (!taken)
        taken = media::FileScanner::dateFromFilename(name);
    if (!taken)
        taken = mtimeMs;
    // A clock set wrong on the camera must not put photos in the future.
    if (*taken > nowMs + kFutureToleranceMs)
        taken = QDateTime(QDate(2000, 1, 1), QTime(0, 0)).toMSecsSinceEpoch();
    item.createdAt = *taken;
    return item;
}

void writeCheckpointFile(const QString &path, const QString &lastPath, int count)
{
    // Written whole or not at all: a torn checkpoint would lose the resume
    // point exactly when it matters (the process died).
    const QJsonObject object{{QStringLiteral("lastPath"), lastPath}, {QStringLiteral("count"), count}};
    writeFileAtomically(path, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

std::optional<QString> readCheckpointFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    const QJsonValue last = doc.object().value(QStringLiteral("lastPath"));
    if (!doc.isObject() || !last.isString())
        return std::nullopt;
    return last.toString();
}

QString stripTrailingSeparators(QString path, QChar sep)
{
    while (path.size() > 1 && path.endsWith(sep))
        path.chop(1);
    return path;
}

// Files below a hidden, temporary or download folder (and WhatsApp's, when
// the user asked) never reach the catalogue. `prefix` is the folder's
// absolute path ending with a separator; the whole path counts, so a volume
// folder inside a hidden one catalogues nothing.
bool folderExcluded(const QString &prefix, QChar sep, bool skipWhatsApp)
{
    if (prefix.contains(QString(sep) + QLatin1Char('.')) || prefix.contains(QString(sep) + QLatin1Char('~')))
        return true;
    auto has = [&prefix, sep](const char *name) {
        return prefix.contains(QString(sep) + QLatin1String(name) + sep, Qt::CaseInsensitive);
    };
    return has("downloads") || has("download") || (skipWhatsApp && has("whatsapp"));
}

} // namespace

// The walk meets names sorted at every level, a folder's content where the
// folder's name sorts: the order of the paths compared one component at a
// time.
bool walkOrderNotAfter(QStringView a, QStringView b)
{
    qsizetype i = 0;
    qsizetype j = 0;
    while (true) {
        const qsizetype endA = a.indexOf(QLatin1Char('/'), i);
        const qsizetype endB = b.indexOf(QLatin1Char('/'), j);
        const QStringView partA = a.mid(i, (endA < 0 ? a.size() : endA) - i);
        const QStringView partB = b.mid(j, (endB < 0 ? b.size() : endB) - j);
        if (partA != partB)
            return partA < partB;
        if (endA < 0)
            return true; // a is b, or the folder b lies in
        if (endB < 0)
            return false; // a lies inside the file or folder b
        i = endA + 1;
        j = endB + 1;
    }
}

namespace {

// What the pool made of one file: its item, or why it could not be read.
struct ProbeOutcome
{
    QString path;
    std::optional<ScanItem> item;
    QString error;
};

} // namespace

// A file waiting for the pool.
struct VolumeScanner::PendingFile
{
    QString path;
    QString relPath;
    qint64 size = 0;
    qint64 mtimeMs = 0;
};

struct VolumeScanner::Run
{
    qint64 volumeId = 0;
    QString folder;
    bool fullScan = false;
    bool isBackup = false;
    paths::PathStyle style = paths::PathStyle::windows();
    QString deviceId;
    int status = 1;
    QHash<QString, qint64> cache;
    QSet<QString> seen; // full scans only
    std::optional<QString> resumePoint;
    QString checkpoint;
    QStringList mirrorNames; // lower case
    QSet<QString> visited;
    QStringList realRoots;       // the walk roots as the filesystem resolves them
    std::optional<dev_t> device; // backup runs: the filesystem of the volume's folder
    int base = 0;
    int nextPinThreshold = kPinReloadEvery;
    int batches = 0;
    QString driveRoot;     // where the folder's disk is mounted at the start
    QList<ScanItem> batch;
    QList<PendingFile> chunk;        // files for the next pool job
    int inFlight = 0;                // pool jobs running or queued
    int filesInFlight = 0;           // the files in them
    std::coroutine_handle<> waiter; // the walk, waiting for one of them to finish
    ScanResult result;
    bool stop = false;
    int sinceYield = 0;
    QString lastQueued; // the last file handed to the pool, in walk order
    std::optional<QCoro::Task<>> pendingWrite; // the batch being written
    std::unordered_map<QString, QCoro::Task<platform::DirListing>> listings; // folders read ahead
};

// Suspends the walk until one of the files in flight has been processed.
struct VolumeScanner::WaitForAFile
{
    Run &run;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { run.waiter = handle; }
    void await_resume() const noexcept {}
};

VolumeScanner::VolumeScanner(VolumeContext context, QObject *parent) : QObject(parent), m_ctx(context) {}

QString VolumeScanner::checkpointPath(qint64 volumeId)
{
    // State of the user's own: in the program's folder, where no other
    // account can plant a checkpoint that ends a scan early.
    return QDir(getAppDataDir()).filePath(QStringLiteral("ombrisca_scan_%1.ckpt").arg(volumeId));
}

QString VolumeScanner::scanLockPath(qint64 volumeId)
{
    const QString catalogue = catalogue::cataloguePath();
    const QString folder = catalogue.isEmpty() ? getAppDataDir() : QFileInfo(catalogue).absolutePath();
    return QDir(folder).filePath(QStringLiteral("ombrisca_scan_%1.lock").arg(volumeId));
}

QCoro::Task<bool> VolumeScanner::isSystemIdle()
{
    try {
        const auto idle = co_await platform::current().idleTimeMs();
        co_return idle && *idle >= kIdleAfterMs;
    } catch (...) {
        co_return false;
    }
}

void VolumeScanner::scheduleRetry(qint64 volumeId, int type)
{
    QTimer::singleShot(kIdleRetryMs, this, [this, volumeId, type]() {
        if (!m_ctx.life.alive() || m_progress.running() || (otherWorkRunning && otherWorkRunning()))
            return;
        // Resolved again: five minutes later the mount point may hold another
        // disk, whose files must not be recorded under this volume.
        auto task = [](VolumeScanner *self, qint64 id, int volumeType) -> QCoro::Task<> {
            const std::optional<sql::Row> volume = co_await volume_queries::volumeRow(*self->m_ctx.stores.db(), id);
            if (!volume)
                co_return;
            const auto stored = volume->optString(u"scan_from");
            const auto root = self->m_ctx.roots.constFind(id);
            if (root == self->m_ctx.roots.constEnd())
                co_return;
            const auto folder = stored ? paths::volAbs(platform::current().pathStyle(), self->m_ctx.roots, id,
                                                       *stored)
                                       : std::optional<QString>(root->folder);
            if (!folder)
                co_return;
            co_await self->scanVolumeFiles(id, *folder, volumeType);
        };
        async::launch(task(this, volumeId, type), QStringLiteral("[Scan] Errore scansione rimandata"));
    });
}

QString ScanTotals::text() const
{
    if (cancelled)
        return tr2("Scansione interrotta: %1 file nuovi, %2 rimossi", "Scan stopped: %1 new files, %2 removed")
            .arg(argText(added), argText(removed));
    return tr2("✓ %1 file nuovi, %2 rimossi", "✓ %1 new files, %2 removed").arg(argText(added), argText(removed));
}

QCoro::Task<bool> VolumeScanner::beginScans()
{
    const bool opening = m_openScans == 0;
    ++m_openScans;
    if (opening) {
        m_progress.setFilesDone(0);
        m_progress.setFilesWritten(0);
        m_progress.clearCancel();
        m_progress.setRunning(true);
    }
    // The row shows at once; whether this is the first scan is known a
    // moment later.
    bool first = false;
    try {
        const catalogue::CatalogueSize size = co_await catalogue::catalogueSize(*m_ctx.stores.db());
        first = size.files == 0 || size.copies == 0;
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("[Scan] Conteggio catalogo non riuscito: %1").arg(errorText(e)));
    }
    if (first && m_openScans > 0) {
        m_firstScanOpen = true;
        m_progress.setFirstScan(true);
    }
    co_return first;
}

QCoro::Task<> VolumeScanner::endScans(ScanTotals totals, Outcome tell)
{
    const bool wasFirst = m_firstScanOpen;
    if (m_openScans > 0 && --m_openScans == 0) {
        m_progress.setLastEnd(QDateTime::currentDateTime());
        m_firstScanOpen = false;
        m_progress.setFirstScan(false);
        m_progress.setRunning(false);
    }
    if (totals.changedCatalogue() && afterCatalogueChanged && m_ctx.life.alive()) {
        try {
            co_await afterCatalogueChanged();
        } catch (const std::exception &e) {
            LogService::write(QStringLiteral("[Scan] Aggiornamento dopo la scansione non riuscito: %1").arg(errorText(e)));
        }
    }
    if ((tell == Outcome::Tell || wasFirst) && m_openScans == 0 && m_ctx.life.alive())
        m_progress.showOutcome(totals.text());
}

QCoro::Task<ScanResult> VolumeScanner::scanVolumeFiles(qint64 volumeId, QString folder, int type, bool force,
                                                       bool fullScan, bool ignoreDaily)
{
    QElapsedTimer clock;
    clock.start();
    Run run;
    run.volumeId = volumeId;
    run.folder = folder;
    run.fullScan = fullScan;
    run.style = platform::current().pathStyle();
    auto skip = [&run, &clock](const QString &reason) {
        run.result.skipped = true;
        run.result.skipReason = reason;
        run.result.seconds = clock.elapsed() / 1000.0;
        return run.result;
    };

    // 1. The volume exists and, for the internal disk, is due and the PC idle.
    const std::optional<sql::Row> volume = co_await volume_queries::volumeRow(*m_ctx.stores.db(), volumeId);
    if (!volume) {
        // Copies written under an id with no volume could never be found again.
        LogService::write(QStringLiteral("[Scan] Volume %1 non trovato, skip").arg(volumeId));
        co_return skip(QStringLiteral("unknown volume"));
    }
    if (const auto reason = co_await whyNotNow(*volume, type, force, ignoreDaily))
        co_return skip(*reason);
    // One scan of a volume at a time, in this process and in any other (the
    // window, the daemon, the command line): two would walk and write the
    // same copies side by side. A lock left by a process that died is taken
    // over.
    QLockFile lock(scanLockPath(volumeId));
    lock.setStaleLockTime(0);
    if (!lock.tryLock(0)) {
        if (lock.error() == QLockFile::LockFailedError) {
            LogService::write(QStringLiteral("[Scan] Volume %1 già in scansione, skip").arg(volumeId));
            co_return skip(QStringLiteral("already scanning"));
        }
        // No lock file can be made (a full or read-only disk): the run goes
        // on and meets the same trouble where it can say so.
        LogService::write(QStringLiteral("[Scan] Lock del volume %1 non creato, continuo").arg(volumeId));
    }
    LogService::write(QStringLiteral("[Scan] Avvio %1 da %2").arg(argText(volumeId), argText(folder)));

    // 2. The progress row names it; its folder must be there.
    const QString label = volume->stringOr(u"label");
    showVolumeName(label, volumeId, folder);
    if (!QFileInfo(folder).isDir())
        co_return skip(QStringLiteral("folder missing"));

    // 3. Who the copies belong to, and what a backup volume leaves out.
    co_await prepareRun(run, *volume);

    // 4. The folders to walk; the first are read while the catalogue is
    //    asked what it holds.
    const QList<std::pair<QString, QString>> walks = walkRoots(folder, run.style);
    for (const auto &walkRoot : walks)
        prefetchListing(run, walkRoot.second);

    // 5. What the catalogue already holds on the volume.
    std::optional<QString> cacheError;
    try {
        run.cache = co_await scan_queries::knownCopies(*m_ctx.stores.db(), volumeId);
    } catch (const std::exception &e) {
        cacheError = errorText(e);
    }
    if (cacheError) {
        co_await dropListings(run);
        LogService::write(QStringLiteral("[Scan] Errore lettura catalogo: %1").arg(*cacheError));
        co_return skip(QStringLiteral("catalogue unreadable"));
    }
    LogService::write(QStringLiteral("[Scan] %1 path già in cache").arg(run.cache.size()));

    // 6. Where an earlier run that died stopped.
    takeCheckpoint(run, force);

    // 7. Walk, hash and write.
    co_await walkAll(run, walks);

    // 8. The last batch, the removals of a full run, the volume's scan time
    //    and the report.
    co_await finishRun(run, label.isEmpty() ? folder : label);
    run.result.seconds = clock.elapsed() / 1000.0;
    co_return run.result;
}

QCoro::Task<std::optional<QString>> VolumeScanner::whyNotNow(const sql::Row &volume, int type, bool force,
                                                              bool ignoreDaily)
{
    if (type != 0)
        co_return std::nullopt;
    const auto lastScanned = volume.optInt(u"last_scanned");
    if (!ignoreDaily && lastScanned && QDateTime::currentMSecsSinceEpoch() - *lastScanned < kDailyRuleMs) {
        LogService::write(QStringLiteral("Disco interno già scansionato di recente, skip"));
        co_return QStringLiteral("scanned recently");
    }
    if (!force && !co_await isSystemIdle()) {
        LogService::write(QStringLiteral("Sistema non idle, rimando scansione disco interno"));
        scheduleRetry(volume.intOr(u"id", 0), type);
        co_return QStringLiteral("system not idle");
    }
    co_return std::nullopt;
}

void VolumeScanner::showVolumeName(const QString &label, qint64 volumeId, const QString &folder)
{
    QString drive;
    if (platform::current().pathStyle().isWindows() && folder.size() >= 2 && folder.at(1) == QLatin1Char(':'))
        drive = folder.left(2);
    else
        drive = m_ctx.roots.value(volumeId).driveRoot;
    if (label.isEmpty())
        m_progress.setVolumeName(drive.isEmpty() ? folder : drive);
    else
        m_progress.setVolumeName(drive.isEmpty() ? label : QStringLiteral("%1 — %2").arg(drive, label));
}

QCoro::Task<> VolumeScanner::prepareRun(Run &run, sql::Row volume)
{
    const QChar sep = run.style.separator();
    run.driveRoot = platform::current().driveRootOf(run.folder);
    run.deviceId = QString::number(run.volumeId);
    if (const auto serial = readMarkerSerial(run.driveRoot)) {
        run.deviceId = *serial;
        LogService::write(QStringLiteral("[Scan] Disco OTG riconosciuto: serial=%1").arg(*serial));
    }

    run.isBackup = volume.intOr(u"is_backup", 0) != 0;
    run.status = run.isBackup ? 0 : 1;
    if (!run.isBackup || !m_ctx.stores.prefs())
        co_return;
    const auto mirrors = co_await m_ctx.stores.prefs()->getString(QStringLiteral("mirror_raw_folders_json"));
    if (!mirrors)
        co_return;
    // A full-backup folder lands in a folder of its own name, or where the
    // user said (its last folder is then the one to leave alone).
    QJsonObject destinations;
    if (const auto text = co_await m_ctx.stores.prefs()->getString(QStringLiteral("mirror_dest_override_json")))
        destinations = QJsonDocument::fromJson(text->toUtf8()).object();
    for (const QJsonValue &value : QJsonDocument::fromJson(mirrors->toUtf8()).array()) {
        const QString folder = value.toString();
        const QString mirror = stripTrailingSeparators(QString(folder).replace(QLatin1Char('\\'), sep), sep);
        const QString last = mirror.section(sep, -1).toLower();
        if (!last.isEmpty())
            run.mirrorNames << last;
        QString destination =
            destinations.value(folder).toString().trimmed().replace(QLatin1Char('\\'), QLatin1Char('/'));
        while (destination.endsWith(QLatin1Char('/')))
            destination.chop(1);
        const QString destinationLast = destination.section(QLatin1Char('/'), -1).toLower();
        if (!destinationLast.isEmpty() && destinationLast != QLatin1String(".")
            && destinationLast != QLatin1String(".."))
            run.mirrorNames << destinationLast;
    }
}

QList<std::pair<QString, QString>> VolumeScanner::walkRoots(const QString &folder, const paths::PathStyle &style)
{
    const platform::Platform &os = platform::current();
    const QChar sep = style.separator();
    QStringList roots{folder};
    const QString profile = os.userProfileDir();
    const Qt::CaseSensitivity cs = style.isWindows() ? Qt::CaseInsensitive : Qt::CaseSensitive;
    if (!profile.isEmpty()
        && stripTrailingSeparators(QDir::fromNativeSeparators(folder), QLatin1Char('/'))
                   .compare(stripTrailingSeparators(QDir::fromNativeSeparators(profile), QLatin1Char('/')), cs)
               == 0) {
        // The profile holds caches and program data by the gigabyte; only its
        // media folders belong in the catalogue.
        roots.clear();
        for (auto which : {platform::UserFolder::Pictures, platform::UserFolder::Videos, platform::UserFolder::Music,
                           platform::UserFolder::Documents}) {
            const QString sub = os.userFolder(which);
            if (!sub.isEmpty() && QFileInfo(sub).isDir()
                && stripTrailingSeparators(sub, sep).compare(stripTrailingSeparators(profile, sep), cs) != 0)
                roots << sub;
        }
    }

    // Walked in the order of their catalogue paths, so that a checkpoint
    // orders every file of the run.
    QList<std::pair<QString, QString>> walks; // catalogue path, folder
    for (const QString &root : std::as_const(roots))
        walks.append({paths::makeRelPath(style, root, folder), root});
    std::sort(walks.begin(), walks.end(), [](const auto &a, const auto &b) {
        return a.first != b.first && walkOrderNotAfter(a.first, b.first);
    });
    return walks;
}

void VolumeScanner::takeCheckpoint(Run &run, bool force)
{
    run.checkpoint = checkpointPath(run.volumeId);
    if (force || run.cache.isEmpty())
        QFile::remove(run.checkpoint);
    if (!run.fullScan) {
        run.resumePoint = readCheckpointFile(run.checkpoint);
        if (run.resumePoint)
            LogService::write(QStringLiteral("[Scan] Riprendo da checkpoint: %1").arg(*run.resumePoint));
    }
    run.base = m_progress.filesDone();
    if (run.base == 0)
        m_progress.setFilesWritten(0);
}

QCoro::Task<> VolumeScanner::walkAll(Run &run, QList<std::pair<QString, QString>> walks)
{
    // Where the walk may go: below its roots, as the filesystem resolves
    // them (a profile's Pictures may itself be a link to another disk).
    for (const auto &walk : std::as_const(walks)) {
        const QString real = canonicalPath(walk.second);
        run.realRoots << (real.isEmpty() ? walk.second : real);
    }
    if (run.isBackup) {
        struct stat st {};
        if (::stat(encodeFileName(run.folder).constData(), &st) == 0)
            run.device = st.st_dev;
    }
    try {
        for (const auto &[relDir, root] : std::as_const(walks)) {
            if (m_progress.cancelRequested() || run.stop)
                break;
            LogService::write(QStringLiteral("[Scan] Avvio walk: %1").arg(root));
            co_await walk(run, root, relDir, 0);
            LogService::write(QStringLiteral("[Scan] Walk completato: %1").arg(root));
        }
    } catch (const std::exception &e) {
        // The files in flight still report into this run: it must end
        // properly whatever happened to the walk.
        LogService::write(QStringLiteral("[Scan] UNCAUGHT walk: %1").arg(errorText(e)));
        run.stop = true;
    }
}

QCoro::Task<> VolumeScanner::finishRun(Run &run, QString shownName)
{
    co_await dropListings(run);
    try {
        co_await launchChunk(run);
        co_await drainInFlight(run);
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("[Scan] UNCAUGHT flush finale: %1").arg(errorText(e)));
    }
    co_await finishBatchWrite(run);
    co_await writeBatch(run);
    m_progress.setPosition(run.base + run.result.handled, QString());
    QFile::remove(run.checkpoint);

    run.result.cancelled = m_progress.cancelRequested();
    // A run that lost its disk has not seen the files it could not reach:
    // removing their copies would empty the catalogue of a pulled disk.
    if (run.fullScan && !run.result.cancelled && !run.result.disconnected && !run.result.diskFull
        && QFileInfo(run.folder).isDir())
        run.result.removed = co_await removeDeletedFiles(run.volumeId, run.seen);

    // A run whose files did not all reach the catalogue is not a scan of the
    // volume: the next one must not be put off because of it.
    if (!run.result.writeFailed)
        co_await scan_queries::markScanned(*m_ctx.stores.db(), run.volumeId);
    LogService::write(QStringLiteral("[%1] Scansione volume completata: %2 file, errori: %3")
                          .arg(argText(QDateTime::currentDateTime().toString(Qt::ISODate)), argText(run.result.handled),
                               argText(run.result.errors)));
    if (run.result.errors > 0 && !run.result.cancelled && m_ctx.life.alive() && m_prompts) {
        UserPrompts::ScanErrors report{shownName, run.result.errors, run.result.disconnected, run.result.firstError};
        // Shown after the current frame, and not waited for: the caller
        // goes on with its next volume.
        QTimer::singleShot(0, this, [this, report]() {
            if (m_prompts && m_ctx.life.alive())
                async::launch(m_prompts->showScanErrors(report), QStringLiteral("[Scan] Errore avviso"));
        });
    }
}

QCoro::Task<> VolumeScanner::walk(Run &run, QString dir, QString relDir, int depth)
{
    if (m_progress.cancelRequested() || run.stop)
        co_return;
    QString real = canonicalPath(dir);
    if (real.isEmpty())
        real = dir;
    // Folder names differ by case only where the file system says so.
    const QString key = run.style.isWindows() ? real.toLower() : real;
    if (run.visited.contains(key))
        co_return;
    run.visited.insert(key);
    if (const auto why = whyNotWalked(run, dir, real)) {
        LogService::write(QStringLiteral("[Scan] Cartella non esplorata %1 (%2): %3").arg(dir, real, *why));
        co_return;
    }

    const platform::DirListing listing = co_await takeListing(run, dir);
    if (!listing.ok) {
        LogService::write(QStringLiteral("[Scan] Errore accesso %1: %2").arg(dir, listing.error));
        co_return;
    }
    int files = 0;
    int dirs = 0;
    for (const platform::DirEntry &entry : listing.entries) {
        if (entry.kind == platform::DirEntry::Kind::Dir)
            ++dirs;
        else if (entry.kind != platform::DirEntry::Kind::Link)
            ++files;
    }
    LogService::write(QStringLiteral("[Scan] Cartella %1: %2 file, %3 subdir").arg(argText(dir), argText(files),
                                                                                   argText(dirs)));

    const QChar sep = run.style.separator();
    const QString prefix = dir.endsWith(sep) ? dir : dir + sep;
    const bool excluded = folderExcluded(prefix, sep, skipWhatsAppFolders);
    const QString folderName = QFileInfo(dir).fileName();
    auto relOf = [&relDir](const QString &name) {
        return relDir.isEmpty() ? name : relDir + QLatin1Char('/') + name;
    };

    // The folders below are read a few ahead, on the pool, while the walk
    // looks at the files before them.
    QStringList children;
    for (const platform::DirEntry &entry : listing.entries) {
        if (walksInto(run, entry, depth))
            children << prefix + entry.name;
    }
    qsizetype prefetched = 0;
    auto readAhead = [&run, &children, &prefetched](qsizetype upTo) {
        for (; prefetched < children.size() && prefetched < upTo; ++prefetched)
            prefetchListing(run, children.at(prefetched));
    };
    readAhead(kReadAhead);
    qsizetype walked = 0;

    for (const platform::DirEntry &entry : listing.entries) {
        if (m_progress.cancelRequested() || run.stop || run.result.disconnected) {
            run.stop = true;
            co_return;
        }
        const QString &name = entry.name;
        switch (entry.kind) {
        case platform::DirEntry::Kind::Link:
        case platform::DirEntry::Kind::Dir:
            if (walksInto(run, entry, depth)) {
                readAhead(++walked + kReadAhead);
                co_await walk(run, prefix + name, relOf(name), depth + 1);
            }
            continue;
        case platform::DirEntry::Kind::Other:
            continue; // FIFOs, sockets and devices hold no photos
        case platform::DirEntry::Kind::File:
            break;
        }

        if (m_ctx.phone.syncBusy()) {
            co_await async::sleepMs(this, 50);
            run.sinceYield = 0;
        } else if (++run.sinceYield >= kYieldEvery) {
            co_await async::yieldOnce();
            run.sinceYield = 0;
        }
        if (m_progress.cancelRequested() || run.stop) {
            run.stop = true;
            co_return;
        }

        if (excluded || name.startsWith(QLatin1Char('.')) || name.startsWith(QLatin1Char('~'))
            || !name.contains(QLatin1Char('.')) || !media::FileTypes::isSupported(media::FileTypes::extensionOf(name)))
            continue;

        const QString relPath = relOf(name);
        if (run.resumePoint) {
            // Skipped up to and including the resume point in walk order,
            // so a resume point whose file has since gone skips no more.
            if (!walkOrderNotAfter(relPath, *run.resumePoint))
                run.resumePoint.reset();
            else
                continue;
        }

        // The cache keeps each copy's size so that a file replaced in place
        // by a different content is read again; a path alone would keep the
        // old content in the catalogue until the next full scan.
        const auto cachedSize = run.cache.constFind(relPath);
        if (!run.fullScan && cachedSize != run.cache.constEnd() && (entry.size < 0 || *cachedSize == entry.size)) {
            ++run.result.handled;
            if (run.result.handled % kProgressEvery == 0)
                m_progress.setFilesDone(run.base + run.result.handled);
            continue;
        }
        if (entry.size < 0) {
            // Gone between listing and reading, most often with its disk: an
            // unreadable file like any other, so the user hears of it.
            ++run.result.errors;
            if (run.result.firstError.isEmpty())
                run.result.firstError = QStringLiteral("file non trovato");
            LogService::write(QStringLiteral("[Scan] Errore %1: file non trovato").arg(prefix + name));
            checkDisconnected(run);
            continue;
        }
        if (entry.size == 0) {
            ++run.result.handled;
            continue;
        }
        co_await consume(run, prefix + name, relPath, folderName, entry.size, entry.mtimeMs);
    }
}

std::optional<QString> VolumeScanner::whyNotWalked(const Run &run, const QString &dir, const QString &real)
{
    // A link may lead anywhere, "/" included: only what lies below the
    // volume's own folders is the volume's.
    const Qt::CaseSensitivity cs = run.style.isWindows() ? Qt::CaseInsensitive : Qt::CaseSensitive;
    const bool inside = std::any_of(run.realRoots.cbegin(), run.realRoots.cend(), [&real, cs](const QString &root) {
        if (!real.startsWith(root, cs))
            return false;
        const qsizetype end = root.size();
        return real.size() == end || root.endsWith(QLatin1Char('/')) || root.endsWith(QLatin1Char('\\'))
               || real.at(end) == QLatin1Char('/') || real.at(end) == QLatin1Char('\\');
    });
    if (!inside)
        return QStringLiteral("collegamento fuori dal volume");
    // The kernel's own filesystems list processes and devices, not files.
    for (const char *system : {"/proc", "/sys", "/dev"}) {
        const QLatin1String top(system);
        if (real == top || real.startsWith(top + QLatin1Char('/')))
            return QStringLiteral("cartella di sistema");
    }
    if (platform::isPseudoFilesystem(dir))
        return QStringLiteral("filesystem di sistema");
    // A backup counts only for bytes on the backup disk itself: a folder of
    // another filesystem mounted inside it holds no backup.
    if (run.device) {
        struct stat st {};
        if (::stat(encodeFileName(dir).constData(), &st) == 0 && st.st_dev != *run.device)
            return QStringLiteral("altro disco dentro il volume di backup");
    }
    return std::nullopt;
}

bool VolumeScanner::walksInto(const Run &run, const platform::DirEntry &entry, int depth)
{
    if (entry.kind == platform::DirEntry::Kind::Link)
        return depth < kMaxLinkDepth && entry.linkToDir;
    if (entry.kind != platform::DirEntry::Kind::Dir)
        return false;
    const QString lower = entry.name.toLower();
    if (lower == QLatin1String("downloads") || lower == QLatin1String("download"))
        return false;
    if (run.isBackup && run.mirrorNames.contains(lower))
        return false;
    // Every file below a hidden or temporary folder is filtered out anyway;
    // walking it would only cost time, and a link inside it would mark its
    // target visited before the real folder is reached.
    return !entry.name.startsWith(QLatin1Char('.')) && !entry.name.startsWith(QLatin1Char('~'));
}

void VolumeScanner::prefetchListing(Run &run, const QString &dir)
{
    if (run.listings.find(dir) != run.listings.end())
        return;
    // Read on the pool: on a slow disk a big folder takes long enough to be
    // felt in the window.
    run.listings.emplace(dir, async::runPure([dir]() { return platform::listDirectory(dir); }));
}

QCoro::Task<platform::DirListing> VolumeScanner::takeListing(Run &run, QString dir)
{
    prefetchListing(run, dir);
    const auto found = run.listings.find(dir);
    QCoro::Task<platform::DirListing> listing = std::move(found->second);
    run.listings.erase(found);
    co_return co_await std::move(listing);
}

QCoro::Task<> VolumeScanner::dropListings(Run &run)
{
    // A listing still on the pool would resume a coroutine that is gone.
    while (!run.listings.empty()) {
        auto first = run.listings.begin();
        QCoro::Task<platform::DirListing> listing = std::move(first->second);
        run.listings.erase(first);
        (void)co_await std::move(listing);
    }
}

QCoro::Task<> VolumeScanner::consume(Run &run, QString path, QString relPath, QString folderName, qint64 size,
                                     qint64 mtimeMs)
{
    try {
        if (run.result.handled % kProgressEvery == 0) {
            const QString name = relPath.mid(relPath.lastIndexOf(QLatin1Char('/')) + 1);
            // The folder and the file as the system writes paths.
            m_progress.setPosition(run.base + run.result.handled,
                                   folderName.isEmpty()
                                       ? name
                                       : folderName + platform::current().pathStyle().separator() + name);
        }

        if (run.result.disconnected || m_progress.cancelRequested()) {
            run.stop = true;
            co_return;
        }
        run.chunk.append({path, relPath, size, mtimeMs});
        run.lastQueued = relPath;
        ++run.result.handled;
        if (run.chunk.size() >= kChunkFiles)
            co_await launchChunk(run);

        // Counting the files still in flight keeps every batch at exactly 500.
        if (run.batch.size() + run.filesInFlight + run.chunk.size() >= kBatchSize) {
            co_await launchChunk(run);
            co_await drainInFlight(run);
            co_await startBatchWrite(run);
            m_progress.setFilesDone(run.base + run.result.handled);
            if (run.result.disconnected) {
                run.stop = true;
                co_return;
            }
            if (run.result.handled >= run.nextPinThreshold) {
                while (run.nextPinThreshold <= run.result.handled)
                    run.nextPinThreshold += kPinReloadEvery;
                m_ctx.counts.setTotalFiles(run.base + run.result.handled);
                Q_EMIT pinsReloadRequested();
            }
        }
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("[Scan] Errore %1: %2").arg(path, errorText(e)));
    }
}

QCoro::Task<> VolumeScanner::launchChunk(Run &run)
{
    if (run.chunk.isEmpty())
        co_return;
    // At most four jobs at once, each reading one file at a time, and a new
    // one starts as soon as any finishes, so both cores stay busy hashing.
    while (run.inFlight >= kMaxInFlight)
        co_await WaitForAFile{run};
    QList<PendingFile> files = std::move(run.chunk);
    run.chunk.clear();
    if (m_progress.cancelRequested()) {
        run.result.handled -= int(files.size());
        co_return;
    }
    ++run.inFlight;
    run.filesInFlight += int(files.size());
    // Started, not awaited: the job reports into the run when it is done;
    // the run waits for all of them before each batch.
    (void)process(run, std::move(files));
}

QCoro::Task<> VolumeScanner::process(Run &run, QList<PendingFile> files)
{
    const qsizetype count = files.size();
    QList<ProbeOutcome> outcomes;
    try {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // A few files per job: one hop to the pool and back per file costs
        // as much as reading a small one.
        outcomes = co_await async::runPure([files = std::move(files), now]() {
            QList<ProbeOutcome> done;
            done.reserve(files.size());
            for (const PendingFile &file : files) {
                ProbeOutcome outcome{file.path, std::nullopt, QString()};
                try {
                    outcome.item = probeFile(file.path, file.relPath, file.size, file.mtimeMs, now);
                } catch (const std::exception &e) {
                    outcome.error = errorText(e);
                }
                done.append(std::move(outcome));
            }
            return done;
        });
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("[Scan] UNCAUGHT lettura file: %1").arg(errorText(e)));
    }
    for (ProbeOutcome &outcome : outcomes) {
        if (outcome.item) {
            if (run.fullScan)
                run.seen.insert(outcome.item->relPath);
            run.batch.append(std::move(*outcome.item));
            continue;
        }
        ++run.result.errors;
        if (run.result.firstError.isEmpty())
            run.result.firstError = outcome.error;
        LogService::write(QStringLiteral("[Scan] Errore %1: %2").arg(outcome.path, outcome.error));
        checkDisconnected(run);
    }
    // Last, after the items are in the batch: the walk resumed here may
    // write the batch at once. Nothing touches `run` after the resume.
    --run.inFlight;
    run.filesInFlight -= int(count);
    if (auto walk = std::exchange(run.waiter, nullptr))
        walk.resume();
}

QCoro::Task<> VolumeScanner::drainInFlight(Run &run)
{
    while (run.inFlight > 0)
        co_await WaitForAFile{run};
}

void VolumeScanner::checkDisconnected(Run &run)
{
    if (run.result.disconnected)
        return;
    const QString root = run.driveRoot.isEmpty() ? QStringLiteral("/") : run.driveRoot;
    // A mount point folder can outlive its disk (a fixed /mnt entry), so the
    // folder's drive root must also still be the same mount.
    const bool present = QFileInfo(root).isDir() && platform::current().driveRootOf(run.folder) == run.driveRoot;
    if (!present) {
        run.result.disconnected = true;
        LogService::write(QStringLiteral("[Scan] Drive root \"%1\" non accessibile — scan interrotta").arg(root));
    }
}

QCoro::Task<> VolumeScanner::startBatchWrite(Run &run)
{
    co_await finishBatchWrite(run);
    // Not awaited: the next files are hashed while this batch is written.
    run.pendingWrite.emplace(writeBatch(run));
}

QCoro::Task<> VolumeScanner::finishBatchWrite(Run &run)
{
    if (!run.pendingWrite)
        co_return;
    QCoro::Task<> write = std::move(*run.pendingWrite);
    run.pendingWrite.reset();
    co_await std::move(write);
}

QCoro::Task<> VolumeScanner::writeBatch(Run &run)
{
    if (run.batch.isEmpty() || !m_ctx.life.alive() || m_progress.cancelRequested())
        co_return;
    const QList<ScanItem> items = std::move(run.batch);
    run.batch.clear();
    if (run.result.diskFull) {
        run.result.errors += int(items.size());
        co_return;
    }
    // Taken now: the walk goes on while the batch is written.
    const QString lastPath = run.lastQueued;
    const int handled = run.result.handled;
    bool ok = false;
    try {
        co_await m_ctx.stores.db()->transaction([items, deviceId = run.deviceId, status = run.status,
                                          volumeId = run.volumeId](sql::Connection &c) {
            catalogue::CatalogueWriter writer(c);
            for (const ScanItem &item : items) {
                writer.upsertFile({item.hash, item.name, item.size, item.createdAt, item.lat, item.lng, item.mediaType,
                                   QVariant()},
                                  catalogue::KeepRule::DiskWins);
                scan_queries::forgetOtherFileAt(c, item.relPath, volumeId, item.hash);
                writer.upsertLocalCopy(catalogue::FileKey::byHash(item.hash), deviceId, item.relPath, status, volumeId);
            }
        });
        ok = true;
        run.result.written += int(items.size());
        m_progress.setFilesWritten(m_progress.filesWritten() + int(items.size()));
    } catch (const std::exception &e) {
        const QString why = errorText(e);
        LogService::write(QStringLiteral("[Scan] Errore batch: %1").arg(why));
        // Files that never reached the catalogue are errors of the run: it
        // must not end looking like a success.
        run.result.errors += int(items.size());
        run.result.writeFailed = true;
        const auto *failure = dynamic_cast<const sql::SqlError *>(&e);
        if (failure && (failure->code() & 0xff) == SQLITE_FULL) {
            // Nothing more can be written: the walk stops here.
            run.result.diskFull = true;
            run.stop = true;
            LogService::write(QStringLiteral("[Scan] Disco del catalogo pieno: scansione interrotta"));
            run.result.firstError = QStringLiteral("Disco pieno: il catalogo non può essere aggiornato (%1)").arg(why);
        } else if (run.result.firstError.isEmpty()) {
            run.result.firstError = why;
        }
    }
    // After a failed batch the checkpoint stays where it was: moving it past
    // files that never reached the catalogue would skip them on resume.
    if (ok)
        writeCheckpointFile(run.checkpoint, lastPath, handled);
    ++run.batches;
    if (afterBatch)
        afterBatch(run.batches);
}

QCoro::Task<int> VolumeScanner::removeDeletedFiles(qint64 volumeId, QSet<QString> seen)
{
    if (seen.isEmpty())
        co_return 0;
    Database &db = *m_ctx.stores.db();
    const std::optional<sql::Row> volume = co_await volume_queries::volumeRow(db, volumeId);
    if (!volume)
        co_return 0;
    const auto scanFrom = volume->optString(u"scan_from");
    const auto rootPath = volume->optString(u"root_path");
    const sql::Rows copies = co_await scan_queries::copiesOnVolume(db, volumeId);
    int removed = 0;
    for (const auto &row : copies) {
        const QString path = row.stringOr(u"path");
        if (!media::FileTypes::isSupported(media::FileTypes::extensionOf(path)) || seen.contains(path))
            continue;
        const QString absolute = paths::resolvePinPath(m_ctx.roots, path, scanFrom, rootPath, volumeId);
        if (pathExists(absolute))
            continue;
        co_await catalogue::removeCopy(db, row.intOr(u"id", 0));
        LogService::write(QStringLiteral("Riga DB rimossa (file non trovato sul disco): %1").arg(path));
        ++removed;
    }
    if (removed > 0) {
        LogService::write(QStringLiteral("Rimosse %1 copie cancellate dal volume %2").arg(argText(removed),
                                                                                          argText(volumeId)));
        Q_EMIT pinsReloadRequested();
    }
    co_return removed;
}

} // namespace ombrisca::volumes
