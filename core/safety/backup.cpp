#include "core/safety/backup.h"

#include <QScopeGuard>

#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>
#include <thread>
#include <vector>

#include "core/base/file_names.h"
#include "core/base/format.h"
#include "core/base/i18n.h"
#include "core/base/log_service.h"
#include "core/catalogue/at_risk.h"
#include "core/catalogue/catalogue_writer.h"
#include "core/catalogue/paths.h"
#include "core/platform/app_paths.h"
#include "core/platform/platform.h"
#include "core/safety/backup_files.h"
#include "core/safety/backup_queries.h"
#include "core/volumes/user_prompts.h"
#include "core/volumes/volume_queries.h"

namespace ombrisca::safety {

namespace {

constexpr int kProgressEveryMs = 50;
// Files copied at once. One copy at a time leaves both disks idle while it
// reads, hashes or opens; a few keep them busy without scattering a
// spinning disk's writes.
constexpr int kCopiesAtOnce = 4;

// A row to record once its chunk's files are on the disk.
struct Write
{
    qint64 fileId;
    QString path;
    QString key;
};

// A file written under its temporary name, to be put in place with the
// rest of its chunk after one flush of the disk.
struct Placement
{
    QString destination;
    QString presentKey;
    qint64 size = 0;
    QString hash;
    Write write;
    // Rows of the same content met on the way to this place (a file
    // catalogued twice): they arrive with it.
    QList<Write> riders;
};

// A copy being written on the pool, and its place once it is whole.
struct Copying
{
    QFuture<CopyOutcome> future;
    QString source;
    QString name;
    Placement placement;
};

// Where a row's file is now, where it goes first, and that place's key.
struct FirstPlace
{
    QString source;
    QString destination;
    QString key;
};

// Drive roots for the rows of a run, asked of the platform once per folder:
// a run names a handful of folders a hundred thousand times, and each
// question to the platform is a lock and a pass over the mount table. The
// folders the rows name whole (scan folders, volume roots) are asked as they
// are (`know`); any other path is a file, whose drive root is its folder's
// (no disk is mounted on a single file). One thread's.
class FolderRoots
{
public:
    explicit FolderRoots(paths::PathStyle exact) : m_exact(std::move(exact)) {}

    // The style to compute with: `exact` itself where drive roots need no
    // lookup.
    paths::PathStyle style()
    {
        if (m_exact.isWindows())
            return m_exact;
        return paths::PathStyle::posix([this](const QString &path) { return rootOf(path); });
    }
    void know(const std::optional<QString> &folder)
    {
        if (folder && !m_exact.isWindows() && !m_whole.contains(*folder))
            m_whole.insert(*folder, m_exact.splitDrive(*folder).root);
    }

private:
    QString rootOf(const QString &path)
    {
        if (const auto it = m_whole.constFind(path); it != m_whole.cend())
            return *it;
        const QString folder = path.left(std::max<qsizetype>(path.lastIndexOf(QLatin1Char('/')), 1));
        auto it = m_byFolder.find(folder);
        if (it == m_byFolder.end())
            it = m_byFolder.insert(folder, m_exact.splitDrive(folder).root);
        return *it;
    }

