#pragma once

#include <QByteArray>
#include <QString>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "core/base/async.h"

#include <optional>

namespace ombrisca::test {

// Sets an environment variable for the life of the object (unset when value
// is none), then restores what was there.
class ScopedEnv
{
public:
    ScopedEnv(const char *name, const std::optional<QString> &value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    QByteArray m_name;
    std::optional<QByteArray> m_old;
};

// A fresh application-data folder and user profile under a temporary folder,
// through OMBRISCA_DATA_DIR and OMBRISCA_HOME; the servers listen on free
// ports (OMBRISCA_PORT_OFFSET=any) so that test runs side by side never
// collide.
class TempProfile
{
public:
    TempProfile();
    QString root() const { return m_dir.path(); }
    QString dataDir() const { return m_dir.filePath(QStringLiteral("data")); }
    QString homeDir() const { return m_dir.filePath(QStringLiteral("home")); }

private:
    QTemporaryDir m_dir;
    ScopedEnv m_data;
    ScopedEnv m_home;
    ScopedEnv m_ports;
};

// A small filesystem image, loop-mounted on a temporary folder for the
// object's life: a real second disk. Needs root and loop devices; where they
// are missing, `ok()` is false and `why()` says so (tests skip). FAT, whose
// names fold case, goes through FUSE's driver where the kernel has none.
class LoopDisk
{
public:
    enum class Format { Ext4, Fat };
    explicit LoopDisk(int mebibytes = 16, Format format = Format::Ext4);
    ~LoopDisk();
    LoopDisk(const LoopDisk &) = delete;
    LoopDisk &operator=(const LoopDisk &) = delete;

    bool ok() const { return m_mounted; }
    const QString &why() const { return m_why; }
    // The mount point: the top of the disk.
    QString root() const { return m_mountPoint; }
    // Pulls the disk out, and plugs it in again (at another mount point
    // when one is named); false when the system refused.
    bool unplug();
    bool plug(const QString &mountPoint = QString());

private:
    QString mount();

    QTemporaryDir m_dir;
    Format m_format = Format::Ext4;
    QString m_mountPoint;
    bool m_mounted = false;
    QString m_why;
};

// Writes `bytes` to `path`, making its folder first; false when it cannot.
bool writeFile(const QString &path, const QByteArray &bytes);

// Writes `text` to `path` as an executable only its owner may touch (a
// stand-in for an external program); returns the path.
QString writeExecutable(const QString &path, const QByteArray &text);

// Writes `bytes` to a connected socket and returns everything the other end
// sent until it closed or `ms` passed, waiting on the event loop (servers
// under test run on this thread, so blocking would starve them).
QByteArray exchange(QTcpSocket &socket, const QByteArray &bytes, int ms = 800);

// Runs a task to completion on the current thread's event loop, rethrowing
// its exception.
template<typename T>
T await(QCoro::Task<T> &&task)
{
    return async::blockOn(std::move(task));
}

} // namespace ombrisca::test
