#pragma once

#include <QString>

#include <optional>

namespace ombrisca {

// A size in decimal units as the user reads it: "1.5 TB", "3.2 GB" (one
// decimal), "850 MB", "12 KB" (none); "" when the size is unknown.
QString formatSize(std::optional<qint64> bytes);

} // namespace ombrisca