    paths::PathStyle m_exact;
    QHash<QString, QString> m_whole;
    QHash<QString, QString> m_byFolder;
};

// Runs work(begin, end) over [0, count) in a few slices side by side and
// returns when all are done.
template<typename Work>
void inSlices(qsizetype count, Work work)
{
    constexpr qsizetype kLeast = 4'096; // fewer are quicker done on one thread
    const qsizetype slices = std::clamp<qsizetype>(count / kLeast, 1, std::clamp(QThread::idealThreadCount(), 1, 8));
    std::vector<std::jthread> others;
    for (qsizetype s = 1; s < slices; ++s)
        others.emplace_back([&work, s, slices, count]() { work(count * s / slices, count * (s + 1) / slices); });
    work(0, count / slices);
}

// A chunk whose copies are written: flushed and put in place on the pool
// while the next chunk copies, then its rows are written.
struct Chunk
{
    QList<Placement> placements;
    QList<Write> writes;
    QSet<QString> keys; // the keys its copies take
    QFuture<QList<CopyOutcome>> placing;
};

// The copies have threads of their own: a large file takes minutes, and the
// shared pool also serves the catalogue's reads, which must not wait behind
// it. One more than the copies for the chunk being put in place.
QThreadPool &copyPool()
{
    static QThreadPool pool;
    static const bool sized = [] {
        pool.setMaxThreadCount(kCopiesAtOnce + 1);
        return true;
    }();
    Q_UNUSED(sized);
    return pool;
}

// Flushes a chunk's copies with one flush of the disk, then gives them their
// names (never over anything) and flushes the names too: a row is only ever
// written for a file that is whole under its name.
QList<CopyOutcome> putInPlace(const QString &folder, const QList<Placement> &placements)
{
    QList<CopyOutcome> out;
    const QString why = syncFilesystem(folder);
    for (const Placement &p : placements) {
        if (!why.isEmpty()) {
            dropPartial(p.destination);
            out << CopyOutcome{CopyOutcome::Kind::Failed, why};
        } else {
            out << placePartial(p.destination, p.size, p.hash);
        }
    }
    syncFilesystem(folder);
    return out;
}

QString errorText(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

// What is at a destination that the listing could not tell; none when
// nothing is there.
std::optional<BackupListing::Entry> entryOnDisk(const QString &path)
{
    const QFileInfo info(path);
    // exists() follows links and is false for a dangling one; the second test makes such a link
    // count as an occupied name.
    if (!info.exists() && !info.isSymLink())
        return std::nullopt;
    // A folder or a link gets size -1, which matches no real file size, so copyRows() moves on to
    // another name instead of reading it.
    return BackupListing::Entry{info.isFile() && !info.isSymLink() ? info.size() : -1, path};
}

} // namespace

// The state of one run.
struct BackupRunner::Run
{
    qint64 volumeId = 0;
    QString label;
    QString folder; // F: the absolute backup folder, no trailing separator
    // When set and not empty, the paths recorded for this volume are made relative to it.
    std::optional<QString> scanFrom;
    paths::PathStyle style = paths::PathStyle::windows();
    QString profile;
    QList<backup_queries::Source> rows;
    QHash<QString, BackupListing::Entry> present; // what lies under each key
    // When false, a key not found in present means "unknown" and not "absent", and copyRows() asks
    // the disk itself.
    bool listingComplete = true;
    // The rowKey() values the catalogue already holds for this volume. A hit with the right size
    // spares both the hashing and the rewriting of the row.
    QSet<QString> correct;
    // Shared so that the timer and a pool task can each hold the flag without reaching into this
    // object.
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    BackupSummary summary;
    QElapsedTimer sinceProgress;
    // The message for the first file that does not fit the disk; later ones are only logged, so
    // the user gets one such message for a run.
    QString firstTooLarge;
};

BackupRunner::BackupRunner(volumes::VolumeContext context, BackupProgress &progress, QObject *parent)
    : QObject(parent), profileDir([]() { return userProfileDir(); }), m_ctx(context), m_progress(progress)
{
}

QCoro::Task<> BackupRunner::waitWhilePhoneBusy(int pollMs)
{
    while (m_ctx.phone.syncBusy() && m_ctx.life.alive())
        co_await async::sleepMs(this, pollMs);
}

QCoro::Task<BackupSummary> BackupRunner::backupToVolume(qint64 volumeId, QString backupPath, bool silent)
{
    BackupSummary summary;
    Database *db = m_ctx.stores.db();
    if (!db || db->isClosed())
        co_return summary;
    // One run per disk: a second would copy the same files side by side.
    if (m_running.contains(volumeId)) {
        LogService::write(QStringLiteral("[Backup] Backup sul volume %1 già in corso — richiesta ignorata").arg(volumeId));
        summary.outcome = BackupSummary::Outcome::AlreadyRunning;
        co_return summary;
    }
    m_running.insert(volumeId);
    const auto done = qScopeGuard([this, volumeId]() { m_running.remove(volumeId); });

    // 1. The phone first.
    co_await waitWhilePhoneBusy(2'000);

    // 2-3. The disk and its folder.
    Run run;
    run.volumeId = volumeId;
    run.style = platform::current().pathStyle();
    const std::optional<sql::Row> volume = co_await volumes::volume_queries::volumeRow(*db, volumeId);
    run.label = volume ? volume->stringOr(u"label") : QString::number(volumeId);
    const std::optional<QString> folder = paths::volAbs(run.style, m_ctx.roots, volumeId, backupPath);
    if (!folder) {
        LogService::write(QStringLiteral("[Backup] Disco \"%1\" non connesso (volume %2 non in _volumeRoots)")
                              .arg(run.label)
                              .arg(volumeId));
        if (m_ctx.life.alive())
            Q_EMIT message(QStringLiteral("Disco backup \"%1\" non connesso. Inseriscilo e riprova.").arg(run.label));
        summary.outcome = BackupSummary::Outcome::NotConnected;
        co_return summary;
    }
    summary.folder = *folder;
    if (!QFileInfo(*folder).isDir()) {
        LogService::write(QStringLiteral("[Backup] Cartella backup \"%1\" non trovata — abort").arg(*folder));
        if (m_ctx.life.alive())
            Q_EMIT message(QStringLiteral("Cartella backup \"%1\" non trovata (%2).").arg(run.label, *folder));
        summary.outcome = BackupSummary::Outcome::FolderMissing;
        co_return summary;
    }

    // 4. The run begins.
    LogService::write(QStringLiteral("Avvio backup su volume %1 (%2)").arg(argText(volumeId), argText(*folder)));
    m_progress.cancelRequested = false;
    run.scanFrom = volume ? volume->optString(u"scan_from") : std::nullopt;
    run.profile = profileDir ? profileDir() : QString();
    run.folder = *folder;
    while (run.folder.size() > 1 && (run.folder.endsWith(QLatin1Char('/')) || run.folder.endsWith(QLatin1Char('\\'))))
        run.folder.chop(1);

    // 5. The sources, the at-risk count before (for the summary), what the
    //    folder holds and the rows already recorded, read side by side: the
    //    catalogue and the backup disk are apart, and a large disk's listing
    //    takes about as long as the rest together.
    const auto stopListing = std::make_shared<std::atomic<bool>>(false);
    QFuture<BackupListing> listing = QtConcurrent::run([folder = run.folder, stopListing]() {
        return listBackupFolder(folder, stopListing.get());
    });
    QCoro::Task<QSet<QString>> recorded = db->readOnly([volumeId](sql::Connection &c) {
        return backup_queries::correctRows(c, volumeId);
    });
    QCoro::Task<qint64> atRiskBefore = db->readOnly([](sql::Connection &c) { return catalogue::countAtRisk(c); });
    bool readable = true;
    try {
        run.rows = co_await db->readOnly([volumeId](sql::Connection &c) { return backup_queries::sources(c, volumeId); });
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("[Backup] lettura sorgenti fallita: %1").arg(errorText(e)));
        readable = false;
    }
    // With nothing to copy the disk need not be read to its end.
    if (!readable || run.rows.isEmpty())
        stopListing->store(true);
    try {
        summary.atRiskBefore = co_await std::move(atRiskBefore);
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("[Backup] conteggio file a rischio fallito: %1").arg(errorText(e)));
    }
    try {
        run.correct = co_await std::move(recorded);
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("[Backup] lettura copies esistenti fallita (continuo comunque con upsert "
                                         "per-file): %1")
                              .arg(errorText(e)));
    }
    BackupListing listed = co_await listing;
    listing = {}; // it keeps a copy of what it found: the run's is to be the only one
    if (!readable)
        co_return summary;

