/*
 * Plans and makes the catalogue's missing thumbnails. startThumbnailPreGeneration runs the phases
 * in order: walk settles each file or turns it into a job, batchPhase hands the jobs to the helper
 * process, heicPhase uses FFmpeg for HEIC files when there is no helper, and finishRun clears the
 * running mark. The phases share one Run object, and a stop is a flag in ThumbProgress that they
 * look at between steps. A countdown, a retry timer and an idle check lead to the same entry. The
 * pins on screen are handled apart, by pregenVisiblePins.
 */
#include "core/thumbs/thumb_pregen.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QThreadPool>
#include <QTime>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <memory>
#include <utility>

#include "core/base/async.h"
#include "core/base/atomic_file.h"
#include "core/base/db_prefs.h"
#include "core/base/format.h"
#include "core/base/log_service.h"
#include "core/catalogue/catalogue_ops.h"
#include "core/catalogue/codes.h"
#include "core/media/external_tool.h"
#include "core/platform/platform.h"
#include "core/thumbs/file_issues.h"
#include "core/thumbs/pregen_queries.h"
#include "core/thumbs/shell_thumbnail.h"
#include "core/thumbs/thumb_cache.h"

namespace ombrisca::thumbs {

namespace {

// The two idle values are written by finishRun after a complete run that had nothing to make, and
// read by scheduleAutoThumbGen to avoid walking the catalogue again for nothing.
const QString kIdleCountKey = QStringLiteral("thumb_idle_file_count");
const QString kIdleAtKey = QStringLiteral("thumb_idle_checked_at_ms");
const QString kFfmpegWarnedKey = QStringLiteral("ffmpeg_missing_warned");

// Compared with the result of extensionOf, so entries must be lower case and without the dot.
const QSet<QString> kExcludedExtensions = {
    QStringLiteral("mp3"), QStringLiteral("m4a"), QStringLiteral("opus"), QStringLiteral("ogg"),
    QStringLiteral("wav"), QStringLiteral("aac"), QStringLiteral("flac"), QStringLiteral("wma"),
    QStringLiteral("doc"), QStringLiteral("docx"), QStringLiteral("xls"), QStringLiteral("xlsx"),
    QStringLiteral("ppt"), QStringLiteral("pptx"), QStringLiteral("odt"), QStringLiteral("ods"),
    QStringLiteral("odp"), QStringLiteral("csv"), QStringLiteral("txt"), QStringLiteral("rtf")};

QString timeOfDay()
{
    return QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
}

// The code of a stored media type: a text written by an older program is
// read as such, none is a photo, an unknown code is "other".
int kindOf(const QVariant &stored)
{
    // An SQL NULL arrives here as an empty QVariant, because candidatesOf leaves the field unset.
    if (stored.isNull())
        return codes::MediaType::Photo;
    if (stored.typeId() == QMetaType::QString)
        return codes::mediaTypeInt(stored.toString());
    const qint64 code = stored.toLongLong();
    return code >= 0 && code <= codes::MediaType::Other ? int(code) : codes::MediaType::Other;
}

// The dot must come after the last separator: "a.b/photo" has no extension, while "a/IMG.HEIC"
// gives "heic". Both kinds of slash count on each platform.
QString extensionOf(const QString &path)
{
    const qsizetype slash = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    return dot > slash ? path.mid(dot + 1).toLower() : QString();
}

bool isHeif(const QString &extension)
{
    return extension == QLatin1String("heic") || extension == QLatin1String("heif");
}

// A regular file that is no link (a catalogued path swapped for a link
// would have any file this user can read made into a picture).
bool fileExists(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && !info.isSymLink();
}

// What the walk must know of a file's copies on the disk, and what it found.
// Asked of the disk off the event loop: a disk that sleeps takes seconds to
// answer, and a catalogue holds hundreds of thousands of files.
struct DiskQuestion
{
    QString cachePath; // handed on to the answer
    QStringList pcPaths; // the copies' resolved PC paths, in rank order
};

// When `cached` is true the copies were not looked at, so source, size and cachedSince keep their
// defaults and say nothing about the disk.
struct DiskAnswer
{
    QString cachePath;
    bool anyPcPath = false; // a copy is on this PC (whether there or not)
    bool cached = false; // the thumbnail is in the cache already
    QString source; // the first PC path that exists; "" when none
    qint64 size = 0; // the source's
    bool cachedSince = false; // the cache looked at again, after the copies
};

// Files looked at per trip to the pool. One at a time while the phone or a
// backup holds the disk: the walk then waits between files, and what was
// looked at must not grow old meanwhile.
constexpr qsizetype kLookAhead = 50;

// The walk works this long at most before it lets the event loop run: it
// yields by the clock, not every few files, so a walk with nothing to do
// costs little more than its reads.
constexpr qint64 kWorkSliceMs = 8;

// Runs on a pool thread and works on its arguments alone. It gives one answer per question in the
// same order, which walk relies on when it pairs answers with files by position. An empty
// sourceExists means the real check, fileExists.
QList<DiskAnswer> askDisk(QList<DiskQuestion> questions,
                          const std::function<bool(const QString &)> &sourceExists)
{
    QList<DiskAnswer> answers;
    answers.reserve(questions.size());
    for (DiskQuestion &question : questions) {
        DiskAnswer &answer = answers.emplace_back();
        answer.cachePath = std::move(question.cachePath);
        answer.anyPcPath = !question.pcPaths.isEmpty();
        // The cache is asked first: in a catalogue that is mostly done this spares the look at the
        // copies, which may lie on sleeping disks.
        answer.cached = ThumbCache::isPresent(answer.cachePath);
        if (answer.cached)
            continue;
        for (const QString &path : question.pcPaths) {
            if (sourceExists ? sourceExists(path) : fileExists(path)) {
                answer.source = path;
                break;
            }
        }
        if (answer.source.isEmpty())
            continue;
        answer.size = QFileInfo(answer.source).size();
        // Looking at the copies can take seconds, and pregenVisiblePins may have written this
        // thumbnail in the meantime.
        answer.cachedSince = ThumbCache::isPresent(answer.cachePath);
    }
    return answers;
}

// The last two components of a path, for the log.
QString tail2(const QString &path)
{
    // "/a/b/c.jpg" gives "b/c.jpg"; a path with a single component is returned whole, as the start
    // is held at 0.
    const QStringList parts = QDir::fromNativeSeparators(path).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return parts.mid(std::max<qsizetype>(0, parts.size() - 2)).join(QLatin1Char('/'));
}

} // namespace

// One task of the job file.
struct ThumbPregen::Job
{
    QString source;
    QString hash;
    QString name;
};

// The state of one run.
struct ThumbPregen::Run
{
    Counts counts;
    std::optional<QString> ffmpeg;
    // Read once at the start of the walk; failures of this run count from the next one on.
    QHash<QString, int> failCounts;
    QStringList jobLines;
    // The key is the cache path because that is what the helper's reply line names.
    QHash<QString, Job> jobs; // by cache path
    int pdfJobs = 0;
    int imgJobs = 0;
    int vidJobs = 0;
    struct Heic
    {
        QString cachePath;
        QString hash;
        QString name;
        QString source;
    };
    QList<Heic> heic;
    // Shared by the HEIC workers. They run on one thread and take an index without an await in
    // between, so no lock is needed.
    qsizetype nextHeic = 0;
    qint64 results = 0;
    // Decides the way of HEIC files: to the helper when it is there, otherwise to heicPhase.
    bool helperExists = false;
};

// Sets up three timers and starts none. The countdown ticks each second, the retry fires once
// after files were found missing, and the idle check repeats once startIdleWatch is called.
ThumbPregen::ThumbPregen(PregenContext context, QObject *parent)
    : QObject(parent), findFfmpeg(&media::findFfmpeg), helperPath(ShellThumbnail::defaultOptions().pdfHelperPath),
      m_ctx(context)
{
    m_countdownTimer.setInterval(1'000);
    connect(&m_countdownTimer, &QTimer::timeout, this, &ThumbPregen::tickCountdown);
    m_retryTimer.setSingleShot(true);
    m_retryTimer.setInterval(kRetryMs);
    connect(&m_retryTimer, &QTimer::timeout, this, [this]() {
        if (!m_ctx.life.alive() || m_ctx.cache.progress().pregenRunning())
            return;
        LogService::write(QStringLiteral("[AutoThumb] Retry per %1 file in attesa").arg(m_retryFiles));
        // The object is passed as a parameter and not captured: parameters are kept in the
        // coroutine's frame, while captures would go with the lambda object at the end of this
        // statement.
        async::launch([](ThumbPregen *self) -> QCoro::Task<> { co_await self->startThumbnailPreGeneration(); }(this),
                      QStringLiteral("[ThumbPreGen] errore"));
    });
    m_idleTimer.setInterval(kIdleCheckMs);
    connect(&m_idleTimer, &QTimer::timeout, this, [this]() {
        if (!m_ctx.life.alive() || m_ctx.cache.progress().pregenRunning() || m_countdownTimer.isActive()
            || !systemIdle)
            return;
        async::launch(
            [](ThumbPregen *self) -> QCoro::Task<> {
                // The idle question is itself awaited, so the program may be closing by the time
                // the answer comes.
                if (co_await self->systemIdle() && self->m_ctx.life.alive())
                    co_await self->scheduleAutoThumbGen();
            }(this),
            QStringLiteral("[AutoThumb] errore"));
    });
}

ThumbPregen::~ThumbPregen() = default;

QString ThumbPregen::queueFolder() const
{
    return QDir(appDataDir ? appDataDir() : QString()).filePath(QStringLiteral("pdf_queue"));
}

// Asked again at each step instead of once per run, because a sync or a backup can begin and end
// while the walk is going on.
bool ThumbPregen::diskBusy() const
{
    return m_ctx.phone.syncBusy() || (otherDiskWork && otherDiskWork());
}

// Only raises the flag. The walk and the HEIC workers see it between files, so work already begun
// on a file is finished first.
void ThumbPregen::requestStop()
{
    m_ctx.cache.progress().requestPregenCancel();
}

void ThumbPregen::startIdleWatch()
{
    m_idleTimer.start();
}

// ---- Automatic start ------------------------------------------------------

QCoro::Task<> ThumbPregen::scheduleAutoThumbGen()
{
    ThumbProgress &progress = m_ctx.cache.progress();
    // Any automatic start still pending is dropped first, so two calls cannot leave two countdowns
    // or a countdown and a retry behind.
    m_retryTimer.stop();
    m_countdownTimer.stop();
    progress.setAutoCountdown(0);
    if (progress.pregenRunning())
        co_return;
    Database *db = m_ctx.stores.db();
    DbPrefs *prefs = m_ctx.stores.prefs();
    if (!db || db->isClosed() || !prefs)
        co_return;
    const auto idleCount = co_await prefs->getInt(kIdleCountKey);
    if (idleCount) {
        const auto rows = co_await db->query(QStringLiteral("SELECT COUNT(*) AS n FROM files"));
        // A count that cannot be read becomes -1, which matches no recorded total, so it does not
        // hold back the start.
        const qint64 files = rows.isEmpty() ? -1 : rows.first().intOr(u"n", -1);
        if (files == *idleCount) {
            LogService::write(
                QStringLiteral("[AutoThumb] Nessun file nuovo da %1 — salto avvio automatico").arg(files));
            co_return;
        }
    }
    const auto idleAt = co_await prefs->getInt(kIdleAtKey);
    // Applies even when the number of files has changed: shortly after a complete run with nothing
    // to make, the next automatic start is held back.
    if (idleAt && nowMs() - *idleAt < kIdleRecordMs) {
        LogService::write(
            QStringLiteral("[AutoThumb] Ultima scansione completa meno di 20 min fa — salto avvio automatico"));
        co_return;
    }
    // The awaits above let other code run, and another call may have started a countdown or a run
    // by now.
    if (!m_ctx.life.alive() || progress.pregenRunning() || m_countdownTimer.isActive())
        co_return;
    progress.setAutoCountdown(kCountdownSeconds);
    m_countdownTimer.start();
}

// With 3 on display the ticks show 2, then 1, and the following tick starts the run. While the
// disk is busy at that point the timer keeps ticking and the display stays at 1.
void ThumbPregen::tickCountdown()
{
    ThumbProgress &progress = m_ctx.cache.progress();
    if (!m_ctx.life.alive() || progress.pregenRunning()) {
        m_countdownTimer.stop();
        progress.setAutoCountdown(0);
        return;
    }
    if (progress.autoCountdown() > 1) {
        progress.setAutoCountdown(progress.autoCountdown() - 1);
        return;
    }
    // The last second lasts while the phone, a backup or a mirror copy
    // keeps the disk busy.
    if (diskBusy())
        return;
    m_countdownTimer.stop();
    progress.setAutoCountdown(0);
    LogService::write(QStringLiteral("[AutoThumb] Avvio automatico miniature dopo conto alla rovescia"));
    async::launch([](ThumbPregen *self) -> QCoro::Task<> { co_await self->startThumbnailPreGeneration(); }(this),
                  QStringLiteral("[ThumbPreGen] errore"));
}

void ThumbPregen::skipCountdown()
{
    m_countdownTimer.stop();
    m_ctx.cache.progress().setAutoCountdown(0);
}

// Drops the countdown and the retry, since this run takes their place. If a run is already going,
// the launched call returns at once.
void ThumbPregen::startNow()
{
    skipCountdown();
    m_retryTimer.stop();
    async::launch([](ThumbPregen *self) -> QCoro::Task<> { co_await self->startThumbnailPreGeneration(); }(this),
                  QStringLiteral("[ThumbPreGen] errore"));
}

// ---- A run ----------------------------------------------------------------

void ThumbPregen::countProcessed(Run &run)
{
    Counts &c = run.counts;
    // Call this once for each file whose outcome is settled, after raising the counter of that
    // outcome. That keeps `processed` in step with the separate counters and lets the progress
    // move towards the total.
    ++c.processed;
    m_ctx.cache.progress().setPregenProgress(c.processed, c.total);
    // The debounced bump lets views pick up new thumbnails during a long run without fetching
    // again for each file.
    if (c.processed % kProgressStep == 0) {
        QString line = QStringLiteral("[ThumbPreGen %1] %2/%3").arg(timeOfDay()).arg(c.processed).arg(c.total);
        if (c.generated > 0)
            line += QStringLiteral(" generati=%1").arg(c.generated);
        if (c.alreadyPresent > 0)
            line += QStringLiteral(" giàPresenti=%1").arg(c.alreadyPresent);
        if (c.skipped > 0)
            line += QStringLiteral(" saltati=%1").arg(c.skipped);
        LogService::write(line);
        m_ctx.cache.bumpVersionDebounced();
    }
    Q_EMIT progressed(c);
}

// Returns at once with `ran` false when a run is already going. Otherwise the order is fixed: walk
// fills the job lists, the two later phases empty them, and finishRun closes the run whatever
// happened before.
QCoro::Task<ThumbPregen::Counts> ThumbPregen::startThumbnailPreGeneration()
{
    ThumbProgress &progress = m_ctx.cache.progress();
    Run run;
    if (progress.pregenRunning())
        co_return run.counts;
    run.counts.ran = true;
    // Marked at once: a second start while this one looks for FFmpeg or
    // waits for the catalogue finds it running.
    progress.clearPregenCancel();
    progress.setPregenProgress(0, 0);
    progress.setPregenRunning(true);
    try {
        run.ffmpeg = findFfmpeg ? findFfmpeg() : std::nullopt;
        if (!run.ffmpeg && m_ctx.life.alive() && m_ctx.stores.prefs()) {
            if (co_await m_ctx.stores.prefs()->getBool(kFfmpegWarnedKey) != true) {
                // Stored before the warning is shown, so a warning that is cut short is not
                // repeated at the next run.
                co_await m_ctx.stores.prefs()->setBool(kFfmpegWarnedKey, true);
                if (warnFfmpegMissing)
                    co_await warnFfmpegMissing();
            }
        }
        co_await walk(run);
        // The walk's pages are gone: what the allocator kept of them goes
        // back to the system before the long batch phase.
        QThreadPool::globalInstance()->start([]() { platform::current().releaseFreedMemory(); });
        if (!run.jobLines.isEmpty() && !progress.pregenCancelRequested())
            co_await batchPhase(run);
        // Called after a stop too: it then only counts the HEIC files that walk had set aside.
        co_await heicPhase(run);
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("[ThumbPreGen] errore: %1").arg(errorText(e)));
    }
    // Outside the try block, so it also follows an exception. Were it left out, the running mark
    // would stay set and each later start would be turned away.
    co_await finishRun(run);
    co_return run.counts;
}

// Goes through the catalogue newest first and gives each file one outcome: a counter, a line for
// the helper or a place in the HEIC list. It works on three levels: the ids of the whole walk, a
// page of files read from the database, and a short stretch of that page whose disk answers are
// fetched ahead. After each await the stop flag and the program's life are looked at again before
// anything else is done.
QCoro::Task<> ThumbPregen::walk(Run &run)
{
    Database *db = m_ctx.stores.db();
    if (!db || db->isClosed())
        throw std::runtime_error("catalogue not open");
    ThumbProgress &progress = m_ctx.cache.progress();
    platform::Platform &system = platform::current();
    const paths::PathStyle style = system.pathStyle();
    // Holds a copy of the roots, so the database read can use them while the event loop changes
    // the originals.
    pregen_queries::CopyRanking ranking{m_ctx.roots, system.driveRootOf(system.userProfileDir())};
    // The walk's order as ids only; the files themselves come a page at a
    // time. A file added meanwhile waits for the next run; one removed
    // meanwhile is left out of the page and of the total.
    const std::vector<qint64> order = co_await db->readOnly(&pregen_queries::walkOrder);
    Counts &c = run.counts;
    c.total = qint64(order.size());
    progress.setPregenProgress(0, c.total);
    LogService::write(QStringLiteral("[ThumbPreGen %1] Avvio: %2 file").arg(timeOfDay()).arg(c.total));
    LogService::write(QStringLiteral("[ThumbPreGen] FFmpeg: ") + run.ffmpeg.value_or(QStringLiteral("NON TROVATO")));

    run.failCounts = co_await m_ctx.issues.failCounts();
    // A job left by a run that ended with the program would be taken again
    // by this run's helper, beside this run's own.
    QDir queue(queueFolder());
    // The folder must exist before the job file is written and before the helper is told to watch
    // it.
    queue.mkpath(QStringLiteral("."));
    const QStringList leftovers = {QStringLiteral("job_*.tsv"), QStringLiteral("job_*.tsv.tmp")};
    for (const QString &left : queue.entryList(leftovers, QDir::Files))
        queue.remove(left);
    run.helperExists = !helperPath.isEmpty() && QFileInfo(helperPath).isExecutable();
    // The tab belongs to the field, so a job line without FFmpeg ends cleanly after the size.
    const QString ffmpegField = run.ffmpeg ? QLatin1Char('\t') + *run.ffmpeg : QString();

    // The paths are resolved here (the volume roots belong to the event
    // loop); the disk is asked on the pool, a few files ahead of the walk.
    QList<pregen_queries::Candidate> files; // the page
    std::size_t pageEnd = 0; // in order
    qsizetype index = 0; // in files
    QList<DiskAnswer> looked;
    qsizetype next = 0;
    auto readPage = [&]() -> QCoro::Task<> {
        // With 1000 ids and pages of 400, the calls cover 0 to 400, 400 to 800 and 800 to 1000.
        const std::size_t from = pageEnd;
        pageEnd = std::min(order.size(), from + std::size_t(m_pageFiles));
        std::vector<qint64> ids(order.begin() + qsizetype(from), order.begin() + qsizetype(pageEnd));
        files = co_await db->readOnly([ids = std::move(ids), ranking](sql::Connection &connection) {
            return pregen_queries::candidatesOf(connection, ids, ranking);
        });
        index = 0;
        // Files that vanished since walkOrder leave the total: 400 ids that bring back 397 files
        // lower it by 3. Without this the progress could not reach its end.
        c.total -= qint64(pageEnd - from) - files.size();
        progress.setPregenProgress(c.processed, c.total);
    };
    auto lookAhead = [&]() -> QCoro::Task<> {
        // Never reaches past the page: at index 100 of 120 files it asks for 20, not 50. While the
        // disk is busy it asks for one.
        const qsizetype count = std::min(files.size() - index, diskBusy() ? qsizetype(1) : kLookAhead);
        QList<DiskQuestion> questions;
        questions.reserve(count);
        for (qsizetype i = index; i < index + count; ++i) {
            const pregen_queries::Candidate &file = files[i];
            DiskQuestion &question = questions.emplace_back();
            question.cachePath = m_ctx.cache.cachePath(file.hash);
            question.pcPaths.reserve(file.copies.size());
            for (const pregen_queries::CandidateCopy &copy : file.copies) {
                QString resolved = paths::resolvePinPath(m_ctx.roots, copy.path, copy.scanFrom, copy.rootPath,
                                                         copy.volumeId);
                // A path that is not absolute after resolving has no place on this PC. If no copy
                // has one, the walk counts the file as being on the phone only.
                if (paths::isAbsolutePath(style, resolved))
                    question.pcPaths.append(std::move(resolved));
            }
        }
        // The questions are moved in and the probe is copied, so the pool thread touches nothing
        // that belongs to this object.
        looked = co_await QtConcurrent::run(
            [questions = std::move(questions), probe = sourceExists]() mutable {
                return askDisk(std::move(questions), probe);
            });
        // Answer 0 now belongs to files[index]. From here `next` and `index` must advance
        // together, one step per file, or a file would get its neighbour's answer.
        next = 0;
    };

    QElapsedTimer slice;
    slice.start();
    for (;; ++index) {
        if (index >= files.size()) {
            // Answers left from the old page must go before a new one is read, since they are
            // matched by position alone.
            looked.clear();
            next = 0;
            // A page may come back empty: all its files gone meanwhile.
            while (index >= files.size() && pageEnd < order.size() && !progress.pregenCancelRequested()
                   && m_ctx.life.alive())
                co_await readPage();
            slice.start();
            // Still past the end after reading: the ids are used up, or a stop came.
            if (index >= files.size())
                break;
        }
        // This reference stays good across the awaits below, because `files` is replaced only at
        // the top of the loop.
        const pregen_queries::Candidate &file = files[index];
        if (progress.pregenCancelRequested() || !m_ctx.life.alive())
            break;
        ++c.walked;
        // With the phone or a backup at work, the walk pauses 50 ms before each file to leave the
        // disk to them. The slice restarts after a pause, since waiting is not work.
        if (diskBusy()) {
            co_await async::sleepMs(this, 50);
            slice.start();
        } else if (slice.elapsed() >= kWorkSliceMs) {
            co_await async::sleepMs(this, 1);
            slice.start();
        }
        if (progress.pregenCancelRequested() || !m_ctx.life.alive())
            break;

        Q_EMIT progressed(c);
        // A receiver of the signal may have asked for a stop directly from its slot.
        if (progress.pregenCancelRequested())
            break;
        if (next >= looked.size()) {
            co_await lookAhead();
            slice.start();
            if (progress.pregenCancelRequested() || !m_ctx.life.alive())
                break;
        }
        const DiskAnswer &disk = looked[next++];
        const QString &cachePath = disk.cachePath;
        // The order of the checks from here on decides which counter a file lands in, as the first
        // that applies wins.
        if (disk.cached) {
            ++c.alreadyPresent;
            countProcessed(run);
            continue;
        }
        const QString &source = disk.source;
        if (!disk.anyPcPath) {
            LogService::write(QStringLiteral("[ThumbPreGen] SKIP solo-telefono: %1 (id=%2, %3 copie note)")
                                  .arg(file.name, file.hash.left(8))
                                  .arg(file.copies.size()));
            ++c.phoneOnly;
            countProcessed(run);
            continue;
        }
        // Comes before the check for a missing source: a file given up for good would otherwise
        // count as not yet present and bring on a retry in finishRun.
        if (run.failCounts.value(file.hash) >= FileIssues::kMaxThumbnailFailures) {
            ++c.failedForGood;
            countProcessed(run);
            continue;
        }
        // The catalogue knows a copy on this PC, but none is on the disk now. finishRun starts the
        // retry timer when there are such files.
        if (source.isEmpty()) {
            ++c.notYetPresent;
            countProcessed(run);
            continue;
        }
        const QString extension = extensionOf(source);
        const int kind = kindOf(file.mediaType);
        // Either sign is enough: an audio type with an unknown extension is left out, and so is a
        // listed extension stored under another type.
        if (kind == codes::MediaType::Audio || kExcludedExtensions.contains(extension)) {
            LogService::write(QStringLiteral("[ThumbPreGen] SKIP tipo/ext escluso (%1/.%2): %3")
                                  .arg(codes::mediaTypeLabel(kind), extension, file.name));
            ++c.excluded;
            countProcessed(run);
            continue;
        }
        const bool video = kind == codes::MediaType::Video;
        const qint64 size = disk.size;
        // Videos have their own limit; a file exactly at the limit still passes.
        const qint64 limit = video ? kMaxVideoBytes : kMaxOtherBytes;
        if (size > limit) {
            LogService::write(QStringLiteral("[ThumbPreGen] SKIP troppo grande (%1 > %2): %3")
                                  .arg(size)
                                  .arg(limit)
                                  .arg(file.name));
            ++c.tooLarge;
            countProcessed(run);
            continue;
        }
        // The helper decodes HEIC and HEIF itself; only without it are they
        // FFmpeg's.
        const bool heif = isHeif(extension);
        // Other pictures and PDFs go on without FFmpeg, as their jobs are the helper's.
        if ((video || (heif && !run.helperExists)) && !run.ffmpeg) {
            LogService::write(QStringLiteral("[ThumbPreGen] SKIP %1, ffmpeg non trovato: %2")
                                  .arg(heif ? QStringLiteral("HEIC/HEIF") : QStringLiteral("video"), file.name));
            ++c.noFfmpeg;
            countProcessed(run);
            continue;
        }
        if (disk.cachedSince) {
            ++c.alreadyPresent;
            countProcessed(run);
            continue;
        }
        // A path that would split its job line cannot be handed over.
        if (source.contains(QLatin1Char('\t')) || source.contains(QLatin1Char('\n'))
            || source.contains(QLatin1Char('\r'))) {
            LogService::write(QStringLiteral("[ThumbPreGen] SKIP percorso non valido: %1").arg(file.name));
            ++c.skipped;
            countProcessed(run);
            continue;
        }
        // FFmpeg is known to be there at this point, because the check above has turned away HEIC
        // files that have neither tool.
        if (heif && !run.helperExists) {
            run.heic.append({cachePath, file.hash, file.name, source});
            continue;
        }
        // A job line holds the kind, the source, the cache path and the size, separated by tabs.
        // Pictures and videos add the FFmpeg path when there is one; PDFs never do.
        QString line;
        if (extension == QLatin1String("pdf")) {
            line = QStringLiteral("pdf\t%1\t%2\t%3").arg(source, cachePath).arg(kThumbSize);
            LogService::write(
                QStringLiteral("[ThumbPreGen] PDF → batch: %1\n  → cache: %2").arg(source, cachePath));
            ++run.pdfJobs;
        } else if (video) {
            line = QStringLiteral("vid\t%1\t%2\t%3").arg(source, cachePath).arg(kThumbSize) + ffmpegField;
            ++run.vidJobs;
        } else {
            line = QStringLiteral("img\t%1\t%2\t%3").arg(source, cachePath).arg(kThumbSize) + ffmpegField;
            ++run.imgJobs;
        }
        run.jobLines.append(line);
        run.jobs.insert(cachePath, {source, file.hash, file.name});
    }
    // A stopped walk leaves jobs behind that are not started: the caller skips batchPhase when the
    // flag is set.
    if (progress.pregenCancelRequested())
        run.counts.stopped = true;
    LogService::write(QStringLiteral("[ThumbPreGen] Pre-scan: %1 da generare (pdf=%2 img=%3 vid=%4)")
                          .arg(run.jobLines.size() + run.heic.size())
                          .arg(run.pdfJobs)
                          .arg(run.imgJobs)
                          .arg(run.vidJobs));
}

// Writes the jobs to one file in the queue folder, runs the helper on that folder and counts its
// replies as they come. The helper is ended from here, once the last job is answered or when it
// has been silent too long. The coroutine itself waits on a single latch, and the counting is done
// in the signal handlers meanwhile.
QCoro::Task<> ThumbPregen::batchPhase(Run &run)
{
    ThumbProgress &progress = m_ctx.cache.progress();
    Counts &c = run.counts;
    progress.setPregenBatchRunning(true);
    // The jobs are still counted one by one, so the progress reaches the total instead of stopping
    // short.
    if (!run.helperExists) {
        for (qsizetype i = 0; i < run.jobLines.size(); ++i) {
            ++c.skipped;
            countProcessed(run);
        }
        LogService::write(QStringLiteral("[ThumbPreGen] ombrisca_pdf.exe non trovato: %1 thumbnail saltati")
                              .arg(run.jobLines.size()));
        progress.setPregenBatchRunning(false);
        co_return;
    }
    const QString name = QStringLiteral("job_%1.tsv").arg(nowMs());
    const QString jobPath = QDir(queueFolder()).filePath(name);
    {
        // Written under another name and renamed when complete, so the final name never stands for
        // half a job list.
        QFile temp(jobPath + QStringLiteral(".tmp"));
        const QByteArray content = run.jobLines.join(QLatin1Char('\n')).toUtf8();
        QString error;
        if (!temp.open(QIODevice::WriteOnly | QIODevice::Truncate) || temp.write(content) != content.size()
            || !temp.flush())
            error = temp.errorString();
        temp.close();
        if (error.isEmpty() && !QFile::rename(temp.fileName(), jobPath))
            error = QStringLiteral("rename to %1 failed").arg(name);
        if (!error.isEmpty()) {
            QFile::remove(temp.fileName());
            LogService::write(QStringLiteral("[ThumbPreGen] queue scrittura: %1").arg(error));
            progress.setPregenBatchRunning(false);
            co_return;
        }
    }

    QProcess helper;
    async::Latch ended;
    QByteArray pendingOut, pendingErr;
    // handleLine runs inside a signal and cannot await, while recording a failure writes settings
    // and must.
    QList<Job> failed; // recorded once the helper is done
    const qint64 submitted = run.jobLines.size();
    // A reply is a status, the cache path and, for a failure, a reason. Lines with fewer than two
    // fields or with a path that is not waiting are passed over, so chatter or a repeated reply
    // cannot change the counts.
    auto handleLine = [&](const QByteArray &raw) {
        const QStringList fields = QString::fromUtf8(raw).split(QLatin1Char('\t'));
        if (fields.size() < 2)
            return;
        const auto job = run.jobs.constFind(fields[1]);
        if (job == run.jobs.constEnd())
            return;
        // Copied before the erase, which ends the iterator's life.
        const Job done = *job;
        run.jobs.erase(job); // each job is answered once
        ++run.results;
        if (fields[0] == QLatin1String("OK")) {
            ++c.generated;
        } else {
            ++c.skipped;
            if (fields.size() >= 3) {
                LogService::write(QStringLiteral("[ThumbPreGen] FAIL%1: %2\n  src: %3\n  dst: %4")
                                      .arg(done.source.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive)
                                               ? QStringLiteral(" PDF")
                                               : QString(),
                                           fields.mid(2).join(QLatin1Char(' ')), done.source, fields[1]));
            }
            failed.append(done);
        }
        if (run.results % 100 == 0)
            LogService::write(QStringLiteral("[ThumbPreGen] #%1 → %2").arg(run.results).arg(tail2(done.source)));
        countProcessed(run);
        // In watch mode the helper is not expected to stop by itself. Killing it brings the
        // finished signal, and that releases the latch.
        if (run.results >= submitted)
            helper.kill();
    };
    // Hands over whole lines and keeps the rest for the next call. The lines are cut by moving
    // `start` forward and removed from the buffer once at the end, which avoids shifting the
    // buffer for each line.
    auto drain = [](QByteArray &buffer, const QByteArray &more, const std::function<void(const QByteArray &)> &each) {
        buffer += more;
        qsizetype start = 0;
        for (qsizetype nl; (nl = buffer.indexOf('\n', start)) >= 0; start = nl + 1) {
            QByteArray line = buffer.mid(start, nl - start);
            if (line.endsWith('\r'))
                line.chop(1);
            each(line);
        }
        buffer.remove(0, start);
        // A helper that never ends its lines must not fill memory.
        if (buffer.size() > 1'048'576)
            buffer.clear();
    };
    connect(&helper, &QProcess::readyReadStandardOutput, this, [&]() {
        drain(pendingOut, helper.readAllStandardOutput(), handleLine);
    });
    connect(&helper, &QProcess::readyReadStandardError, this, [&]() {
        // Error output is logged and does not count as a reply.
        drain(pendingErr, helper.readAllStandardError(), [](const QByteArray &line) {
            if (!line.trimmed().isEmpty())
                LogService::write(QStringLiteral("[ThumbPreGen] helper: ") + QString::fromUtf8(line));
        });
    });
    connect(&helper, &QProcess::finished, this, [&]() { ended.fire(); });
    // A helper that stops answering would hold the run for good.
    QTimer silence;
    silence.setSingleShot(true);
    silence.setInterval(kHelperSilenceMs);
    connect(&silence, &QTimer::timeout, this, [&]() {
        LogService::write(QStringLiteral("[ThumbPreGen] batch: nessuna risposta da %1 s, interrompo")
                              .arg(kHelperSilenceMs / 1000));
        helper.kill();
    });
    // Each piece of standard output restarts the silence timer, so the limit is on the gap between
    // replies and not on the length of the batch. Error output does not restart it.
    connect(&helper, &QProcess::readyReadStandardOutput, &silence, qOverload<>(&QTimer::start));
    // finished does not follow a failed start, so the latch has to be fired here. Other errors are
    // left to finished.
    connect(&helper, &QProcess::errorOccurred, this, [&](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            LogService::write(QStringLiteral("[ThumbPreGen] batch errore: %1").arg(helper.errorString()));
            ended.fire();
        }
    });
    helper.start(helperPath, {QStringLiteral("--watch"), queueFolder()});
    silence.start();
    co_await ended;
    if (helper.state() != QProcess::NotRunning) {
        helper.kill();
        helper.waitForFinished(1'000);
    }
    // The handlers refer to locals of this frame, and the loop below awaits; no signal may reach
    // them from here on.
    helper.disconnect(this);
    // A job the helper never took must not be taken by the next run's
    // helper as well as by that run's own job.
    QFile::remove(jobPath);
    progress.setPregenBatchRunning(false);
    // Only jobs answered with a failure are recorded. Those a dying helper left unanswered keep
    // their attempts and are tried again by a later run.
    for (const Job &job : failed)
        co_await m_ctx.issues.recordPregenFail(job.hash, job.name, job.source);
}

