/*
 * Asks ffprobe for a video's container tags as JSON, picks the first location tag that holds text
 * and turns that text into a latitude and longitude pair.
 */
#include "core/media/video_position.h"

#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include <string>

#include "core/media/external_tool.h"

namespace ombrisca::media {

std::optional<std::pair<double, double>> parseIso6709(const QString &text)
{
    // The two numbers must touch, each with its own sign, since the second sign is the only
    // separator: "+45.4642+009.1900+120/" gives 45.4642 and 9.19, and the altitude is ignored.
    static const QRegularExpression position(QStringLiteral("([+-]\\d+\\.?\\d*)([+-]\\d+\\.?\\d*)"));
    const QRegularExpressionMatch match = position.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const double lat = match.captured(1).toDouble();
    const double lng = match.captured(2).toDouble();
    if (lat == 0 && lng == 0)
        return std::nullopt;
    return std::pair{lat, lng};
}

QCoro::Task<std::optional<std::pair<double, double>>> probeVideoPosition(QString ffprobe, QString path)
{
    // The "file:" prefix keeps ffprobe from reading a name with a colon as a protocol, or one with
    // a leading dash as an option.
    const ToolRun run = co_await runTool(ffprobe,
                                         {QStringLiteral("-v"), QStringLiteral("quiet"), QStringLiteral("-print_format"),
                                          QStringLiteral("json"), QStringLiteral("-show_format"),
                                          QStringLiteral("file:") + path},
                                         10'000, 1024 * 1024);
    if (!run.ok() || run.output.isEmpty())
        co_return std::nullopt;
    using Json = nlohmann::json;
    const Json probe = Json::parse(run.output.constData(), run.output.constData() + run.output.size());
    // A missing "format" or "tags" becomes an empty object, so the loop finds nothing instead of
    // throwing.
    const Json tags = probe.value("format", Json::object()).value("tags", Json::object());
    for (const char *key : {"location", "location-eng", "com.apple.quicktime.location.ISO6709"}) {
        if (tags.contains(key) && tags[key].is_string())
            co_return parseIso6709(QString::fromStdString(tags[key].get<std::string>()));
    }
    co_return std::nullopt;
}

} // namespace ombrisca::media
