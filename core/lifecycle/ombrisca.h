#pragma once

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

#include "core/base/async.h"
#include "core/base/database.h"
#include "core/base/db_prefs.h"
#include "core/base/host_life.h"
#include "core/base/phone_activity.h"
#include "core/base/stores.h"
#include "core/catalogue/catalogue_counts.h"
#include "core/catalogue/paths.h"
#include "core/catalogue/records.h"
#include "core/geo/geo_context.h"
#include "core/geo/map_view_state.h"
#include "core/geo/photo_pin.h"
#include "core/phonelink/identity/phone_identity.h"
#include "core/phonelink/phone_status.h"
#include "core/phonelink/routes/phone_context.h"
#include "core/safety/backup_progress.h"
#include "core/search/geo_merge.h"
#include "core/search/search_controller.h"
#include "core/volumes/user_prompts.h"
#include "core/volumes/volume_context.h"

namespace ombrisca {

namespace catalogue {
class StartupRepairs;
}

namespace safety {
class VolumeBrowser;
}

namespace phonelink {
class ApiHandler;
class CopyVerifier;
class DiscoveryListener;
class HttpServer;
class Merge;
class TlsRequestServer;
class TransferCommands;
class TrustedDevicesStore;
} // namespace phonelink

namespace geo {
class AreaSelection;
class Geotagger;
class MapLink;
class PinLoader;
} // namespace geo

namespace thumbs {
class FileIssues;
class ShellThumbnail;
class ThumbCache;
class ThumbPregen;
} // namespace thumbs

namespace safety {
class BackupRunner;
class CatalogueArchive;
class TagsArchive;
class BackupSchedule;
class Deletions;
class MakeSafe;
class MirrorFolders;
class UsbImport;
} // namespace safety

namespace volumes {
class DriveWatcher;
class FolderWatcher;
class FolderIndexer;
class ScanProgress;
class VolumeAlerts;
class VolumeDialogQueue;
class VolumeRegistry;
class VolumeScanner;
} // namespace volumes

inline constexpr auto kBuildTag = "b172";

// The program: it owns the catalogue, the settings store, the subsystems and
// their state objects, wires them together and runs the start-up. One
// instance per process, owned by the front-end host (the main window, or the
// headless host). Each subsystem receives only what it uses (its context);
// each state object has its own signals, which front-ends subscribe to.
//
// Threading: main thread only. Long flows are coroutines that interleave at
// their co_awaits; the state objects are how they see each other.
class WindowActions;

class Ombrisca : public QObject
{
    Q_OBJECT
public:
    // The plain-HTTP server on the loopback address that this program's own
    // pages (the map) fetch pictures from.
    static constexpr quint16 kLoopbackPort = 54324;

    explicit Ombrisca(QObject *parent = nullptr);
    ~Ombrisca() override;

    // ---- Owned services, each assigned exactly once -----------------------
    Database *db() const { return m_stores.db(); }
    const Stores &stores() const { return m_stores; }
    DbPrefs *prefs() const { return m_stores.prefs(); }
    // A second assignment is a programming error: throws std::logic_error and
    // keeps the first.
    void setDb(std::unique_ptr<Database> db) { m_stores.setDb(std::move(db)); }
    void setPrefs(std::unique_ptr<DbPrefs> prefs) { m_stores.setPrefs(std::move(prefs)); }

