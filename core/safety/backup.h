#pragma once

#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

#include "core/base/async.h"
#include "core/safety/backup_progress.h"
#include "core/volumes/volume_context.h"

namespace ombrisca {
class UserPrompts;
}

namespace ombrisca::safety {

// How one backup run ended.
struct BackupSummary
{
    enum class Outcome {
        Done,          // the run went through its rows (or was stopped by the user)
        NotConnected,  // the backup disk is not connected
        FolderMissing, // its backup folder is not there
        NothingToCopy, // no copy on another volume
        AlreadyRunning // a run to this volume is going
    };
    Outcome outcome = Outcome::Done;
    QString folder;    // the absolute backup folder
    qint64 total = 0;  // rows selected
    qint64 processed = 0;
    qint64 present = 0; // already on the disk
    qint64 copied = 0;
    qint64 errors = 0;
    qint64 rowsWritten = 0;
    bool cancelled = false;
    bool diskFull = false;
    std::optional<qint64> atRiskBefore;
    std::optional<qint64> atRiskAfter;
};

// Copies every file the catalogue knows on other volumes into the backup
// folder of one backup volume and records each copy, so that its file is
// safe. Each copy is checked against the catalogue (size and content hash)
// before and after it is written, is written under a temporary name and
// renamed into place, and never takes the name of a file of other content.
// Files are copied on the thread pool; each chunk's rows are written in one
// transaction once its files are on the disk.
//
// Main thread only.
class BackupRunner : public QObject
{
    Q_OBJECT
public:
    static constexpr int kChunkRows = 300;

    BackupRunner(volumes::VolumeContext context, BackupProgress &progress, QObject *parent = nullptr);

    // One run to one backup volume (`backupPath` is its stored, drive-less
    // backup folder). `silent` leaves out the nothing-to-copy dialog.
    QCoro::Task<BackupSummary> backupToVolume(qint64 volumeId, QString backupPath, bool silent = false);

    // Where the nothing-to-copy dialog is shown (none: only logged).
    void setPrompts(UserPrompts *prompts) { m_prompts = prompts; }
    // The folder the profile's files keep their folders below.
    std::function<QString()> profileDir;
    // After the rows are written: the pins and the at-risk count.
    std::function<QCoro::Task<>()> afterRun;
    // The mirror folders, copied to the absolute backup folder of a volume.
    std::function<QCoro::Task<>(QString folder, qint64 volumeId)> mirrorFolders;
    // Tests: called after every row handled, with the rows so far.
    std::function<void(qint64 processed)> afterRow;

Q_SIGNALS:
    // A short message for the user.
    void message(const QString &text);

private:
    struct Run;
    QCoro::Task<> waitWhilePhoneBusy(int pollMs);
    QCoro::Task<> copyRows(Run &run);

    volumes::VolumeContext m_ctx;
    BackupProgress &m_progress;
    UserPrompts *m_prompts = nullptr;
    QSet<qint64> m_running;
};

} // namespace ombrisca::safety
