#pragma once

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QTimer>

#include <functional>

#include "core/base/async.h"
#include "core/catalogue/records.h"
#include "core/platform/platform.h"
#include "core/volumes/user_prompts.h"
#include "core/volumes/volume_context.h"

namespace ombrisca::volumes {

class VolumeAlerts;
class VolumeDialogQueue;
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

    DriveWatcher(VolumeContext context, VolumeRegistry &registry, VolumeScanner &scanner, VolumeAlerts &alerts,
                 VolumeDialogQueue &dialogs, QObject *parent = nullptr);

    // Who answers the questions about drives (none: nobody is asked).
    void setPrompts(UserPrompts *prompts) { m_prompts = prompts; }

    // Whether the first pass has looked at every drive.
    bool ready() const { return m_ready; }
    // The drive roots seen at the last look.
    const QStringList &knownDrives() const { return m_knownDrives; }
    // Forgets the drives seen, so the next look treats them all as new.
    void forgetKnownDrives() { m_knownDrives.clear(); }
    // Serials with a question open about them.
    const QSet<QString> &offeredSerials() const { return m_offered; }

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

    // What the dialogs' choices start in other parts of the program; the
    // program sets them (unset: the choice does nothing more).
    // Folder indexing from a drive's root: "Indicizza" on a new drive (with
    // its serial), "Sfoglia altra cartella…" for the system drive (none).
    std::function<QCoro::Task<>(QString startAt, std::optional<QString> serial)> indexFolder;
    // The reconnect dialog's "Solo backup" (also when its countdown ran out)
    // and "Scandisci e copia".
    std::function<QCoro::Task<>(catalogue::Volume volume)> backupOnlyVolume;
    std::function<QCoro::Task<>(catalogue::Volume volume, QString driveRoot)> scanAndBackupVolume;

Q_SIGNALS:
    // A backup volume was connected and should be backed up now.
    void backupRequested(qint64 volumeId, QString folder, int type);
    // "Importa da qui": the drive was registered as an ignored volume and
    // its files should now be imported from `mountPoint`.
    void importFromVolumeRequested(QString mountPoint, qint64 volumeId);
    // A short message for the user about an answer that could not be
    // carried out.
    void shortMessage(QString text);

private:
    QCoro::Task<> offerStandardFolders(platform::Drive drive, platform::DriveDetails details, QString serial,
                                       int type);
    QCoro::Task<> offerNewDrive(platform::Drive drive, platform::DriveDetails details, QString serial, int type);
    QCoro::Task<> offerReconnect(qint64 volumeId, QString serial, QString root);
    // The drive dialog and what its answer starts; the serial is no longer
    // offered once it is answered.
    QCoro::Task<> askAboutNewDrive(UserPrompts::NewDrive drive);

    VolumeContext m_ctx;
    VolumeRegistry &m_registry;
    VolumeScanner &m_scanner;
    VolumeAlerts &m_alerts;
    VolumeDialogQueue &m_dialogs;
    UserPrompts *m_prompts = nullptr;
    bool m_ready = false;
    QStringList m_knownDrives;
    QSet<QString> m_offered;
    QHash<qint64, QDateTime> m_lastReconcile;
    QTimer m_firstPassTimer;
    QTimer m_pollTimer;
    bool m_polling = false;
};

} // namespace ombrisca::volumes
