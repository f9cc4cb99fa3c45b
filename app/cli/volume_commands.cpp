/*
 * Brings files into the catalogue from the command line: one command registers and scans a single
 * folder, the other rescans the watched volumes. Both open the local session and run a coroutine
 * on this thread that ends in scanOne(), which gives one JSON object per volume. Ctrl-C only sets
 * a flag; a timer on the event loop turns it into a cancel request for the scan and for the loop
 * over volumes. A failed write travels inside the JSON object and decides the exit status.
 */
#include "app/cli/commands.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <iostream>
#include <unistd.h>

#include "core/base/log_service.h"
#include "core/catalogue/catalogue.h"
#include "core/catalogue/catalogue_ops.h"
#include "core/volumes/volume_queries.h"
#include "core/lifecycle/ombrisca.h"
#include "core/platform/app_paths.h"
#include "core/platform/platform.h"
#include "core/volumes/folder_indexer.h"
#include "core/volumes/scan_progress.h"
#include "core/volumes/volume_registry.h"
#include "core/volumes/volume_scan.h"

namespace ombrisca::cli {

namespace {

// Nothing sets this back to false, so after one Ctrl-C each later poll asks for the cancel again.
std::atomic<bool> g_interrupted{false};

// Little is allowed inside a signal handler: a store to a lock-free atomic is, a call into Qt is
// not. The rest is left to cancelPoll.
extern "C" void onInterrupt(int)
{
    g_interrupted.store(true);
}

// The program state a scan needs, opened the way the daemon opens it. The
// scan writes only while a host exists, so this session acts as one.
struct Session
{
    // Declared before the timers, so it is destroyed after them; their slots use it.
    Ombrisca app;
    QTimer cancelPoll;
    QTimer progress;

    Session()
    {
        LogService::init(ensureAppDataDir);
        // Must be set before the next line, which reads the WhatsApp setting from this folder.
        app.appDataDir = ensureAppDataDir();
        app.volumeScanner().skipWhatsAppFolders = Ombrisca::readSkipWhatsApp(app.appDataDir);
        app.setDb(catalogue::openCatalogue(catalogue::defaultCataloguePath()));
        app.setPrefs(std::make_unique<DbPrefs>(*app.db()));
        app.onHostCreated(Ombrisca::StartupScan::Off);

        // Ctrl-C asks the running scan to stop at its next file, so the run
        // still ends properly (last batch, last_scanned).
        struct sigaction action{};
        action.sa_handler = onInterrupt;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        // Runs in the event loop, where calling into app is allowed. While the loop is being
        // served, the request follows the key press within about 100 ms.
        QObject::connect(&cancelPoll, &QTimer::timeout, &app, [this]() {
            if (g_interrupted.load())
                app.scanProgress().requestCancel();
        });
        cancelPoll.start(100);

        // Only a terminal gets the live line, because it overwrites itself with a carriage return
        // and would pile up in a log file. The trailing blanks cover the end of a longer line
        // before it.
        if (::isatty(STDERR_FILENO)) {
            QObject::connect(&progress, &QTimer::timeout, &app, [this]() {
                const volumes::ScanProgress &scan = app.scanProgress();
                if (scan.running())
                    std::cerr << "\r" << scan.volumeName().toStdString() << ": " << scan.filesDone() << " file, "
                              << scan.filesWritten() << " nuovi   " << std::flush;
            });
            progress.start(500);
        }
    }
    ~Session()
    {
        // Closes the live line, so that later output starts on a line of its own.
        if (progress.isActive())
            std::cerr << std::endl;
        app.onHostDestroyed();
        // From here on Ctrl-C ends the process again, as there is no scan left to stop gently.
        std::signal(SIGINT, SIG_DFL);
    }

