#pragma once

#include <QObject>
#include <QSet>
#include <QString>

#include <functional>

#include "core/base/async.h"
#include "core/platform/dir_listing.h"
#include "core/volumes/scan_progress.h"
#include "core/volumes/volume_context.h"

namespace ombrisca {
class UserPrompts;
}

namespace ombrisca::volumes {

// How one scan run ended.
struct ScanResult
{
    bool skipped = false;  // stopped before walking anything
    QString skipReason;    // why, for the log and the caller ("" when not skipped)
    int handled = 0;       // files counted (cached, empty or processed)
    int written = 0;       // items written to the catalogue by this run
    int removed = 0;       // copies of files gone from the disk taken out
    int errors = 0;        // files that could not be read or written
    QString firstError;
    bool writeFailed = false; // a batch did not reach the catalogue
    bool diskFull = false;    // the catalogue's disk is full: the run stopped there
    bool disconnected = false;
    bool cancelled = false;
    double seconds = 0;
};

// What a series of scans the user sees as one did: the files they found and
// the copies of deleted files they took out.
struct ScanTotals
{
    int added = 0;
    int removed = 0;
    bool cancelled = false;
    void add(const ScanResult &result)
    {
        added += result.written;
        removed += result.removed;
        cancelled = cancelled || result.cancelled;
    }
    bool changedCatalogue() const { return added > 0 || removed > 0; }
    // "✓ 12 file nuovi, 3 rimossi" / "✓ 12 new files, 3 removed".
    QString text() const;
};

// True when the catalogue path `a` is met no later than `b` by a scan's walk
// (names sorted at every level; a folder's content where its name sorts).
bool walkOrderNotAfter(QStringView a, QStringView b);

// Brings the files under one volume's folder into the catalogue: walks the
// folder, skips what is already catalogued, hashes and dates the new files a
// few at a time off the event loop, and writes them in batches of 500, each
// in one transaction. A checkpoint file in the temporary folder lets a run
// that died with the process resume after its last written batch.
//
// Main thread only. The scanner must outlive the runs it started (including
// the delayed retry of an internal disk, which is dropped with the scanner).
class VolumeScanner : public QObject
{
    Q_OBJECT
public:
    static constexpr int kBatchSize = 500;
    static constexpr int kMaxInFlight = 4;
    static constexpr int kChunkFiles = 8;
    static constexpr int kReadAhead = 8; // folders listed ahead of the walk
    static constexpr int kPinReloadEvery = 2000;
    static constexpr qint64 kDailyRuleMs = 3LL * 3600 * 1000;
    static constexpr int kIdleRetryMs = 300'000;
    static constexpr qint64 kIdleAfterMs = 5LL * 60 * 1000;

    explicit VolumeScanner(VolumeContext context, QObject *parent = nullptr);

    // Whether a scan runs, and how far it got.
    ScanProgress &progress() { return m_progress; }
    const ScanProgress &progress() const { return m_progress; }

    // Where scan errors are told (none: only logged).
    void setPrompts(UserPrompts *prompts) { m_prompts = prompts; }
    // Skip the WhatsApp folders ("scan_prefs.json").
    bool skipWhatsAppFolders = true;
    // Whether other disk work runs (a backup); the delayed retry of an
    // internal disk then gives up.
    std::function<bool()> otherWorkRunning;

    QCoro::Task<ScanResult> scanVolumeFiles(qint64 volumeId, QString folder, int type, bool force = false,
                                            bool fullScan = false, bool ignoreDaily = false);

    // Every flow that scans (the start-up, a new drive, the standard
    // folders, the user's scan, the command line) brackets its scans with
    // these. From beginScans() to the matching endScans() the progress row
    // shows; flows that overlap share it, and it goes with the last. The
    // first scans of an empty catalogue are the first scan, whoever starts
    // them: beginScans() says whether they are.
    QCoro::Task<bool> beginScans();
    // When the scans changed the catalogue, the pins and the at-risk count
    // are reloaded before this returns (`afterCatalogueChanged`). With
    // `tell`, or when they were the first scan, their outcome is shown.
    enum class Outcome { Quiet, Tell };
    QCoro::Task<> endScans(ScanTotals totals, Outcome tell = Outcome::Quiet);
    std::function<QCoro::Task<>()> afterCatalogueChanged;

    // Drops the copies of the volume that were not met by a full run and
    // whose file is gone from the disk. Returns how many rows were removed.
    QCoro::Task<int> removeDeletedFiles(qint64 volumeId, QSet<QString> seen);

    // True when the user has not touched keyboard or mouse for 5 minutes;
    // an unknown idle time counts as busy.
    static QCoro::Task<bool> isSystemIdle();

    // "ombrisca_scan_{id}.ckpt" in the application-data folder.
    static QString checkpointPath(qint64 volumeId);

    // "ombrisca_scan_{id}.lock" beside the catalogue: held by the process
    // that scans the volume.
    static QString scanLockPath(qint64 volumeId);

    // Called after every batch the run tried to write (written or failed),
    // with the number of batches so far. For tests that need to change the
    // disk between two batches; unset in the program.
    std::function<void(int batches)> afterBatch;

Q_SIGNALS:
    // The map pins should be reloaded (every 2,000 new files, and after
    // copies of deleted files were removed).
    void pinsReloadRequested();

private:
    struct Run;
    struct PendingFile;
    struct WaitForAFile;
    // The steps of a run, in order.
    QCoro::Task<std::optional<QString>> whyNotNow(const sql::Row &volume, int type, bool force, bool ignoreDaily);
    void showVolumeName(const QString &label, qint64 volumeId, const QString &folder);
    QCoro::Task<> prepareRun(Run &run, sql::Row volume);
    static QList<std::pair<QString, QString>> walkRoots(const QString &folder, const paths::PathStyle &style);
    void takeCheckpoint(Run &run, bool force);
    QCoro::Task<> walkAll(Run &run, QList<std::pair<QString, QString>> walks);
    QCoro::Task<> finishRun(Run &run, QString shownName);

    QCoro::Task<> walk(Run &run, QString dir, QString relDir, int depth);
    QCoro::Task<> consume(Run &run, QString path, QString relPath, QString folderName, qint64 size, qint64 mtimeMs);
    QCoro::Task<> launchChunk(Run &run);
    static bool walksInto(const Run &run, const platform::DirEntry &entry, int depth);
    // Why the folder `dir` (resolved: `real`) is left out of the walk, if it
    // is: outside the volume, the kernel's own filesystems, another disk
    // inside a backup volume.
    static std::optional<QString> whyNotWalked(const Run &run, const QString &dir, const QString &real);
    static void prefetchListing(Run &run, const QString &dir);
    static QCoro::Task<platform::DirListing> takeListing(Run &run, QString dir);
    static QCoro::Task<> dropListings(Run &run);
    QCoro::Task<> process(Run &run, QList<PendingFile> files);
    QCoro::Task<> drainInFlight(Run &run);
    QCoro::Task<> writeBatch(Run &run);
    QCoro::Task<> startBatchWrite(Run &run);
    QCoro::Task<> finishBatchWrite(Run &run);
    void checkDisconnected(Run &run);
    void scheduleRetry(qint64 volumeId, int type);

    VolumeContext m_ctx;
    ScanProgress m_progress;
    int m_openScans = 0;
    bool m_firstScanOpen = false;
    UserPrompts *m_prompts = nullptr;
};

} // namespace ombrisca::volumes
