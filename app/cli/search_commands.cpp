/*
 * Runs one text search over the catalogue and prints each file found as a JSON line on standard
 * output. The arguments are checked before a session opens, so a bad call ends without touching
 * the catalogue. The search gives hits, which become pins; with --geocode the pins then pass
 * through the place merge, driven by callbacks that read and write one local list. The hits stay
 * alive beside the pins until printing, because each line looks up its hit by hash to say what
 * matched.
 */
#include "app/cli/commands.h"
#include "app/cli/session.h"

#include <nlohmann/json.hpp>

#include <QHash>

#include <iostream>

#include "core/geo/pin_queries.h"
#include "core/platform/app_paths.h"
#include "core/platform/platform.h"
#include "core/search/geo_merge.h"
#include "core/search/search_controller.h"
#include "core/search/search_queries.h"

namespace ombrisca::cli {

namespace {

struct SearchOptions
{
    QString text;
    search::SearchMode mode = search::SearchMode::Partial;
    // Also the files taken where the text names a place.
    bool geocode = false;
    std::optional<int> logLevel;
};

// Gives nullopt for a call that does not fit and leaves the message to searchFiles(). Options may
// stand on either side of the text, so "--exact rome" and "rome --exact" come out the same.
std::optional<SearchOptions> parseSearch(const QStringList &args)
{
    SearchOptions options;
    // Kept apart from the text itself, so that an empty argument still counts as the text and a
    // second one after it is refused.
    bool haveText = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        if (arg == QLatin1String("--exact"))
            options.mode = search::SearchMode::Exact;
        else if (arg == QLatin1String("--geocode"))
            options.geocode = true;
        else if (arg == QLatin1String("--log-level")) {
            bool ok = false;
            // value() gives an empty string past the end of the list, so --log-level as the last
            // argument fails the conversion instead of reading out of range.
            const int level = args.value(++i).toInt(&ok);
            if (!ok || level < 0 || level > 2)
                return std::nullopt;
            options.logLevel = level;
        } else if (arg.startsWith(QLatin1String("--")) || haveText)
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

// A missing value becomes JSON null; a 0 would read as a real position on the equator or the prime
// meridian.
nlohmann::ordered_json coordinate(const std::optional<double> &value)
{
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
}

// One file found: a text hit (with what matched), or a file of the place's
// area (matched_field "place").
void printPin(const geo::PhotoPin &pin, const search::SearchHit *hit, geo::LocalClock &clock)
{
    nlohmann::ordered_json out;
    out["hash"] = pin.id.toString().toStdString();
    out["name"] = pin.name.toStdString();
    out["date"] = pin.createdAt ? nlohmann::ordered_json(pin.dateText(clock).toStdString()) : nlohmann::ordered_json();
    out["lat"] = hit ? coordinate(hit->lat) : coordinate(pin.lat);
    out["lng"] = hit ? coordinate(hit->lng) : coordinate(pin.lng);
    out["path"] = pin.path.toStdString();
    out["copies"] = pin.copies;
    out["is_safe"] = pin.isSafe;
    out["matched_field"] = hit ? search::matchedFieldName(hit->matched).toStdString() : std::string("place");
    // By default dump() throws on text that is not valid UTF-8; with replace it writes U+FFFD
    // there, so one odd name cannot end the listing. The indent of -1 keeps the object on one
    // line.
    std::cout << out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
}

// The place lookup the window runs after a search, on these hits: the hits
// with the files taken in the place's area merged in, as the window would
// list them.
QCoro::Task<geo::Pins> mergePlace(Ombrisca &app, QString text, geo::Pins hits)
{
    if (!search::SearchController::mayNamePlace(text))
        co_return hits;
    search::Geocoder geocoder;
    // The merge reads this list through results and replaces it through setResults. If it never
    // calls setResults, the hits go back as they came.
    geo::Pins result = hits;
    DbPrefs *prefs = app.prefs();
    // Answers for the window. The generation is fixed at 1, the same number handed to the merge
    // below, so this search never counts as overtaken by a newer one. The place label goes to
    // standard error, which leaves standard output to the JSON lines, and the map and thumbnail
    // callbacks have nothing to update.
    search::GeoMergeContext context{
        .geocoder = geocoder,
        .db = *app.db(),
        .log = app.searchLog(),
        .config = [prefs]() -> QCoro::Task<search::GeocoderConfig> { co_return co_await search::readGeocoderConfig(*prefs); },
        .currentGeneration = []() { return 1; },
        .alive = []() { return true; },
        .results = [&result]() { return result; },
        .setPlace = [](const QString &label) { std::cerr << "place: " << label.toStdString() << '\n'; },
        .moveMap = [](const QString &, std::optional<QDateTime>) {},
        .setResults = [&result](const geo::Pins &merged) { result = merged; },
        .setMapPins = [](const geo::Pins &) {},
        .bumpThumbs = []() {},
    };
    // Awaited before returning, because the context refers to the geocoder and to result, which
    // live in this coroutine.
    co_await search::mergeGeoResultsForSearch(text, 1, std::move(context));
    co_return result;
}

} // namespace

int searchFiles(const QStringList &args)
{
    const std::optional<SearchOptions> options = parseSearch(args);
    if (!options)
        return fail(QStringLiteral("usage: search TEXT [--exact] [--geocode] [--log-level 0|1|2]"));
    if (search::isSearchCommand(options->text))
        return fail(QStringLiteral("%1 is a command of the search field, not a text to search").arg(options->text));
    return runInSession([options = *options](Ombrisca &app) -> QCoro::Task<int> {
        const geo::DrivePreference preference =
            geo::drivePreference(platform::current().pathStyle(), userProfileDir(), app.volumeRoots);
        const QList<search::SearchHit> hits =
            co_await search::runTextSearch(*app.db(), options.text, options.mode, preference);
        geo::Pins pins = search::searchPins(hits, app.volumeRoots);
        // Set before the place merge, which is given this log; without the option the level stays
        // as it is.
        if (options.logLevel)
            app.searchLog().setLevel(*options.logLevel);
        if (options.geocode)
            pins = co_await mergePlace(app, options.text, pins);
        // Points into hits, which is const and lives as long as this coroutine, so the pointers
        // stay valid. A file that only the place merge brought in has no entry: value() gives null
        // and printPin() writes "place" for it.
        QHash<QString, const search::SearchHit *> byHash;
        for (const search::SearchHit &hit : hits)
            byHash.insert(hit.hash, &hit);
        geo::LocalClock clock;
        for (const geo::PinRef &pin : pins)
            printPin(*pin, byHash.value(pin->id), clock);
        std::cout.flush();
        // Finding nothing also ends with 0; the sign of it is that no line was printed.
        co_return 0;
    });
}

} // namespace ombrisca::cli
