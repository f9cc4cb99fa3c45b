#include "core/lifecycle/ombrisca.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <stdexcept>

#include "core/base/atomic_file.h"
#include "core/base/format.h"
#include "core/base/i18n.h"
#include "core/base/log_service.h"
#include "core/catalogue/catalogue.h"
#include "core/catalogue/catalogue_ops.h"
#include "core/catalogue/schema.h"
#include "core/catalogue/startup_repairs.h"
#include "core/geo/area_selection.h"
#include "core/media/content_hash.h"
#include "core/media/mp4_time.h"
#include "core/geo/geotagger.h"
#include "core/geo/map_link.h"
#include "core/geo/pin_loader.h"
#include "core/lifecycle/window_actions.h"
#include "core/phonelink/discovery.h"
#include "core/phonelink/identity/trusted_devices.h"
#include "core/phonelink/routes/api_handler.h"
#include "core/phonelink/routes/merge.h"
#include "core/phonelink/routes/transfer_commands.h"
#include "core/phonelink/routes/upload_gate.h"
#include "core/phonelink/transport/http_server.h"
#include "core/phonelink/transport/tls_request_server.h"
#include "core/phonelink/verify/copy_verify.h"
#include "core/platform/app_paths.h"
#include "core/platform/log_files.h"
#include "core/platform/platform.h"
#include "core/safety/backup.h"
#include "core/safety/backup_schedule.h"
#include "core/safety/catalogue_archive.h"
#include "core/safety/tags_archive.h"
#include "core/safety/deletions.h"
#include "core/safety/make_safe.h"
#include "core/safety/mirror.h"
#include "core/safety/usb_import.h"
#include "core/safety/volume_browser.h"
#include "core/thumbs/file_issues.h"
#include "core/thumbs/shell_thumbnail.h"
#include "core/volumes/copy_reconcile.h"
#include "core/volumes/temp_cleanup.h"
#include "core/thumbs/thumb_cache.h"
#include "core/thumbs/thumb_pregen.h"
#include "core/volumes/dialog_queue.h"
#include "core/volumes/drive_watcher.h"
#include "core/volumes/folder_watcher.h"
#include "core/volumes/folder_indexer.h"
#include "core/volumes/stale_volumes.h"
#include "core/volumes/volume_queries.h"
#include "core/volumes/volume_registry.h"
#include "core/volumes/volume_scan.h"

