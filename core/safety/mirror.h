#pragma once

#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include "core/base/async.h"
#include "core/safety/mirror_queries.h"
#include "core/volumes/volume_context.h"

namespace ombrisca::safety {

// The mirror folders as the settings hold them.
struct MirrorSettings
{
    QStringList folders;                 // absolute, in the user's order
    QSet<QString> rawFolders;            // copied whole, media too
    QMap<QString, QString> destinations; // folder → place below the backup folder
    int minIntervalDays = 1;
    qint64 lastRunAt = 0;                // ms since the epoch, 0 = never
};

// The media extensions a normal mirror folder leaves out (the catalogue
// backs those files up itself), without the dot: 59 of them.
const QStringList &mirrorExcludedExtensions();
// The Office lock and temporary files every mirror folder leaves out.
const QStringList &mirrorLockPatterns();
// A file-name pattern that matches its letters in either case, as rsync's
// filters do not: "*.jpg" → "*.[jJ][pP][gG]".
QString caseFreePattern(const QString &pattern);
// The last non-empty part of a folder's path ("/home/a/Documents/" →
// "Documents").
QString mirrorFolderName(const QString &folder);
// Where a folder is mirrored: below `backupFolder`, at its destination when
// it has one, else under its name. None when that place would not lie below
// the backup folder (".." in a destination, a folder without a name).
std::optional<QString> mirrorDestination(const QString &backupFolder, const QString &folder,
                                         const QString &destination);
// The arguments of the rsync run that mirrors `folder` into `destination`:
// subfolders (empty ones too), files whose copy on the backup is as new or
// newer left alone, nothing deleted on the backup, the patterns left out
// whatever their case (files only), and an interrupted copy kept aside
// rather than under its name. `keepFilter`, when given, is a file of
// mirrorKeepFilter() whose paths are left out too.
QStringList mirrorRsyncArguments(const QString &folder, const QString &destination, bool full, const QString &logFile,
                                 const QString &keepFilter = QString());
// What the mirror of `folder` into `destination` must leave out so that it
// never replaces (nor, for a folder, removes) a copy the catalogue records
// there; `copies` are those copies' absolute paths. Names are compared
// without regard to case, as the backup itself does: backup disks are mostly
// FAT, exFAT or NTFS, where "a.pdf" lands on "A.PDF". Paths below `folder`,
// as it names them; only what the mirror would otherwise copy.
QStringList mirrorKeptPaths(const QString &folder, const QString &destination, const QStringList &copies, bool full);
// rsync's filter text that leaves those paths out: one anchored pattern each
// that matches that name alone, separated by NULs (rsync's --from0).
QByteArray mirrorKeepFilter(const QStringList &paths);
// rsync's answer: 0, or 24 (files that vanished while it ran, which a
// running desktop always has), is a mirror that went through.
bool mirrorSucceeded(int exitCode);
// The lines of rsync's log that report a failure (its own notes on the run
// left out), without their time stamps.
QStringList mirrorErrorLines(const QByteArray &log);
// What the destination dialog stores for a folder picked below `root` (the
// backup folder): the path below it; "" for the root itself; none when the
// folder is not below it.
std::optional<QString> destinationBelow(const QString &root, const QString &picked);

// Ordinary folders (by default Documents) copied one way to the backup disk
// after each backup run, by rsync: not hashed, not catalogued, never counted
// as safe or at risk. Keeps the settings and writes them back on each edit.
//
// Main thread only.
class MirrorFolders : public QObject
{
    Q_OBJECT
public:
    static constexpr qint64 kDayMs = 86'400'000;

    explicit MirrorFolders(volumes::VolumeContext context, QObject *parent = nullptr);

    // Reads the settings; a value that does not parse keeps its default. No
    // folders yet and a Documents folder: that one, saved at once.
    QCoro::Task<> load();
    const MirrorSettings &settings() const { return m_settings; }

    // The mirror step of a backup run, into the absolute backup folder of
    // the backup volume `volumeId`, whose catalogued copies it leaves alone.
    QCoro::Task<> mirrorExtraFolders(QString backupFolder, qint64 volumeId);

    // The dialog's edits; each is saved at once.
    QCoro::Task<> setMinIntervalDays(int days);
    // False when the folder is in the list already.
    QCoro::Task<bool> addFolder(QString folder);
    // Its full-backup mark and its destination go with it.
    QCoro::Task<> removeFolder(QString folder);
    QCoro::Task<> setFullBackup(QString folder, bool full);
    // "" removes the destination.
    QCoro::Task<> setDestination(QString folder, QString destination);

    // The absolute backup folder of the first backup volume that is not
    // ignored, when its disk is connected: where destinations are chosen.
    QCoro::Task<std::optional<QString>> currentBackupFolder();

    // The program run, and the clock (tests replace them).
    QString rsyncProgram = QStringLiteral("rsync");
    std::function<qint64()> now;
    int phonePollMs = 2'000;

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> saveFolders();
    QCoro::Task<> saveRawFolders();
    QCoro::Task<> saveDestinations();
    QCoro::Task<> mirrorOne(const QString &backupFolder, const QString &folder,
                            const mirror_queries::VolumeCopies &copies, qint64 volumeId);

    volumes::VolumeContext m_ctx;
    MirrorSettings m_settings;
};

} // namespace ombrisca::safety
