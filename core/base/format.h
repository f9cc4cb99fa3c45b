#pragma once

#include <QDateTime>
#include <QString>

#include <exception>
#include <optional>

namespace ombrisca {

// A size in decimal units as the user reads it: "1.5 TB", "3.2 GB" (one
// decimal), "850 MB", "12 KB" (none); "" when the size is unknown.
QString formatSize(std::optional<qint64> bytes);

// What an exception says, as text.
inline QString errorText(const std::exception &e) { return QString::fromUtf8(e.what()); }

// The wall-clock time in milliseconds since the epoch.
inline qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

} // namespace ombrisca
