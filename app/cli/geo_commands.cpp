/*
 * Writes a position given on the command line to one catalogued file. The hash's form and both
 * coordinates are checked before a session starts; whether the file exists is known only from the
 * geotagger's answer.
 */
#include "app/cli/commands.h"
#include "app/cli/session.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <iostream>
#include <optional>

#include "core/geo/geotagger.h"

namespace ombrisca::cli {

namespace {

// A coordinate in degrees within ±limit; none for anything else.
std::optional<double> degrees(const QString &text, double limit)
{
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    // The finite test is needed for "nan", which can parse as a number and is neither below nor
    // above a limit. The limits themselves are accepted: with 90, "90" passes and "90.5" does not.
    if (!ok || !std::isfinite(value) || value < -limit || value > limit)
        return std::nullopt;
    return value;
}

} // namespace

int geotag(const QStringList &args)
{
    const QString usage = QStringLiteral("usage: geotag HASH LAT LNG");
    if (args.size() != 3)
        return fail(usage);
    if (!looksLikeHash(args.at(0)))
        return fail(QStringLiteral("not a content hash: %1 (%2)").arg(args.at(0), usage));
    const std::optional<double> lat = degrees(args.at(1), 90);
    const std::optional<double> lng = degrees(args.at(2), 180);
    if (!lat || !lng)
        return fail(QStringLiteral("latitude -90..90 and longitude -180..180 in degrees, such as 45.4642 9.19 (%1)")
                        .arg(usage));
    const QString hash = args.at(0);
    // The optionals are unwrapped in the capture, after the check above has shown that both hold a
    // value.
    return runInSession([hash, lat = *lat, lng = *lng](Ombrisca &app) -> QCoro::Task<int> {
        if (!co_await app.geotagger().writeGeotagSingle(hash, lat, lng))
            co_return fail(QStringLiteral("no file with content hash %1 in the catalogue").arg(hash));
        nlohmann::ordered_json out;
        out["hash"] = hash.toStdString();
        // The parsed number is printed, not the text given, so "45.50" comes back as 45.5.
        out["lat"] = lat;
        out["lng"] = lng;
        std::cout << out.dump() << std::endl;
        co_return 0;
    });
}

} // namespace ombrisca::cli
