#include "core/media/exif_extractor.h"

#include <QStringList>

#include <exiv2/exiv2.hpp>

#include <cmath>
#include <mutex>
#include <vector>

#include "core/base/file_names.h"
#include "core/media/local_time.h"
#include "core/media/tiff_exif.h"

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

// --- EXIF items of HEIF/AVIF files --------------------------------------------
//
// exiv2 0.27 finds the "Exif" item of a HEIF file but reads its position from
// `iloc` with fixed entry strides, which only fit files written without a base
// offset field; files written by libheif (and so by most converters and many
// phones) come out with offset 0 and no EXIF. When exiv2 finds nothing in an
// ISO-BMFF file, the item is located here and its TIFF block handed back to
// exiv2's own EXIF decoder. Everything is bounds-checked: the input is the
// first 128 KiB of an arbitrary file.

// Big-endian fields of a byte range, never reading outside it.
class FieldReader
{
public:
    FieldReader(const QByteArray &bytes, qsizetype begin, qsizetype end)
        : m_data(reinterpret_cast<const unsigned char *>(bytes.constData())), m_pos(begin), m_end(end)
    {
    }
    // Fields of 0, 1, 2, 4 or 8 bytes; a 0-byte field reads as 0.
    bool read(quint64 bytes, quint64 &value)
    {
        value = 0;
        if (bytes > 8 || quint64(m_end - m_pos) < bytes)
            return false;
        for (quint64 i = 0; i < bytes; ++i)
            value = (value << 8) | m_data[m_pos++];
        return true;
    }
    bool skip(qsizetype bytes)
    {
        if (bytes < 0 || m_end - m_pos < bytes)
            return false;
        m_pos += bytes;
        return true;
    }
    qsizetype pos() const { return m_pos; }

private:
    const unsigned char *m_data;
    qsizetype m_pos;
    qsizetype m_end;
};

struct Box
{
    QByteArray type;
    qsizetype body = 0; // first byte after the header
    qsizetype end = 0;
};

// The boxes directly inside [begin, end). A box that claims to run past the
// end (a truncated file) ends the list.
std::vector<Box> childBoxes(const QByteArray &bytes, qsizetype begin, qsizetype end)
{
    std::vector<Box> boxes;
    qsizetype pos = begin;
    while (end - pos >= 8) {
        FieldReader r(bytes, pos, end);
        quint64 size = 0;
        r.read(4, size);
        Box box;
        box.type = bytes.mid(pos + 4, 4);
        r.skip(4);
        if (size == 1 && !r.read(8, size))
            break;
        if (size == 0)
            size = quint64(end - pos);
        const qsizetype header = r.pos() - pos;
        if (size < quint64(header) || size > quint64(end - pos))
            break;
        box.body = r.pos();
        box.end = pos + qsizetype(size);
        boxes.push_back(box);
        pos = box.end;
    }
    return boxes;
}

const Box *findBox(const std::vector<Box> &boxes, const char *type)
{
    for (const Box &box : boxes) {
        if (box.type == type)
            return &box;
    }
    return nullptr;
}

std::optional<quint64> exifItemId(const QByteArray &bytes, const Box &iinf)
{
    FieldReader r(bytes, iinf.body, iinf.end);
    quint64 version = 0;
    if (!r.read(1, version) || !r.skip(3) || !r.skip(version == 0 ? 2 : 4))
        return std::nullopt;
    for (const Box &infe : childBoxes(bytes, r.pos(), iinf.end)) {
        if (infe.type != "infe")
            continue;
        FieldReader e(bytes, infe.body, infe.end);
        quint64 infeVersion = 0, id = 0;
        if (!e.read(1, infeVersion) || infeVersion < 2 || !e.skip(3))
            continue;
        if (!e.read(infeVersion == 2 ? 2 : 4, id) || !e.skip(2) || !e.skip(4))
            continue;
        if (bytes.mid(e.pos() - 4, 4) == "Exif")
            return id;
    }
    return std::nullopt;
}

// The bytes of one item: its extents, from the file itself (construction
// method 0) or from the `idat` box (method 1), all within the block read.
std::optional<QByteArray> itemBytes(const QByteArray &bytes, const Box &iloc, const Box *idat, quint64 itemId)
{
    FieldReader r(bytes, iloc.body, iloc.end);
    quint64 version = 0, sizes = 0, moreSizes = 0, count = 0;
    if (!r.read(1, version) || version > 2 || !r.skip(3) || !r.read(1, sizes) || !r.read(1, moreSizes)
        || !r.read(version < 2 ? 2 : 4, count))
        return std::nullopt;
    const quint64 offsetSize = sizes >> 4, lengthSize = sizes & 0x0f, baseSize = moreSizes >> 4;
    const quint64 indexSize = version == 0 ? 0 : (moreSizes & 0x0f);
    for (quint64 item = 0; item < count; ++item) {
        quint64 id = 0, method = 0, reference = 0, base = 0, extents = 0;
        if (!r.read(version < 2 ? 2 : 4, id))
            return std::nullopt;
        if (version > 0 && !r.read(2, method))
            return std::nullopt;
        method &= 0x0f;
        if (!r.read(2, reference) || !r.read(baseSize, base) || !r.read(2, extents))
            return std::nullopt;
        QByteArray out;
        bool usable = id == itemId && reference == 0 && (method == 0 || (method == 1 && idat));
        for (quint64 e = 0; e < extents; ++e) {
            quint64 index = 0, offset = 0, length = 0;
            if (!r.read(indexSize, index) || !r.read(offsetSize, offset) || !r.read(lengthSize, length))
                return std::nullopt;
            if (!usable)
                continue;
            const quint64 origin = method == 0 ? 0 : quint64(idat->body);
            const quint64 limit = method == 0 ? quint64(bytes.size()) : quint64(idat->end);
            // Each addition is checked against the limit before it is made.
            if (base > limit - origin || offset > limit - origin - base) {
                usable = false;
                continue;
            }
            const quint64 start = origin + base + offset;
            if (length == 0 && extents == 1)
                length = limit - start;
            if (length > limit - start || quint64(out.size()) + length > quint64(kExifHeadBytes)) {
                usable = false;
                continue;
            }
            out += bytes.mid(qsizetype(start), qsizetype(length));
        }
        if (id == itemId)
            return usable ? std::optional<QByteArray>(out) : std::nullopt;
    }
    return std::nullopt;
}

