#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

namespace ombrisca::media {

// Capture time and GPS position of a photo, each absent when the file does
// not tell.
struct ExifData
{
    std::optional<QDateTime> dateTaken; // local time
    std::optional<double> lat;
    std::optional<double> lng;

    bool isEmpty() const { return !dateTaken && !lat && !lng; }
};

inline constexpr qint64 kExifHeadBytes = 131'072;

class ExifExtractor
{
public:
    // Reads the first 128 KiB of the file and decodes EXIF from that block
    // alone (JPEG, TIFF-based raw files, PNG, HEIC/HEIF, WebP…). Never fails
    // and never logs: anything unreadable gives an empty result. Safe on any
    // thread.
    static ExifData extract(const QString &path);

    // The same over bytes already read (at most the first 128 KiB are used).
    static ExifData fromBytes(const QByteArray &head);

    // The fast reader alone: an answer only for plain JPEG and TIFF layouts
    // whose headers lie whole inside `head`, none when the full reading is
    // needed. Given more bytes it answers the same.
    static std::optional<ExifData> fromBytesDirect(QByteArrayView head);

    // The same through the general EXIF library alone, skipping the fast
    // reader of plain JPEG and TIFF layouts; tests compare the two.
    static ExifData fromBytesWithLibrary(const QByteArray &head);

    // The rules applied to the printable values of the tags, exposed for
    // tests: "YYYY:MM:DD HH:MM:SS" → local time; "[d, m, s]" components with
    // "a/b" rationals → degrees.
    static std::optional<QDateTime> parseDateTime(const QString &printable);
    static std::optional<double> parseDegrees(const QStringList &components);
};

} // namespace ombrisca::media