    // ---- Subsystems working on this state ----------------------------------
    volumes::VolumeRegistry &volumeRegistry() { return *m_volumeRegistry; }
    volumes::VolumeScanner &volumeScanner() { return *m_volumeScanner; }
    volumes::DriveWatcher &driveWatcher() { return *m_driveWatcher; }
    // The standard folders watched for new photos, and the periodic rescan.
    volumes::FolderWatcher &folderWatcher() { return *m_folderWatcher; }
    // A folder the user chose, added as a volume and catalogued.
    volumes::FolderIndexer &folderIndexer() { return *m_folderIndexer; }
    volumes::VolumeAlerts &volumeAlerts() { return *m_volumeAlerts; }
    const volumes::VolumeAlerts &volumeAlerts() const { return *m_volumeAlerts; }
    volumes::VolumeDialogQueue &volumeDialogs() { return *m_volumeDialogs; }
    // The scan's running state and progress (the scanner's own).
    volumes::ScanProgress &scanProgress();
    const volumes::ScanProgress &scanProgress() const;
    catalogue::CatalogueCounts &counts() { return m_counts; }
    const catalogue::CatalogueCounts &counts() const { return m_counts; }
    // What the volume subsystem's parts work on (a scanner of a test's own
    // takes it too).
    volumes::VolumeContext volumeContext();
    // What the phone's routes work on.
    phonelink::PhoneContext phoneContext();
    // What the pins and the map's messages work on.
    geo::GeoContext geoContext();
    PhoneActivity &phoneActivity() { return m_phone; }
    const PhoneActivity &phoneActivity() const { return m_phone; }
    thumbs::ThumbCache &thumbCache() { return *m_thumbCache; }
    const thumbs::ThumbCache &thumbCache() const { return *m_thumbCache; }
    thumbs::ShellThumbnail &shellThumbnail() { return *m_shellThumbnail; }
    // The files that could not be handled, and the reminder about them.
    thumbs::FileIssues &fileIssues() { return *m_fileIssues; }
    // Filling the thumbnail cache in the background.
    thumbs::ThumbPregen &thumbPregen() { return *m_thumbPregen; }
    phonelink::Merge &merge() { return *m_merge; }
    // The integrity check of the PC's copies, the re-request of a file from
    // the phone and the ghost files.
    phonelink::CopyVerifier &copyVerifier() { return *m_copyVerifier; }
    // From start-up step 9 on; null before.
    phonelink::DiscoveryListener *discovery() const { return m_discovery.get(); }
    phonelink::HttpServer *httpsServer() const { return m_httpsServer.get(); }
    phonelink::HttpServer *loopbackServer() const { return m_loopbackServer.get(); }
    phonelink::TlsRequestServer *transferServer() const { return m_transferServer.get(); }
    phonelink::TransferCommands &transferCommands() { return *m_transfer; }
    geo::PinLoader &pins() { return *m_pinLoader; }
    geo::MapLink &mapLink() { return *m_mapLink; }
    // The side panel following the map's area.
    geo::AreaSelection &areaSelection() { return *m_areaSelection; }
    // Placing files without a position by a click on the map.
    geo::Geotagger &geotagger() { return *m_geotagger; }
    safety::VolumeBrowser &volumeBrowser() { return *m_volumeBrowser; }
    const geo::Geotagger &geotagger() const { return *m_geotagger; }
    WindowActions &windowActions() { return *m_windowActions; }
    // Backup runs to backup volumes.
    safety::BackupRunner &backupRunner() { return *m_backupRunner; }
    // When a backup starts by itself (a backup disk connected).
    safety::BackupSchedule &backupSchedule() { return *m_backupSchedule; }
    // Deleting files, and the deletions waiting for a backup disk.
    safety::Deletions &deletions() { return *m_deletions; }
    // The at-risk view's make-safe procedure.
    safety::MakeSafe &makeSafe() { return *m_makeSafe; }
    // The catalogue's export and import, and those of the tags alone.
    safety::CatalogueArchive &catalogueArchive() { return *m_catalogueArchive; }
    safety::TagsArchive &tagsArchive() { return *m_tagsArchive; }
    // Ordinary folders copied to the backup disk after each backup run.
    safety::MirrorFolders &mirrorFolders() { return *m_mirrorFolders; }
    // Importing a camera card or a stick into an archive volume.
    safety::UsbImport &usbImport() { return *m_usbImport; }