    // Makes each volume a round of its own, with its own totals between beginScans() and
    // endScans(). The size is read after the round has ended: handled and errors tell of this
    // scan, while files and copies tell what the catalogue now holds for the whole volume.
    QCoro::Task<nlohmann::ordered_json> scanOne(qint64 id, QString folder, int type, bool full)
    {
        co_await app.volumeScanner().beginScans();
        const volumes::ScanResult result =
            co_await app.volumeScanner().scanVolumeFiles(id, folder, type, true, full, true);
        volumes::ScanTotals totals;
        totals.add(result);
        co_await app.volumeScanner().endScans(totals);
        const catalogue::CatalogueSize onVolume = co_await catalogue::sizeOnVolume(*app.db(), id);
        nlohmann::ordered_json out;
        out["volume_id"] = id;
        out["handled"] = result.handled;
        out["errors"] = result.errors;
        out["files"] = onVolume.files;
        out["copies"] = onVolume.copies;
        out["seconds"] = result.seconds;
        // This key and the ones below are present only when they apply, so a reader tests for the
        // key. failedWrite() relies on that for write_failed.
        if (result.skipped)
            out["skipped"] = result.skipReason.toStdString();
        if (result.cancelled)
            out["cancelled"] = true;
        if (result.disconnected)
            out["disconnected"] = true;
        if (result.writeFailed)
            out["write_failed"] = result.firstError.toStdString();
        if (result.diskFull)
            out["disk_full"] = true;
        co_return out;
    }
};

// A run whose files did not all reach the catalogue is a failure, whatever
// else it did: said on standard error, exit status 1.
int failedWrite(const nlohmann::ordered_json &out)
{
    // A scan that was skipped, cancelled or disconnected counts as a success here unless it has
    // this key too.
    const auto failed = out.find("write_failed");
    if (failed == out.end())
        return 0;
    return fail(QStringLiteral("the catalogue could not be written: %1")
                    .arg(QString::fromStdString(failed->get<std::string>())));
}

} // namespace

int indexFolder(const QStringList &args)
{
    QString folder;
    QString label;
    for (int i = 0; i < args.size(); ++i) {
        // A --label with nothing after it fails here, then fails the next test because of its
        // dashes, and ends in the usage message. So does a second folder.
        if (args[i] == QLatin1String("--label") && i + 1 < args.size())
            label = args[++i];
        else if (folder.isEmpty() && !args[i].startsWith(QLatin1String("--")))
            folder = args[i];
        else
            return fail(QStringLiteral("usage: index FOLDER [--label NAME]"));
    }
    if (folder.isEmpty())
        return fail(QStringLiteral("usage: index FOLDER [--label NAME]"));
    // Brings different spellings to one path before the lookup: "photos/" and "photos/../photos"
    // both become the absolute path of photos, and so find the same volume. Symbolic links are not
    // resolved.
    folder = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    if (!QFileInfo(folder).isDir())
        return fail(QStringLiteral("not a folder: %1").arg(folder));
    if (label.isEmpty())
        label = volumes::FolderIndexer::defaultNameOf(folder);

    try {
        Session session;
        // Benchmark aid: the scan shares this thread's event loop, so the
        // longest gap between ticks of a 10 ms timer is the longest time the
        // loop could not serve anything else.
        const bool tick = qEnvironmentVariableIntValue("OMBRISCA_BENCH_TICK") == 1;
        QTimer ticker;
        QElapsedTimer sinceTick;
        qint64 maxGapMs = 0;
        if (tick) {
            QObject::connect(&ticker, &QTimer::timeout, &session.app, [&]() {
                // restart() returns the time since the last tick and begins the next gap in one
                // step.
                maxGapMs = std::max(maxGapMs, sinceTick.restart());
            });
            ticker.setTimerType(Qt::PreciseTimer);
            sinceTick.start();
            ticker.start(10);
        }
        auto run = [&]() -> QCoro::Task<nlohmann::ordered_json> {
            volumes::FolderIndexer &indexer = session.app.folderIndexer();
            // Indexing the same folder again rescans its volume rather than
            // adding a twin with the same copies.
            co_await session.app.volumeRegistry().findConnectedVolumes();
            const auto known = co_await indexer.indexedVolumeOf(folder);
            const qint64 id = known ? known->id : co_await indexer.registerFolder(folder, label);
            // A known volume keeps its stored type, and a folder registered just now is scanned as
            // type 0.
            co_return co_await session.scanOne(id, folder, known ? known->type : 0, false);
        };
        nlohmann::ordered_json out = async::blockOn(run());
        // The stretch after the last tick has not been closed by another, so it is measured here.
        // With gaps of 10 and 40 ms and a final block of 90 ms, the result is 90, not 40.
        if (tick)
            out["max_event_loop_gap_ms"] = std::max(maxGapMs, sinceTick.elapsed());
        // Printed before the check for a failed write, so the counts come out in that case as
        // well.
        std::cout << out.dump() << std::endl;
        return failedWrite(out);
    } catch (const std::exception &e) {
        return fail(QString::fromUtf8(e.what()));
    }
}

int scanVolumes(const QStringList &args)
{
    bool full = false;
    for (const QString &arg : args) {
        if (arg == QLatin1String("--full"))
            full = true;
        else
            return fail(QStringLiteral("usage: scan [--full]"));
    }
    try {
        Session session;
        auto run = [&]() -> QCoro::Task<int> {
            // Cleared once and not per volume, so that a cancel holds for the whole round. A
            // Ctrl-C that came earlier is not lost, since the next poll asks again.
            session.app.scanProgress().clearCancel();
            const auto volumes = co_await volumes::volume_queries::watchedVolumes(*session.app.db());
            for (const auto &volume : volumes) {
                // A cancel that cut one scan short also keeps the next volume from starting. The
                // exit code is still 0.
                if (session.app.scanProgress().cancelRequested())
                    break;
                const qint64 id = volume.intOr(u"id", 0);
                const auto folder = volumes::currentFolderOf(volume);
                if (!folder) {
                    std::cerr << "volume " << id << " not connected, skipped" << std::endl;
                    continue;
                }
                // This command does not call findConnectedVolumes(), so each volume's root is
                // entered here before its scan.
                session.app.volumeRoots.insert(id, paths::volumeRootFor(platform::current().pathStyle(), *folder));
                const auto out = co_await session.scanOne(id, *folder, int(volume.intOr(u"type", 0)), full);
                std::cout << out.dump() << std::endl;
                // The first failed write ends the round, since the volumes still to come would go
                // into the same catalogue.
                if (failedWrite(out) != 0)
                    co_return 1;
            }
            co_return 0;
        };
        return async::blockOn(run());
    } catch (const std::exception &e) {
        return fail(QString::fromUtf8(e.what()));
    }
}

} // namespace ombrisca::cli
