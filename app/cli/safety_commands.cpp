#include "app/cli/commands.h"
#include "app/cli/session.h"

#include <nlohmann/json.hpp>

#include <iostream>

#include "core/safety/deletions.h"
#include "core/safety/duplicates.h"
#include "core/safety/make_safe.h"

namespace ombrisca::cli {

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
        safety::MakeSafePlan plan = co_await app.makeSafe().plan();
        nlohmann::ordered_json out;
        out["candidates"] = plan.candidates.size();
        out["phone_only"] = plan.phoneOnly.size();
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
        std::cerr << result.text().toStdString() << std::endl;
        co_return result.errors > 0 ? 1 : 0;
    });
}

int deleteFiles(const QStringList &args)
{
    const QString usage = QStringLiteral("usage: delete [--everywhere] HASH...");
    bool everywhere = false;
    QStringList hashes;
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
        const safety::DeletionReport report = co_await app.deletions().deleteFiles(
            hashes, everywhere ? safety::Deletions::Scope::Everywhere : safety::Deletions::Scope::PcOnly);
        nlohmann::ordered_json out;
        out["files"] = report.files;
        out["removed_from_disk"] = report.removedFromDisk;
        out["kept_different"] = report.keptDifferent;
        out["failed"] = report.failed;
        out["pending_recorded"] = report.pendingRecorded;
        std::cout << out.dump() << std::endl;
        co_return report.failed > 0 ? 1 : 0;
    });
}

namespace {

nlohmann::ordered_json groupJson(const char *kind, const safety::FolderPairGroup &group)
{
    nlohmann::ordered_json out;
    out["kind"] = kind;
    out["volume"] = group.volumeName.toStdString();
    out["folder_a"] = group.folderA.toStdString();
    out["folder_b"] = group.folderB.toStdString();
    out["file_count"] = group.fileCount;
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const safety::FilePair &pair : group.files) {
        nlohmann::ordered_json f;
        f["rowid_a"] = pair.rowidA;
        f["rowid_b"] = pair.rowidB;
        f["name"] = pair.name.toStdString();
        f["hash"] = pair.hash.toStdString();
        f["size"] = pair.size;
        if (!pair.pathA.isEmpty() || !pair.pathB.isEmpty()) {
            f["path_a"] = pair.pathA.toStdString();
            f["path_b"] = pair.pathB.toStdString();
        }
        files.push_back(std::move(f));
    }
    out["files"] = std::move(files);
    return out;
}

void printLine(const nlohmann::ordered_json &line)
{
    std::cout << line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
}

} // namespace

int duplicates(const QStringList &args)
{
    const QString usage = QStringLiteral("usage: duplicates [--kind content|renamed|time]");
    QStringList kinds{QStringLiteral("content"), QStringLiteral("renamed"), QStringLiteral("time")};
    if (!args.isEmpty()) {
        if (args.size() != 2 || args.first() != QLatin1String("--kind") || !kinds.contains(args.at(1)))
            return fail(usage);
        kinds = QStringList{args.at(1)};
    }
    return runInSession([kinds](Ombrisca &app) -> QCoro::Task<int> {
        Database &db = *app.db();
        if (kinds.contains(QLatin1String("content")))
            for (const safety::FolderPairGroup &group : co_await safety::findContentDuplicates(db))
                printLine(groupJson("content", group));
        if (kinds.contains(QLatin1String("renamed")))
            for (const safety::FolderPairGroup &group : co_await safety::findRenamedDuplicates(db, app.volumeRoots))
                printLine(groupJson("renamed", group));
        if (kinds.contains(QLatin1String("time"))) {
            for (const safety::TimePhoto &photo : co_await safety::findDuplicatesByTime(db, app.volumeRoots)) {
                nlohmann::ordered_json out;
                out["kind"] = "time";
                out["mf_id"] = photo.mfId;
                out["fc_id"] = photo.fcId;
                out["hash"] = photo.hash.toStdString();
                out["name"] = photo.name.toStdString();
                out["path"] = photo.path.toStdString();
                out["folder"] = photo.folder.toStdString();
                out["size"] = photo.size;
                out["created_at"] = photo.createdAt;
                printLine(out);
            }
        }
        std::cout.flush();
        co_return 0;
    });
}

} // namespace ombrisca::cli
