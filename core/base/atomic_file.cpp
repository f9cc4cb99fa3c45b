/*
 * Writes whole files and opens existing ones for reading, with checks on what sits at the path.
 * Two of the writers share one QSaveFile route, while the third clears the path and creates the
 * file itself with POSIX calls. Writers report through a string that is empty on success; the
 * reader returns a descriptor, which the caller must close.
 */
#include "core/base/atomic_file.h"

#include "core/base/file_names.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrisca {

QString writeFileAtomically(const QString &path, const QByteArray &content,
                            std::optional<QFileDevice::Permissions> permissions)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    if (permissions && !file.setPermissions(*permissions))
        return file.errorString();
    // commit() does the rename. On any earlier return the QSaveFile destructor discards the
    // temporary file, so the old content at the path stays.
    if (file.write(content) != content.size() || !file.commit())
        return file.errorString();
    return QString();
}

QString writeWholeFile(const QString &path, const QByteArray &content,
                       std::optional<QFileDevice::Permissions> permissions)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        return QStringLiteral("cannot create %1").arg(folder);
    return writeFileAtomically(path, content, permissions);
}

QString writeNewPrivateFile(const QString &path, const QByteArray &content)
{
    const QByteArray name = encodeFileName(path);
    // ENOENT only means there was nothing to remove.
    if (::unlink(name.constData()) != 0 && errno != ENOENT)
        return QString::fromLocal8Bit(std::strerror(errno));
    // O_EXCL makes this fail if an entry reappears after the unlink, instead of writing into it.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    const bool written = ::write(fd, content.constData(), size_t(content.size())) == content.size();
    const int error = errno;
    ::close(fd);
    return written ? QString() : QString::fromLocal8Bit(std::strerror(error));
}

int openRegularFileNoFollow(const QString &path, QString *error)
{
    const int fd = ::open(encodeFileName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    struct stat st {};
    // Asks the open descriptor rather than the path, so the answer holds for the very file
    // returned, even if the path changes meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        if (error)
            *error = QStringLiteral("not a regular file");
        return -1;
    }
    return fd;
}

} // namespace ombrisca