    // ---- State read by the front-end and by several subsystems ------------
    // What the window shows and how.
    geo::MapViewState &view() { return m_view; }
    const geo::MapViewState &view() const { return m_view; }
    // The backup's run, countdown and mirror step.
    safety::BackupProgress &backup() { return m_backup; }
    const safety::BackupProgress &backup() const { return m_backup; }
    // The phone link's chips.
    phonelink::PhoneStatus &phoneStatus() { return m_phoneStatus; }
    const phonelink::PhoneStatus &phoneStatus() const { return m_phoneStatus; }
    const geo::PinLoader &pins() const { return *m_pinLoader; }
    // How much the search and the place lookup write to the log ("#log0" to
    // "#log2"); one level for the window and the command line.
    search::SearchLog &searchLog() { return m_searchLog; }
    const search::SearchLog &searchLog() const { return m_searchLog; }
    // The search field: typing, the search and the place lookup after it.
    search::SearchController &search() { return *m_search; }
    // Set by a host with a window: finds out whether the embedded browser can
    // be used and, if so, creates the map. Returns whether it could.
    std::function<QCoro::Task<bool>()> createMap;
    bool startupComplete = false;
    // Why the start-up stopped, when it did (the host tells the user).
    std::optional<QString> startupFailure;
    QString appDataDir;
    // Where each connected volume is now; the volume subsystem keeps it.
    paths::VolumeRoots volumeRoots;

    // The phone link's credentials, from start-up step 9 on.
    phonelink::PhoneIdentity phoneIdentity;

    // How the user is asked things; the host sets it (the headless answers
    // now, the window's dialogs once they exist). A flow that finds none
    // does not ask and leaves things as they are.
    void setPrompts(UserPrompts *prompts);
    UserPrompts *prompts() const { return m_prompts; }


    // ---- Lifecycle, driven by the host ------------------------------------
    // The host was created: arms the 4-second start-up scan and the 10-second
    // file count. The host then runs runStartupSequence() after its first
    // frame. A one-shot command (the command line) does only what it was
    // asked: no start-up scan of its own.
    enum class StartupScan { Armed, Off };
    void onHostCreated(StartupScan startupScan = StartupScan::Armed);
    // The host is going away: asks running work to stop, stops the timers and
    // closes the catalogue.
    void onHostDestroyed();
    // Whether the host (the window) still exists; delayed work checks it.
    bool hostAlive() const { return m_life.alive(); }
    const HostLife &hostLife() const { return m_life; }

    // Opens everything in a fixed order after the first frame. Runs once;
    // a failing step ends it with startupComplete left false.
    QCoro::Task<> runStartupSequence();

    // The one-shot scan of the known volumes, 4 seconds after creation.
    // Returns the volumes it chose: not ignored, with a scan folder, not a
    // backup volume, in scan_from order.
    QCoro::Task<QList<catalogue::Volume>> startupScanTask();

    // Starts a pin reload without waiting for it.
    void reloadPinsInBackground();

    // Refreshes totalFiles from the catalogue.
    QCoro::Task<> refreshTotalFiles();

    // Start-up step 5: the display language stored in `ui_locale` ("" or
    // absent follows the system).
    QCoro::Task<> applyStoredLocale();

    // Start-up step 10: asks for the end-user agreement unless
    // "eula_accepted.flag" says it was accepted. False when it was declined.
    QCoro::Task<bool> showAgreementIfNeeded();
    QString agreementFlagPath() const;

    // Escape: a placing on the map that waits for its click is cancelled;
    // otherwise what is running is asked to stop. Always handled.
    bool handleEscape();

    // Removes a file's cached thumbnail (and its no-thumbnail marker).
    void dropThumbnail(const QString &hash);

    // Copies the log to the Desktop and tells the user (shortMessage).
    void exportLog();


    // Reads "skip_whatsapp" from "scan_prefs.json" in a folder: true unless
    // the file holds a JSON object whose skip_whatsapp is false.
    static bool readSkipWhatsApp(const QString &appDataDir);

    // A new pairing code for this PC and the QR payload that carries it (the
    // local address, the HTTPS port, the code, the certificate fingerprint);
    // none before start-up has made the TLS identity. When this PC has no
    // network a phone could reach, the offer has no address and no code is
    // issued. Logs that a code was issued, never the code.
    struct PairingOffer
    {
        QString code;
        QByteArray payload;
        std::optional<QString> address;
        int port = 0;
        QString fingerprint;

        // The same offer for another code of this PC, such as one a paired
        // phone asked for.
        PairingOffer withCode(const QString &other) const
        {
            PairingOffer offer = *this;
            offer.code = other;
            offer.payload = address ? phonelink::pairingPayload(*address, port, other, fingerprint) : QByteArray();
            return offer;
        }
    };
    std::optional<PairingOffer> newPairingOffer(const QList<phonelink::InterfaceAddresses> &interfaces =
                                                    phonelink::systemInterfaces());

