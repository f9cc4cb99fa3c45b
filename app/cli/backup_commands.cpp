/*
 * Copies files to one backup volume or to each usable one in turn, printing a JSON summary per
 * volume and progress on standard error. A signal handler sets a flag, a timer carries it into the
 * application's backup state, and the volume loop looks at that state after each run. A second
 * timer reports progress from the same state. The loop is a coroutine that the command blocks on
 * until it has an exit code.
 */
#include "app/cli/commands.h"
#include "app/cli/session.h"

#include <QFileInfo>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <iostream>

#include "core/base/log_service.h"
#include "core/catalogue/catalogue.h"
#include "core/lifecycle/ombrisca.h"
#include "core/platform/app_paths.h"
#include "core/safety/backup.h"
#include "core/safety/mirror.h"
#include "core/volumes/user_prompts.h"
#include "core/volumes/volume_queries.h"
#include "core/volumes/volume_registry.h"

namespace ombrisca::cli {

namespace {

// Set by the signal handler and read by the poll timer. It is never cleared, so one Ctrl-C counts
// for the rest of the process.
std::atomic<bool> g_stop{false};

// Little is allowed inside a signal handler, so it just stores the flag; the application is
// touched later, from the timer.
void onInterrupt(int)
{
    g_stop.store(true);
}

// The switch has no default, which lets the compiler warn when a new outcome is not handled. A
// value outside the enumeration gives an empty string.
QString outcomeText(safety::BackupSummary::Outcome outcome)
{
    switch (outcome) {
    case safety::BackupSummary::Outcome::Done:
        return QStringLiteral("done");
    case safety::BackupSummary::Outcome::NotConnected:
        return QStringLiteral("not connected");
    case safety::BackupSummary::Outcome::FolderMissing:
        return QStringLiteral("folder missing");
    case safety::BackupSummary::Outcome::NothingToCopy:
        return QStringLiteral("nothing to copy");
    case safety::BackupSummary::Outcome::AlreadyRunning:
        return QStringLiteral("already running");
    }
    return {};
}

nlohmann::ordered_json summaryLine(qint64 volumeId, const safety::BackupSummary &s)
{
    nlohmann::ordered_json out;
    out["volume_id"] = volumeId;
    out["outcome"] = outcomeText(s.outcome).toStdString();
    out["folder"] = s.folder.toStdString();
    out["total"] = s.total;
    out["processed"] = s.processed;
    out["present"] = s.present;
    out["copied"] = s.copied;
    out["errors"] = s.errors;
    out["rows_written"] = s.rowsWritten;
    // These two keys appear only when true, so a reader must take their absence as false.
    if (s.cancelled)
        out["cancelled"] = true;
    if (s.diskFull)
        out["disk_full"] = true;
    // An unknown count is written as null, which keeps it apart from a real 0.
    out["at_risk_before"] = s.atRiskBefore ? nlohmann::ordered_json(*s.atRiskBefore) : nlohmann::ordered_json();
    out["at_risk_after"] = s.atRiskAfter ? nlohmann::ordered_json(*s.atRiskAfter) : nlohmann::ordered_json();
    return out;
}

} // namespace

int backup(const QStringList &args)
{
    std::optional<qint64> only;
    if (args.size() > 1)
        return fail(QStringLiteral("usage: backup [VOLUME_ID]"));
    if (args.size() == 1) {
        bool ok = false;
        only = args.first().toLongLong(&ok);
        if (!ok)
            return fail(QStringLiteral("usage: backup [VOLUME_ID]"));
    }
    // Checked before the session is built, so a missing catalogue ends here with a plain message.
    if (const auto missing = missingCatalogueFile())
        return fail(*missing);
    try {
        // Declared before the timers and lastShown, so it is destroyed after them and their
        // callbacks never outlive the application they use.
        RunningSession session;
        Ombrisca &app = session.app;

        // Ctrl-C stops at the next file; what was copied stays recorded.
        struct sigaction action{};
        // The zeroed structure sets no flags, so the handler stays installed after the first
        // signal and a second Ctrl-C does not kill the process.
        action.sa_handler = onInterrupt;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        QTimer poll;
        QString lastShown;
        QObject::connect(&poll, &QTimer::timeout, &app, [&app]() {
            if (g_stop.load())
                app.backup().cancelRequested = true;
        });
        // An interrupt is passed on within about a tenth of a second, as long as the event loop
        // runs.
        poll.start(100);
        // Progress on standard error, a line a second at most.
        QTimer progress;
        QObject::connect(&progress, &QTimer::timeout, &app, [&app, &lastShown]() {
            const safety::BackupProgress &b = app.backup();
            if (!b.running)
                return;
            const QString line = QStringLiteral("backup: %1 / %2").arg(b.processed).arg(b.total);
            // An unchanged count is not printed again, so a long copy of one file does not repeat
            // its line.
            if (line != lastShown) {
                lastShown = line;
                std::cerr << line.toStdString() << std::endl;
            }
        });
        progress.start(1000);
        QObject::connect(&app, &Ombrisca::shortMessage, &app,
                         [](const QString &text) { std::cerr << text.toStdString() << std::endl; });

        // A coroutine lambda keeps its captures in the closure, not in the coroutine's own frame.
        // The named variable keeps that closure alive until blockOn returns.
        auto run = [&]() -> QCoro::Task<int> {
            co_await app.volumeRegistry().findConnectedVolumes();
            // A run ends with the mirror folders, as the program's own do.
            co_await app.mirrorFolders().load();
            const auto rows = co_await volumes::volume_queries::allVolumes(*app.db());
            bool any = false;
            int code = 0;
            for (const auto &row : rows) {
                const qint64 id = row.intOr(u"id", 0);
                if (only && id != *only)
                    continue;
                // A volume needs the backup mark and a stored folder and must not be ignored. The
                // folder test is also what allows optString to be dereferenced further down.
                const bool usable = row.intOr(u"is_backup", 0) != 0 && row.optString(u"backup_path")
                                    && row.intOr(u"ignored", 0) == 0;
                // An unusable volume is an error when it was asked for by id; in a run over all
                // volumes it is skipped silently.
                if (!usable) {
                    if (only) {
                        std::cerr << "ombrisca-cli: volume " << id << " is not a backup volume with a folder"
                                  << std::endl;
                        co_return 1;
                    }
                    continue;
                }
                any = true;
                const safety::BackupSummary summary =
                    co_await app.backupRunner().backupToVolume(id, *row.optString(u"backup_path"), true);
                // The line is flushed after each volume, so a caller can follow a long run.
                std::cout << summaryLine(id, summary).dump() << std::endl;
                if (summary.outcome == safety::BackupSummary::Outcome::NotConnected)
                    std::cerr << "ombrisca-cli: backup disk of volume " << id << " is not connected" << std::endl;
                if (summary.outcome == safety::BackupSummary::Outcome::FolderMissing)
                    std::cerr << "ombrisca-cli: backup folder " << summary.folder.toStdString() << " is missing"
                              << std::endl;
                // Once set, the code stays 1: done, folder missing, done gives exit code 1, though
                // the third volume was still served. Having nothing to copy is no failure.
                if (summary.outcome == safety::BackupSummary::Outcome::NotConnected
                    || summary.outcome == safety::BackupSummary::Outcome::FolderMissing || summary.errors > 0
                    || summary.diskFull)
                    code = 1;
                // Tested after the summary is printed, so the interrupted run still has its line
                // and the remaining volumes are left out.
                if (app.backup().cancelRequested)
                    break;
            }
            // With an id this means no row matched, since an unusable match has already returned
            // above. Without one, no volume was usable.
            if (!any) {
                std::cerr << "ombrisca-cli: "
                          << (only ? "no volume with this id" : "no backup volume: make one with volume-set ID --backup FOLDER")
                          << std::endl;
                co_return 1;
            }
            co_return code;
        };
        return async::blockOn(run());
    } catch (const std::exception &e) {
        return fail(QString::fromUtf8(e.what()));
    }
}

} // namespace ombrisca::cli
