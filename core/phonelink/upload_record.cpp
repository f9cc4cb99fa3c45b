/*
 * Splits a phone's upload request into its JSON fields and its Base64 content, reads the file's
 * description and works out where the file goes on disk. parseUploadCommand tries to lift the
 * large Base64 text out before parsing, so that the JSON parser handles only the small remainder,
 * and falls back to parsing everything. parseUploadRecord reads fields leniently, leaving missing
 * or mistyped ones empty or at a default. uploadDestination is where a name or folder that could
 * lead outside the base is refused.
 */
#include "core/phonelink/upload_record.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QRegularExpression>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <limits>

#include "core/catalogue/codes.h"

namespace ombrisca::phonelink {

namespace {

using Json = nlohmann::json;

// A number sent as text, such as "45.1", gives none, as does a missing key.
std::optional<double> number(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_number() ? std::optional<double>(it->get<double>()) : std::nullopt;
}

// A piece of a path the phone names: no empty, "." or ".." names, and no
// separators of either kind.
bool isPlainName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
           && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'));
}

// The span of the text of a top-level-looking `"bytes": "…"` whose escapes
// are only those a Base64 text can carry in JSON ("\/" and line breaks).
// None when there is no such key or its text has other escapes.
std::optional<std::pair<qsizetype, qsizetype>> bytesSpan(const QByteArray &request)
{
    // This finds the first occurrence anywhere, even in a nested object, so the caller has to
    // confirm that it is the right key.
    const qsizetype key = request.indexOf("\"bytes\"");
    if (key < 0)
        return std::nullopt;
    qsizetype at = key + 7;
    const auto skipSpace = [&]() {
        while (at < request.size() && (request[at] == ' ' || request[at] == '\t' || request[at] == '\n' || request[at] == '\r'))
            ++at;
    };
    skipSpace();
    if (at >= request.size() || request[at] != ':')
        return std::nullopt;
    ++at;
    skipSpace();
    if (at >= request.size() || request[at] != '"')
        return std::nullopt;
    // The span runs from just after the opening quote up to the closing one, which stays outside
    // it. For {"bytes":"QUJD"} it is 10 to 14.
    const qsizetype start = ++at;
    while (at < request.size() && request[at] != '"') {
        if (request[at] == '\\') {
            if (at + 1 >= request.size() || !QByteArrayView("/nrt").contains(request[at + 1]))
                return std::nullopt;
            ++at;
        }
        ++at;
    }
    // The text ran out before a closing quote.
    if (at >= request.size())
        return std::nullopt;
    return std::pair{start, at};
}

} // namespace

// Throws when the request is not valid JSON or not an object, so callers must be ready for
// exceptions. On return the body no longer holds "bytes", whichever way it was read.
UploadCommand parseUploadCommand(const QByteArray &request)
{
    UploadCommand command;
    if (const auto span = bytesSpan(request)) {
        // Both quotes stay, so "bytes":"QUJD" becomes "bytes":"" and the remainder is still valid
        // JSON.
        QByteArray rest = request.left(span->first) + request.mid(span->second);
        // With exceptions off, a failed parse gives a discarded value, which is not an object, and
        // control falls through to the full parse below.
        command.body = Json::parse(rest.constData(), rest.constData() + rest.size(), nullptr, false);
        // Only when the key cut out was the command's own: a "bytes" inside
        // a nested object, or a second one, means reading it all the slow way.
        const auto it = command.body.is_object() ? command.body.find("bytes") : command.body.end();
        if (it != command.body.end() && it->is_string() && it->get_ref<const std::string &>().empty()) {
            command.base64 = request.mid(span->first, span->second - span->first);
            // JSON writers may escape "/" and keep line breaks of wrapped
            // Base64 as "\n"; neither belongs to the content.
            command.base64.replace("\\/", "/").replace("\\n", "").replace("\\r", "").replace("\\t", "");
            command.body.erase(it);
            return command;
        }
    }
    command.body = Json::parse(request.constData(), request.constData() + request.size());
    if (!command.body.is_object())
        throw std::runtime_error("la richiesta non è un oggetto JSON");
    if (const auto it = command.body.find("bytes"); it != command.body.end()) {
        // A value that is not text is dropped and leaves the content empty.
        if (it->is_string())
            command.base64 = QByteArray::fromStdString(it->get<std::string>());
        command.body.erase(it);
    }
    return command;
}