// One of several workers that empty the same list. Each takes the next file when it is done with
// the last, so a slow picture holds up one worker and not the others.
QCoro::Task<> ThumbPregen::heicWorker(Run &run)
{
    ThumbProgress &progress = m_ctx.cache.progress();
    Counts &c = run.counts;
    while (run.nextHeic < run.heic.size() && !progress.pregenCancelRequested() && m_ctx.life.alive()) {
        // Copied, and the index moved on, before the first await; otherwise two workers could take
        // the same file.
        const Run::Heic item = run.heic[run.nextHeic++];
        // FFmpeg writes one JPEG frame to its standard output, so no partial file ever appears in
        // the cache. heicPhase has made sure that run.ffmpeg is set.
        const media::ToolRun tool = co_await media::runTool(
            *run.ffmpeg, {QStringLiteral("-nostdin"), QStringLiteral("-i"), item.source, QStringLiteral("-vframes"),
                          QStringLiteral("1"), QStringLiteral("-update"), QStringLiteral("1"), QStringLiteral("-s"),
                          QStringLiteral("200x200"), QStringLiteral("-f"), QStringLiteral("image2pipe"),
                          QStringLiteral("-vcodec"), QStringLiteral("mjpeg"), QStringLiteral("pipe:1")});
        QString error;
        if (tool.ok() && !tool.output.isEmpty()) {
            // Written and flushed on the pool: the disk may be slow.
            error = co_await QtConcurrent::run(
                [path = item.cachePath, bytes = tool.output]() { return writeWholeFile(path, bytes); });
        } else
            error = tool.started ? QString() : tool.error;
        if (tool.ok() && !tool.output.isEmpty() && error.isEmpty()) {
            ++c.generated;
        } else {
            ++c.skipped;
            if (error.isEmpty())
                LogService::write(QStringLiteral("[ThumbPreGen] FAIL HEIC: %1").arg(item.name));
            else
                LogService::write(QStringLiteral("[ThumbPreGen] FAIL HEIC (%1): %2").arg(error, item.name));
            co_await m_ctx.issues.recordPregenFail(item.hash, item.name, item.source);
        }
        countProcessed(run);
    }
}

