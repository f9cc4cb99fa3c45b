/*
 * Holds two checks of the catalogue's copies, one for damaged or missing copies and one for files
 * left without any path. Each collects its findings through the copy verifier and prints them as
 * JSON lines. The list is flushed before a repair or removal begins, so it is already out if that
 * later step fails. Repairs and the removal of files wait for a flag on the command line.
 */
#include "app/cli/commands.h"
#include "app/cli/session.h"

#include <nlohmann/json.hpp>

#include <iostream>

#include "core/phonelink/verify/copy_verify.h"

namespace ombrisca::cli {

namespace {

constexpr qint64 kProgressEvery = 500;

// There is no default case, so a compiler can warn when an action is added. Until it gets a case
// of its own, such an action would print as "lost".
const char *actionName(phonelink::RepairAction action)
{
    switch (action) {
    case phonelink::RepairAction::Repair:
        return "repair";
    case phonelink::RepairAction::ReRequest:
        return "reRequest";
    case phonelink::RepairAction::Lost:
        break;
    }
    return "lost";
}

// The action comes from item.action(), the same call verify() counts with, so the lines and the
// closing summary agree.
nlohmann::ordered_json itemJson(const phonelink::FileRepairItem &item)
{
    nlohmann::ordered_json out;
    out["hash"] = item.hash.toStdString();
    out["name"] = item.name.toStdString();
    out["copy_id"] = item.copyId;
    out["path"] = item.path.toStdString();
    out["good_path"] = item.goodPath ? nlohmann::ordered_json(item.goodPath->toStdString()) : nlohmann::ordered_json();
    out["phone_has_it"] = item.phoneHasIt;
    out["missing"] = item.missing;
    out["action"] = actionName(item.action());
    return out;
}

} // namespace

// The integrity check without a window: progress on stderr, one JSON line
// per damaged or missing copy, then with --apply the repairs and
// re-requests and one JSON line of what was handled.
int verify(const QStringList &args)
{
    bool apply = false;
    for (const QString &arg : args) {
        if (arg == QLatin1String("--apply")) {
            apply = true;
        } else {
            std::cerr << "ombrisca-cli: usage: verify [--apply]\n";
            return 2;
        }
    }
    return runInSession([apply](Ombrisca &app) -> QCoro::Task<int> {
        phonelink::CopyVerifier &verifier = app.copyVerifier();
        const QList<phonelink::FileRepairItem> items = co_await verifier.retroVerifyAndroidFiles(
            nullptr, [](qint64 checked, qint64 total) {
                // The last count gets a line even off the step: 1200 copies give 500, 1000 and
                // 1200. The test for checked > 0 holds back a line at 0, since 0 % 500 is 0 too,
                // unless the total itself is 0.
                if (checked == total || (checked > 0 && checked % kProgressEvery == 0))
                    std::cerr << "verify: " << checked << "/" << total << std::endl;
            });
        for (const phonelink::FileRepairItem &item : items)
            std::cout << itemJson(item).dump() << '\n';
        std::cout.flush();
        // Runs with or without --apply, but only after a check that found nothing; while there are
        // findings, this step is left out.
        if (items.isEmpty())
            co_await verifier.removeStaleIssues();
        // The exit code is 0 even when damaged or missing copies were listed, so a script has to
        // read the lines to learn of them.
        if (!apply)
            co_return 0;
        const int handled = co_await verifier.retroApplyFixes(items, [](int done, int total) {
            std::cerr << "apply: " << done << "/" << total << std::endl;
        });
        // Counts what could be handled, to compare with what was. Of 5 items with 2 lost, fixable
        // is 3 and lost is 2, and the exit code is 0 only if handled is 3 as well. Lost items
        // alone do not make the command fail.
        int fixable = 0;
        for (const phonelink::FileRepairItem &item : items)
            fixable += item.action() != phonelink::RepairAction::Lost ? 1 : 0;
        nlohmann::ordered_json out;
        out["handled"] = handled;
        out["fixable"] = fixable;
        out["lost"] = items.size() - fixable;
        std::cout << out.dump() << std::endl;
        co_return handled == fixable ? 0 : 1;
    });
}

// The files no copy of which has a path: one JSON line each; with --remove
// they leave the catalogue, and one more line says how many.
int ghosts(const QStringList &args)
{
    bool remove = false;
    for (const QString &arg : args) {
        if (arg == QLatin1String("--remove")) {
            remove = true;
        } else {
            std::cerr << "ombrisca-cli: usage: ghosts [--remove]\n";
            return 2;
        }
    }
    return runInSession([remove](Ombrisca &app) -> QCoro::Task<int> {
        phonelink::CopyVerifier &verifier = app.copyVerifier();
        const QList<phonelink::GhostFile> ghosts = co_await verifier.ghostFiles();
        // Gathered while printing, so that --remove passes on exactly the files that were listed.
        QList<qint64> ids;
        for (const phonelink::GhostFile &ghost : ghosts) {
            nlohmann::ordered_json line;
            line["id"] = ghost.id;
            line["hash"] = ghost.hash.toStdString();
            line["name"] = ghost.name.toStdString();
            line["created_at"] = ghost.createdAt ? nlohmann::ordered_json(*ghost.createdAt) : nlohmann::ordered_json();
            std::cout << line.dump() << '\n';
            ids << ghost.id;
        }
        std::cout.flush();
        // With no ghosts the removal is still called, with an empty list, and its summary line
        // still appears.
        if (remove) {
            nlohmann::ordered_json out;
            out["removed"] = co_await verifier.removeGhostFiles(ids);
            std::cout << out.dump() << std::endl;
        }
        co_return 0;
    });
}

} // namespace ombrisca::cli
