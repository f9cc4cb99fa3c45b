#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

namespace ombrisca::media {

// The creation time in the `mvhd` box of an MP4-family video (mp4, mov, m4v,
// 3gp), looked for in the first 64 KiB only: a file whose `moov` box sits at
// the end gives none, and so does a time of 0, one before 2000 or one more
// than a day in the future. Never fails, never logs; safe on any thread.
std::optional<QDateTime> readMp4CreationTime(const QString &path);

// Whether the name is one of the MP4 family whose creation time is read.
bool hasMp4Extension(const QString &path);

// The same search over bytes already read (the first 64 KiB of a file).
std::optional<QDateTime> mp4CreationTimeFromBytes(const QByteArray &head);

inline constexpr qint64 kMp4HeadBytes = 65'536;

} // namespace ombrisca::media
