#include "core/media/tiff_exif.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <cstring>

#include "core/base/format.h"

namespace ombrisca::media::tiffexif {

namespace {

constexpr quint16 kTypeAscii = 2;
constexpr quint16 kTypeLong = 4;
constexpr quint16 kTypeRational = 5;
constexpr quint16 kTypeSRational = 10;
constexpr quint16 kTypeIfd = 13;

constexpr quint16 kTagDateTime = 0x0132;
constexpr quint16 kTagExifIfd = 0x8769;
constexpr quint16 kTagGpsIfd = 0x8825;
constexpr quint16 kTagDateTimeOriginal = 0x9003;
constexpr quint16 kTagLatRef = 1;
constexpr quint16 kTagLat = 2;
constexpr quint16 kTagLngRef = 3;
constexpr quint16 kTagLng = 4;

// Thrown inside the reader when the layout is not the plain one; turned into
// "undecided" at the top.
struct Undecided
{
};

class Tiff
{
public:
    explicit Tiff(QByteArrayView bytes) : m_data(reinterpret_cast<const unsigned char *>(bytes.data())), m_size(quint64(bytes.size()))
    {
        if (m_size < 8)
            throw Undecided{};
        if (m_data[0] == 'I' && m_data[1] == 'I' && m_data[2] == 42 && m_data[3] == 0)
            m_little = true;
        else if (m_data[0] == 'M' && m_data[1] == 'M' && m_data[2] == 0 && m_data[3] == 42)
            m_little = false;
        else
            throw Undecided{};
    }

    quint64 u16(quint64 at) const
    {
        need(at, 2);
        return m_little ? quint64(m_data[at]) | quint64(m_data[at + 1]) << 8
                        : quint64(m_data[at]) << 8 | quint64(m_data[at + 1]);
    }
    quint64 u32(quint64 at) const
    {
        need(at, 4);
        const unsigned char *p = m_data + at;
        return m_little ? quint64(p[0]) | quint64(p[1]) << 8 | quint64(p[2]) << 16 | quint64(p[3]) << 24
                        : quint64(p[0]) << 24 | quint64(p[1]) << 16 | quint64(p[2]) << 8 | quint64(p[3]);
    }
    void need(quint64 at, quint64 length) const
    {
        if (at > m_size || length > m_size - at)
            throw Undecided{};
    }
    const unsigned char *data() const { return m_data; }

private:
    const unsigned char *m_data;
    quint64 m_size;
    bool m_little = true;
};

struct Entry
{
    quint16 type = 0;
    quint64 count = 0;
    quint64 valueAt = 0; // where the value bytes are
};

quint64 typeSize(quint16 type)
{
    switch (type) {
    case 1: case 2: case 6: case 7:
        return 1;
    case 3: case 8:
        return 2;
    case 4: case 9: case 11: case 13:
        return 4;
    case 5: case 10: case 12:
        return 8;
    default:
        return 0;
    }
}

// The entries of one directory that we care about, by tag.
QHash<quint16, Entry> readIfd(const Tiff &tiff, quint64 offset, std::initializer_list<quint16> wanted)
{
    QHash<quint16, Entry> found;
    if (offset < 8)
        throw Undecided{};
    const quint64 count = tiff.u16(offset);
    tiff.need(offset + 2, count * 12);
    for (quint64 i = 0; i < count; ++i) {
        const quint64 at = offset + 2 + i * 12;
        const quint16 tag = quint16(tiff.u16(at));
        if (std::find(wanted.begin(), wanted.end(), tag) == wanted.end())
            continue;
        if (found.contains(tag))
            throw Undecided{}; // a repeated tag: let the library settle it
        Entry e;
        e.type = quint16(tiff.u16(at + 2));
        e.count = tiff.u32(at + 4);
        const quint64 unit = typeSize(e.type);
        if (unit == 0 || e.count > (quint64(1) << 20))
            throw Undecided{};
        const quint64 length = unit * e.count;
        // Empty values, and values said to lie inside the header, are
        // damage that general readers each handle their own way.
        if (e.count == 0)
            throw Undecided{};
        e.valueAt = length <= 4 ? at + 8 : tiff.u32(at + 8);
        if (length > 4 && e.valueAt < 8)
            throw Undecided{};
        tiff.need(e.valueAt, length);
        found.insert(tag, e);
    }
    return found;
}

QString ascii(const Tiff &tiff, const Entry &e)
{
    if (e.type != kTypeAscii)
        throw Undecided{};
    QByteArray text(reinterpret_cast<const char *>(tiff.data() + e.valueAt), qsizetype(e.count));
    while (text.endsWith('\0'))
        text.chop(1);
    // Text tags are meant to be 7-bit; anything else is left to the library.
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80)
            throw Undecided{};
    }
    return QString::fromLatin1(text);
}

