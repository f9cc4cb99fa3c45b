/*
 * Watches which drives are connected and matches them to catalogued volumes by serial number. A
 * first pass handles the drives present at startup, and a repeating poll handles those whose root
 * was not there the time before; both go through checkAndRegisterVolume. A known drive gets its
 * root refreshed, its copies reconciled and, where it applies, a backup request or a reconnect
 * question; an unknown one leads to a question about what to do with it. Questions run detached
 * and take turns in the dialog queue, while m_offered holds the serials already being asked about.
 */
#include "core/volumes/drive_watcher.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include "core/base/format.h"
#include "core/base/i18n.h"
#include "core/base/log_service.h"
#include "core/catalogue/codes.h"
#include "core/catalogue/paths.h"
#include "core/volumes/copy_reconcile.h"
#include "core/volumes/dialog_queue.h"
#include "core/volumes/stale_volumes.h"
#include "core/volumes/user_prompts.h"
#include "core/volumes/volume_queries.h"
#include "core/volumes/volume_registry.h"
#include "core/volumes/volume_scan.h"

namespace ombrisca::volumes {

namespace {

constexpr qint64 kDayMs = 24LL * 3600 * 1000;
constexpr qint64 kReconcileEveryMs = 600'000;

// A drive mounted at the filesystem root has an empty root string, so that a path starting with a
// slash can be appended directly. Logs, dialogs and registered root paths use this spelled-out
// form instead.
QString shown(const QString &root)
{
    return root.isEmpty() ? QStringLiteral("/") : root;
}

// Label "Foto" on root "E:" gives "Foto (E:)"; without a label the name is just "E:".
QString driveName(const QString &root, const QString &label)
{
    return label.isEmpty() ? shown(root) : QStringLiteral("%1 (%2)").arg(label, shown(root));
}

QStringList rootsOf(const QList<platform::Drive> &drives)
{
    QStringList roots;
    for (const auto &d : drives)
        roots << d.root;
    return roots;
}

// Drive details can block on a dead network mount: read them off the event
// loop.
QCoro::Task<std::optional<platform::DriveDetails>> detailsOf(QString root)
{
    co_return co_await async::runPure([root]() { return platform::current().driveDetails(root); });
}

// However the question ends, the drive may be offered again afterwards.
auto forgetOfferWhenDone(QSet<QString> &offered, const QString &serial)
{
    // The guard refers to the set and copies the serial. Callers keep it in a named local for the
    // whole question; where the serial was removed earlier, this second removal does nothing.
    return qScopeGuard([&offered, serial]() { offered.remove(serial); });
}

struct StandardFolder
{
    platform::UserFolder which;
    const char *name;
};
// The names become part of stored serials, so changing one would make volumes already registered
// under it unrecognisable.
const StandardFolder kStandardFolders[] = {
    {platform::UserFolder::Pictures, "Pictures"}, {platform::UserFolder::Videos, "Videos"},
    {platform::UserFolder::Music, "Music"},       {platform::UserFolder::Documents, "Documents"},
    {platform::UserFolder::Desktop, "Desktop"},
};

} // namespace

// Wires the two timers without starting them; nothing is looked at until start().
DriveWatcher::DriveWatcher(VolumeContext context, VolumeRegistry &registry, VolumeScanner &scanner,
                           VolumeAlerts &alerts, VolumeDialogQueue &dialogs, QObject *parent)
    : QObject(parent), m_ctx(context), m_registry(registry), m_scanner(scanner), m_alerts(alerts), m_dialogs(dialogs)
{
    m_firstPassTimer.setSingleShot(true);
    m_firstPassTimer.setInterval(kFirstPassDelayMs);
    connect(&m_firstPassTimer, &QTimer::timeout, this,
            [this]() { async::launch(firstPass(), QStringLiteral("[Volume] Errore prima passata")); });
    m_pollTimer.setInterval(kPollMs);
    connect(&m_pollTimer, &QTimer::timeout, this, [this]() {
        // A pass still busy with a slow drive is not overtaken by the next.
        if (!m_polling)
            async::launch(poll(), QStringLiteral("[Volume] Errore controllo drive"));
    });
}

void DriveWatcher::start()
{
    m_firstPassTimer.start();
    m_pollTimer.start();
}

// Stops the timers only: a pass already under way carries on to its end.
void DriveWatcher::stop()
{
    m_firstPassTimer.stop();
    m_pollTimer.stop();
}

// The match is exact and case-sensitive, which is why both "WINRE" and "WinRE" are listed.
bool DriveWatcher::isReservedName(const QString &name)
{
    static const QStringList reserved = {QStringLiteral("REMOVE"), QStringLiteral("System Reserved"),
                                         QStringLiteral("Recovery"), QStringLiteral("EFI System Partition"),
                                         QStringLiteral("EFI"),      QStringLiteral("WINRE"),
                                         QStringLiteral("WinRE")};
    return reserved.contains(name);
}

QCoro::Task<> DriveWatcher::firstPass()
{
    const QList<platform::Drive> drives = platform::current().drives();
    // Set before the first wait, so a poll that fires while these drives are still being checked
    // takes them as known and does not check them a second time.
    m_knownDrives = rootsOf(drives);
    QStringList shownRoots;
    for (const QString &root : m_knownDrives)
        shownRoots << shown(root);
    LogService::write(QStringLiteral("Drive iniziali: %1").arg(shownRoots.join(QStringLiteral(", "))));
    for (const auto &drive : drives)
        co_await checkAndRegisterVolume(drive, false);
    // Comes after the loop because by then the connected drives have had the chance to claim their
    // volumes by serial.
    co_await m_registry.reconcileOrphanVolumes(m_knownDrives);
    m_ready = true;
}

QCoro::Task<> DriveWatcher::poll()
{
    m_polling = true;
    // Clears the flag on the early return and on an exception too; left set, it would block all
    // later polls.
    const auto clear = qScopeGuard([this]() { m_polling = false; });
    const QList<platform::Drive> drives = platform::current().drives();
    QList<platform::Drive> added;
    for (const auto &drive : drives) {
        if (!m_knownDrives.contains(drive.root))
            added << drive;
    }
    // Replaced before the checks, and with the whole current list, so a drive that was unplugged
    // drops out. With C: and D: known and C: and E: now present, E: is added; when D: comes back
    // it counts as new again.
    m_knownDrives = rootsOf(drives);
    if (added.isEmpty())
        co_return;
    QStringList shownRoots;
    for (const auto &drive : added)
        shownRoots << shown(drive.root);
    LogService::write(QStringLiteral("Nuovi drive rilevati: %1").arg(shownRoots.join(QStringLiteral(", "))));
    for (const auto &drive : added)
        co_await checkAndRegisterVolume(drive, true);
}

// Leaves early for drives that cannot or should not become volumes, then looks the serial up in
// the catalogue. Matches are refreshed in place; without one, a question is started. isReconnect
// is false for the startup pass and true for a drive that appeared later, which affects the
// automatic backup.
QCoro::Task<> DriveWatcher::checkAndRegisterVolume(platform::Drive drive, bool isReconnect)
{
    const auto details = co_await detailsOf(drive.root);
    // The root is already in m_knownDrives, so the poll does not retry such a drive until it
    // disappears and returns.
    if (!details)
        co_return;
    const QString serial = normalizeSerial(details->serial);
    if (serial.isEmpty())
        co_return; // a drive without a usable serial cannot be recognised later
    const QString root = shown(drive.root);
    if (details->totalBytes == 0) {
        LogService::write(QStringLiteral("[Volume] Auto-skip %1: size=0").arg(root));
        co_return;
    }
    // The drive holding the user's profile is exempt, whatever its label.
    if (!drive.holdsProfile && isReservedName(details->label)) {
        LogService::write(QStringLiteral("[Volume] Auto-skip %1 (%2): nome riservato").arg(root, details->label));
        co_return;
    }
    // The type matters later: a known drive of type Other may get the reconnect question, one of
    // type Archive does not.
    const int type = (drive.type == platform::DriveType::Removable || drive.type == platform::DriveType::Network)
                         ? codes::VolumeType::Other
                         : codes::VolumeType::Archive;
    const QString entry = QStringLiteral("%1|%2").arg(argText(root), argText(drive.type));
    LogService::write(QStringLiteral("driveInfo: %1").arg(entry));
    LogService::write(QStringLiteral("parts: [%1, %2]").arg(argText(root), argText(drive.type)));
    LogService::write(QStringLiteral("type risultante: %1").arg(type));

    Database &db = *m_ctx.stores.db();
    const paths::PathStyle style = platform::current().pathStyle();
    if (!drive.holdsProfile) {
        // Rows registered before serials were kept name the drive by its root.
        const QString legacyRoot = drive.root + style.separator();
        // Has to precede the serial lookup below, which would otherwise miss these rows and treat
        // the drive as new.
        for (const auto &row : co_await volume_queries::unnamedVolumesAt(db, legacyRoot)) {
            co_await volume_queries::setSerial(db, row.intOr(u"id", 0), serial);
            LogService::write(QStringLiteral("[Volume] Backfill serialNumber per \"%1\" (%2): \"%3\"")
                                  .arg(row.stringOr(u"label"), root, serial));
        }
    }

    // The system drive's standard folders carry "{serial}-{folder}".
    const auto matches = co_await volume_queries::volumesWithSerial(db, serial, drive.holdsProfile);
    if (!drive.holdsProfile) {
        QString diag = QStringLiteral("[Volume][DIAG] %1 (%2) serial=\"%3\" match=%4 ")
                           .arg(root, details->label, serial, matches.isEmpty() ? QStringLiteral("false")
                                                                                 : QStringLiteral("true"));
        if (!matches.isEmpty()) {
            const auto first = catalogue::Volume::fromRow(matches.first());
            diag += QStringLiteral("ignored=%1 storedSerial=\"%2\"")
                        .arg(first.ignored ? QStringLiteral("true") : QStringLiteral("false"),
                             first.serialNumber.value_or(QString()));
        }
        LogService::write(diag);
    }

    // Ignored matches also end in this branch, so a drive the user chose to ignore is not asked
    // about again.
    if (!matches.isEmpty()) {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        for (const auto &row : matches) {
            const auto volume = catalogue::Volume::fromRow(row);
            if (volume.ignored)
                continue;
            // No separator is added between root and scan folder, so a stored folder has to begin
            // with one. The entry must exist before the reconciliation starts, because that counts
            // copies on a volume absent from this map as offline.
            m_ctx.roots.insert(volume.id,
                                     paths::VolumeRoot{drive.root, drive.root + volume.scanFrom.value_or(QString())});
            co_await volume_queries::markSeen(db, volume.id, now, details->totalBytes, details->freeBytes);
            LogService::write(QStringLiteral("Volume già noto: %1 su %2").arg(volume.label, root));
            // Copies checked against the disk that just came back, at most
            // every ten minutes per volume.
            const auto last = m_lastReconcile.constFind(volume.id);
            // A volume checked at 10:00 and back at 10:08 is 480,000 ms on and is left alone; back
            // at 10:12, at 720,000 ms, it is checked again. Without an entry the check runs.
            if (last == m_lastReconcile.constEnd()
                || last->msecsTo(QDateTime::currentDateTime()) > kReconcileEveryMs) {
                // Recorded at launch rather than at the end, so a reconnect during a long check
                // does not start a second one.
                m_lastReconcile.insert(volume.id, QDateTime::currentDateTime());
                // Launched without waiting, so a slow disk does not hold up the other volumes. The
                // context and id are passed as parameters because those are copied into the
                // coroutine's frame, while captures would die with the temporary lambda at its
                // first suspension.
                async::launch([](VolumeContext ctx, qint64 id) -> QCoro::Task<> {
                    co_await reconcileStaleCopiesForVolume(ctx, id);
                }(m_ctx, volume.id),
                              QStringLiteral("[ReconcileCopies] errore"));
            }
            // An empty scan folder (cleared in the volume editor) is none.
            if (!volume.isBackup || !volume.scanFrom || volume.scanFrom->isEmpty()) {
                // The question is tied to the serial, so when several volumes share a drive, the
                // first to get here is the one asked about.
                if (volume.type == codes::VolumeType::Other && !m_offered.contains(serial)) {
                    m_offered.insert(serial);
                    async::launch(offerReconnect(volume.id, serial, drive.root),
                                  QStringLiteral("[Volume] Errore dialogo riconnessione"));
                }
            } else {
                const auto folder = paths::volAbs(style, m_ctx.roots, volume.id, *volume.scanFrom);
                if (!folder)
                    continue;
                // A backup volume scanned 5 hours ago is skipped at startup but requested when its
                // drive is plugged in later. One that was never scanned is requested in both
                // cases.
                if (!isReconnect && volume.lastScanned && now - *volume.lastScanned < kDayMs)
                    LogService::write(QStringLiteral("[Backup] Scansionato nelle ultime 24h, skip avvio automatico"));
                else
                    Q_EMIT backupRequested(volume.id, *folder, volume.type);
            }
        }
        // Checked once after the loop, when the volumes found on this drive have been marked as
        // seen.
        if (m_ctx.life.alive())
            co_await m_alerts.check();
        co_return;
    }

    if (m_offered.contains(serial))
        co_return;
    // Inserted before the launch, so the serial also covers the time a question spends waiting in
    // the queue.
    m_offered.insert(serial);
    // Neither question is awaited: an open dialog would otherwise keep the pass busy, and no other
    // new drive would be noticed until the user answered.
    if (drive.holdsProfile)
        async::launch(offerStandardFolders(drive, *details, serial, type),
                      QStringLiteral("[Volume] Errore cartelle standard"));
    else
        async::launch(offerNewDrive(drive, *details, serial, type), QStringLiteral("[Volume] Errore nuovo disco"));
}

QCoro::Task<> DriveWatcher::offerStandardFolders(platform::Drive drive, platform::DriveDetails details, QString serial,
                                                 int type)
{
    // The queue holds this function in its own frame until the action has finished, so the
    // captures stay valid across the waits inside.
    co_await m_dialogs.run([this, drive, details, serial, type]() -> QCoro::Task<> {
        const auto forget = forgetOfferWhenDone(m_offered, serial);
        // Tested when the turn comes rather than when the offer is queued, since the program may
        // have begun closing in between.
        if (!m_prompts || !m_ctx.life.alive())
            co_return;
        QStringList folders;
        for (const auto &f : kStandardFolders)
            folders << platform::current().userFolder(f.which);
        const auto answer = co_await m_prompts->askStandardFolders(folders);
        if (answer == UserPrompts::StandardFoldersAnswer::BrowseOtherFolder) {
            // Released before the indexing, which may take long, instead of when the guard runs at
            // the end.
            m_offered.remove(serial);
            if (indexFolder && m_ctx.life.alive())
                co_await indexFolder(shown(drive.root), std::nullopt);
            co_return;
        }
        if (answer != UserPrompts::StandardFoldersAnswer::Scan)
            co_return;
        QList<std::pair<qint64, QString>> added;
        for (const auto &f : kStandardFolders) {
            const QString folder = platform::current().userFolder(f.which);
            if (!QFileInfo(folder).isDir())
                continue;
            const QString name = QString::fromLatin1(f.name);
            // A folder catalogued already (by ombrisca-cli index) is that
            // volume, named from now on as the drive's standard folder: a
            // second volume would hold every file a second time.
            const paths::PathStyle style = platform::current().pathStyle();
            if (const auto known = co_await volume_queries::folderVolume(
                    *m_ctx.stores.db(), paths::stripDrive(style, folder),
                    paths::stripDrive(style, drive.root.isEmpty() ? QStringLiteral("/") : drive.root))) {
                // Serial 1A2B3C4D and the Pictures folder give "1A2B3C4D-Pictures", the form the
                // lookup for the profile drive expects next time.
                co_await volume_queries::setSerial(*m_ctx.stores.db(), *known, serial + QLatin1Char('-') + name);
                m_ctx.roots.insert(*known, paths::volumeRootFor(style, folder));
                LogService::write(QStringLiteral("[Volume] %1 è già un volume (id=%2): nessun doppione").arg(folder).arg(*known));
                // Not added to the list, so a folder that was already catalogued is not scanned
                // here.
                continue;
            }
            // Shown by the folder's own name ("Immagini" on an Italian
            // desktop); the serial keeps the fixed English key.
            const qint64 id = co_await m_registry.registerVolume({.label = QFileInfo(folder).fileName(),
                                                                  .rootPath = shown(drive.root),
                                                                  .scanFrom = folder,
                                                                  .serial = serial + QLatin1Char('-') + name,
                                                                  .type = type,
                                                                  .totalSize = details.totalBytes,
                                                                  .freeSize = details.freeBytes});
            added << std::make_pair(id, folder);
        }
        if (added.isEmpty())
            co_return;
        // Scanning starts once all folders are registered, and one begin and end pair surrounds
        // the scans so that their totals are reported together.
        co_await m_scanner.beginScans();
        ScanTotals totals;
        for (const auto &[id, folder] : added)
            totals.add(co_await m_scanner.scanVolumeFiles(id, folder, type, true, false, true));
        co_await m_scanner.endScans(totals);
    });
}

QCoro::Task<> DriveWatcher::offerNewDrive(platform::Drive drive, platform::DriveDetails details, QString serial, int type)
{
    co_await m_dialogs.run([this, drive, details, serial, type]() -> QCoro::Task<> {
        const auto forget = forgetOfferWhenDone(m_offered, serial);
        if (!m_prompts || !m_ctx.life.alive())
            co_return;
        co_await askAboutNewDrive(
            {shown(drive.root), details.label, serial, details.totalBytes, details.freeBytes, type});
    });
}

// Shared by the question for a new drive and by the options of a reconnected one. Callers must
// have checked m_prompts and must already hold the turn in the dialog queue.
QCoro::Task<> DriveWatcher::askAboutNewDrive(UserPrompts::NewDrive drive)
{
    const QString name = driveName(drive.root, drive.label);
    const auto decision = co_await m_prompts->askNewDrive(drive);
    // Released as soon as the answer is in, so a long scan below does not keep the drive from
    // being offered again.
    m_offered.remove(drive.serial);
    if (!m_ctx.life.alive())
        co_return;
    // Whole units of 2^30 bytes, rounded down: 2,000,398,934,016 bytes give 1863.
    const QString sizeGb = argText(drive.totalBytes / (qint64(1) << 30));
    // Describes the whole drive, which is what Ignore and ImportHere register; the two answers
    // with a folder replace the label and the scan folder.
    VolumeRegistry::Registration reg{.label = name,
                                     .rootPath = drive.root,
                                     .scanFrom = drive.root,
                                     .serial = drive.serial,
                                     .type = drive.type,
                                     .totalSize = drive.totalBytes,
                                     .freeSize = drive.freeBytes};
    const bool needsFolder = decision.answer == UserPrompts::NewDriveAnswer::SafetyCopy
                             || decision.answer == UserPrompts::NewDriveAnswer::MainArchive;
    if (needsFolder) {
        if (decision.folder.isEmpty())
            co_return; // the picker was closed without a choice
        // The volume's folders are stored relative to this drive: a folder
        // picked on another one would name a place that does not exist.
        const QString onDrive = platform::current().driveRootOf(decision.folder);
        // drive.root arrives in its shown form, so the other side is converted as well; otherwise
        // a folder on the filesystem root would compare "" with "/" and be refused.
        if (shown(onDrive) != drive.root) {
            LogService::write(QStringLiteral("[Volume] %1 non è sul disco %2: nessun volume registrato")
                                  .arg(decision.folder, name));
            Q_EMIT shortMessage(tr2("La cartella scelta non è sul disco %1: nessun volume registrato.",
                                    "The folder chosen is not on drive %1: no volume was registered.")
                                    .arg(name));
            co_return;
        }
    }
    switch (decision.answer) {
    case UserPrompts::NewDriveAnswer::Cancel:
        break;
    case UserPrompts::NewDriveAnswer::Ignore:
        // The drive is registered all the same, because its stored serial is what stops the
        // question from coming back.
        reg.ignored = true;
        co_await m_registry.registerVolume(reg);
        break;
    case UserPrompts::NewDriveAnswer::SafetyCopy:
        // A drive named "Foto (E:)" becomes "Foto (E:) (1863GB)".
        reg.label = QStringLiteral("%1 (%2GB)").arg(argText(name), sizeGb);
        reg.scanFrom = decision.folder;
        reg.backupPath = decision.folder;
        reg.isBackup = true;
        co_await m_registry.registerVolume(reg);
        break;
    case UserPrompts::NewDriveAnswer::MainArchive: {
        // Adds the folder's name to the label. The path is cleaned first because QFileInfo gives
        // an empty file name for a path that ends in a slash.
        reg.label = QStringLiteral("%1 (%2GB) · %3")
                        .arg(argText(name), sizeGb, argText(QFileInfo(QDir::cleanPath(decision.folder)).fileName()));
        reg.scanFrom = decision.folder;
        const qint64 id = co_await m_registry.registerVolume(reg);
        co_await m_scanner.beginScans();
        ScanTotals totals;
        totals.add(co_await m_scanner.scanVolumeFiles(id, decision.folder, drive.type, true, false, true));
        co_await m_scanner.endScans(totals);
        break;
    }
    case UserPrompts::NewDriveAnswer::Index:
        if (indexFolder)
            co_await indexFolder(drive.root, drive.serial);
        break;
    case UserPrompts::NewDriveAnswer::ImportHere: {
        // Kept out of every scan; what it holds comes in through the import.
        reg.ignored = true;
        // Registered before the signal, which carries the new volume's id.
        const qint64 id = co_await m_registry.registerVolume(reg);
        Q_EMIT importFromVolumeRequested(drive.root, id);
        break;
    }
    }
}

QCoro::Task<> DriveWatcher::offerReconnect(qint64 volumeId, QString serial, QString root)
{
    co_await m_dialogs.run([this, volumeId, serial, root]() -> QCoro::Task<> {
        const auto forget = forgetOfferWhenDone(m_offered, serial);
        if (!m_prompts || !m_ctx.life.alive())
            co_return;
        // Read again at this point because the volume may have been edited or removed while the
        // question waited its turn.
        const auto row = co_await volume_queries::volumeRow(*m_ctx.stores.db(), volumeId);
        if (!row)
            co_return;
        const auto volume = catalogue::Volume::fromRow(*row);
        const auto answer = co_await m_prompts->askReconnect(volume, shown(root));
        m_offered.remove(serial);
        if (!m_ctx.life.alive())
            co_return;
        switch (answer) {
        // An unanswered question counts as the choice to back up only.
        case UserPrompts::ReconnectAnswer::BackupOnly:
        case UserPrompts::ReconnectAnswer::TimedOut:
            // Does nothing for a disk that is not a backup disk.
            if (backupOnlyVolume)
                co_await backupOnlyVolume(volume);
            break;
        case UserPrompts::ReconnectAnswer::ScanAndCopy:
            if (scanAndBackupVolume)
                co_await scanAndBackupVolume(volume, shown(root));
            break;
        case UserPrompts::ReconnectAnswer::Ignore:
            break;
        case UserPrompts::ReconnectAnswer::Options:
            // The drive dialog for this disk, as if it were new.
            m_offered.insert(serial);
            // Called directly rather than through offerNewDrive: that would queue behind this very
            // run and wait for it to end, while this run waited for it. Sizes come from the
            // catalogue, 0 where none is stored.
            co_await askAboutNewDrive({shown(root), volume.label, serial, volume.totalSize.value_or(0),
                                       volume.freeSize.value_or(0), volume.type});
            break;
        }
    });
}

} // namespace ombrisca::volumes
