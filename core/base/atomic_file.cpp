/*
 * Puts content on disk so that a name appears only with its data complete, and opens files without
 * following links. The atomic writers fill a temporary file beside the target and rename it last:
 * one replaces what is there, the other goes through moveToNewName, which refuses a taken name and
 * then flushes the folder.
 */
#include "core/base/atomic_file.h"

#include "core/base/file_names.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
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
    // Returning without a successful commit makes QSaveFile discard its temporary file, so a short
    // write on a full disk leaves the previous file as it was.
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

NewFileResult writeNewFileAtomically(const QString &path, const QByteArray &content, QString *error)
{
    const auto failed = [error](const QString &why) {
        if (error)
            *error = why;
        return NewFileResult::Failed;
    };
    const QFileInfo target(path);
    QTemporaryFile file(target.absolutePath() + QStringLiteral("/.ombrisca_XXXXXX.part"));
    if (!file.open())
        return failed(file.errorString());
    // The bytes must reach the disk before the file gets its final name, or a crash could leave
    // that name on a partial file. flush() comes first because fsync sees only what has left Qt's
    // buffer.
    if (file.write(content) != content.size() || !file.flush() || ::fsync(file.handle()) != 0)
        return failed(file.errorString());
    const NewFileResult result = moveToNewName(file.fileName(), target.absoluteFilePath(), error);
    // On Exists or Failed the destructor still removes the temporary file; after Written its old
    // name is already gone.
    if (result == NewFileResult::Written)
        file.setAutoRemove(false);
    return result;
}

NewFileResult moveToNewName(const QString &from, const QString &to, QString *error)
{
    const QByteArray source = encodeFileName(from);
    const QByteArray target = encodeFileName(to);
    // Filesystems without the no-replace rename take a hard link, which
    // refuses an existing name as well.
    int rc = ::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE);
    // EEXIST does not lead here, since a taken name is a final answer. After the second try, errno
    // below belongs to link().
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS))
        rc = ::link(source.constData(), target.constData());
    if (rc != 0) {
        if (errno == EEXIST)
            return NewFileResult::Exists;
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        return NewFileResult::Failed;
    }
    // Renamed away or linked: the old name goes either way.
    ::unlink(source.constData());
    syncFolder(QFileInfo(to).absolutePath());
    return NewFileResult::Written;
}

bool syncFile(const QString &path)
{
    const int fd = ::open(encodeFileName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

bool syncFolder(const QString &folder)
{
    const int fd = ::open(encodeFileName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

QString writeNewPrivateFile(const QString &path, const QByteArray &content)
{
    const QByteArray name = encodeFileName(path);
    if (::unlink(name.constData()) != 0 && errno != ENOENT)
        return QString::fromLocal8Bit(std::strerror(errno));
    // O_EXCL makes this fail if an entry reappears after the unlink, instead of writing into a
    // file somebody else made.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    const bool written = ::write(fd, content.constData(), size_t(content.size())) == content.size();
    // Saved before close(), which may set errno itself.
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
    // Checked on the open descriptor, not the path, so the answer holds for the very file that
    // will be read even if the path changes meanwhile. On success the caller must close the
    // descriptor.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        if (error)
            *error = QStringLiteral("not a regular file");
        return -1;
    }
    return fd;
}

} // namespace ombrisca