QStringList rationals(const Tiff &tiff, const Entry &e)
{
    if (e.type != kTypeRational && e.type != kTypeSRational)
        throw Undecided{};
    QStringList parts;
    for (quint64 i = 0; i < e.count; ++i) {
        const quint64 num = tiff.u32(e.valueAt + i * 8);
        const quint64 den = tiff.u32(e.valueAt + i * 8 + 4);
        if (e.type == kTypeRational)
            parts << QStringLiteral("%1/%2").arg(argText(num), argText(den));
        else
            parts << QStringLiteral("%1/%2").arg(argText(qint32(quint32(num))), argText(qint32(quint32(den))));
    }
    return parts;
}

quint64 pointer(const Tiff &tiff, const Entry &e)
{
    if ((e.type != kTypeLong && e.type != kTypeIfd) || e.count != 1)
        throw Undecided{};
    return tiff.u32(e.valueAt);
}

Tags readTiff(QByteArrayView block)
{
    const Tiff tiff(block);
    Tags tags;
    const quint64 ifd0 = tiff.u32(4);
    QSet<quint64> visited{ifd0};
    const auto first = readIfd(tiff, ifd0, {kTagDateTime, kTagExifIfd, kTagGpsIfd});
    if (first.contains(kTagDateTime))
        tags.dateTime = ascii(tiff, first[kTagDateTime]);
    if (first.contains(kTagExifIfd)) {
        const quint64 at = pointer(tiff, first[kTagExifIfd]);
        if (visited.contains(at))
            throw Undecided{};
        visited.insert(at);
        const auto exif = readIfd(tiff, at, {kTagDateTimeOriginal});
        if (exif.contains(kTagDateTimeOriginal))
            tags.dateTimeOriginal = ascii(tiff, exif[kTagDateTimeOriginal]);
    }
    if (first.contains(kTagGpsIfd)) {
        const quint64 at = pointer(tiff, first[kTagGpsIfd]);
        if (visited.contains(at))
            throw Undecided{};
        const auto gps = readIfd(tiff, at, {kTagLatRef, kTagLat, kTagLngRef, kTagLng});
        if (gps.contains(kTagLat))
            tags.latitude = rationals(tiff, gps[kTagLat]);
        if (gps.contains(kTagLatRef))
            tags.latitudeRef = ascii(tiff, gps[kTagLatRef]);
        if (gps.contains(kTagLng))
            tags.longitude = rationals(tiff, gps[kTagLng]);
        if (gps.contains(kTagLngRef))
            tags.longitudeRef = ascii(tiff, gps[kTagLngRef]);
    }
    return tags;
}

// The TIFF block of a JPEG's first EXIF segment, or none when the JPEG has
// none before its image data; throws Undecided when the segments cannot be
// followed up to the image data within the bytes given.
std::optional<QByteArrayView> jpegExifBlock(QByteArrayView bytes)
{
    const auto *d = reinterpret_cast<const unsigned char *>(bytes.data());
    const quint64 size = quint64(bytes.size());
    quint64 pos = 2;
    std::optional<QByteArrayView> exif;
    // Walk every segment up to the image data, as a full reader does: a file
    // whose headers are cut short or damaged before that point is not one
    // this reader vouches for.
    while (true) {
        if (pos + 4 > size)
            throw Undecided{};
        if (d[pos] != 0xFF)
            throw Undecided{};
        const unsigned char marker = d[pos + 1];
        if (marker == 0xFF) { // fill byte
            ++pos;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9)
            return exif; // image data reached
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            pos += 2;
            continue;
        }
        const quint64 length = quint64(d[pos + 2]) << 8 | d[pos + 3];
        if (length < 2 || pos + 2 + length > size)
            throw Undecided{};
        if (!exif && marker == 0xE1 && length >= 8 && std::memcmp(d + pos + 4, "Exif\0\0", 6) == 0)
            exif = bytes.sliced(qsizetype(pos + 10), qsizetype(length - 8));
        pos += 2 + length;
    }
}

} // namespace

std::optional<Tags> read(QByteArrayView bytes)
{
    try {
        const auto *d = reinterpret_cast<const unsigned char *>(bytes.data());
        if (bytes.size() >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) {
            const auto block = jpegExifBlock(bytes);
            if (!block)
                return Tags{};
            return readTiff(*block);
        }
        if (bytes.size() >= 4 && ((d[0] == 'I' && d[1] == 'I' && d[2] == 42 && d[3] == 0)
                                  || (d[0] == 'M' && d[1] == 'M' && d[2] == 0 && d[3] == 42))) {
            // Canon's CR2 starts the same way and keeps its EXIF in the same
            // directories; other raw layouts have their own magic and go to
            // the library.
            return readTiff(bytes);
        }
        return std::nullopt;
    } catch (const Undecided &) {
        return std::nullopt;
    }
}

} // namespace ombrisca::media::tiffexif