QCoro::Task<> ThumbPregen::heicPhase(Run &run)
{
    if (run.heic.isEmpty())
        co_return;
    ThumbProgress &progress = m_ctx.cache.progress();
    // Without FFmpeg or after a stop none of these files is attempted. They are all counted under
    // noFfmpeg, whichever of the two was the cause.
    if (!run.ffmpeg || progress.pregenCancelRequested()) {
        for (qsizetype i = 0; i < run.heic.size(); ++i) {
            ++run.counts.noFfmpeg;
            countProcessed(run);
        }
        co_return;
    }
    LogService::write(QStringLiteral("[ThumbPreGen] HEIC/HEIF da generare: %1").arg(run.heic.size()));
    // A QCoro task begins running when it is called, so the workers are all under way before the
    // first is awaited. Each holds a reference to `run` and must be awaited before this method
    // ends.
    std::vector<QCoro::Task<>> workers;
    for (int i = 0; i < kHeicWorkers; ++i)
        workers.push_back(heicWorker(run));
    for (auto &worker : workers)
        co_await std::move(worker);
    // What no worker took (a stop came) was not attempted.
    for (; run.nextHeic < run.heic.size(); ++run.nextHeic) {
        ++run.counts.noFfmpeg;
        countProcessed(run);
    }
}