// Missing and wrongly typed values both come back empty. For a file's name that is enough for
// uploadDestination to refuse it.
QString jsonText(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

std::optional<qint64> jsonInteger(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number())
        return std::nullopt;
    if (it->is_number_float()) {
        // Beyond the range of a 64-bit integer (JSON numbers have none) is
        // as good as no number.
        const double value = it->get<double>();
        // Converting a double outside the target's range is undefined behaviour, so the bound sits
        // a little below 2^63, about 9.223e18. Written as a negation, the test also turns away
        // NaN.
        if (!(value > -9.2e18 && value < 9.2e18))
            return std::nullopt;
        // The fraction is cut off towards zero: 12.9 gives 12.
        return qint64(value);
    }
    // Larger unsigned values would turn negative when read as qint64.
    if (it->is_number_unsigned() && it->get<quint64>() > quint64(std::numeric_limits<qint64>::max()))
        return std::nullopt;
    return it->get<qint64>();
}

UploadRecord parseUploadRecord(const Json &file)
{
    UploadRecord record;
    if (!file.is_object())
        return record;
    record.id = jsonText(file, "id");
    record.name = jsonText(file, "name");
    record.size = jsonInteger(file, "size");
    // Zero stands for an unknown date, for which uploadDestination uses the current year.
    record.createdAt = jsonInteger(file, "created_at").value_or(0);
    record.lat = number(file, "lat");
    record.lng = number(file, "lng");
    record.folder = jsonText(file, "folder");
    // The type may come as a numeric code, translated through the catalogue, or as text, taken as
    // it is. The label then selects the destination folder.
    if (const auto it = file.find("mediaType"); it != file.end() && !it->is_null()) {
        if (it->is_number_integer())
            record.label = codes::mediaTypeLabel(int(it->get<qint64>()));
        else if (it->is_string())
            record.label = QString::fromStdString(it->get<std::string>());
    }
    if (const auto it = file.find("isVideoRoot"); it != file.end() && it->is_boolean())
        record.isVideoRoot = it->get<bool>();
    return record;
}

bool isWhatsAppRecord(const UploadRecord &record)
{
    return record.folder.toLower().contains(QLatin1String("whatsapp"));
}

// Returns none when the name is not a plain one, or when the folder is absolute, starts with a
// drive letter or contains "..".
std::optional<QString> uploadDestination(const QString &base, const UploadRecord &record, int currentYear)
{
    if (!isPlainName(record.name))
        return std::nullopt;
    const QString folder = record.folder;
    // The split below skips empty parts, so without this check a leading separator would vanish
    // and an absolute path would pass as a relative one.
    if (folder.startsWith(QLatin1Char('/')) || folder.startsWith(QLatin1Char('\\'))
        || (folder.size() >= 2 && folder[1] == QLatin1Char(':')))
        return std::nullopt;
    QStringList parts;
    // Both separators split, and "." and empty parts drop out: "Trips//Rome\Day1/." becomes
    // "Trips/Rome/Day1".
    for (const QString &part : folder.split(QRegularExpression(QStringLiteral("[/\\\\]")), Qt::SkipEmptyParts)) {
        if (part == QLatin1String(".."))
            return std::nullopt;
        if (part != QLatin1String("."))
            parts << part;
    }
    const QString relativeFolder = parts.join(QLatin1Char('/'));
    const bool ownFolder = !relativeFolder.isEmpty() && folder != QLatin1String("Camera");
    // The timestamp is in milliseconds and the year is taken in local time: 1700000000000 falls in
    // 2023.
    const int year = record.createdAt >= 1 ? QDateTime::fromMSecsSinceEpoch(record.createdAt).date().year() : currentYear;
    const QString camera = QStringLiteral("Pictures/DCIM/Camera/%1").arg(year);
    QString sub;
    if (record.label == QLatin1String("photo"))
        sub = ownFolder ? QStringLiteral("Pictures/") + relativeFolder : camera;
    else if (record.label == QLatin1String("video"))
        sub = ownFolder ? (record.isVideoRoot ? QStringLiteral("Videos/") : QStringLiteral("Pictures/")) + relativeFolder
                        : camera;
    else if (record.label == QLatin1String("audio"))
        sub = QStringLiteral("Music");
    else
        sub = QStringLiteral("Documents");
    // A photo "a.jpg" from 2023 with folder "Camera" goes to Pictures/DCIM/Camera/2023/a.jpg under
    // the base; with folder "Trips" it goes to Pictures/Trips/a.jpg.
    return QDir(base).filePath(sub + QLatin1Char('/') + record.name);
}

// The suffix follows the full name, extension included: part 3 of "a.jpg" is "a.jpg.c3", next to
// the destination.
QString partFilePath(const QString &destination, qint64 index)
{
    return destination + QStringLiteral(".c") + QString::number(index);
}

} // namespace ombrisca::phonelink