    // Milliseconds since the start-up sequence began.
    qint64 startupElapsedMs() const { return m_startupClock.isValid() ? m_startupClock.elapsed() : 0; }

Q_SIGNALS:
    // A short message for the user (a snack bar in the window, a log line
    // headless).
    void shortMessage(const QString &text);
    void startupFinished();
    // Start-up has reached the tray: the host shows its tray icon and from
    // then on closing the window only hides it.
    void trayRequested();
    // The user skipped the countdown before a backup.
    void backupCountdownSkipped();

private:
    QCoro::Task<> checkpoint(const QString &text);
    QCoro::Task<> runVolumeChain();
    QCoro::Task<> reconcileWhenDrivesKnown();
    static std::optional<QString> windowsProfile();
    void startTcpServer();
    std::unique_ptr<volumes::VolumeDialogQueue> m_volumeDialogs;
    std::unique_ptr<volumes::VolumeRegistry> m_volumeRegistry;
    std::unique_ptr<volumes::VolumeScanner> m_volumeScanner;
    std::unique_ptr<volumes::VolumeAlerts> m_volumeAlerts;
    std::unique_ptr<volumes::DriveWatcher> m_driveWatcher;
    std::unique_ptr<volumes::FolderWatcher> m_folderWatcher;
    std::unique_ptr<volumes::FolderIndexer> m_folderIndexer;
    std::unique_ptr<catalogue::StartupRepairs> m_repairs;
    std::unique_ptr<thumbs::ThumbCache> m_thumbCache;
    std::unique_ptr<thumbs::ShellThumbnail> m_shellThumbnail;
    std::unique_ptr<thumbs::FileIssues> m_fileIssues;
    std::unique_ptr<thumbs::ThumbPregen> m_thumbPregen;
    std::unique_ptr<phonelink::Merge> m_merge;
    std::unique_ptr<phonelink::CopyVerifier> m_copyVerifier;
    std::unique_ptr<phonelink::TransferCommands> m_transfer;
    std::unique_ptr<phonelink::DiscoveryListener> m_discovery;
    std::unique_ptr<phonelink::ApiHandler> m_api;
    std::unique_ptr<phonelink::HttpServer> m_httpsServer;
    std::unique_ptr<phonelink::HttpServer> m_loopbackServer;
    std::unique_ptr<phonelink::TlsRequestServer> m_transferServer;
    std::unique_ptr<geo::PinLoader> m_pinLoader;
    std::unique_ptr<geo::MapLink> m_mapLink;
    std::unique_ptr<geo::AreaSelection> m_areaSelection;
    std::unique_ptr<geo::Geotagger> m_geotagger;
    std::unique_ptr<safety::VolumeBrowser> m_volumeBrowser;
    std::unique_ptr<WindowActions> m_windowActions;
    std::unique_ptr<safety::BackupRunner> m_backupRunner;
    std::unique_ptr<safety::BackupSchedule> m_backupSchedule;
    std::unique_ptr<safety::Deletions> m_deletions;
    std::unique_ptr<safety::MakeSafe> m_makeSafe;
    std::unique_ptr<safety::CatalogueArchive> m_catalogueArchive;
    std::unique_ptr<safety::TagsArchive> m_tagsArchive;
    std::unique_ptr<safety::MirrorFolders> m_mirrorFolders;
    std::unique_ptr<safety::UsbImport> m_usbImport;
    UserPrompts *m_prompts = nullptr;
    Stores m_stores;
    HostLife m_life;
    PhoneActivity m_phone;
    catalogue::CatalogueCounts m_counts;
    geo::MapViewState m_view;
    safety::BackupProgress m_backup;
    phonelink::PhoneStatus m_phoneStatus;
    search::SearchLog m_searchLog;
    bool m_startupStarted = false;
    bool m_startupScanStarted = false;
    QElapsedTimer m_startupClock;
    QTimer m_fileCountTimer;
    QTimer m_startupScanTimer;
    // Last: its place lookups use the log, the view and the host's life
    // above, so it goes first.
    std::unique_ptr<search::SearchController> m_search;
};

} // namespace ombrisca
