/*
 * Prints one level of the volume browser as JSON lines: the list of volumes, or the contents of
 * one volume or folder. The browser is opened on its volume list, moved down once if an id was
 * given, and its current entries are then printed. Both cases share the same output loop, since
 * the browser holds the level it is on.
 */
#include "app/cli/commands.h"
#include "app/cli/session.h"

#include <nlohmann/json.hpp>

#include <iostream>

#include "core/safety/volume_browser.h"

namespace ombrisca::cli {

namespace {

// One entry structure serves three kinds, and the same field changes meaning with the kind: id is
// the volume's own id in a volume entry but the containing volume in a folder entry.
nlohmann::ordered_json entryJson(const safety::BrowserEntry &e)
{
    nlohmann::ordered_json out;
    const auto text = [](const QString &s) { return s.toStdString(); };
    // An unknown value becomes null and its key stays, so lines of one type have the same keys.
    const auto optional = [](const auto &value) -> nlohmann::ordered_json {
        return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    };
    switch (e.type) {
    case safety::BrowserEntry::Type::Volume:
        out["type"] = "volume";
        out["id"] = e.id;
        out["label"] = text(e.label);
        out["total"] = e.total;
        out["size"] = e.size;
        out["last_scanned"] = optional(e.lastScanned);
        out["is_backup"] = e.isBackup;
        break;
    case safety::BrowserEntry::Type::Folder:
        out["type"] = "folder";
        out["volume"] = e.id;
        out["name"] = text(e.label);
        out["path"] = text(e.relPath);
        out["total"] = e.total;
        out["size"] = e.size;
        // Unlike the other optional times, a missing one is written as 0 here.
        out["newest"] = e.createdAt.value_or(0);
        out["safe"] = e.green;
        out["unsafe"] = e.blue;
        out["nowhere"] = e.red;
        break;
    case safety::BrowserEntry::Type::File:
        out["type"] = "file";
        out["hash"] = text(e.hash);
        out["name"] = text(e.name);
        out["path"] = text(e.path);
        out["media_type"] = text(e.mediaType);
        out["size"] = e.size;
        out["created_at"] = optional(e.createdAt);
        out["lat"] = optional(e.lat);
        out["lng"] = optional(e.lng);
        out["copies"] = e.copies;
        out["is_safe"] = e.isSafe;
        break;
    }
    return out;
}

} // namespace

int browse(const QStringList &args)
{
    const QString usage = QStringLiteral("usage: browse [VOLUME_ID [FOLDER]]");
    if (args.size() > 2)
        return fail(usage);
    std::optional<qint64> volumeId;
    if (!args.isEmpty()) {
        bool ok = false;
        volumeId = args.first().toLongLong(&ok);
        if (!ok)
            return fail(QStringLiteral("not a volume id: %1 (%2)").arg(args.first(), usage));
    }
    const QString folder = args.size() > 1 ? args.at(1) : QString();
    return runInSession([volumeId, folder](Ombrisca &app) -> QCoro::Task<int> {
        safety::VolumeBrowser &browser = app.volumeBrowser();
        co_await browser.open();
        if (volumeId) {
            const auto &volumes = browser.entries();
            // The id is looked up among the listed volumes, so one the browser does not offer is
            // refused even if it is a valid number.
            const auto it = std::find_if(volumes.begin(), volumes.end(),
                                         [&](const safety::BrowserEntry &e) { return e.id == *volumeId; });
            if (it == volumes.end())
                co_return fail(QStringLiteral("no browsable volume with id %1").arg(*volumeId));
            // A copy is needed: navigate() changes what entries() returns, and the iterator points
            // into that list.
            safety::BrowserEntry level = *it;
            // The folder as copies store it: below the scan folder, "/"-separated.
            level.relPath = folder;
            // "2021/Trip//" becomes "2021/Trip", and "/" becomes empty, which leaves the volume's
            // own top level.
            while (level.relPath.endsWith(QLatin1Char('/')))
                level.relPath.chop(1);
            // The label is the last part of the path, "Trip" for "2021/Trip". Without a folder the
            // volume's label stays.
            if (!level.relPath.isEmpty())
                level.label = level.relPath.section(QLatin1Char('/'), -1);
            co_await browser.navigate(level, 0);
        }
        // Entries are fetched again here because the level may have changed. Lines end without a
        // flush, and one flush follows the loop.
        for (const auto &e : browser.entries())
            std::cout << entryJson(e).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
        std::cout.flush();
        co_return 0;
    });
}

} // namespace ombrisca::cli
