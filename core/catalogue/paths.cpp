#include "core/catalogue/paths.h"

#include "core/platform/platform.h"

#include <algorithm>
#include <utility>

// How the two styles map onto each other.
//
// Windows: the drive root is "X:" whenever the second character is ":"; the
// rest keeps its leading "\" ("E:\Photos" → "E:" + "\Photos"). Stored copy
// paths use "/" and are turned into "\" form when made absolute.
//
// POSIX: the drive root is the mount point of the filesystem holding the
// path, as the style's resolver reports it, and the rest keeps its leading
// "/" ("/media/usb/Photos" → "/media/usb" + "/Photos"). The root filesystem
// has the empty drive root, so a folder on it is stored whole. Paths are
// already in "/" form, and "\" is an ordinary file-name character on Linux,
// so it is never rewritten.
//
// Known limitation of the POSIX style: a drive-less rest ("/Photos") and an
// absolute path on the root filesystem look the same, and only the resolver
// can tell a rest from an absolute path that starts with a mount point. A
// stored rest whose leading folders happen to name a mount point of this
// machine (a volume folder "/media/usb/mnt/e/x" stored as "/mnt/e/x" while
// something is mounted at /mnt/e) is therefore read as absolute, and the
// drive-less path of a disconnected volume is a valid root-filesystem path
// that may exist by coincidence. Windows has the same second ambiguity
// ("\Photos" resolves against the current drive).

namespace ombrisca::paths {

namespace {

// Windows rules turn every "/" into "\" before joining; POSIX paths are
// already in their own form.
QString toStyleForm(const PathStyle &style, const QString &path)
{
    if (!style.isWindows())
        return path;
    QString out = path;
    out.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return out;
}

// Drops one trailing separator. Windows accepts either slash as separator.
QString withoutTrailingSeparator(const PathStyle &style, const QString &path)
{
    if (path.endsWith(QLatin1Char('/')) || (style.isWindows() && path.endsWith(QLatin1Char('\\'))))
        return path.left(path.size() - 1);
    return path;
}

bool hasDriveRoot(const PathStyle &style, const QString &path)
{
    return !style.splitDrive(path).root.isEmpty();
}

// A path that already names its location, which no volume folder may be put
// in front of: one with a drive letter on Windows, any rooted path on POSIX.
bool isAbsolute(const PathStyle &style, const QString &path)
{
    if (style.isWindows())
        return hasDriveLetter(path);
    return path.startsWith(QLatin1Char('/'));
}

// Rooted at the top of some drive but without a drive root of its own: "\x"
// but not "\\server\share" (Windows), "/x" but not "//x" nor a path inside a
// mount point (POSIX).
bool isDriveLessRooted(const PathStyle &style, const QString &path)
{
    const QChar sep = style.separator();
    if (!path.startsWith(sep))
        return false;
    if (path.size() >= 2 && path.at(1) == sep)
        return false;
    return !hasDriveRoot(style, path);
}

struct Built
{
    QString path;
    bool keptAsIs = false; // the stored path came back unchanged (no folder to join)
};

Built build(const PathStyle &style, const QString &path, const std::optional<QString> &scanFrom,
            const std::optional<QString> &rootPath)
{
    // An empty scan folder is treated like a missing one: joining to it would
    // turn a relative copy path into a path at the top of the drive.
    if (path.isEmpty() || !scanFrom || scanFrom->isEmpty())
        return {path, true};

    const QString &scan = *scanFrom;
    const QString sep = QString(style.separator());
    const QString stylePath = toStyleForm(style, path);

    // The root names the drive and the scan folder names the folder on it.
    // The scan folder loses its own drive root (if any) rather than a blind
    // two characters, and one trailing separator so that a scan folder at the
    // top of the drive does not double the separator.
    if (rootPath) {
        const PathStyle::Split root = style.splitDrive(*rootPath);
        if (!root.root.isEmpty()) {
            const QString folder = withoutTrailingSeparator(style, style.splitDrive(scan).rest);
            return {root.root + folder + sep + stylePath};
        }
    }
    if (hasDriveRoot(style, scan))
        return {withoutTrailingSeparator(style, scan) + sep + stylePath};
    if (scan.startsWith(style.separator()))
        return {withoutTrailingSeparator(style, toStyleForm(style, scan)) + sep + stylePath};
    // A relative scan folder: kept in "/" form as it was written.
    QString folder = scan;
    if (folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    return {folder + QLatin1Char('/') + path};
}

} // namespace

VolumeRoot volumeRootFor(const PathStyle &style, const QString &absoluteFolder)
{
    if (style.isWindows())
        return {absoluteFolder.size() >= 2 ? absoluteFolder.left(2) : QString(), absoluteFolder};
    return {style.splitDrive(absoluteFolder).root, absoluteFolder};
}

QString dirOf(const QString &path)
{
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('\\')), path.lastIndexOf(QLatin1Char('/')));
    if (cut <= 0)
        return QString(""); // never a null text: SQL reads null as NULL
    return path.left(cut);
}

