#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "core/base/host_life.h"
#include "core/base/phone_activity.h"
#include "core/base/stores.h"
#include "core/catalogue/paths.h"

namespace ombrisca::thumbs {

class FileIssues;
class ShellThumbnail;
class ThumbCache;

// What the pre-generation works on. Owned by the program.
struct PregenContext
{
    const Stores &stores;
    const paths::VolumeRoots &roots;
    const HostLife &life;
    const PhoneActivity &phone;
    ThumbCache &cache;
    ShellThumbnail &shell;
    FileIssues &issues;
};

// Fills the thumbnail cache in the background: a run walks every catalogued
// file with a copy on this PC, newest first, skips what is cached or not worth
// a thumbnail, and hands the rest to the batch helper in one job file (HEIC
// and HEIF photos too: the helper decodes them with libheif). Runs start a
// moment after a scan, when the PC is idle, or when the user asks; they yield
// to the phone and to backups and mirror copies, can be stopped, and remember
// when there was nothing to do. A smaller run makes the thumbnails of the
// pins on show at once. Progress and the status line are the cache's
// ThumbProgress. Main thread only.
class ThumbPregen : public QObject
{
    Q_OBJECT
public:
    static constexpr qint64 kMaxVideoBytes = 2'147'483'648LL;
    static constexpr qint64 kMaxOtherBytes = 209'715'200LL;
    static constexpr int kThumbSize = 200;
    static constexpr int kRetryMs = 180'000;
    static constexpr qint64 kIdleRecordMs = 1'200'000;
    static constexpr int kProgressStep = 500;
    static constexpr int kHeicWorkers = 4;
    static constexpr int kCountdownSeconds = 2;
    static constexpr int kVisibleFfmpegMs = 10'000;
    static constexpr int kIdleCheckMs = 300'000;
    static constexpr int kStatusTextMs = 8'000;
    // The batch helper is given up when it answers nothing for this long.
    static constexpr int kHelperSilenceMs = 600'000;

    // What a run did with each file; every file lands in exactly one count.
    struct Counts
    {
        qint64 total = 0;
        qint64 walked = 0; // files looked at so far
        qint64 processed = 0;
        qint64 generated = 0;
        qint64 alreadyPresent = 0;
        qint64 skipped = 0;
        qint64 notYetPresent = 0;
        qint64 phoneOnly = 0;
        qint64 excluded = 0;
        qint64 tooLarge = 0;
        qint64 noFfmpeg = 0;
        qint64 failedForGood = 0;
        bool stopped = false;
        bool ran = false; // false: another run was in progress

        qint64 sum() const
        {
            return generated + alreadyPresent + skipped + notYetPresent + phoneOnly + excluded + tooLarge + noFfmpeg
                   + failedForGood;
        }
    };

    explicit ThumbPregen(PregenContext context, QObject *parent = nullptr);
    ~ThumbPregen() override;

    // ---- Inputs, set by the owner -----------------------------------------
    // Whether other disk work runs (a backup, or mirror folders being
    // copied): the walk slows down and an automatic start waits.
    std::function<bool()> otherDiskWork;
    // The FFmpeg search (the media layer's by default).
    std::function<std::optional<QString>()> findFfmpeg;
    // The batch helper executable (beside the program by default).
    QString helperPath;
    // The application-data folder, which holds the helper's job queue.
    std::function<QString()> appDataDir;
    // Tells the user once per installation that FFmpeg is missing (the
    // window's dialog); unset: only logged.
    std::function<QCoro::Task<>()> warnFfmpegMissing;
    // After every run (the map pins are refreshed).
    std::function<void()> afterRun;
    // Whether the user has left the PC alone for a while.
    std::function<QCoro::Task<bool>()> systemIdle;
    // Whether a copy's file is there to be read (a regular file, not a
    // link); unset: the disk is asked. Called on a pool thread, never on the
    // event loop: a disk that sleeps takes seconds to answer.
    std::function<bool(const QString &)> sourceExists;

    // ---- Actions -----------------------------------------------------------
    // One full run; nothing while one is in progress (ran = false then).
    QCoro::Task<Counts> startThumbnailPreGeneration();
    // Arms the automatic start: a short countdown, unless the last run that
    // had nothing to do says there is nothing new.
    QCoro::Task<> scheduleAutoThumbGen();
    // "Non ora": the countdown ends without a run.
    void skipCountdown();
    // "Avvia ora": the countdown ends with a run now.
    void startNow();
    // The stop button and Escape.
    void requestStop();
    // The tools menu's entry while no run is going: the retry waits no more
    // (the caller asks the user, then starts a run).
    void cancelRetry() { m_retryTimer.stop(); }
    // Thumbnails at once for the files of these content hashes (the pins on
    // show), in order; a newer call stops an older one.
    QCoro::Task<> pregenVisiblePins(QStringList hashes);
    // From now on, an automatic start is armed each time the PC has been
    // idle for a while (checked every few minutes).
    void startIdleWatch();

    // ---- State -------------------------------------------------------------
    bool retryArmed() const { return m_retryTimer.isActive(); }
    bool countdownRunning() const { return m_countdownTimer.isActive(); }
    // The queue folder: "pdf_queue" in the application-data folder.
    QString queueFolder() const;

    // Timings (tests shorten them).
    void setCountdownTickMs(int ms) { m_countdownTimer.setInterval(ms); }
    void setRetryMs(int ms) { m_retryTimer.setInterval(ms); }
    void setIdleCheckMs(int ms) { m_idleTimer.setInterval(ms); }
    // Files read from the catalogue at a time (tests make pages small).
    void setPageFiles(int files) { m_pageFiles = std::max(1, files); }

Q_SIGNALS:
    // The run's counts changed (every file looked at, and every file done).
    void progressed(const ombrisca::thumbs::ThumbPregen::Counts &counts);
    // The visible-pins run made some thumbnails: views showing those pins
    // fetch again.
    void visibleThumbsReady();

private:
    struct Run;
    struct Job;
    QCoro::Task<> walk(Run &run);
    QCoro::Task<> batchPhase(Run &run);
    QCoro::Task<> heicPhase(Run &run);
    QCoro::Task<> heicWorker(Run &run);
    QCoro::Task<> finishRun(Run &run);
    void countProcessed(Run &run);
    void tickCountdown();
    bool diskBusy() const;

    PregenContext m_ctx;
    QTimer m_countdownTimer;
    QTimer m_retryTimer;
    QTimer m_idleTimer;
    qint64 m_retryFiles = 0;
    // A page of the walk: its memory stays a few megabytes whatever the
    // catalogue's size.
    int m_pageFiles = 2'000;
};

} // namespace ombrisca::thumbs