namespace ombrisca {

namespace {
constexpr int kFileCountPeriodMs = 10'000;
constexpr int kStartupScanDelayMs = 4'000;
constexpr quint16 kTransferPort = 54322;
constexpr quint16 kHttpsPort = 54323;

QString startupLine(qint64 elapsedMs, const QString &text)
{
    return QStringLiteral("[STARTUP] %1ms — %2").arg(argText(elapsedMs), argText(text));
}
// Removes the files a killed run left in `folder` under names of `pattern`.
void removeLeftovers(const QString &folder, const QString &pattern)
{
    const QDir dir(folder);
    for (const QString &left : dir.entryList({pattern}, QDir::Files | QDir::Hidden))
        QFile::remove(dir.filePath(left));
}
} // namespace

Ombrisca::Ombrisca(QObject *parent)
    : QObject(parent),
      m_volumeDialogs(std::make_unique<volumes::VolumeDialogQueue>()),
      m_volumeRegistry(std::make_unique<volumes::VolumeRegistry>(volumeContext())),
      m_volumeScanner(std::make_unique<volumes::VolumeScanner>(volumeContext())),
      m_volumeAlerts(std::make_unique<volumes::VolumeAlerts>(volumeContext(),
                                                             [this]() { return m_driveWatcher && m_driveWatcher->ready(); })),
      m_driveWatcher(std::make_unique<volumes::DriveWatcher>(volumeContext(), *m_volumeRegistry, *m_volumeScanner,
                                                             *m_volumeAlerts, *m_volumeDialogs)),
      m_folderWatcher(std::make_unique<volumes::FolderWatcher>(volumeContext(), *m_volumeScanner)),
      m_folderIndexer(std::make_unique<volumes::FolderIndexer>(volumeContext(), *m_volumeRegistry, *m_volumeScanner)),
      m_thumbCache(std::make_unique<thumbs::ThumbCache>(
          [this]() { return appDataDir.isEmpty() ? getAppDataDir() : appDataDir; }, m_life)),
      m_shellThumbnail(std::make_unique<thumbs::ShellThumbnail>()),
      m_fileIssues(std::make_unique<thumbs::FileIssues>(m_stores)),
      m_thumbPregen(std::make_unique<thumbs::ThumbPregen>(thumbs::PregenContext{
          m_stores, volumeRoots, m_life, m_phone, *m_thumbCache, *m_shellThumbnail, *m_fileIssues})),
      m_merge(std::make_unique<phonelink::Merge>(phoneContext())),
      m_copyVerifier(std::make_unique<phonelink::CopyVerifier>(m_stores, volumeRoots, *m_fileIssues)),
      m_transfer(std::make_unique<phonelink::TransferCommands>(phoneContext())),
      m_pinLoader(std::make_unique<geo::PinLoader>(geoContext())),
      m_mapLink(std::make_unique<geo::MapLink>(geoContext(), *m_pinLoader)),
      m_areaSelection(std::make_unique<geo::AreaSelection>(geoContext(), *m_pinLoader)),
      m_geotagger(std::make_unique<geo::Geotagger>(geoContext(), *m_pinLoader)),
      m_volumeBrowser(std::make_unique<safety::VolumeBrowser>(m_stores, volumeRoots)),
      m_windowActions(std::make_unique<WindowActions>(*this)),
      m_backupRunner(std::make_unique<safety::BackupRunner>(volumeContext(), m_backup)),
      m_backupSchedule(std::make_unique<safety::BackupSchedule>(volumeContext(), m_backup, *m_volumeScanner,
                                                                 *m_backupRunner)),
      m_deletions(std::make_unique<safety::Deletions>(volumeContext())),
      m_makeSafe(std::make_unique<safety::MakeSafe>(volumeContext())),
      m_catalogueArchive(std::make_unique<safety::CatalogueArchive>(volumeContext())),
      m_tagsArchive(std::make_unique<safety::TagsArchive>(volumeContext())),
      m_mirrorFolders(std::make_unique<safety::MirrorFolders>(volumeContext())),
      m_usbImport(std::make_unique<safety::UsbImport>(volumeContext(), *m_volumeScanner)),
      m_search(std::make_unique<search::SearchController>(geoContext(), *m_pinLoader, m_searchLog))
{
    m_pinLoader->drivesKnown = [this]() { return m_driveWatcher->ready(); };
    // Deletions reach the views at once, then the pins are read again.
    m_deletions->dropThumbnail = [this](const QString &hash) { dropThumbnail(hash); };
    m_deletions->afterDelete = [this](QStringList hashes) -> QCoro::Task<> {
        m_pinLoader->removePins(QSet<QString>(hashes.cbegin(), hashes.cend()));
        co_await m_pinLoader->refreshPinsFromDb();
    };
    // The map's moves, zooms and drawn areas steer the side panel.
    m_mapLink->onArea = [this](const QString &type, double latMin, double latMax, double lngMin, double lngMax) {
        m_areaSelection->onAreaMessage(type, latMin, latMax, lngMin, lngMax);
    };
    // A photo that appears in a watched folder goes on the map at once; the
    // catalogue learns of it with the next scan.
    connect(m_folderWatcher.get(), &volumes::FolderWatcher::photoAppeared, this,
            [this](const volumes::LivePhoto &photo) {
                if (m_life.alive())
                    m_pinLoader->addLivePin(photo.path, photo.lat, photo.lng,
                                            photo.taken ? std::optional<qint64>(photo.taken->toMSecsSinceEpoch())
                                                        : std::nullopt);
            });
    connect(m_folderWatcher.get(), &volumes::FolderWatcher::fileDeleted, this, [this](const QString &path) {
        if (m_life.alive())
            m_pinLoader->removeLivePins(path);
    });
    m_folderWatcher->backupRunning = [this]() { return m_backup.running; };
    m_folderWatcher->reloadPins = [this]() { m_pinLoader->requestReload(); };
    m_areaSelection->placingOnMap = [this]() { return m_geotagger->state().mode; };
    m_areaSelection->leaveBrowser = [this]() { m_windowActions->closeBrowserMode(); };
    // The pins the area filter put on the map get their thumbnails first.
    connect(m_areaSelection.get(), &geo::AreaSelection::visiblePinsShown, this, [this](const QStringList &hashes) {
        if (m_life.alive())
            async::launch(m_thumbPregen->pregenVisiblePins(hashes), QStringLiteral("[thumb] errore pin visibili"));
    });
    // A click on the map in geotag mode places what is waiting for it.
    m_mapLink->applyGeotag = [this](double lat, double lng) { return m_geotagger->applyGeotag(lat, lng); };
    connect(m_geotagger.get(), &geo::Geotagger::shortMessage, this, &Ombrisca::shortMessage);
    // "#nosafe" in the search field shows the files at risk; a place lookup
    // fetches the thumbnails made meanwhile again.
    m_search->showAtRisk = [this]() { return m_windowActions->searchNosafe(); };
    m_search->bumpThumbs = [this]() { m_thumbCache->progress().raiseCacheVersion(); };
    // A reloaded page gets the search shown back, without a new lookup.
    m_mapLink->afterPageFinished = [this]() { m_search->searchFieldAgainLater(300, false, true); };
    // A backup disk's waiting deletions are applied before it is backed up.
    m_backupSchedule->applyPendingDeletions = [this](qint64 volumeId) -> QCoro::Task<> {
        co_await m_deletions->applyPendingDeletionsOnBackup(volumeId);
    };
    m_makeSafe->dropThumbnail = [this](const QString &hash) { dropThumbnail(hash); };
    m_makeSafe->afterChange = [this]() -> QCoro::Task<> {
        m_windowActions->leaveUnsafeView();
        co_await m_pinLoader->refreshPinsFromDb();
    };
    // Another catalogue in place: never under a scan or a backup, and then
    // read again as at start-up (volume ids and everything shown come from
    // it), without a restart.
    m_catalogueArchive->busyReason = [this]() -> std::optional<QString> {
        if (scanProgress().running())
            return tr2("Una scansione è in corso: attendi che finisca (o interrompila) e riprova.",
                       "A scan is running: wait for it to finish (or stop it) and try again.");
        if (m_backup.running)
            return tr2("Un backup è in corso: attendi che finisca (o interrompilo) e riprova.",
                       "A backup is running: wait for it to finish (or stop it) and try again.");
        return std::nullopt;
    };
    m_catalogueArchive->afterReplace = [this]() -> QCoro::Task<> {
        volumeRoots.clear();
        co_await m_volumeRegistry->findConnectedVolumes();
        m_windowActions->closeDetail();
        co_await m_pinLoader->reloadForNewCatalogue();
        co_await refreshTotalFiles();
    };
    m_tagsArchive->afterImport = [this]() { return m_pinLoader->refreshPinsFromDb(); };
    // A backup disk connected: the countdown, then the backup.
    connect(m_driveWatcher.get(), &volumes::DriveWatcher::backupRequested, this,
            [this](qint64 volumeId, const QString &folder, int type) {
                if (m_life.alive())
                    m_backupSchedule->scheduleBackupScan(volumeId, folder, type);
            });
    // A disk just made a backup disk gets its first backup the same way.
    m_volumeRegistry->backupVolumeRegistered = [this](qint64 volumeId, const QString &folder, int type) {
        if (m_life.alive())
            m_backupSchedule->scheduleBackupScan(volumeId, folder, type);
    };
    // The drive dialogs' choices that other subsystems carry out.
    m_driveWatcher->indexFolder = [this](QString startAt, std::optional<QString> serial) -> QCoro::Task<> {
        co_await m_folderIndexer->indexFolder(startAt, serial);
    };
    m_driveWatcher->backupOnlyVolume = [this](catalogue::Volume volume) -> QCoro::Task<> {
        co_await m_backupSchedule->backupOnlyVolume(volume);
    };
    m_driveWatcher->scanAndBackupVolume = [this](catalogue::Volume volume, QString driveRoot) -> QCoro::Task<> {
        co_await m_backupSchedule->scanAndBackupVolume(volume, driveRoot);
    };
    m_backupSchedule->clearStaleBackupMessage = [this]() { m_volumeAlerts->clearStaleBackupMessage(); };
    // A backup changes what is safe: the pins' colours and the count follow.
    m_backupRunner->afterRun = [this]() { return m_pinLoader->refreshPinsFromDb(); };
    connect(m_backupRunner.get(), &safety::BackupRunner::message, this, &Ombrisca::shortMessage);
    connect(m_driveWatcher.get(), &volumes::DriveWatcher::shortMessage, this, &Ombrisca::shortMessage);
    m_volumeScanner->otherWorkRunning = [this]() { return m_backup.busy(); };
    // The mirror folders follow every backup run.
    m_backupRunner->mirrorFolders = [this](QString folder, qint64 volumeId) {
        return m_mirrorFolders->mirrorExtraFolders(folder, volumeId);
    };
    // The import's progress shows as the top bar's import chip.
    m_usbImport->setBadge = [this](std::optional<QString> text) {
        m_phoneStatus.usbImportStatus = std::move(text);
        m_phoneStatus.notify();
    };
    connect(m_usbImport.get(), &safety::UsbImport::message, this, &Ombrisca::shortMessage);
    // Thumbnails give way to backups and mirror copies; after a run the
    // pins show what was made.
    m_thumbPregen->otherDiskWork = [this]() { return m_backup.busy(); };
    m_thumbPregen->appDataDir = [this]() { return appDataDir.isEmpty() ? getAppDataDir() : appDataDir; };
    m_thumbPregen->afterRun = [this]() { reloadPinsInBackground(); };
    m_thumbPregen->systemIdle = []() { return volumes::VolumeScanner::isSystemIdle(); };
    m_thumbPregen->warnFfmpegMissing = [this]() -> QCoro::Task<> {
        if (m_prompts)
            co_await m_prompts->showFfmpegMissing(QCoreApplication::applicationDirPath());
    };
    connect(m_thumbPregen.get(), &thumbs::ThumbPregen::visibleThumbsReady, this,
            [this]() { m_thumbCache->progress().raiseCacheVersion(); });
    // After the scan that comes before a backup, the thumbnails of what came
    // in are made a moment later.
    m_backupSchedule->scheduleThumbnails = [this]() {
        if (m_life.alive())
            async::launch(m_thumbPregen->scheduleAutoThumbGen(), QStringLiteral("[AutoThumb] errore"));
    };
    // Whoever scanned, what changed shows on the map, in the lists, the
    // counter and the at-risk badge once the scans end.
    m_volumeScanner->afterCatalogueChanged = [this]() { return m_pinLoader->refreshPinsFromDb(); };
    // A volume just scanned is no longer one to warn about (the first run's
    // folders were not yet scanned when the warnings were first checked).
    connect(&scanProgress(), &volumes::ScanProgress::runningChanged, this, [this]() {
        if (m_life.alive() && !scanProgress().running())
            async::launch(m_volumeAlerts->check(), QStringLiteral("[Volume] Errore controllo dischi"));
    });
    // Every 2,000 files a scan writes, and after it removed deleted files.
    connect(m_volumeScanner.get(), &volumes::VolumeScanner::pinsReloadRequested, this, [this]() {
        if (m_life.alive())
            reloadPinsInBackground();
    });
    // After a merge and after video positions were read from disk.
    connect(m_merge.get(), &phonelink::Merge::catalogueChanged, this, [this]() {
        if (m_life.alive())
            reloadPinsInBackground();
    });
    m_fileCountTimer.setInterval(kFileCountPeriodMs);
    connect(&m_fileCountTimer, &QTimer::timeout, this, [this]() {
        if (m_life.alive())
            async::launch(refreshTotalFiles(), QStringLiteral("[Startup] conteggio file errore"));
    });
    m_startupScanTimer.setSingleShot(true);
    m_startupScanTimer.setInterval(kStartupScanDelayMs);
    connect(&m_startupScanTimer, &QTimer::timeout, this, [this]() {
        if (!m_life.alive() || m_startupScanStarted)
            return;
        m_startupScanStarted = true;
        async::launch(
            [](Ombrisca *self) -> QCoro::Task<> { co_await self->startupScanTask(); }(this),
            QStringLiteral("[Startup] scan startup errore"));
    });
}

Ombrisca::~Ombrisca()
{
    m_driveWatcher->stop();
    m_stores.close();
}

void Ombrisca::dropThumbnail(const QString &hash)
{
    try {
        const QString path = m_thumbCache->cachePath(hash);
        QFile::remove(path);
        QFile::remove(thumbs::ThumbCache::brokenMarkerPath(path));
    } catch (const std::exception &) {
        // A hash that could name another place has no thumbnail of ours.
    }
}

volumes::VolumeContext Ombrisca::volumeContext()
{
    return {m_stores, volumeRoots, m_life, m_phone, m_counts};
}

phonelink::PhoneContext Ombrisca::phoneContext()
{
    return {m_stores,       volumeRoots,       m_life,        m_phone,          m_counts, phoneIdentity,
            scanProgress(), *m_volumeRegistry, *m_thumbCache, *m_shellThumbnail};
}

geo::GeoContext Ombrisca::geoContext()
{
    return {m_stores, volumeRoots, m_life, scanProgress(), m_counts, m_view};
}

volumes::ScanProgress &Ombrisca::scanProgress()
{
    return m_volumeScanner->progress();
}

const volumes::ScanProgress &Ombrisca::scanProgress() const
{
    return m_volumeScanner->progress();
}

void Ombrisca::setPrompts(UserPrompts *prompts)
{
    m_prompts = prompts;
    m_volumeScanner->setPrompts(prompts);
    m_backupRunner->setPrompts(prompts);
    m_deletions->setPrompts(prompts);
    m_makeSafe->setPrompts(prompts);
    m_driveWatcher->setPrompts(prompts);
    m_folderIndexer->setPrompts(prompts);
    m_geotagger->setPrompts(prompts);
}

void Ombrisca::onHostCreated(StartupScan startupScan)
{
    m_life.setAlive(true);
    if (startupScan == StartupScan::Armed) {
        m_startupScanTimer.start();
        m_thumbPregen->startIdleWatch();
    }
    m_fileCountTimer.start();
}

void Ombrisca::onHostDestroyed()
{
    m_life.setAlive(false);
    scanProgress().requestCancel();
    m_backup.cancelRequested = true;
    m_thumbPregen->requestStop();
    m_fileCountTimer.stop();
    m_startupScanTimer.stop();
    m_driveWatcher->stop();
    m_folderWatcher->stop();
    m_stores.close();
}

QCoro::Task<> Ombrisca::checkpoint(const QString &text)
{
    co_await async::yieldOnce();
    LogService::write(startupLine(startupElapsedMs(), text));
}

// The whole start-up, in order. Each later subsystem adds its step at its
// place here; keep it one readable list.
QCoro::Task<> Ombrisca::runStartupSequence()
{
    if (m_startupStarted)
        co_return;
    m_startupStarted = true;
    m_startupClock.start();
    try {
        // 1. Version line.
        LogService::write(QStringLiteral("[VERSIONE] Ombrisca PC %1").arg(QLatin1String(kBuildTag)));

        // 2. The catalogue (opened by its first statement).
        setDb(catalogue::openCatalogue(catalogue::defaultCataloguePath()));

        // 3. The settings store over it.
        setPrefs(std::make_unique<DbPrefs>(*db(), QStringLiteral("local")));

        // 4. The mirror folders' settings.
        co_await m_mirrorFolders->load();

        // 5. The display language the user chose.
        co_await applyStoredLocale();

        // 6. Tables that came after the first schema.
        for (const QString &statement : catalogue::startupTableStatements())
            co_await db()->execute(statement);

        // 7. The map's visibility never outlives a run; then the data repairs
        //    (the ones that do not catch their errors end the start-up here).
        co_await prefs()->remove(QStringLiteral("pref_show_map_pc"));
        m_repairs = std::make_unique<catalogue::StartupRepairs>(catalogue::RepairInputs{
            .db = *db(),
            .prefs = *prefs(),
            .roots = volumeRoots,
            .appDataDir = getAppDataDir(),
            .mp4CreationTime = [](const QString &path) { return media::readMp4CreationTime(path); },
            .contentHash = [](const QString &path, qint64 size) { return media::quickHash(path, size); },
            .windowsProfile = windowsProfile(),
        });
        co_await m_repairs->runBeforeMap();
        // The at-risk badge stays blank until this run has counted.
        async::launch(m_pinLoader->refreshUnsafeCount(), QStringLiteral("[Startup] conteggio file a rischio errore"));
        co_await checkpoint(QStringLiteral("Mappa..."));

        // 8. The map, where the host can show one.
        if (createMap && m_life.alive()) {
            m_view.webView2Available = co_await createMap();
            if (m_view.webView2Available) {
                m_view.mapReady = true;
                m_view.notify();
            } else {
                LogService::write(QStringLiteral("[STARTUP] WebView2 Runtime non trovato — mappa disabilitata"));
            }
        }
        co_await checkpoint(QStringLiteral("TLS/Server..."));

        // 9. Security and servers: the application-data folder, the TLS
        //    identity, the paired phones, the scan preferences, the server
        //    TLS context; the servers come with the phone link's routes.
        appDataDir = ensureAppDataDir();
        phoneIdentity.tlsIdentity = phonelink::TlsCertManager::loadOrCreate(appDataDir);
        phoneIdentity.trustedDevices = std::make_unique<phonelink::TrustedDevicesStore>(
            phonelink::TrustedDevicesStore::load(appDataDir));
        m_volumeScanner->skipWhatsAppFolders = readSkipWhatsApp(appDataDir);
        phoneIdentity.serverTlsConfiguration = phonelink::TlsCertManager::serverConfiguration(*phoneIdentity.tlsIdentity);
        phoneIdentity.loopbackKey = phonelink::newLoopbackKey();
        LogService::write(QStringLiteral("TLS pronto, fingerprint=%1").arg(phoneIdentity.tlsIdentity->fingerprint));
        // The discovery listener first; a port that cannot be had (another
        // program holds it) leaves the program without discovery, and the
        // phone finds the PC by its address.
        m_discovery = std::make_unique<phonelink::DiscoveryListener>(
            [this](const std::optional<QString> &deviceId, const std::optional<QString> &token) {
                return phoneIdentity.trustedDevices && phoneIdentity.trustedDevices->isValid(deviceId, token);
            });
        const quint16 discoveryPort = portWithOffset(phonelink::DiscoveryListener::kPort);
        if (m_discovery->start(discoveryPort))
            LogService::write(QStringLiteral("[Discovery] in ascolto sulla porta UDP %1").arg(m_discovery->localPort()));
        else
            LogService::write(QStringLiteral("[Discovery] porta UDP %1 occupata da un altro programma: discovery "
                                             "disattivato")
                                  .arg(discoveryPort));
        startTcpServer();
        // Then the phone's API over TLS on every IPv4 address and, for this
        // program's own pages, in plain text on the loopback address. A port
        // that cannot be had ends start-up here.
        // A merge reply is written to a file before it is sent; one a killed
        // run left behind is of no use.
        removeLeftovers(appDataDir, QStringLiteral("merge-reply-*.json"));
        // So is half an imported or exported catalogue.
        removeLeftovers(appDataDir, QStringLiteral(".ombrisca.db.import-*"));
        removeLeftovers(appDataDir, QStringLiteral(".ombrisca.db.export-*"));
        removeLeftovers(appDataDir, QLatin1String(safety::zip_archive::kPartialArchivePrefix) + QLatin1Char('*'));
        m_api = std::make_unique<phonelink::ApiHandler>(phoneContext(), *m_merge);
        auto handler = [api = m_api.get()](phonelink::HttpRequest request) { return api->handle(std::move(request)); };
        // Credentials are headers: a request without them is turned away
        // before its body, however large it says it is.
        auto gate = [api = m_api.get()](const phonelink::HttpRequest &head) { return api->screen(head); };
        m_httpsServer = std::make_unique<phonelink::HttpServer>(QStringLiteral("HTTPS"), handler,
                                                                phonelink::HttpServer::Limits{});
        m_httpsServer->setGate(gate);
        if (!m_httpsServer->listen(QHostAddress::AnyIPv4, portWithOffset(kHttpsPort), phoneIdentity.serverTlsConfiguration))
            throw std::runtime_error("HTTPS server: port not available");
        LogService::write(QStringLiteral("HTTPS server avviato su porta %1").arg(m_httpsServer->port()));
        m_loopbackServer = std::make_unique<phonelink::HttpServer>(QStringLiteral("HTTP"), handler,
                                                                   phonelink::HttpServer::Limits{});
        m_loopbackServer->setGate(gate);
        if (!m_loopbackServer->listen(QHostAddress::LocalHost, portWithOffset(kLoopbackPort)))
            throw std::runtime_error("HTTP server: port not available");
        LogService::write(QStringLiteral("HTTP WebView server avviato su 127.0.0.1:%1").arg(m_loopbackServer->port()));

        // 10. The end-user agreement, on first use. Declined: the host is
        //     closing, and nothing else starts.
        if (!co_await showAgreementIfNeeded()) {
            LogService::write(startupLine(startupElapsedMs(), QStringLiteral("contratto rifiutato")));
            Q_EMIT startupFinished();
            co_return;
        }
        co_await checkpoint(QStringLiteral("Tray/Watcher..."));

        // 11. The tray (the host's), the folder watcher (its live half only
        //     where pins are shown); the clean-up of upload leftovers and the
        //     daily reconciliation of copies, neither waited for.
        if (m_life.alive()) {
            Q_EMIT trayRequested();
            m_folderWatcher->startFileWatcher(m_pinLoader->showsPins);
        }
        async::launch([](QString profile) -> QCoro::Task<> { co_await volumes::cleanupTempFiles(profile); }(
                          userProfileDir()),
                      QStringLiteral("[Cleanup] errore"));
        async::launch(reconcileWhenDrivesKnown(), QStringLiteral("[ReconcileCopies] errore"));

        // 12. Drive letters out of the volumes' stored folders.
        co_await m_repairs->migrateStripDriveLetters();

        // 13. The volume repairs, then the drive watcher; not waited for.
        async::launch(runVolumeChain(), QStringLiteral("[Volume] Errore catena volumi"));

        // 14. Delayed checks: whether a backup volume exists at 3 s, the
        //     stale-volume warnings at 5 s, the positions of videos read
        //     from disk at 6 s.
        QTimer::singleShot(3'000, this, [this]() {
            if (m_life.alive())
                async::launch(m_windowActions->checkBackupVolume(), QStringLiteral("[Backup] Errore controllo volume"));
        });
        QTimer::singleShot(5'000, this, [this]() {
            if (m_life.alive())
                async::launch(m_volumeAlerts->check(), QStringLiteral("[Volume] Errore controllo dischi"));
        });
        QTimer::singleShot(6'000, this, [this]() {
            if (m_life.alive())
                async::launch([](phonelink::Merge *merge) -> QCoro::Task<> { co_await merge->extractVideoGpsFromDisk(); }(
                                  m_merge.get()),
                              QStringLiteral("[VideoGPS] errore"));
        });

        // 15. Done.
        LogService::write(startupLine(startupElapsedMs(), QStringLiteral("PRONTO")));
        if (m_life.alive()) {
            startupComplete = true;
            m_view.notify();
        }
        Q_EMIT startupFinished();
    } catch (const std::exception &e) {
        startupFailure = QString::fromUtf8(e.what());
        LogService::write(QStringLiteral("[STARTUP] %1ms — interrotto: %2")
                              .arg(argText(startupElapsedMs()), argText(QString::fromUtf8(e.what()))));
        Q_EMIT startupFinished();
    }
}

