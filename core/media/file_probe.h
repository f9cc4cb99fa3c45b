#pragma once

#include <QString>

#include <optional>

#include "core/media/exif_extractor.h"
#include "core/media/file_types.h"

namespace ombrisca::media {

// The content hash and, when asked, the EXIF data of one file from a single
// pass over its first 64 KiB (or 128 KiB when the EXIF needs them; they serve
// both) and its last 64 KiB. This is
// what indexing does for every photo, so it reads each byte once. Throws
// HashError when the file cannot be read whole; EXIF problems only leave the
// EXIF part empty. Safe on any thread.
struct HashAndExif
{
    QString hash;
    ExifData exif;
    // With readMp4Time: the `mvhd` creation time found in the first 64 KiB
    // (ms since the epoch), from the same bytes.
    std::optional<qint64> mp4Creation;
};
HashAndExif hashAndExif(const QString &path, qint64 size, bool readExif, bool readMp4Time = false);

// Everything the readers tell about a file without hashing it.
struct FileFacts
{
    QString path;
    FileClass fileClass = FileClass::Unsupported;
    std::optional<qint64> dateFromName; // ms since the epoch
    ExifData exif;                      // photos and videos only
    std::optional<qint64> mp4Creation;  // ms since the epoch
};
FileFacts describeFile(const QString &path);

} // namespace ombrisca::media
