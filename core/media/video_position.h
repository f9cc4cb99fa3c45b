#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>
#include <utility>

namespace ombrisca::media {

// An ISO 6709 position as videos carry it ("+45.4642+009.1900+120/"): the
// first two signed numbers. None without a match or at exactly 0, 0.
std::optional<std::pair<double, double>> parseIso6709(const QString &text);

// Where a video was filmed, from the location tag phones and cameras write
// into its container, read with `ffprobe` (ten seconds at most). None when
// the video carries no position or ffprobe cannot read it; throws on an
// answer that is not ffprobe's JSON.
QCoro::Task<std::optional<std::pair<double, double>>> probeVideoPosition(QString ffprobe, QString path);

} // namespace ombrisca::media