// The upload socket: a port that cannot be had leaves the program without
// uploads, and it goes on.
void Ombrisca::startTcpServer()
{
    phonelink::TlsRequestServer::Limits limits;
    // A command whose credentials come after the file waits there, in a
    // folder no other user can read, rather than in memory.
    limits.spillFolder = appDataDir;
    // What a killed run left there is half a stranger's command: no use to anyone.
    removeLeftovers(appDataDir, QStringLiteral("upload-*.part"));
    m_transferServer = std::make_unique<phonelink::TlsRequestServer>(
        [commands = m_transfer.get()](QByteArray request, QHostAddress) {
            return commands->handleTcpConnection(std::move(request));
        },
        limits);
    m_transferServer->setGate([this]() {
        return std::make_unique<phonelink::UploadGate>(
            [this](const std::optional<QString> &deviceId, const std::optional<QString> &token) {
                return phoneIdentity.trustedDevices && phoneIdentity.trustedDevices->isValid(deviceId, token);
            });
    });
    if (m_transferServer->listen(QHostAddress::AnyIPv4, portWithOffset(kTransferPort), *phoneIdentity.tlsIdentity))
        LogService::write(QStringLiteral("TCP server avviato su porta %1").arg(m_transferServer->port()));
    else
        LogService::write(QStringLiteral("TCP server error: %1").arg(m_transferServer->errorString()));
}

