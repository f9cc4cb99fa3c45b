#pragma once

#include <QChar>
#include <QString>

#include <functional>

// How a platform's absolute paths split into the part that changes between
// connections of a disk (the drive root: "E:" on Windows, the mount point on
// Linux) and the rest. Pure and thread-safe.

namespace ombrisca::paths {

class PathStyle
{
public:
    enum class Kind { Windows, Posix };

    // "E:\Photos": the drive root is the letter and colon, found from the
    // text alone.
    static PathStyle windows();

    // "/media/anna/DISK/Photos": the drive root is the mount point that the
    // resolver returns for an absolute path ("" for the root filesystem, or
    // for a text that is not an absolute path).
    static PathStyle posix(std::function<QString(const QString &)> driveRootOf);

    Kind kind() const { return m_kind; }
    bool isWindows() const { return m_kind == Kind::Windows; }
    QChar separator() const { return isWindows() ? QChar('\\') : QChar('/'); }

    struct Split
    {
        QString root; // "" when the path has no drive root
        QString rest;
    };
    Split splitDrive(const QString &path) const;

private:
    Kind m_kind = Kind::Windows;
    std::function<QString(const QString &)> m_driveRootOf;
};

// Whether the text starts with a drive letter and colon ("E:", "E:\x").
bool hasDriveLetter(const QString &path);

} // namespace ombrisca::paths