// Ends a run, also one that failed or was stopped. It arms the retry, records an idle result,
// clears the running marks and then tells the views. The marks are cleared late, so no second run
// can start during the awaits on the settings.
QCoro::Task<> ThumbPregen::finishRun(Run &run)
{
    ThumbProgress &progress = m_ctx.cache.progress();
    Counts &c = run.counts;
    // A stop may have come after the walk, when nobody had noted it in the counts yet.
    c.stopped = c.stopped || progress.pregenCancelRequested();
    LogService::write(QStringLiteral("[ThumbPreGen %1] Completato: generati=%2 giàPresenti=%3 saltati=%4 "
                                     "nonAncoraPresenti=%5 soloTelefono=%6 tipoEscluso=%7 troppoGrande=%8 "
                                     "noFfmpeg=%9 falliteDefinitivamente=%10 (totale=%11/%12)")
                          .arg(timeOfDay())
                          .arg(c.generated)
                          .arg(c.alreadyPresent)
                          .arg(c.skipped)
                          .arg(c.notYetPresent)
                          .arg(c.phoneOnly)
                          .arg(c.excluded)
                          .arg(c.tooLarge)
                          .arg(c.noFfmpeg)
                          .arg(c.failedForGood)
                          .arg(c.sum())
                          .arg(c.total));
    // After a stop the retry is not armed, as it would bring back a run that was just called off.
    if (c.notYetPresent > 0 && !c.stopped && m_ctx.life.alive()) {
        LogService::write(
            QStringLiteral("[ThumbPreGen] %1 file non ancora ricevuti → retry tra 3 min").arg(c.notYetPresent));
        m_retryFiles = c.notYetPresent;
        m_retryTimer.start();
    }
    try {
        DbPrefs *prefs = m_ctx.stores.prefs();
        // Recorded only when the run was complete, made nothing and is waiting for nothing. A run
        // that made even one thumbnail leaves the old record as it was.
        if (prefs && !c.stopped && c.generated == 0 && c.notYetPresent == 0) {
            co_await prefs->setInt(kIdleCountKey, c.total);
            co_await prefs->setInt(kIdleAtKey, nowMs());
        }
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("[ThumbPreGen] errore: %1").arg(errorText(e)));
    }
    progress.setPregenBatchRunning(false);
    progress.setPregenRunning(false);
    if (!m_ctx.life.alive())
        co_return;
    // Raised at once and not debounced: the run is over and views can show its last thumbnails
    // now.
    if (c.generated > 0)
        progress.raiseCacheVersion();
    if (!c.stopped) {
        progress.showStatusFor(c.processed == 0 ? QStringLiteral("✓ Miniature già aggiornate")
                                                : QStringLiteral("✓ Miniature aggiornate (%1 file)").arg(c.processed),
                               kStatusTextMs);
    }
    // Called with the running mark already cleared, so a hook that starts another run is not
    // turned away.
    if (afterRun)
        afterRun();
}