// Each link starts when the previous one has finished, whatever its result.
QCoro::Task<> Ombrisca::runVolumeChain()
{
    co_await m_repairs->migrateUnifyInternalVolumes();
    try {
        co_await m_volumeRegistry->deduplicateVolumes();
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("Dedup volumi error: %1").arg(QString::fromUtf8(e.what())));
    }
    co_await m_repairs->cleanupDuplicateVolumeCopies();
    co_await m_repairs->migrateFixAbsoluteBackupPaths();
    co_await m_repairs->migrateRemovePhantomPhoneCopies();
    if (m_life.alive())
        m_driveWatcher->start();
}

// The whole-catalogue pass needs to know which disks are connected: before
// the drive watcher's first look every copy on an external disk would seem
// gone.
QCoro::Task<> Ombrisca::reconcileWhenDrivesKnown()
{
    while (m_life.alive() && !m_driveWatcher->ready())
        co_await async::sleepMs(this, 250);
    if (m_life.alive())
        co_await volumes::reconcileStaleCopies(volumeContext());
}

// The profile folder of a catalogue carried over from Windows, as Windows
// names it; only where the environment says it (never on a plain Linux
// desktop).
std::optional<QString> Ombrisca::windowsProfile()
{
    const QString value = qEnvironmentVariable("USERPROFILE");
    return value.isEmpty() ? std::nullopt : std::optional<QString>(value);
}

