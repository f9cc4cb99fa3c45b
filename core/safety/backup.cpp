#include "core/safety/backup.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <atomic>
#include <memory>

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
};

// A copy being written on the pool, and its place once it is whole.
struct Copying
{
    QFuture<CopyOutcome> future;
    QString source;
    QString name;
    Placement placement;
};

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
    if (!info.exists() && !info.isSymLink())
        return std::nullopt;
    return BackupListing::Entry{info.isFile() && !info.isSymLink() ? info.size() : -1, path};
}

} // namespace

// The state of one run.
struct BackupRunner::Run
{
    qint64 volumeId = 0;
    QString label;
    QString folder; // F: the absolute backup folder, no trailing separator
    std::optional<QString> scanFrom;
    paths::PathStyle style = paths::PathStyle::windows();
    QString profile;
    QList<backup_queries::Source> rows;
    QHash<QString, BackupListing::Entry> present; // what lies under each key
    bool listingComplete = true;
    QSet<QString> correct;
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    BackupSummary summary;
    QElapsedTimer sinceProgress;
    QString firstTooLarge;
};

BackupRunner::BackupRunner(volumes::VolumeContext context, BackupProgress &progress, QObject *parent)
    : QObject(parent), profileDir([]() { return userProfileDir(); }), m_ctx(context), m_progress(progress)
{
}

QCoro::Task<> BackupRunner::waitWhilePhoneBusy(int pollMs)
{
    while (m_ctx.phone.syncBusy() && m_ctx.life.alive())
        co_await async::sleepMs(pollMs);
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

    // 5. The sources; the at-risk count before, for the summary.
    try {
        std::tie(run.rows, summary.atRiskBefore) = co_await db->readOnly([volumeId](sql::Connection &c) {
            return c.readTransaction([&](sql::Connection &r) {
                return std::pair{backup_queries::sources(r, volumeId), std::optional<qint64>(catalogue::countAtRisk(r))};
            });
        });
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("[Backup] lettura sorgenti fallita: %1").arg(errorText(e)));
        co_return summary;
    }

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

    // 8. What the folder holds, read once (on the pool: a large disk takes a
    //    while).
    const QString listedFolder = run.folder;
    const BackupListing listing =
        co_await QtConcurrent::run([listedFolder]() { return listBackupFolder(listedFolder); });
    run.present = listing.files;
    run.listingComplete = listing.complete;
    LogService::write(QStringLiteral("[Backup] enumerati %1 file già presenti su \"%2\"")
                          .arg(argText(run.present.size()), argText(run.folder)));
    if (!listing.complete)
        LogService::write(QStringLiteral("[Backup] enumerazione destinazione fallita (continuo comunque con "
                                         "existsSync per-file): %1")
                              .arg(listing.error));

    // 9. The rows already recorded.
    try {
        run.correct = co_await db->readOnly([volumeId](sql::Connection &c) {
            return backup_queries::correctRows(c, volumeId);
        });
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("[Backup] lettura copies esistenti fallita (continuo comunque con upsert "
                                         "per-file): %1")
                              .arg(errorText(e)));
    }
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
    if (afterRun && m_ctx.life.alive())
        co_await afterRun();
    try {
        summary.atRiskAfter = co_await db->readOnly([](sql::Connection &c) { return catalogue::countAtRisk(c); });
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("[Backup] conteggio file a rischio fallito: %1").arg(errorText(e)));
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
        co_await mirrorFolders(*folder);
        m_progress.mirrorRunning = false;
        m_progress.notify();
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
    auto storedPath = [&run](const QString &destination) {
        return run.scanFrom && !run.scanFrom->isEmpty() ? paths::makeRelPath(run.style, destination, *run.scanFrom)
                                                        : destination;
    };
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
                    continue;
                }
                LogService::write(QStringLiteral("Errore copia: %1: %2").arg(p.destination, placed.at(i).error));
                run.present.remove(p.presentKey);
                ++run.summary.errors;
                --run.summary.processed;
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
        // compare with, so a second row meeting it takes the next free name.
        QList<Copying> copying;
        QSet<QString> planned;
        // What the end of a copy means for its row. After a stop its
        // temporary file goes and the row is not counted; a full disk stops
        // the run but keeps the copies that fitted.
        auto settle = [&](const Copying &c, const CopyOutcome &outcome) {
            if (cancelled())
                run.summary.cancelled = true;
            if (outcome.kind == CopyOutcome::Kind::Copied && !run.summary.cancelled) {
                placements << c.placement;
                counted(false);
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
            const backup_queries::Source &row = run.rows.at(i);
            // a. Where the copy is now.
            const QString source = paths::hasDriveLetter(row.path) && run.style.isWindows()
                                       ? row.path
                                       : paths::resolvePinPath(m_ctx.roots, row.path, row.scanFrom, row.rootPath,
                                                               row.volumeId);
            // b-e. Where it goes, and whether it is there already: a place
            // holding other content is passed for the next free name. A file
            // there and recorded needs nothing of its source.
            QString destination =
                backupDestination(run.style, run.folder, run.profile, source, row.name, row.mediaType);
            const QString firstChoice = destination;
            QString key;
            bool isPresent = false;
            bool mustWrite = false;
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
                if (there->size == row.size && !planned.contains(key)) {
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
                               Placement{destination, key, size, hash, Write{row.fileId, rowPath, rowKey}}};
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
