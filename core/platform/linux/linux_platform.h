#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include "core/platform/platform.h"

namespace ombrisca::platform {

// The mount points listed in the text of /proc/self/mountinfo, in file order,
// with the kernel's octal escapes ("\040" for a space) decoded. Malformed
// lines are skipped.
QStringList parseMountInfo(const QByteArray &mountInfo);

// The mount point among mountPoints that holds absolutePath: the longest one
// that equals the path or is followed in it by "/". The root filesystem, and
// any text that is not an absolute path, give "". Compared as text: symlinks
// are not resolved, because stored paths are never resolved either.
QString mountPointFor(const QStringList &mountPoints, const QString &absolutePath);

// The folders named in the text of a user-dirs.dirs file, by their key
// ("PICTURES" for XDG_PICTURES_DIR), with "$HOME" replaced by home. Later
// lines win over earlier ones. Left out: values that are neither "$HOME/..."
// nor absolute, and the home folder itself, which the format uses to say
// "no such folder".
QHash<QString, QString> parseUserDirs(const QByteArray &text, const QString &home);

// One argument of a desktop entry's Exec key, quoted so that any path runs
// as itself: inside double quotes `"`, `` ` ``, `$` and `\` are escaped, then
// the value's own escaping doubles every backslash and `%` (field codes)
// becomes `%%`. None for a text that cannot be written on one line.
std::optional<QString> desktopExecArgument(const QString &argument);

// The Linux backend: XDG folders, mount points from /proc, shell actions
// through QDesktopServices and the freedesktop FileManager1 D-Bus service.
class LinuxPlatform : public Platform
{
public:
    LinuxPlatform();
    ~LinuxPlatform() override;

    QString appDataBase() const override;
    QString userProfileDir() const override;
    QString userFolder(UserFolder folder) const override;
    QString tempDir() const override;
    paths::PathStyle pathStyle() const override;
    QString driveRootOf(const QString &absolutePath) const override;
    QList<Drive> drives() const override;
    std::optional<DriveDetails> driveDetails(const QString &root) const override;
    // The desktop's answer over the session bus, else the X11 screen-saver
    // extension; see linux_idle.h.
    QCoro::Task<std::optional<qint64>> idleTimeMs() override;

    // freedesktop notifications over the session bus, attributed through the
    // "ombrisca" desktop entry.
    void showNotification(const QString &title, const QString &body) override;
    void setUpNotifications(const QByteArray &iconSvg) override;
    // An XDG autostart entry, "ombrisca.desktop" in the autostart folder of
    // the configuration home.
    bool isStartupEnabled() const override;
    bool setStartupEnabled(bool enabled) override;
    QString autostartFile() const;
    QString applicationsFile() const;
    bool openFolder(const QString &folder) override;
    bool openFile(const QString &file) override;
    QCoro::Task<OpenResult> openFileAndWait(const QString &file) override;
    bool revealFile(const QString &file) override;
    QString moveToTrash(const QString &file) override;
    void releaseFreedMemory() override;
    void returnLargeBuffersAtOnce() override;

private:
    class MountTable;
    // Shared so that a PathStyle handed out keeps working after the platform
    // it came from has been replaced.
    std::shared_ptr<MountTable> m_mounts;
};

} // namespace ombrisca::platform
