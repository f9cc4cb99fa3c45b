#pragma once

#include <QHash>
#include <QString>

#include "core/base/path_style.h"

#include <functional>
#include <optional>

// The stored-path rules of the catalogue.
//
// Nothing that belongs to a volume is stored with the part of its path that
// changes between connections: on Windows the drive letter ("E:"), on Linux
// the mount point ("/media/anna/DISK"). We call that part the *drive root*
// and the remainder the *rest*. Every rule here works on (drive root, rest)
// pairs, with the path style passed in, so the Windows rules stay tested on
// Linux with Windows-shaped strings.
//
// All functions are pure and thread-safe.

namespace ombrisca::paths {

// Where a connected volume is now: its drive root and its absolute scan folder
// (the drive root alone when the volume has no scan folder).
struct VolumeRoot
{
    QString driveRoot;
    QString folder;
};
using VolumeRoots = QHash<qint64, VolumeRoot>;

// Builds the VolumeRoot of an absolute folder.
VolumeRoot volumeRootFor(const PathStyle &style, const QString &absoluteFolder);

// The catalogue's SQL function dir(path): the text before the right-most "\"
// or "/", "" when there is none or it is the first character.
QString dirOf(const QString &path);

// A phone-side path in the form stored in copies.path.
QString normalizePath(const QString &phonePath);

// The path without its drive root. On POSIX a mount point itself becomes "/",
// the top folder of its drive, as "E:\" becomes "\" on Windows.
QString stripDrive(const PathStyle &style, const QString &path);

// A path that already names its location: one with a drive letter on
// Windows, any rooted path on POSIX.
bool isAbsolutePath(const PathStyle &style, const QString &path);

// The stored copies.path of a file inside a volume, relative to scanFrom.
QString makeRelPath(const PathStyle &style, const QString &absolutePath, const QString &scanFrom);

// The absolute form of a stored volume folder (scan_from, backup_path), or
// none when the volume is not connected.
std::optional<QString> volAbs(const PathStyle &style, const VolumeRoots &roots, qint64 volumeId,
                              const QString &storedPath);

// The absolute path of a stored copy, from the copy's path and its volume's
// stored scan_from and root_path.
QString buildRealPath(const PathStyle &style, const QString &path,
                      const std::optional<QString> &scanFrom, const std::optional<QString> &rootPath);

// buildRealPath, then placed on the volume's current drive root when the
// volume is connected.
QString resolvePinPathWithRoots(const PathStyle &style, const QString &path,
                                const std::optional<QString> &scanFrom,
                                const std::optional<QString> &rootPath,
                                std::optional<qint64> volumeId, const VolumeRoots &roots);

// The absolute path of a stored copy on the volumes connected now, in this
// system's path style.
QString resolvePinPath(const VolumeRoots &roots, const QString &path, const std::optional<QString> &scanFrom,
                       const std::optional<QString> &rootPath, std::optional<qint64> volumeId);

} // namespace ombrisca::paths
