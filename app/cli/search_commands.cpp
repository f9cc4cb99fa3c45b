#include "app/cli/commands.h"
#include "app/cli/session.h"

#include <nlohmann/json.hpp>

#include <iostream>

#include "core/geo/pin_queries.h"
#include "core/platform/app_paths.h"
#include "core/platform/platform.h"
#include "core/search/search_queries.h"

namespace ombrisca::cli {

namespace {

struct SearchOptions
{
    QString text;
    search::SearchMode mode = search::SearchMode::Partial;
};

std::optional<SearchOptions> parseSearch(const QStringList &args)
{
    SearchOptions options;
    bool haveText = false;
    for (const QString &arg : args) {
        if (arg == QLatin1String("--exact"))
            options.mode = search::SearchMode::Exact;
        else if (arg.startsWith(QLatin1String("--")) || haveText)
            return std::nullopt;
        else {
            options.text = arg;
            haveText = true;
        }
    }
    if (!haveText)
        return std::nullopt;
    return options;
}

nlohmann::ordered_json coordinate(const std::optional<double> &value)
{
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
}

} // namespace

int searchFiles(const QStringList &args)
{
    const std::optional<SearchOptions> options = parseSearch(args);
    if (!options)
        return fail(QStringLiteral("usage: search TEXT [--exact]"));
    if (search::isSearchCommand(options->text))
        return fail(QStringLiteral("%1 is a command of the search field, not a text to search").arg(options->text));
    return runInSession([options = *options](Ombrisca &app) -> QCoro::Task<int> {
        const geo::DrivePreference preference =
            geo::drivePreference(platform::current().pathStyle(), userProfileDir(), app.volumeRoots);
        const QList<search::SearchHit> hits =
            co_await search::runTextSearch(*app.db(), options.text, options.mode, preference);
        const geo::Pins pins = search::searchPins(hits, app.volumeRoots);
        geo::LocalClock clock;
        for (qsizetype i = 0; i < hits.size(); ++i) {
            const search::SearchHit &hit = hits[i];
            const geo::PhotoPin &pin = *pins[i];
            nlohmann::ordered_json out;
            out["hash"] = hit.hash.toStdString();
            out["name"] = hit.name.toStdString();
            out["date"] = pin.createdAt ? nlohmann::ordered_json(pin.dateText(clock).toStdString())
                                        : nlohmann::ordered_json();
            out["lat"] = coordinate(hit.lat);
            out["lng"] = coordinate(hit.lng);
            out["path"] = pin.path.toStdString();
            out["copies"] = hit.copies;
            out["is_safe"] = hit.isSafe;
            out["matched_field"] = search::matchedFieldName(hit.matched).toStdString();
            std::cout << out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
        }
        std::cout.flush();
        co_return 0;
    });
}

} // namespace ombrisca::cli