    // 6. Nothing to copy.
    if (run.rows.isEmpty()) {
        summary.outcome = BackupSummary::Outcome::NothingToCopy;
        summary.atRiskAfter = summary.atRiskBefore;
        if (!silent && m_ctx.life.alive() && m_prompts) {
            const qint64 phoneOnly = co_await db->readOnly([](sql::Connection &c) {
                return backup_queries::phoneOnlyFileCount(c);
            });
            co_await m_prompts->showNothingToCopy(phoneOnly);
        }
        co_return summary;
    }

    // 7. The run's state.
    m_progress.running = true;
    m_progress.total = run.rows.size();
    m_progress.processed = 0;
    m_progress.notify();
    run.summary = summary;
    run.summary.total = run.rows.size();

    // 8. What the folder holds.
    run.present = std::move(listed.files);
    run.listingComplete = listed.complete;
    LogService::write(QStringLiteral("[Backup] enumerati %1 file già presenti su \"%2\"")
                          .arg(argText(run.present.size()), argText(run.folder)));
    if (!listed.complete)
        LogService::write(QStringLiteral("[Backup] enumerazione destinazione fallita (continuo comunque con "
                                         "existsSync per-file): %1")
                              .arg(listed.error));

    // 9. The rows already recorded.
    LogService::write(QStringLiteral("[Backup] %1 righe copies già corrette per il volume %2")
                          .arg(argText(run.correct.size()), argText(volumeId)));

