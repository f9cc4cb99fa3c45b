/*
 * Turns byte counts into short size texts: each function tries its thresholds in turn and divides
 * by the unit that matches.
 */
#include "core/base/format.h"

namespace ombrisca {

QString formatSize(std::optional<qint64> bytes)
{
    if (!bytes)
        return QString();
    const double b = double(*bytes);
    // Strict comparisons keep an exact power in the smaller unit: 1,000,000,000 bytes gives "1000
    // MB".
    if (b > 1e12)
        return QStringLiteral("%1 TB").arg(b / 1e12, 0, 'f', 1);
    if (b > 1e9)
        return QStringLiteral("%1 GB").arg(b / 1e9, 0, 'f', 1);
    if (b > 1e6)
        return QStringLiteral("%1 MB").arg(b / 1e6, 0, 'f', 0);
    return QStringLiteral("%1 KB").arg(b / 1e3, 0, 'f', 0);
}

QString fmtSize(qint64 bytes)
{
    if (bytes < 1)
        return QString();
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    if (bytes < 1'048'576)
        return QStringLiteral("%1 KB").arg(double(bytes) / 1024.0, 0, 'f', 0);
    // Tested before MB, which takes the rest; 1,073,741,823 bytes still rounds to "1024.0 MB".
    if (bytes > 1'073'741'823)
        return QStringLiteral("%1 GB").arg(double(bytes) / 1'073'741'824.0, 0, 'f', 2);
    return QStringLiteral("%1 MB").arg(double(bytes) / 1'048'576.0, 0, 'f', 1);
}

} // namespace ombrisca