QString normalizePath(const QString &phonePath)
{
    if (phonePath.isEmpty())
        return QString("");
    QString out = phonePath;
    out.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (hasDriveLetter(out))
        out.remove(0, 2);
    // The same shared storage appears under several names; only the first
    // matching alias is removed.
    static const QLatin1String kStorageAliases[] = {
        QLatin1String("/storage/emulated/0"),
        QLatin1String("/storage/self/primary"),
        QLatin1String("/sdcard"),
    };
    for (const QLatin1String alias : kStorageAliases) {
        if (out.startsWith(alias)) {
            out.remove(0, alias.size());
            break;
        }
    }
    if (!out.startsWith(QLatin1Char('/')))
        out.prepend(QLatin1Char('/'));
    return out;
}

QString stripDrive(const PathStyle &style, const QString &path)
{
    const PathStyle::Split split = style.splitDrive(path);
    // A mount point names the top folder of its drive, which is what "E:\"
    // names on Windows; it is stored the same way, as the bare separator.
    if (!style.isWindows() && !split.root.isEmpty() && split.rest.isEmpty())
        return QStringLiteral("/");
    return split.rest;
}

QString makeRelPath(const PathStyle &style, const QString &absolutePath, const QString &scanFrom)
{
    QString rel = stripDrive(style, absolutePath);
    const QString base = stripDrive(style, scanFrom);
    // Windows file names ignore case; Linux ones do not. There is no check
    // that the match ends at a separator: "\Photos2\a.jpg" under "\Photos"
    // becomes "2/a.jpg", which is how existing catalogues were written.
    const Qt::CaseSensitivity cs = style.isWindows() ? Qt::CaseInsensitive : Qt::CaseSensitive;
    if (rel.startsWith(base, cs))
        rel.remove(0, base.size());
    if (style.isWindows())
        rel.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (rel.startsWith(QLatin1Char('/')))
        rel.remove(0, 1);
    if (rel.isNull())
        return QString(""); // copies.path is NOT NULL
    return rel;
}

std::optional<QString> volAbs(const PathStyle &style, const VolumeRoots &roots, qint64 volumeId,
                              const QString &storedPath)
{
    const auto it = roots.constFind(volumeId);
    if (it == roots.constEnd())
        return std::nullopt;
    const QChar sep = style.separator();
    if (storedPath.startsWith(sep))
        return it->driveRoot + storedPath;
    return it->driveRoot + sep + storedPath;
}

QString buildRealPath(const PathStyle &style, const QString &path,
                      const std::optional<QString> &scanFrom, const std::optional<QString> &rootPath)
{
    return build(style, path, scanFrom, rootPath).path;
}

QString resolvePinPathWithRoots(const PathStyle &style, const QString &path,
                                const std::optional<QString> &scanFrom,
                                const std::optional<QString> &rootPath,
                                std::optional<qint64> volumeId, const VolumeRoots &roots)
{
    const Built built = build(style, path, scanFrom, rootPath);
    if (!volumeId)
        return built.path;
    const auto it = roots.constFind(*volumeId);
    if (it == roots.constEnd())
        return built.path;

    if (built.keptAsIs) {
        // A copy path relative to a volume without scan folder goes under the
        // volume's current folder. A path that is already absolute (a PC copy
        // recorded outside any scan folder) stays where it is.
        if (built.path.isEmpty() || isAbsolute(style, built.path))
            return built.path;
        return it->folder + style.separator() + toStyleForm(style, built.path);
    }
    // A drive-less folder gets the drive root under which the volume is
    // connected now.
    if (isDriveLessRooted(style, built.path))
        return it->driveRoot + toStyleForm(style, built.path);
    return built.path;
}

bool isAbsolutePath(const PathStyle &style, const QString &path)
{
    return isAbsolute(style, path);
}

QString resolvePinPath(const VolumeRoots &roots, const QString &path, const std::optional<QString> &scanFrom,
                       const std::optional<QString> &rootPath, std::optional<qint64> volumeId)
{
    return resolvePinPathWithRoots(platform::current().pathStyle(), path, scanFrom, rootPath, volumeId, roots);
}

} // namespace ombrisca::paths
