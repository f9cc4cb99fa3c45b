/*
 * Runs the two commands that change which copies of files exist, making files safe and deleting
 * them, and holds the check on the form of a content hash that other commands use too. Each
 * command checks its arguments before a session starts, awaits the service that does the work and
 * turns its report into one JSON line. Reported errors or failures make the exit code 1.
 */
#include "app/cli/commands.h"
#include "app/cli/session.h"

#include <nlohmann/json.hpp>

#include <iostream>

#include "core/safety/deletions.h"
#include "core/safety/make_safe.h"

namespace ombrisca::cli {

// Tests the form alone; whether the catalogue knows the hash is for the command to find out.
// Capital letters are refused, so "AB…" fails where "ab…" passes.
bool looksLikeHash(const QString &text)
{
    if (text.size() != 20)
        return false;
    for (const QChar ch : text) {
        if (!((ch >= QLatin1Char('0') && ch <= QLatin1Char('9')) || (ch >= QLatin1Char('a') && ch <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

int makeSafe(const QStringList &args)
{
    bool dryRun = false;
    for (const QString &arg : args) {
        if (arg == QLatin1String("--dry-run"))
            dryRun = true;
        else
            return fail(QStringLiteral("usage: make-safe [--dry-run]"));
    }
    return runInSession([dryRun](Ombrisca &app) -> QCoro::Task<int> {
        // Planning and running are separate steps, which is what lets a dry run show the plan's
        // counts without carrying it out.
        safety::MakeSafePlan plan = co_await app.makeSafe().plan();
        nlohmann::ordered_json out;
        // Both sizes are read before the plan is moved into run().
        out["candidates"] = plan.candidates.size();
        out["phone_only"] = plan.phoneOnly.size();
        // An empty plan ends like a dry run, with the two counts alone and exit code 0, so a
        // reader must not expect the result keys every time.
        if (dryRun || plan.isEmpty()) {
            std::cout << out.dump() << std::endl;
            co_return 0;
        }
        const safety::MakeSafeResult result = co_await app.makeSafe().run(std::move(plan));
        out["made_safe"] = result.madeSafe();
        out["found_on_backup"] = result.foundOnBackup;
        out["found_elsewhere"] = result.foundElsewhere;
        out["copied"] = result.copies;
        out["name_matches_other_content"] = result.nameMismatches;
        out["removed"] = result.removed;
        out["errors"] = result.errors;
        std::cout << out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << std::endl;
        // The readable summary goes to standard error, leaving the JSON line alone on standard
        // output.
        std::cerr << result.text().toStdString() << std::endl;
        co_return result.errors > 0 ? 1 : 0;
    });
}

int deleteFiles(const QStringList &args)
{
    const QString usage = QStringLiteral("usage: delete [--everywhere] HASH...");
    bool everywhere = false;
    QStringList hashes;
    // The whole list is checked before anything is deleted, so one mistyped hash among many stops
    // the command with no file touched. The option may stand anywhere between the hashes.
    for (const QString &arg : args) {
        if (arg == QLatin1String("--everywhere"))
            everywhere = true;
        else if (looksLikeHash(arg))
            hashes << arg;
        else
            return fail(QStringLiteral("not a content hash: %1 (%2)").arg(arg, usage));
    }
    if (hashes.isEmpty())
        return fail(usage);
    return runInSession([hashes, everywhere](Ombrisca &app) -> QCoro::Task<int> {
        // Without --everywhere the scope is this PC alone; the wider one has to be asked for.
        const safety::DeletionReport report = co_await app.deletions().deleteFiles(
            hashes, everywhere ? safety::Deletions::Scope::Everywhere : safety::Deletions::Scope::PcOnly);
        nlohmann::ordered_json out;
        out["files"] = report.files;
        out["removed_from_disk"] = report.removedFromDisk;
        out["kept_different"] = report.keptDifferent;
        out["failed"] = report.failed;
        out["pending_recorded"] = report.pendingRecorded;
        std::cout << out.dump() << std::endl;
        // Only failures count here; copies reported as kept because they differ do not change the
        // exit code.
        co_return report.failed > 0 ? 1 : 0;
    });
}

} // namespace ombrisca::cli