std::optional<Ombrisca::PairingOffer> Ombrisca::newPairingOffer(const QList<phonelink::InterfaceAddresses> &interfaces)
{
    if (!phoneIdentity.tlsIdentity)
        return std::nullopt;
    PairingOffer offer;
    offer.address = phonelink::chooseLocalIp(interfaces);
    // The port the server really listens on (tests let it pick a free one).
    offer.port = m_httpsServer ? m_httpsServer->port() : portWithOffset(kHttpsPort);
    offer.fingerprint = phoneIdentity.tlsIdentity->fingerprint;
    if (!offer.address) {
        // A code no phone could reach would only wait five minutes for nothing.
        LogService::write(QStringLiteral("[Pairing] nessuna rete raggiungibile dal telefono: nessun codice emesso"));
        return offer;
    }
    const QString code = phoneIdentity.pairingCodes.generate();
    LogService::write(QStringLiteral("[Pairing] nuovo codice di accoppiamento emesso (valido 5 minuti)"));
    return offer.withCode(code);
}

QCoro::Task<> Ombrisca::applyStoredLocale()
{
    if (!prefs())
        co_return;
    const auto stored = co_await prefs()->getString(QStringLiteral("ui_locale"));
    if (stored && !stored->isEmpty() && m_life.alive())
        Localization::instance().setDisplayLocale(*stored);
}