// The TIFF block of the "Exif" item of an ISO-BMFF image, if it lies within
// the bytes given.
std::optional<QByteArray> bmffExifTiff(const QByteArray &bytes)
{
    const std::vector<Box> top = childBoxes(bytes, 0, bytes.size());
    if (top.empty() || top.front().type != "ftyp")
        return std::nullopt;
    const Box *meta = findBox(top, "meta");
    if (!meta || meta->end - meta->body < 4)
        return std::nullopt;
    const std::vector<Box> inside = childBoxes(bytes, meta->body + 4, meta->end);
    const Box *iinf = findBox(inside, "iinf");
    const Box *iloc = findBox(inside, "iloc");
    if (!iinf || !iloc)
        return std::nullopt;
    const auto id = exifItemId(bytes, *iinf);
    if (!id)
        return std::nullopt;
    const auto item = itemBytes(bytes, *iloc, findBox(inside, "idat"), *id);
    if (!item)
        return std::nullopt;
    // The item starts with the offset of the TIFF header after this field
    // (usually 6, skipping "Exif\0\0").
    FieldReader r(*item, 0, item->size());
    quint64 tiffOffset = 0;
    if (!r.read(4, tiffOffset) || tiffOffset > quint64(item->size() - 4))
        return std::nullopt;
    return item->mid(4 + qsizetype(tiffOffset));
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
    // Plain JPEG and TIFF layouts are read directly; everything else, and
    // anything unusual in those, goes to the library.
    if (auto direct = fromBytesDirect(head))
        return *direct;
    return fromBytesWithLibrary(head);
}

std::optional<ExifData> ExifExtractor::fromBytesDirect(QByteArrayView head)
{
    const QByteArrayView block = head.first(std::min<qsizetype>(head.size(), kExifHeadBytes));
    if (const auto tags = tiffexif::read(block)) {
        ExifData result;
        const auto &when = tags->dateTimeOriginal ? tags->dateTimeOriginal : tags->dateTime;
        if (when)
            result.dateTaken = parseDateTime(*when);
        if (tags->latitude) {
            result.lat = parseDegrees(*tags->latitude);
            if (result.lat && tags->latitudeRef == QStringLiteral("S"))
                result.lat = -*result.lat;
        }
        if (tags->longitude) {
            result.lng = parseDegrees(*tags->longitude);
            if (result.lng && tags->longitudeRef == QStringLiteral("W"))
                result.lng = -*result.lng;
        }
        return result;
    }
    return std::nullopt;
}

ExifData ExifExtractor::fromBytesWithLibrary(const QByteArray &head)
{
    ExifData result;
    if (head.isEmpty())
        return result;
    initialiseExiv2Once();
    try {
        // Only the first 128 KiB count, whatever the caller passed.
        const QByteArray block =
            QByteArray::fromRawData(head.constData(), std::min<qsizetype>(head.size(), kExifHeadBytes));
        Exiv2::ExifData data;
        try {
            auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte *>(block.constData()),
                                                   long(block.size()));
            // exiv2's video parsers (QuickTime, RIFF, Matroska, ASF) yield
            // XMP, never EXIF, and the QuickTime one in 0.27 can loop for
            // minutes on a damaged header of under a kilobyte; they are not
            // run at all.
            const bool video = image.get() != nullptr && image->mimeType().rfind("video/", 0) == 0;
            if (image.get() != nullptr && !video) {
                image->readMetadata();
                data = image->exifData();
            }
        } catch (...) {
            // Damaged metadata; an ISO-BMFF file still gets the second try.
            data.clear();
        }
        if (data.empty()) {
            if (const auto tiff = bmffExifTiff(block); tiff && !tiff->isEmpty())
                Exiv2::ExifParser::decode(data, reinterpret_cast<const Exiv2::byte *>(tiff->constData()),
                                          uint32_t(tiff->size()));
        }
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
        // Only regular files hold photos: a FIFO or a device is not waited on.
        const auto head = readFileHead(path, kExifHeadBytes);
        return head ? fromBytes(*head) : ExifData{};
    } catch (...) {
        return {};
    }
}

} // namespace ombrisca::media