    // 10. The rows, chunk by chunk.
    co_await copyRows(run);

    // 11. The end.
    summary = run.summary;
    summary.copied = summary.processed - summary.present;
    LogService::write(QStringLiteral("Backup completato: %1 copiati, %2 errori")
                          .arg(argText(summary.copied), argText(summary.errors)));
    m_progress.running = false;
    m_progress.processed = summary.processed;
    m_progress.notify();
    // The run's tables (a row and a name per file) are let go on the pool,
    // each on its own, while the rest goes on: on a large disk freeing them
    // is a good part of a rerun.
    QThreadPool *pool = QThreadPool::globalInstance();
    pool->start([rows = std::exchange(run.rows, {})]() {});
    pool->start([present = std::exchange(run.present, {})]() {});
    pool->start([correct = std::exchange(run.correct, {})]() {});
    // Nothing written, nothing changed for the pins.
    if (afterRun && summary.rowsWritten > 0 && m_ctx.life.alive())
        co_await afterRun();
    // A run that wrote no row leaves the count as it found it.
    if (summary.rowsWritten == 0) {
        summary.atRiskAfter = summary.atRiskBefore;
    } else {
        try {
            summary.atRiskAfter = co_await db->readOnly([](sql::Connection &c) { return catalogue::countAtRisk(c); });
        } catch (const std::exception &e) {
            LogService::write(QStringLiteral("[Backup] conteggio file a rischio fallito: %1").arg(errorText(e)));
        }
    }
    if (summary.diskFull && m_ctx.life.alive()) {
        Q_EMIT message(tr2("Disco backup pieno: %1 file ancora a rischio", "Backup disk full: %1 files still at risk")
                           .arg(argText(summary.atRiskAfter.value_or(0))));
    }
    if (!run.firstTooLarge.isEmpty() && m_ctx.life.alive())
        Q_EMIT message(run.firstTooLarge);
    if (mirrorFolders && m_ctx.life.alive()) {
        m_progress.mirrorRunning = true;
        m_progress.notify();
        // A mirror that fails must not leave the other work waiting for it.
        const auto done = qScopeGuard([this]() {
            m_progress.mirrorRunning = false;
            m_progress.notify();
        });
        co_await mirrorFolders(*folder, volumeId);
    }
    if (m_ctx.life.alive())
        platform::current().showNotification(QStringLiteral("Ombrisca"),
                                             tr2("Backup completato — ora puoi scollegare il disco",
                                                 "Backup complete — you can now unplug the disk"));
    co_return summary;
}

