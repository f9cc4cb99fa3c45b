/*
 * Picks the largest decimal unit the size exceeds and falls back to KB.
 */
#include "core/base/format.h"

namespace ombrisca {

QString formatSize(std::optional<qint64> bytes)
{
    if (!bytes)
        return QString();
    const double b = double(*bytes);
    if (b > 1e12)
        return QStringLiteral("%1 TB").arg(b / 1e12, 0, 'f', 1);
    // Strictly greater: exactly 1e9 bytes shows as "1000 MB".
    if (b > 1e9)
        return QStringLiteral("%1 GB").arg(b / 1e9, 0, 'f', 1);
    if (b > 1e6)
        return QStringLiteral("%1 MB").arg(b / 1e6, 0, 'f', 0);
    return QStringLiteral("%1 KB").arg(b / 1e3, 0, 'f', 0);
}

} // namespace ombrisca
