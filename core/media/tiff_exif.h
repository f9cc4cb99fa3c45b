#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <optional>

// A small reader for the few EXIF tags the catalogue needs (capture time and
// GPS position), for the two layouts that carry nearly every photo: the EXIF
// segment of a JPEG and a bare TIFF (DNG and most raw files). It exists for
// speed: indexing decodes EXIF for every photo, and a general library decodes
// every tag of every directory to answer for seven. It answers only when the
// layout is exactly what it understands; anything unusual (another container,
// an odd tag type, an offset outside the bytes given, a directory loop) is
// "undecided", and the caller asks the general library instead, so both
// paths give the same answer. All reads are bounds-checked.

namespace ombrisca::media::tiffexif {

// The printable values of the tags, as a general EXIF library shows them:
// text without trailing NULs; rationals as "num/den" per component.
struct Tags
{
    std::optional<QString> dateTimeOriginal; // Exif.Photo.DateTimeOriginal
    std::optional<QString> dateTime;         // Exif.Image.DateTime
    std::optional<QStringList> latitude;     // Exif.GPSInfo.GPSLatitude
    std::optional<QString> latitudeRef;
    std::optional<QStringList> longitude;
    std::optional<QString> longitudeRef;
};

// The tags of a JPEG or bare-TIFF block, or none when undecided.
std::optional<Tags> read(QByteArrayView bytes);

} // namespace ombrisca::media::tiffexif