QString Ombrisca::agreementFlagPath() const
{
    const QString dir = appDataDir.isEmpty() ? getAppDataDir() : appDataDir;
    return QDir(dir).filePath(QStringLiteral("eula_accepted.flag"));
}

QCoro::Task<bool> Ombrisca::showAgreementIfNeeded()
{
    const QString flag = agreementFlagPath();
    if (QFileInfo::exists(flag) || !m_life.alive() || !m_prompts)
        co_return true;
    const auto answer = co_await m_prompts->askAgreement();
    if (answer == UserPrompts::AgreementAnswer::Declined)
        co_return false;
    if (answer == UserPrompts::AgreementAnswer::Accepted) {
        // Its presence is the acceptance; the text says when. A flag that
        // cannot be written only means the question comes again next time.
        QDir().mkpath(QFileInfo(flag).absolutePath());
        writeFileAtomically(flag, QDateTime::currentDateTime().toString(Qt::ISODate).toUtf8());
    }
    co_return true;
}

QCoro::Task<> Ombrisca::refreshTotalFiles()
{
    Database *files = db();
    if (!files || files->isClosed())
        co_return;
    m_counts.setTotalFiles(co_await catalogue::countFiles(*files));
}

QCoro::Task<QList<catalogue::Volume>> Ombrisca::startupScanTask()
{
    QList<catalogue::Volume> eligible;
    if (!m_life.alive() || !db() || db()->isClosed())
        co_return eligible;

    const auto [files, copies] = co_await catalogue::catalogueSize(*db());
    const bool firstScan = files == 0 || copies == 0;
    LogService::write(QStringLiteral("Avvio scan startup: files=%1 copies=%2 firstScan=%3")
                          .arg(argText(files), argText(copies),
                               argText(firstScan ? QStringLiteral("true") : QStringLiteral("false"))));

    const auto rows = co_await volumes::volume_queries::allVolumes(*db());
    for (const auto &row : rows) {
        const auto volume = catalogue::Volume::fromRow(row);
        if (!volume.ignored && volume.scanFrom && !volume.isBackup)
            eligible << volume;
    }
    std::stable_sort(eligible.begin(), eligible.end(), [](const auto &a, const auto &b) {
        return a.scanFrom.value_or(QString()) < b.scanFrom.value_or(QString());
    });

    if (!eligible.isEmpty()) {
        if (files > 0) {
            m_counts.setTotalFiles(files);
            co_await m_pinLoader->refreshUnlessCurrent(false);
        }
        // A stored folder has no drive root; only the drive watcher knows on
        // which drive each volume is now. Wait for its first pass, then scan
        // what is connected, so that no folder of another drive is ever
        // scanned under a volume's id.
        for (int waited = 0; !m_driveWatcher->ready() && m_life.alive() && waited < 60'000; waited += 250)
            co_await async::sleepMs(this, 250);
        volumes::ScanProgress &scan = scanProgress();
        co_await m_volumeScanner->beginScans();
        volumes::ScanTotals totals;
        const paths::PathStyle style = platform::current().pathStyle();
        for (const auto &volume : eligible) {
            if (!m_life.alive() || scan.cancelRequested())
                break;
            const auto folder = paths::volAbs(style, volumeRoots, volume.id, *volume.scanFrom);
            if (!folder) {
                LogService::write(QStringLiteral("[Startup] %1 non collegato, scan saltata").arg(volume.label));
                continue;
            }
            totals.add(co_await m_volumeScanner->scanVolumeFiles(volume.id, *folder, volume.type, true, false, firstScan));
        }
        // What the scans changed is reloaded as they end; otherwise one
        // reload a moment later catches what the drive watcher brought in,
        // if it brought anything.
        co_await m_volumeScanner->endScans(totals);
        if (!totals.changedCatalogue() && m_life.alive())
            m_pinLoader->requestReload();
        // Reloads a little later catch what the last batches and the drive
        // watcher brought in; each is skipped when nothing changed since the
        // lists were read, so a start-up without changes reads them once.
        QTimer::singleShot(3'000, this, [this]() {
            if (m_life.alive())
                reloadPinsInBackground();
        });
        QTimer::singleShot(8'000, this, [this]() {
            if (m_life.alive() && m_pinLoader->gpsPins->isEmpty()) {
                LogService::write(QStringLiteral("[Startup] Pin ancora vuoti dopo 8s, riprovo refresh"));
                reloadPinsInBackground();
            }
        });
        // The stale-volume warnings are checked again as the scans end.
        QTimer::singleShot(7'000, this, [this]() {
            if (m_life.alive())
                async::launch([](thumbs::FileIssues &issues) -> QCoro::Task<> {
                    co_await issues.checkFileIssuesNotification();
                }(*m_fileIssues),
                              QStringLiteral("[FileIssues] errore"));
        });
    }
    if (m_life.alive())
        co_await m_thumbPregen->scheduleAutoThumbGen();
    co_return eligible;
}

