/*
 * Imports a folder into an archive volume and reports the result as one JSON line, with status
 * texts on standard error. Arguments, folder and catalogue are checked first; the import then runs
 * as a coroutine inside a session. Ctrl-C reaches it through a flag that a timer polls. The exit
 * code sums up outcome, errors and cancellation.
 */
#include "app/cli/commands.h"
#include "app/cli/session.h"

#include <QFileInfo>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <iostream>

#include "core/lifecycle/ombrisca.h"
#include "core/safety/usb_import.h"

namespace ombrisca::cli {

namespace {

// Shared by the signal handler and the poll timer. It is never cleared, so the timer calls
// cancel() again on each tick until the import ends.
std::atomic<bool> g_stopImport{false};

void onImportInterrupt(int)
{
    g_stopImport.store(true);
}

// The texts are string literals, so the returned pointer stays valid. Without a default case the
// compiler can warn about an outcome left out.
const char *outcomeText(safety::UsbImportResult::Outcome outcome)
{
    using O = safety::UsbImportResult::Outcome;
    switch (outcome) {
    case O::Done: return "done";
    case O::NotStarted: return "not started";
    case O::NoArchive: return "no archive";
    case O::NotConnected: return "not connected";
    case O::NoSuchVolume: return "no such archive";
    case O::ListingFailed: return "source unreadable";
    case O::Stopped: return "stopped";
    case O::Busy: return "busy";
    }
    return "";
}

} // namespace

int importCard(const QStringList &args)
{
    const QString usage = QStringLiteral("usage: import SOURCE [--volume ID]");
    QString source;
    std::optional<qint64> volume;
    for (qsizetype i = 0; i < args.size(); ++i) {
        // A trailing --volume without a value fails this test and, because of its dashes, the next
        // one too, and so ends in the usage error. If the option is repeated, the last id counts.
        if (args.at(i) == QLatin1String("--volume") && i + 1 < args.size()) {
            bool ok = false;
            volume = args.at(++i).toLongLong(&ok);
            if (!ok)
                return fail(usage);
        } else if (source.isEmpty() && !args.at(i).startsWith(QLatin1String("--"))) {
            // One source is accepted; a second plain argument finds it already set and is refused.
            source = args.at(i);
        } else {
            return fail(usage);
        }
    }
    if (source.isEmpty())
        return fail(usage);
    // False for a path that does not exist as well as for a plain file, so both get this message.
    if (!QFileInfo(source).isDir())
        return fail(QStringLiteral("%1 is not a folder").arg(source));
    if (const auto missing = missingCatalogueFile())
        return fail(*missing);
    // Made absolute here, so the import does not depend on the working directory.
    source = QFileInfo(source).absoluteFilePath();
    return runInSession([source, volume](Ombrisca &app) -> QCoro::Task<int> {
        safety::UsbImport &import = app.usbImport();
        // Ctrl-C stops after the file being copied; what was copied stays.
        struct sigaction action{};
        action.sa_handler = onImportInterrupt;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &app, [&import]() {
            if (g_stopImport.load())
                import.cancel();
        });
        poll.start(100);
        // Status texts stay off standard output, which carries the JSON line alone.
        QObject::connect(&import, &safety::UsbImport::statusChanged, &app,
                         [](const QString &text) { std::cerr << text.toStdString() << std::endl; });
        // Without --volume the id is empty and the choice of archive is left to importFolder.
        const safety::UsbImportResult r = co_await import.importFolder(source, volume);
        nlohmann::ordered_json out;
        out["outcome"] = outcomeText(r.outcome);
        out["volume_id"] = r.volumeId;
        out["destination"] = r.destination.toStdString();
        out["found"] = r.found;
        out["copied"] = r.copied;
        out["skipped"] = r.skipped;
        out["errors"] = r.errors;
        // Written only when true, as the error text below is written only when there is one.
        if (r.cancelled)
            out["cancelled"] = true;
        out["scan_added"] = r.scanAdded;
        out["copy_seconds"] = r.copySeconds;
        if (!r.error.isEmpty())
            out["error"] = r.error.toStdString();
        std::cout << out.dump() << std::endl;
        using O = safety::UsbImportResult::Outcome;
        // The JSON line is already out; this adds a hint for a person. The same outcome needs two
        // texts: with an id it means no such archive, without one that there are several to choose
        // from.
        if (r.outcome == O::NoArchive)
            std::cerr << "ombrisca-cli: no archive volume: register one with index FOLDER" << std::endl;
        else if (r.outcome == O::NoSuchVolume)
            std::cerr << "ombrisca-cli: "
                      << (volume ? "no archive volume with this id" : "more than one archive volume: choose one with --volume ID")
                      << std::endl;
        else if (!r.error.isEmpty())
            std::cerr << "ombrisca-cli: " << r.error.toStdString() << std::endl;
        // Success needs all three conditions: an import that is Done but has one error, or was
        // cancelled, exits with 1.
        co_return r.outcome == O::Done && r.errors == 0 && !r.cancelled ? 0 : 1;
    });
}

} // namespace ombrisca::cli
