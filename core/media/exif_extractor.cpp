#include "core/media/exif_extractor.h"

#include <QFile>
#include <QStringList>

#include <exiv2/exiv2.hpp>

#include <cmath>
#include <mutex>

#include "core/media/local_time.h"

namespace ombrisca::media {

namespace {

void initialiseExiv2Once()
{
    static std::once_flag once;
    std::call_once(once, []() {
        // The library reports problems on stderr by default; a damaged photo
        // is an ordinary event here and gives an empty result instead.
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        // HEIC/HEIF/AVIF support is off unless asked for.
        Exiv2::enableBMFF(true);
        // The XMP toolkit must be set up before several threads may use it.
        Exiv2::XmpParser::initialize();
    });
}

// A whole decimal number, with an optional sign and nothing else.
std::optional<qint64> strictInt(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    qsizetype i = 0;
    if (text[0] == QLatin1Char('-') || text[0] == QLatin1Char('+'))
        i = 1;
    if (i == text.size())
        return std::nullopt;
    for (qsizetype j = i; j < text.size(); ++j) {
        if (text[j] < QLatin1Char('0') || text[j] > QLatin1Char('9'))
            return std::nullopt;
    }
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

std::optional<double> strictReal(const QString &text)
{
    if (text.isEmpty() || text != text.trimmed())
        return std::nullopt;
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<double> component(const QString &part)
{
    const qsizetype slash = part.indexOf(QLatin1Char('/'));
    if (slash < 0)
        return strictReal(part);
    const auto a = strictReal(part.left(slash));
    const auto b = strictReal(part.mid(slash + 1));
    // A zero denominator is a damaged tag, not an infinite angle.
    if (!a || !b || *b == 0.0)
        return std::nullopt;
    return *a / *b;
}

std::optional<QString> printable(const Exiv2::ExifData &data, const char *key)
{
    const auto it = data.findKey(Exiv2::ExifKey(key));
    if (it == data.end())
        return std::nullopt;
    return QString::fromStdString(it->toString());
}

// The components of a tag as the printable list shows them ("45", "1234/100").
std::optional<QStringList> printableList(const Exiv2::ExifData &data, const char *key)
{
    const auto it = data.findKey(Exiv2::ExifKey(key));
    if (it == data.end())
        return std::nullopt;
    QStringList parts;
    const long count = it->count();
    if (it->typeId() == Exiv2::asciiString) {
        // A text tag prints as its text: "[a, b, c]" style lists are split.
        QString text = QString::fromStdString(it->toString());
        text.remove(QLatin1Char('[')).remove(QLatin1Char(']'));
        for (const QString &p : text.split(QLatin1Char(',')))
            parts << p.trimmed();
        return parts;
    }
    for (long i = 0; i < count; ++i)
        parts << QString::fromStdString(it->toString(i)).trimmed();
    return parts;
}

std::optional<double> coordinate(const Exiv2::ExifData &data, const char *valueKey, const char *refKey,
                                 const char *negativeRef)
{
    const auto parts = printableList(data, valueKey);
    if (!parts)
        return std::nullopt;
    auto value = ExifExtractor::parseDegrees(*parts);
    if (!value)
        return std::nullopt;
    const auto ref = printable(data, refKey);
    if (ref && *ref == QLatin1String(negativeRef))
        value = -*value;
    return value;
}

} // namespace

std::optional<QDateTime> ExifExtractor::parseDateTime(const QString &text)
{
    const QStringList halves = text.split(QLatin1Char(' '));
    if (halves.size() != 2)
        return std::nullopt;
    const QStringList date = halves[0].split(QLatin1Char(':'));
    const QStringList time = halves[1].split(QLatin1Char(':'));
    if (date.size() != 3 || time.size() != 3)
        return std::nullopt;
    qint64 fields[6];
    for (int i = 0; i < 6; ++i) {
        const auto value = strictInt(i < 3 ? date[i] : time[i - 3]);
        if (!value)
            return std::nullopt;
        fields[i] = *value;
    }
    // "0000:00:00 00:00:00" is how cameras without a clock say "unknown".
    if (fields[0] == 0 && fields[1] == 0 && fields[2] == 0)
        return std::nullopt;
    return rolledLocalDateTime(fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]);
}

std::optional<double> ExifExtractor::parseDegrees(const QStringList &components)
{
    if (components.size() != 3)
        return std::nullopt;
    double parts[3];
    for (int i = 0; i < 3; ++i) {
        const auto value = component(components[i].trimmed());
        if (!value)
            return std::nullopt;
        parts[i] = *value;
    }
    const double degrees = parts[0] + parts[1] / 60.0 + parts[2] / 3600.0;
    if (!std::isfinite(degrees))
        return std::nullopt;
    return degrees;
}

ExifData ExifExtractor::fromBytes(const QByteArray &head)
{
    ExifData result;
    if (head.isEmpty())
        return result;
    initialiseExiv2Once();
    try {
        const qsizetype size = std::min<qsizetype>(head.size(), kExifHeadBytes);
        auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte *>(head.constData()), long(size));
        if (image.get() == nullptr)
            return result;
        image->readMetadata();
        const Exiv2::ExifData &data = image->exifData();
        if (data.empty())
            return result;

        auto when = printable(data, "Exif.Photo.DateTimeOriginal");
        if (!when)
            when = printable(data, "Exif.Image.DateTime");
        if (when)
            result.dateTaken = parseDateTime(*when);
        result.lat = coordinate(data, "Exif.GPSInfo.GPSLatitude", "Exif.GPSInfo.GPSLatitudeRef", "S");
        result.lng = coordinate(data, "Exif.GPSInfo.GPSLongitude", "Exif.GPSInfo.GPSLongitudeRef", "W");
        return result;
    } catch (...) {
        // Damaged or truncated metadata: nothing is known.
        return ExifData{};
    }
}

ExifData ExifExtractor::extract(const QString &path)
{
    try {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return fromBytes(file.read(kExifHeadBytes));
    } catch (...) {
        return {};
    }
}

} // namespace ombrisca::media