QCoro::Task<> BackupRunner::copyRows(Run &run)
{
    Database *db = m_ctx.stores.db();
    const auto cancelled = [this, &run]() {
        if (m_progress.cancelRequested)
            run.cancel->store(true);
        return run.cancel->load() || !m_ctx.life.alive();
    };
    // Pure, so that the rows can be looked at on other threads too.
    auto storedPathIn = [scanFrom = run.scanFrom](const paths::PathStyle &style, const QString &destination) {
        return scanFrom && !scanFrom->isEmpty() ? paths::makeRelPath(style, destination, *scanFrom) : destination;
    };
    auto storedPath = [&storedPathIn, &run](const QString &destination) { return storedPathIn(run.style, destination); };
    auto firstPlace = [folder = run.folder, profile = run.profile](const paths::PathStyle &style,
                                                                   const paths::VolumeRoots &roots,
                                                                   const backup_queries::Source &row) {
        FirstPlace place;
        place.source = paths::hasDriveLetter(row.path) && style.isWindows()
                           ? row.path
                           : paths::resolvePinPathWithRoots(style, row.path, row.scanFrom, row.rootPath,
                                                            row.volumeId, roots);
        place.destination = backupDestination(style, folder, profile, place.source, row.name, row.mediaType);
        place.key = backupKey(folder, place.destination);
        return place;
    };
    // The rows whose file is at its first place on the disk and recorded
    // there need nothing but counting. They are found for the whole run at
    // once, side by side: this run's copies never change them, since a copy
    // only ever takes a name the disk does not have and the recorded rows
    // only grow. (The run's state is left alone while this is awaited; the
    // folders of the volumes may change meanwhile, so they are copied.)
    const std::vector<char> alreadySafe =
        co_await QtConcurrent::run([&run, roots = paths::VolumeRoots(m_ctx.roots), firstPlace, storedPathIn]() {
            std::vector<char> safe(size_t(run.rows.size()), 0);
            if (run.present.isEmpty() || run.correct.isEmpty())
                return safe; // a first backup
            inSlices(run.rows.size(), [&](qsizetype begin, qsizetype end) {
                FolderRoots folderRoots(run.style);
                folderRoots.know(run.scanFrom);
                const paths::PathStyle style = folderRoots.style();
                for (qsizetype i = begin; i < end; ++i) {
                    const backup_queries::Source &row = run.rows.at(i);
                    folderRoots.know(row.scanFrom);
                    folderRoots.know(row.rootPath);
                    const FirstPlace place = firstPlace(style, roots, row);
                    const auto there = run.present.constFind(place.key);
                    safe[size_t(i)] = there != run.present.cend() && there->size == row.size
                                      && run.correct.contains(backup_queries::rowKey(
                                          row.fileId,
                                          storedPathIn(style, there->path.isEmpty() ? place.destination : there->path)));
                }
            });
            return safe;
        });
    auto publish = [this, &run](bool force) {
        m_progress.processed = run.summary.processed;
        if (force || !run.sinceProgress.isValid() || run.sinceProgress.elapsed() >= kProgressEveryMs) {
            run.sinceProgress.restart();
            m_progress.notify();
        }
    };
    auto counted = [this, &run, &publish](bool present) {
        if (present)
            ++run.summary.present;
        ++run.summary.processed;
        publish(false);
        if (run.summary.processed % 100 == 0)
            LogService::write(QStringLiteral("Backup: %1 elaborati (%2 copiati, %3 già presenti)")
                                  .arg(argText(run.summary.processed),
                                       argText(run.summary.processed - run.summary.present),
                                       argText(run.summary.present)));
        if (afterRow)
            afterRow(run.summary.processed);
    };
    // A stop asked for while a large file is being copied ends that copy
    // too, not only the loop after it.
    QTimer stopWatch;
    connect(&stopWatch, &QTimer::timeout, this, [this, cancel = run.cancel]() {
        if (m_progress.cancelRequested || !m_ctx.life.alive())
            cancel->store(true);
    });
    stopWatch.start(100);
    // The chunk before this one, being put in place; then its rows, in one
    // transaction, once its files are on disk.
    std::optional<Chunk> settling;
    auto finishChunk = [&]() -> QCoro::Task<> {
        if (!settling)
            co_return;
        Chunk chunk = std::move(*settling);
        settling.reset();
        if (!chunk.placements.isEmpty()) {
            const QList<CopyOutcome> placed = co_await chunk.placing;
            for (qsizetype i = 0; i < chunk.placements.size(); ++i) {
                const Placement &p = chunk.placements.at(i);
                if (placed.at(i).kind == CopyOutcome::Kind::Copied) {
                    chunk.writes << p.write;
                    for (const Write &rider : p.riders) {
                        if (rider.key != p.write.key)
                            chunk.writes << rider;
                    }
                    continue;
                }
                LogService::write(QStringLiteral("Errore copia: %1: %2").arg(p.destination, placed.at(i).error));
                run.present.remove(p.presentKey);
                ++run.summary.errors;
                run.summary.processed -= 1 + p.riders.size();
                run.summary.present -= p.riders.size();
            }
        }
        if (chunk.writes.isEmpty())
            co_return;
        try {
            const qint64 volumeId = run.volumeId;
            const qint64 now = QDateTime::currentMSecsSinceEpoch();
            co_await db->transaction([writes = chunk.writes, volumeId, now](sql::Connection &c) {
                catalogue::CatalogueWriter writer(c);
                for (const Write &w : writes)
                    writer.upsertBackupCopy(w.fileId, volumeId, w.path, now);
            });
            for (const Write &w : chunk.writes)
                run.correct.insert(w.key);
            run.summary.rowsWritten += chunk.writes.size();
        } catch (const std::exception &e) {
            LogService::write(QStringLiteral("Errore copia: %1").arg(errorText(e)));
            run.summary.errors += chunk.writes.size();
        }
    };
    const qint64 sizeOfRun = run.rows.size();
    for (qint64 start = 0; start < sizeOfRun && !run.summary.diskFull; start += kChunkRows) {
        if (cancelled()) {
            LogService::write(QStringLiteral("Backup interrotto dall'utente"));
            run.summary.cancelled = true;
            break;
        }
        co_await waitWhilePhoneBusy(50);
        QList<Write> writes;
        QList<Placement> placements;
        // The copies being written, oldest first, and the keys they will
        // take: a key taken by a copy not yet in place holds no file to
        // compare with, so a second row meeting it rides along when it has
        // the same content and takes the next free name when not.
        QList<Copying> copying;
        QSet<QString> planned;
        auto rideAlong = [&](const QString &key, const QString &hash, const Write &rider) {
            for (Copying &c : copying) {
                if (c.placement.presentKey == key) {
                    if (c.placement.hash != hash)
                        return false;
                    c.placement.riders << rider; // counted with the copy
                    return true;
                }
            }
            for (Placement &p : placements) {
                if (p.presentKey == key) {
                    if (p.hash != hash)
                        return false;
                    p.riders << rider;
                    counted(true);
                    return true;
                }
            }
            return false;
        };
        // What the end of a copy means for its row. After a stop its
        // temporary file goes and the row is not counted; a full disk stops
        // the run but keeps the copies that fitted.
        auto settle = [&](const Copying &c, const CopyOutcome &outcome) {
            if (cancelled())
                run.summary.cancelled = true;
            if (outcome.kind == CopyOutcome::Kind::Copied && !run.summary.cancelled) {
                placements << c.placement;
                counted(false);
                for (qsizetype r = 0; r < c.placement.riders.size(); ++r)
                    counted(true);
                return;
            }
            run.present.remove(c.placement.presentKey);
            if (outcome.kind == CopyOutcome::Kind::Copied) {
                dropPartial(c.placement.destination);
                return;
            }
            if (run.summary.cancelled)
                return;
            switch (outcome.kind) {
            case CopyOutcome::Kind::DiskFull:
                // Said once, also when copies side by side all meet it.
                if (!run.summary.diskFull)
                    LogService::write(QStringLiteral("[Backup] Disco backup pieno (%1): backup interrotto")
                                          .arg(outcome.error));
                run.summary.diskFull = true;
                break;
            case CopyOutcome::Kind::Cancelled:
                run.summary.cancelled = true;
                break;
            case CopyOutcome::Kind::SourceChanged:
                LogService::write(QStringLiteral("Errore copia: %1 non copiato, non è più il file catalogato (%2)")
                                      .arg(c.source, outcome.error));
                ++run.summary.errors;
                break;
            case CopyOutcome::Kind::TooLarge:
                LogService::write(QStringLiteral("Errore copia: %1: %2").arg(c.source, outcome.error));
                if (run.firstTooLarge.isEmpty())
                    run.firstTooLarge = tr2("%1 è troppo grande per il disco backup: resta a rischio",
                                            "%1 is too large for the backup disk: it stays at risk")
                                            .arg(c.name);
                ++run.summary.errors;
                break;
            default:
                LogService::write(QStringLiteral("Errore copia: %1: %2").arg(c.source, outcome.error));
                ++run.summary.errors;
            }
        };
        auto settleOldest = [&]() -> QCoro::Task<> {
            const CopyOutcome outcome = co_await copying.first().future;
            settle(copying.first(), outcome);
            copying.removeFirst();
        };
        const qint64 end = std::min<qint64>(sizeOfRun, start + kChunkRows);
        for (qint64 i = start; i < end; ++i) {
            if (cancelled()) {
                run.summary.cancelled = true;
                break;
            }
            if (run.summary.diskFull)
                break;
            if (alreadySafe[size_t(i)]) {
                counted(true);
                continue;
            }
            const backup_queries::Source &row = run.rows.at(i);
            // a-e. Where the copy is now, where it goes, and whether it is
            // there already: a place holding other content is passed for the
            // next free name. A file there and recorded needs nothing of its
            // source.
            const FirstPlace first = firstPlace(run.style, m_ctx.roots, row);
            const QString &source = first.source;
            QString destination = first.destination;
            const QString firstChoice = destination;
            QString key;
            bool isPresent = false;
            bool mustWrite = false;
            bool rode = false;
            for (int attempt = 0;; ++attempt) {
                key = backupKey(run.folder, destination);
                // A name the chunk before is putting in place: what it holds
                // is known once that is done.
                if (settling && settling->keys.contains(key))
                    co_await finishChunk();
                std::optional<BackupListing::Entry> there;
                if (const auto it = run.present.constFind(key); it != run.present.cend())
                    there = *it;
                else if (!run.listingComplete)
                    there = entryOnDisk(destination);
                if (!there)
                    break;
                if (there->size == row.size && planned.contains(key)) {
                    const QString rowPath = storedPath(there->path);
                    rode = rideAlong(key, row.hash,
                                     Write{row.fileId, rowPath, backup_queries::rowKey(row.fileId, rowPath)});
                    if (rode)
                        break;
                } else if (there->size == row.size) {
                    // The file as it is named on the disk (in its own case).
                    const QString onDisk = there->path.isEmpty() ? destination : there->path;
                    if (run.correct.contains(backup_queries::rowKey(row.fileId, storedPath(onDisk)))) {
                        destination = onDisk;
                        isPresent = true;
                        break;
                    }
                    // Not recorded yet: only the catalogued content counts.
                    const QString found = co_await QtConcurrent::run(
                        [onDisk, size = row.size]() { return hashOrEmpty(onDisk, size); });
                    if (found == row.hash) {
                        destination = onDisk;
                        isPresent = true;
                        mustWrite = true;
                        break;
                    }
                }
                // Other content under this name: the next free one.
                if (attempt == 0)
                    LogService::write(QStringLiteral("[Backup] %1 contiene un altro file: nome libero accanto").arg(firstChoice));
                destination = numberedName(firstChoice, attempt + 1);
            }
            if (rode)
                continue;
            const QString rowPath = storedPath(destination);
            const QString rowKey = backup_queries::rowKey(row.fileId, rowPath);
            if (isPresent) {
                // f-g. The row, written with the chunk.
                if (mustWrite || !run.correct.contains(rowKey))
                    writes << Write{row.fileId, rowPath, rowKey};
                counted(true);
                continue;
            }
            // A copy that cannot be reached counts nowhere.
            if (!isRegularFile(source)) {
                QString where = source;
                if (!m_ctx.roots.contains(row.volumeId)) {
                    const auto volume = co_await volumes::volume_queries::volumeRow(*db, row.volumeId);
                    where = QStringLiteral("solo su \"%1\", non collegato ora")
                                .arg(volume ? volume->stringOr(u"label") : QString::number(row.volumeId));
                }
                LogService::write(QStringLiteral("BACKUP: sorgente non trovata, skip — %1 (%2)").arg(row.name, where));
                continue;
            }
            // f. Not there: copied on the pool, a few files at a time (one
            // file's reads and writes leave the disks idle part of the time),
            // to be put in place with the rest of its chunk. Side by side only
            // while the disk has room for them all: near a full disk, copies
            // racing for the last space could all fail where one at a time
            // some would fit.
            if (!copying.isEmpty()) {
                qint64 inFlight = row.size;
                for (const Copying &c : copying)
                    inFlight += c.placement.size;
                const std::optional<qint64> room = freeBytes(run.folder);
                if (!room || *room < inFlight) {
                    while (!copying.isEmpty())
                        co_await settleOldest();
                    if (run.summary.diskFull || run.summary.cancelled)
                        break;
                }
            }
            run.present.insert(key, BackupListing::Entry{row.size, destination});
            planned.insert(key);
            const QString hash = row.hash;
            const qint64 size = row.size;
            const auto cancel = run.cancel;
            copying << Copying{QtConcurrent::run(&copyPool(), [source, destination, size, hash, cancel]() {
                                   return writePartial(source, destination, size, hash, cancel.get());
                               }),
                               source, row.name,
                               Placement{destination, key, size, hash, Write{row.fileId, rowPath, rowKey}, {}}};
            if (copying.size() >= kCopiesAtOnce)
                co_await settleOldest();
        }
        while (!copying.isEmpty())
            co_await settleOldest();
        // One chunk is put in place at a time, while the next one copies.
        co_await finishChunk();
        Chunk chunk{placements, writes, planned, {}};
        if (!placements.isEmpty())
            chunk.placing = QtConcurrent::run(&copyPool(), [folder = run.folder, placements]() {
                return putInPlace(folder, placements);
            });
        settling = std::move(chunk);
        if (run.summary.cancelled) {
            LogService::write(QStringLiteral("Backup interrotto dall'utente"));
            break;
        }
    }
    co_await finishChunk();
    publish(true);
}

} // namespace ombrisca::safety
