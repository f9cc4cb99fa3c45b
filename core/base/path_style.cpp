#include "core/base/path_style.h"

#include <utility>

namespace ombrisca::paths {

bool hasDriveLetter(const QString &path)
{
    return path.size() >= 2 && path.at(1) == QLatin1Char(':');
}

PathStyle PathStyle::windows()
{
    PathStyle style;
    style.m_kind = Kind::Windows;
    return style;
}

PathStyle PathStyle::posix(std::function<QString(const QString &)> driveRootOf)
{
    PathStyle style;
    style.m_kind = Kind::Posix;
    style.m_driveRootOf = std::move(driveRootOf);
    return style;
}

PathStyle::Split PathStyle::splitDrive(const QString &path) const
{
    if (isWindows()) {
        if (hasDriveLetter(path))
            return {path.left(2), path.mid(2)};
        return {QString(), path};
    }

    if (!path.startsWith(QLatin1Char('/')) || !m_driveRootOf)
        return {QString(), path};
    QString root = m_driveRootOf(path);
    // A resolver may answer "/" for the root filesystem, or a mount point
    // with a trailing slash; the root filesystem has no drive root.
    while (root.endsWith(QLatin1Char('/')))
        root.chop(1);
    if (root.isEmpty() || !path.startsWith(root))
        return {QString(), path};
    // "/media/usb" is the root of "/media/usb/x" but not of "/media/usbstick".
    if (path.size() > root.size() && path.at(root.size()) != QLatin1Char('/'))
        return {QString(), path};
    return {root, path.mid(root.size())};
}

} // namespace ombrisca::paths