// ---- Visible pins ---------------------------------------------------------

QCoro::Task<> ThumbPregen::pregenVisiblePins(QStringList hashes)
{
    ThumbProgress &progress = m_ctx.cache.progress();
    // Stops the call before this one, then keeps the run number it finds. current() compares that
    // number after each wait, so a call that has been replaced ends without touching the cache
    // further.
    progress.stopVisiblePins();
    const int runId = progress.visiblePinsRun();
    const std::optional<QString> ffmpeg = findFfmpeg ? findFfmpeg() : std::nullopt;
    Database *db = m_ctx.stores.db();
    if (!db || db->isClosed())
        co_return;
    platform::Platform &system = platform::current();
    const paths::PathStyle style = system.pathStyle();
    auto current = [&]() { return progress.visiblePinsRun() == runId && m_ctx.life.alive(); };
    int handled = 0;
    for (const QString &hash : hashes) {
        if (!current())
            co_return;
        QString cachePath;
        try {
            cachePath = m_ctx.cache.cachePath(hash);
        } catch (const std::exception &) {
            continue; // not a content hash
        }
        if (ThumbCache::isPresent(cachePath))
            continue;
        // The copy to read: on the disk of a volume connected now.
        QString path;
        const QList<catalogue::LiveCopy> copies = co_await catalogue::liveCopies(*db, catalogue::FileKey::byHash(hash));
        if (!current())
            co_return;
        // The first copy that passes wins. The file must exist, and its drive must be the root of
        // a connected volume; on Windows "d:" and "D:" are the same drive.
        for (const catalogue::LiveCopy &copy : copies) {
            const QString resolved =
                paths::resolvePinPath(m_ctx.roots, copy.path, copy.scanFrom, copy.rootPath, copy.volumeId);
            if (!paths::isAbsolutePath(style, resolved) || !fileExists(resolved))
                continue;
            const QString drive = system.driveRootOf(resolved);
            const bool onConnectedDrive =
                std::any_of(m_ctx.roots.cbegin(), m_ctx.roots.cend(), [&drive, &style](const paths::VolumeRoot &r) {
                    return style.isWindows() ? r.driveRoot.compare(drive, Qt::CaseInsensitive) == 0
                                             : r.driveRoot == drive;
                });
            if (onConnectedDrive) {
                path = resolved;
                break;
            }
        }
        if (path.isEmpty())
            continue;
        const QString extension = extensionOf(path);
        bool made = false;
        if (ffmpeg) {
            // A folder of our own (only we may enter it): a fixed name in the
            // shared temporary folder could be someone else's link, and FFmpeg
            // writes over what is there.
            const QTemporaryDir own(QDir(system.tempDir()).filePath(QStringLiteral("ombrisca-vp-XXXXXX")));
            if (!own.isValid())
                continue;
            const QString temp = own.filePath(QStringLiteral("%1.jpg").arg(hash));
            QStringList arguments{QStringLiteral("-nostdin"), QStringLiteral("-y"), QStringLiteral("-i"), path,
                                  QStringLiteral("-vframes"), QStringLiteral("1")};
            // HEIC gets a fixed 200 by 200. Other files keep their proportions inside that square:
            // 4000 by 3000 becomes 200 by 150.
            if (isHeif(extension))
                arguments << QStringLiteral("-update") << QStringLiteral("1") << QStringLiteral("-s")
                          << QStringLiteral("200x200");
            else
                arguments << QStringLiteral("-vf")
                          << QStringLiteral("scale=200:200:force_original_aspect_ratio=decrease");
            arguments << QStringLiteral("-q:v") << QStringLiteral("5") << temp;
            const media::ToolRun tool = co_await media::runTool(*ffmpeg, arguments, kVisibleFfmpegMs);
            // A successful exit with an empty file is still a failure.
            if (tool.ok() && QFileInfo(temp).size() > 0) {
                QFile file(temp);
                if (file.open(QIODevice::ReadOnly))
                    made = writeWholeFile(cachePath, file.readAll()).isEmpty();
            }
            QFile::remove(temp);
        }
        // The second way, taken when FFmpeg is missing or failed. Failures here are logged but not
        // added to the fail counts, so they do not bring a file closer to being given up.
        if (!made && current()) {
            QDir().mkpath(QFileInfo(cachePath).absolutePath());
            made = co_await m_ctx.shell.generate(path, cachePath, kThumbSize);
            if (!made)
                LogService::write(QStringLiteral("[VisPregen] FAIL %1 %2").arg(extension, QFileInfo(path).fileName()));
        }
        // Views are told after each 20 files tried, not after each file. With 45 files the signal
        // comes at 20, at 40 and once more at the end; files already in the cache are not counted.
        if (++handled % 20 == 0 && current())
            Q_EMIT visibleThumbsReady();
    }
    if (current())
        Q_EMIT visibleThumbsReady();
}

} // namespace ombrisca::thumbs
