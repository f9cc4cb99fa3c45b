#pragma once

#include <QString>

#include <optional>

namespace ombrisca::media {

class FileScanner
{
public:
    // The date written in a file name ("IMG_20190704_181500.jpg",
    // "2019-07-04 party.jpg", "VID20190704.mp4"), as local midnight in
    // milliseconds since the epoch. Only the first eight-digit group (with
    // optional "_" or "-" between year, month and day) counts; it must be a
    // year after 1999 and not after next year, month 1-12, day 1-31. A day
    // beyond its month rolls over (2021-02-31 is 3 March 2021).
    static std::optional<qint64> dateFromFilename(const QString &name);
};

} // namespace ombrisca::media
