#include "core/safety/usb_import.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSet>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "core/base/file_names.h"
#include "core/base/format.h"
#include "core/base/i18n.h"
#include "core/base/log_service.h"
#include "core/platform/platform.h"
#include "core/safety/backup_files.h"
#include "core/safety/usb_import_files.h"
#include "core/volumes/volume_queries.h"
#include "core/volumes/volume_scan.h"

namespace ombrisca::safety {

namespace {

// How much waits under temporary names before the disk is flushed.
constexpr qsizetype kFlushFiles = 200;
constexpr qint64 kFlushBytes = 256LL << 20;

// Names a file may take beside a different one of the same name before the
// import gives up on it.
constexpr int kMaxNumberedNames = 9'999;

// What the import does with one file of the card, decided before the copies
// start (the archive does not change under it but by the import itself, which
// only ever takes names that are free).
struct Plan
{
    enum class What { Unsupported, Refused, AlreadyThere, Copy, Unreadable };
    What what = What::Unsupported;
    QString destination;
    QString firstChoice;
    QString error;
};

// A copy written under its temporary name, waiting for the next flush.
struct Written
{
    QString source;
    QString destination;
    QString firstChoice; // the name before any number was added
    qint64 size = 0;
    QString hash;
};

bool nameTaken(const QString &path)
{
    struct stat st {};
    return ::lstat(encodeFileName(path).constData(), &st) == 0;
}

// Puts a whole copy in place. When its name was taken meanwhile (by another
// program, or, on a disk that folds case, by another of the card's files),
// the card's file is copied again under the next free name.
CopyOutcome placeOrNextName(const Written &w)
{
    CopyOutcome out = placePartial(w.destination, w.size, w.hash);
    for (int n = 1; out.kind == CopyOutcome::Kind::Taken && n <= kMaxNumberedNames; ++n) {
        const QString candidate = numberedName(w.firstChoice, n);
        if (candidate == w.destination || nameTaken(candidate))
            continue;
        out = writePartial(w.source, candidate, w.size, w.hash);
        if (out.kind != CopyOutcome::Kind::Copied)
            break;
        if (const QString why = syncFilesystem(QFileInfo(candidate).absolutePath()); !why.isEmpty()) {
            dropPartial(candidate);
            out = CopyOutcome{CopyOutcome::Kind::Failed, why};
            break;
        }
        out = placePartial(candidate, w.size, w.hash);
    }
    return out;
}

// The result of writing one file on the pool.
struct WriteOutcome
{
    QString hash;
    CopyOutcome outcome;
};

// Flushing a batch and renaming its files waits on the disk for seconds:
// a thread of its own, so that the shared pool (the catalogue's reads among
// its work) never waits behind it.
QThreadPool &placingPool()
{
    static QThreadPool pool;
    static const bool sized = [] {
        pool.setMaxThreadCount(1);
        return true;
    }();
    Q_UNUSED(sized);
    return pool;
}

// The place a destination is on a disk that folds case.
QString foldedKey(const QString &path)
{
    return path.toLower();
}

// `claimed`: the places earlier files of the card are to take, which count
// as taken (by their folded keys).
Plan planFile(const QString &base, const QString &source, const ImportFile &file,
              const QSet<QString> *claimed = nullptr)
{
    Plan plan;
    const QString folder = importTypeFolder(QLatin1Char('.') + QFileInfo(file.path).suffix().toLower());
    if (folder.isEmpty() || QFileInfo(file.path).suffix().isEmpty())
        return plan;
    const std::optional<QString> destination = importDestination(base, folder, source, file.path);
    if (!destination) {
        plan.what = Plan::What::Refused;
        return plan;
    }
    plan.firstChoice = *destination;
    for (int n = 0; n <= kMaxNumberedNames; ++n) {
        const QString candidate = n == 0 ? *destination : numberedName(*destination, n);
        if (claimed && claimed->contains(foldedKey(candidate)))
            continue;
        struct stat st {};
        if (::lstat(encodeFileName(candidate).constData(), &st) != 0) {
            plan.what = Plan::What::Copy;
            plan.destination = candidate;
            return plan;
        }
        if (S_ISREG(st.st_mode) && st.st_size == file.size) {
            const ContentMatch match = compareContent(file.path, candidate, file.size);
            if (match == ContentMatch::Same) {
                plan.what = Plan::What::AlreadyThere;
                plan.destination = candidate;
                return plan;
            }
            if (match == ContentMatch::SourceUnreadable) {
                plan.what = Plan::What::Unreadable;
                plan.error = QStringLiteral("%1: non leggibile").arg(file.path);
                return plan;
            }
        }
        // Another file (another size, other content, not a file at all):
        // it stays as it is, and the card's file takes the next name.
    }
    plan.what = Plan::What::Refused;
    plan.error = QStringLiteral("nessun nome libero per %1").arg(*destination);
    return plan;
}

// The plans of every file, side by side: looking at what the archive holds
// is a status call and, for a file of the same size, a read of both files'
// ends, and one after another they leave the disks mostly waiting.
std::vector<Plan> planAll(const QString &base, const QString &source, const QList<ImportFile> &files)
{
    std::vector<Plan> plans(size_t(files.size()));
    const qsizetype count = files.size();
    const qsizetype workers = std::clamp<qsizetype>(count / 64, 1, 8);
    auto work = [&](qsizetype begin, qsizetype end) {
        for (qsizetype i = begin; i < end; ++i)
            plans[size_t(i)] = planFile(base, source, files.at(i));
    };
    {
        std::vector<std::jthread> others;
        for (qsizetype w = 1; w < workers; ++w)
            others.emplace_back([&work, w, workers, count]() { work(count * w / workers, count * (w + 1) / workers); });
        work(0, count / workers);
    }
    // On a disk that folds case, "A.JPG" and "a.jpg" of the card are one
    // place, and each would take the other's copy with it: the first keeps
    // the name, the later ones take the next free names, in the card's order.
    if (count > 1 && foldsCase(base)) {
        QSet<QString> claimed;
        for (qsizetype i = 0; i < count; ++i) {
            Plan &plan = plans[size_t(i)];
            if (plan.what != Plan::What::Copy)
                continue;
            if (claimed.contains(foldedKey(plan.destination)))
                plan = planFile(base, source, files.at(i), &claimed);
            if (plan.what == Plan::What::Copy)
                claimed.insert(foldedKey(plan.destination));
        }
    }
    return plans;
}

QString withoutTrailingSeparator(QString path)
{
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

} // namespace

QString importTypeFolder(const QString &extension)
{
    static const QHash<QString, QString> folders = [] {
        QHash<QString, QString> out;
        const auto add = [&out](const QString &folder, std::initializer_list<const char *> extensions) {
            for (const char *e : extensions)
                out.insert(QString::fromLatin1(e), folder);
        };
        add(QStringLiteral("Pictures"), {".jpg", ".jpeg", ".png", ".heic", ".heif", ".tiff", ".tif", ".bmp", ".gif",
                                         ".webp", ".raw", ".cr2", ".cr3", ".nef", ".arw", ".orf", ".dng"});
        add(QStringLiteral("Videos"), {".mp4", ".mov", ".avi", ".mkv", ".m4v", ".wmv", ".3gp", ".flv", ".mpg", ".mpeg",
                                       ".ts", ".mts", ".m2ts"});
        add(QStringLiteral("Documents"),
            {".pdf", ".doc", ".docx", ".xls", ".xlsx", ".ppt", ".pptx", ".txt", ".odt", ".ods", ".odp"});
        return out;
    }();
    return folders.value(extension.toLower());
}

UsbImport::UsbImport(volumes::VolumeContext context, volumes::VolumeScanner &scanner, QObject *parent)
    : QObject(parent), m_ctx(context), m_scanner(scanner)
{
}

void UsbImport::cancel()
{
    m_cancel->store(true);
}

void UsbImport::updateStatus(const QString &text)
{
    m_status = text;
    Q_EMIT statusChanged(text);
    badge(QStringLiteral("📥 ") + text);
}

void UsbImport::badge(std::optional<QString> text)
{
    ++m_badgeGeneration;
    if (setBadge)
        setBadge(std::move(text));
}

QCoro::Task<QList<catalogue::Volume>> UsbImport::archiveVolumes()
{
    QList<catalogue::Volume> out;
    Database *db = m_ctx.stores.db();
    if (!db || db->isClosed())
        co_return out;
    for (const sql::Row &row : co_await volumes::volume_queries::watchedVolumes(*db)) {
        catalogue::Volume volume = catalogue::Volume::fromRow(row);
        if (!volume.isBackup && volume.scanFrom)
            out << volume;
    }
    co_return out;
}

QCoro::Task<UsbImportResult> UsbImport::importFromUsb(std::optional<QString> preselectedSource)
{
    UsbImportResult result;
    result.outcome = UsbImportResult::Outcome::NotStarted;
    if (m_running) {
        result.outcome = UsbImportResult::Outcome::Busy;
        co_return result;
    }
    UsbImportPrompts *prompts = m_prompts;
    if (!prompts)
        co_return result;
    // The window may close while a dialog is open: its dialogs go with it,
    // and nothing more is asked of them.
    const auto gone = [this, prompts]() { return m_prompts != prompts || !m_ctx.life.alive(); };
    const auto showMap = [prompts, gone]() -> QCoro::Task<> {
        if (!gone())
            co_await prompts->setMapHidden(false);
    };
    // 1-2. The map gives way; the introduction and the folder, unless the
    //      drive dialog chose it.
    co_await prompts->setMapHidden(true);
    if (gone())
        co_return result;
    QString source;
    if (preselectedSource && !preselectedSource->isEmpty()) {
        source = *preselectedSource;
    } else {
        const bool goOn = co_await prompts->askIntroduction();
        if (gone())
            co_return result;
        if (!goOn) {
            co_await showMap();
            co_return result;
        }
        const std::optional<QString> picked = co_await prompts->pickSourceFolder();
        if (gone())
            co_return result;
        if (!picked || picked->isEmpty()) {
            co_await showMap();
            co_return result;
        }
        source = *picked;
    }
    // 3. Where to.
    const QList<catalogue::Volume> archives = co_await archiveVolumes();
    if (gone())
        co_return result;
    std::optional<catalogue::Volume> target;
    if (archives.isEmpty()) {
        co_await prompts->showNoArchive();
        co_await showMap();
        result.outcome = UsbImportResult::Outcome::NoArchive;
        co_return result;
    }
    if (archives.size() == 1) {
        target = archives.first();
    } else {
        const std::optional<qint64> chosen = co_await prompts->chooseVolume(archives);
        if (gone())
            co_return result;
        for (const catalogue::Volume &v : archives) {
            if (chosen && v.id == *chosen)
                target = v;
        }
        if (!target) {
            co_await showMap();
            co_return result;
        }
    }
    // 4-9. Behind the progress dialog, which goes (and the map comes back)
    //      once the copying is over.
    prompts->openProgress();
    bool progressOpen = true;
    auto closeProgress = [&]() {
        if (progressOpen && !gone())
            prompts->closeProgress();
        progressOpen = false;
    };
    auto copyingOver = [&]() -> QCoro::Task<> {
        if (!progressOpen)
            co_return;
        closeProgress();
        co_await showMap();
    };
    try {
        result = co_await copyAndScan(source, *target, copyingOver);
    } catch (...) {
        closeProgress();
        throw;
    }
    co_await copyingOver();
    co_return result;
}

QCoro::Task<UsbImportResult> UsbImport::importFolder(QString source, std::optional<qint64> volumeId)
{
    UsbImportResult result;
    if (m_running) {
        result.outcome = UsbImportResult::Outcome::Busy;
        co_return result;
    }
    const QList<catalogue::Volume> archives = co_await archiveVolumes();
    std::optional<catalogue::Volume> target;
    for (const catalogue::Volume &v : archives) {
        if (volumeId ? v.id == *volumeId : archives.size() == 1)
            target = v;
    }
    if (!target) {
        result.outcome = volumeId              ? UsbImportResult::Outcome::NoSuchVolume
                         : archives.isEmpty() ? UsbImportResult::Outcome::NoArchive
                                               : UsbImportResult::Outcome::NoSuchVolume;
        if (!volumeId && !archives.isEmpty())
            result.error = QStringLiteral("più di un volume archivio");
        co_return result;
    }
    co_return co_await copyAndScan(source, *target, {});
}

QCoro::Task<UsbImportResult> UsbImport::copyAndScan(QString source, catalogue::Volume volume,
                                                     std::function<QCoro::Task<>()> copyingOver)
{
    UsbImportResult result;
    result.volumeId = volume.id;
    const std::optional<QString> base =
        paths::volAbs(platform::current().pathStyle(), m_ctx.roots, volume.id, volume.scanFrom.value_or(QString()));
    if (!base || !QFileInfo(*base).isDir()) {
        // The archive is registered but not connected now: nothing to copy
        // into, and nothing is created where its folder would be.
        LogService::write(QStringLiteral("[Import] Archivio \"%1\" non collegato: importazione annullata").arg(volume.label));
        result.outcome = UsbImportResult::Outcome::NotConnected;
        result.error = tr2("Archivio \"%1\" non collegato: collegalo e riprova.",
                           "Archive \"%1\" is not connected: connect it and try again.")
                           .arg(volume.label);
        if (m_ctx.life.alive())
            Q_EMIT message(result.error);
        co_return result;
    }
    m_running = true;
    m_cancel->store(false);
    const auto running = qScopeGuard([this]() { m_running = false; });
    result.destination = withoutTrailingSeparator(*base);
    LogService::write(QStringLiteral("[Import] Da %1 verso %2 (volume %3)")
                          .arg(source, result.destination)
                          .arg(volume.id));
    QElapsedTimer clock;
    clock.start();
    co_await copyFiles(withoutTrailingSeparator(QDir::cleanPath(source)), result.destination, result);
    result.copySeconds = double(clock.elapsed()) / 1000.0;
    result.cancelled = m_cancel->load();
    if (copyingOver)
        co_await copyingOver();
    LogService::write(QStringLiteral("[Import] Fine: %1 trovati, %2 copiati, %3 saltati, %4 errori%5")
                          .arg(argText(result.found), argText(result.copied), argText(result.skipped),
                               argText(result.errors), result.cancelled ? QStringLiteral(" (annullato)") : QString()));
    // 7-8. A cancelled import scans nothing.
    if (result.cancelled || !m_ctx.life.alive()) {
        badge(std::nullopt);
        co_return result;
    }
    // 9. The new files into the catalogue, then the summary for a while.
    badge(QStringLiteral("📥 Import completato (%1 copiati) — scansione indice…").arg(argText(result.copied)));
    co_await m_scanner.beginScans();
    volumes::ScanTotals totals;
    std::exception_ptr failure;
    try {
        const volumes::ScanResult scan =
            co_await m_scanner.scanVolumeFiles(volume.id, result.destination, volume.type, true, false, true);
        if (scan.skipped)
            LogService::write(QStringLiteral("[Import] Scansione dell'archivio non eseguita: %1").arg(scan.skipReason));
        totals.add(scan);
        result.scanAdded = scan.written;
    } catch (...) {
        failure = std::current_exception();
    }
    // The pins and the at-risk count follow when the scan changed anything.
    co_await m_scanner.endScans(totals);
    if (failure)
        std::rethrow_exception(failure);
    QString summary = QStringLiteral("📥 Import OK: %1 copiati, %2 saltati").arg(argText(result.copied), argText(result.skipped));
    if (result.errors > 0)
        summary += QStringLiteral(", %1 errori").arg(argText(result.errors));
    badge(summary);
    const int generation = m_badgeGeneration;
    QTimer::singleShot(kBadgeClearMs, this, [this, generation]() {
        if (generation == m_badgeGeneration)
            badge(std::nullopt);
    });
    co_return result;
}

QCoro::Task<> UsbImport::copyFiles(QString source, QString base, UsbImportResult &result)
{
    // 4-5. What the card holds.
    updateStatus(QStringLiteral("Raccolta file in corso…"));
    const ImportListing listing = co_await async::runPure([source, base]() { return listImportFiles(source, base); });
    if (!listing.ok) {
        result.outcome = UsbImportResult::Outcome::ListingFailed;
        result.error = listing.error;
        LogService::write(QStringLiteral("[Import] Lettura di %1 fallita: %2").arg(source, listing.error));
        updateStatus(QStringLiteral("Errore: %1").arg(listing.error));
        co_await async::sleepMs(this, errorPauseMs);
        co_return;
    }
    for (const QString &unread : listing.unreadFolders) {
        LogService::write(QStringLiteral("[Import] Cartella non leggibile, saltata: %1").arg(unread));
        ++result.errors;
    }
    const QList<ImportFile> &files = listing.files;
    const qint64 n = files.size();
    result.found = n;
    updateStatus(QStringLiteral("Trovati %1 file. Copia in corso…").arg(argText(n)));
    const std::vector<Plan> plans =
        co_await async::runPure([base, source, files]() { return planAll(base, source, files); });

    // Copies wait under their temporary names for one flush of the disk,
    // which starts once enough of them wait and runs while the next files are
    // copied: only then do they take their names. (A flush for every few
    // files leaves the disk waiting on each one.) They
    // count as copied once written whole; one that cannot be put in place
    // after all counts as an error instead.
    QList<Written> waiting;
    const auto waitingBytes = [&waiting]() {
        qint64 bytes = 0;
        for (const Written &w : waiting)
            bytes += w.size;
        return bytes;
    };
    struct Placing
    {
        QList<Written> batch;
        QFuture<QList<CopyOutcome>> future;
    };
    std::optional<Placing> placing;
    auto collect = [&]() -> QCoro::Task<> {
        if (!placing)
            co_return;
        Placing p = std::move(*placing);
        placing.reset();
        const QList<CopyOutcome> placed = co_await p.future;
        for (qsizetype k = 0; k < p.batch.size(); ++k) {
            if (placed.at(k).kind != CopyOutcome::Kind::Copied) {
                --result.copied;
                ++result.errors;
                LogService::write(
                    QStringLiteral("[Import] Errore copia %1: %2").arg(p.batch.at(k).source, placed.at(k).error));
            }
        }
    };
    auto settle = [&](bool wait) -> QCoro::Task<> {
        co_await collect();
        if (!waiting.isEmpty()) {
            QList<Written> batch = std::exchange(waiting, {});
            QFuture<QList<CopyOutcome>> future = QtConcurrent::run(&placingPool(), [base, batch]() {
                QList<CopyOutcome> out;
                const QString why = syncFilesystem(base);
                for (const Written &w : batch) {
                    if (!why.isEmpty()) {
                        dropPartial(w.destination);
                        out << CopyOutcome{CopyOutcome::Kind::Failed, why};
                    } else {
                        out << placeOrNextName(w);
                    }
                }
                syncFilesystem(base);
                return out;
            });
            placing = Placing{std::move(batch), std::move(future)};
        }
        if (wait)
            co_await collect();
    };
    auto statusLine = [&](qint64 i) {
        return QStringLiteral("%1/%2 — copiati: %3, saltati: %4, errori: %5")
            .arg(argText(i + 1), argText(n), argText(result.copied), argText(result.skipped), argText(result.errors));
    };
    // 6. Each file in the card's order.
    for (qint64 i = 0; i < n && !m_cancel->load() && m_ctx.life.alive(); ++i) {
        const ImportFile &file = files.at(i);
        const Plan &plan = plans[size_t(i)];
        switch (plan.what) {
        case Plan::What::Unsupported:
        case Plan::What::AlreadyThere:
            ++result.skipped;
            break;
        case Plan::What::Refused:
            LogService::write(QStringLiteral("[Import] Nome rifiutato, file non copiato: %1%2")
                                  .arg(file.path, plan.error.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(plan.error)));
            ++result.errors;
            break;
        case Plan::What::Unreadable:
            LogService::write(QStringLiteral("[Import] Errore copia %1").arg(plan.error));
            ++result.errors;
            break;
        case Plan::What::Copy: {
            const QString folder = QFileInfo(plan.destination).absolutePath();
            if (!QDir().mkpath(folder)) {
                // Not one file's trouble: the archive refuses folders.
                const QString error = QStringLiteral("cartella non creata: %1").arg(folder);
                LogService::write(QStringLiteral("[Import] %1").arg(error));
                result.outcome = UsbImportResult::Outcome::Stopped;
                result.error = error;
                co_await settle(true);
                updateStatus(QStringLiteral("Errore: %1").arg(error));
                co_await async::sleepMs(this, errorPauseMs);
                co_return;
            }
            // A stop asked for meanwhile comes after this file.
            const WriteOutcome written = co_await async::runPure(
                [path = file.path, destination = plan.destination, size = file.size]() {
                    WriteOutcome out;
                    out.hash = hashOrEmpty(path, size);
                    if (out.hash.isEmpty())
                        out.outcome = CopyOutcome{CopyOutcome::Kind::Unreadable, QStringLiteral("non leggibile")};
                    else
                        out.outcome = writePartial(path, destination, size, out.hash);
                    return out;
                });
            if (written.outcome.kind == CopyOutcome::Kind::Copied) {
                waiting << Written{file.path, plan.destination, plan.firstChoice, file.size, written.hash};
                ++result.copied;
            } else {
                LogService::write(QStringLiteral("[Import] Errore copia %1: %2").arg(file.path, written.outcome.error));
                ++result.errors;
            }
            break;
        }
        }
        if (i == n - 1)
            co_await settle(true);
        else if (waiting.size() >= kFlushFiles || waitingBytes() >= kFlushBytes)
            co_await settle(false);
        if (i == 0 || i % kStatusEvery == 0 || i == n - 1)
            updateStatus(statusLine(i));
        if (afterFile)
            afterFile(i);
    }
    // Whole copies written before a stop are kept.
    co_await settle(true);
}

} // namespace ombrisca::safety