void Ombrisca::reloadPinsInBackground()
{
    // Scans ask every 2,000 files, merges and the start-up's retries as they
    // go: requests that come together are one reload.
    m_pinLoader->requestReload();
}

bool Ombrisca::handleEscape()
{
    if (m_geotagger->state().mode) {
        m_geotagger->cancelGeotag();
        return true;
    }
    if (scanProgress().running())
        scanProgress().requestCancel();
    if (m_backup.running) {
        m_backup.cancelRequested = true;
        m_backup.notify();
    }
    if (m_thumbCache->progress().pregenRunning())
        m_thumbCache->progress().requestPregenCancel();
    return true;
}

void Ombrisca::exportLog()
{
    QString message;
    try {
        const QString name = platform::exportLogToDesktop();
        message = tr2("Log copiato sul Desktop: %1", "Log copied to Desktop: %1").arg(name);
    } catch (const std::exception &e) {
        message = tr2("Impossibile esportare il log: %1", "Could not export the log: %1")
                      .arg(QString::fromUtf8(e.what()));
    }
    if (m_life.alive())
        Q_EMIT shortMessage(message);
}

bool Ombrisca::readSkipWhatsApp(const QString &appDataDir)
{
    QFile file(QDir(appDataDir).filePath(QStringLiteral("scan_prefs.json")));
    // A small settings file: anything larger is not ours.
    if (!file.open(QIODevice::ReadOnly) || file.size() > 1'048'576)
        return true;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return true;
    const QJsonValue value = doc.object().value(QStringLiteral("skip_whatsapp"));
    if (value.isBool())
        return value.toBool();
    return true; // null, missing or not a boolean
}

} // namespace ombrisca
