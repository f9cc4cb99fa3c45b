#include "core/platform/linux/linux_trash.h"

#include "core/base/file_names.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QDir>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrisca::platform {

namespace {

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QByteArray parentOf(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return slash <= 0 ? QByteArray("/") : path.left(slash);
}

// The top of the filesystem that holds `path`: the last folder on the way up
// that is still on the same device.
QByteArray mountTop(const QByteArray &path, dev_t device)
{
    QByteArray top = parentOf(path);
    while (top != "/") {
        const QByteArray up = parentOf(top);
        struct stat st {};
        if (::stat(up.constData(), &st) != 0 || st.st_dev != device)
            break;
        top = up;
    }
    return top;
}

// A folder of ours: created 0700 when missing; an existing one must be a real
// folder (not a link) owned by this user, as another user could have planted
// it to receive our files.
bool ownFolder(const QByteArray &path)
{
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    return ::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
}

struct Trash
{
    QByteArray dir;
    QByteArray top; // empty for the home trash, whose info holds absolute paths
};

std::optional<Trash> trashFor(const QByteArray &file, dev_t device, const QByteArray &homeTrash)
{
    // The home trash is used only on its own filesystem.
    if (!homeTrash.isEmpty()) {
        const QByteArray homeParent = parentOf(homeTrash);
        QDir().mkpath(decodeFileName(homeParent));
        struct stat st {};
        if (::stat(homeParent.constData(), &st) == 0 && st.st_dev == device && ownFolder(homeTrash))
            return Trash{homeTrash, {}};
    }
    const QByteArray top = mountTop(file, device);
    const QByteArray base = top == "/" ? QByteArray() : top;
    const QByteArray uid = QByteArray::number(::getuid());
    // An administrator's shared trash counts only when sticky and not a link.
    const QByteArray shared = base + "/.Trash";
    struct stat st {};
    if (::lstat(shared.constData(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)
        && ownFolder(shared + '/' + uid))
        return Trash{shared + '/' + uid, top};
    const QByteArray own = base + "/.Trash-" + uid;
    if (ownFolder(own))
        return Trash{own, top};
    return std::nullopt;
}

QByteArray nameWithNumber(const QByteArray &name, int n)
{
    if (n == 0)
        return name;
    const qsizetype dot = name.lastIndexOf('.');
    const QByteArray suffix = " (" + QByteArray::number(n) + ")";
    return dot > 0 ? name.left(dot) + suffix + name.mid(dot) : name + suffix;
}

} // namespace

QString moveFileToTrash(const QString &file, const QString &homeTrash)
{
    const QByteArray path = encodeFileName(QFileInfo(file).absoluteFilePath());
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0)
        return errnoText(errno);
    if (S_ISDIR(st.st_mode))
        return QStringLiteral("is a folder");
    const auto trash = trashFor(path, st.st_dev, homeTrash.isEmpty() ? QByteArray() : encodeFileName(homeTrash));
    if (!trash)
        return QStringLiteral("no trash can be used on this disk");
    const QByteArray files = trash->dir + "/files";
    const QByteArray info = trash->dir + "/info";
    if (!ownFolder(files) || !ownFolder(info))
        return QStringLiteral("the trash folders cannot be used");

    // The info file, created exclusively, claims the name; the entry in
    // files/ follows under the same name.
    const QByteArray stored = trash->top.isEmpty() ? path : path.mid(trash->top == "/" ? 1 : trash->top.size() + 1);
    const QByteArray entry = "[Trash Info]\nPath=" + stored.toPercentEncoding("/")
                             + "\nDeletionDate="
                             + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddThh:mm:ss")).toLatin1()
                             + "\n";
    const QByteArray name = path.mid(path.lastIndexOf('/') + 1);
    for (int n = 0; n < 10'000; ++n) {
        const QByteArray candidate = nameWithNumber(name, n);
        const QByteArray infoPath = info + '/' + candidate + ".trashinfo";
        const int fd = ::open(infoPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return errnoText(errno);
        }
        const bool written = ::write(fd, entry.constData(), size_t(entry.size())) == entry.size();
        ::close(fd);
        const QByteArray target = files + '/' + candidate;
        struct stat taken {};
        if (!written || ::lstat(target.constData(), &taken) == 0) {
            ::unlink(infoPath.constData());
            if (!written)
                return QStringLiteral("the trash entry could not be written");
            continue;
        }
        if (::rename(path.constData(), target.constData()) != 0) {
            const int error = errno;
            ::unlink(infoPath.constData());
            return errnoText(error);
        }
        return {};
    }
    return QStringLiteral("no free name in the trash");
}

} // namespace ombrisca::platform
