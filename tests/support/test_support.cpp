/*
 * Gives tests throwaway surroundings: environment variables, a profile folder, a second disk, and
 * small file and socket helpers. What the classes set up is undone when the object dies, so a test
 * holds it for as long as it needs the effect. The disk is worked by outside commands run through
 * runQuietly, where an empty string means success; mount() passes that convention on, and
 * m_mounted is set from it.
 */
#include "support/test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <unistd.h>

namespace ombrisca::test {

ScopedEnv::ScopedEnv(const char *name, const std::optional<QString> &value) : m_name(name)
{
    // Unset and set-but-empty differ: m_old stays none only for an unset variable, which tells the
    // destructor to unset it again rather than leave an empty value.
    if (qEnvironmentVariableIsSet(name))
        m_old = qgetenv(name);
    if (value)
        qputenv(name, value->toUtf8());
    else
        qunsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
    if (m_old)
        qputenv(m_name.constData(), *m_old);
    else
        qunsetenv(m_name.constData());
}

// m_dir is declared first, so the folder exists before the variables name paths in it, and on
// destruction they are restored before it is removed.
TempProfile::TempProfile()
    : m_data("OMBRISCA_DATA_DIR", m_dir.filePath(QStringLiteral("data"))),
      m_home("OMBRISCA_HOME", m_dir.filePath(QStringLiteral("home"))),
      m_ports("OMBRISCA_PORT_OFFSET", QStringLiteral("any"))
{
    QDir().mkpath(homeDir());
}

namespace {

// Runs a command to its end (at most 30 s); "" when it succeeded, else what
// it said.
QString runQuietly(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // Also false when the program could not be started, so a missing tool gives a non-empty answer
    // too.
    if (!process.waitForFinished(30'000)) {
        process.kill();
        process.waitForFinished();
        return program + QStringLiteral(" did not finish");
    }
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return {};
    const QString said = QString::fromLocal8Bit(process.readAll()).trimmed();
    return program + QStringLiteral(": ") + (said.isEmpty() ? process.errorString() : said);
}

} // namespace

LoopDisk::LoopDisk(int mebibytes, Format format) : m_format(format)
{
    if (::geteuid() != 0) {
        m_why = QStringLiteral("loop-mounting a disk image needs root");
        return;
    }
    m_mountPoint = m_dir.filePath(QStringLiteral("mnt"));
    const QString image = m_dir.filePath(QStringLiteral("disk.img"));
    QFile file(image);
    // The cast widens before multiplying: 16 gives 16,777,216 bytes, while 2048 would overflow a
    // 32-bit int.
    if (!file.open(QIODevice::WriteOnly) || !file.resize(qint64(mebibytes) * 1024 * 1024)) {
        m_why = QStringLiteral("cannot make the image");
        return;
    }
    file.close();
    if (!QDir().mkpath(root())) {
        m_why = QStringLiteral("cannot make the mount point");
        return;
    }
    m_why = format == Format::Fat
                ? runQuietly(QStringLiteral("mkfs.vfat"), {image})
                : runQuietly(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), QStringLiteral("-F"), image});
    if (m_why.isEmpty())
        m_why = mount();
    m_mounted = m_why.isEmpty();
}

QString LoopDisk::mount()
{
    const QString image = m_dir.filePath(QStringLiteral("disk.img"));
    const QString kernel =
        runQuietly(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"), image, root()});
    // Ext4 has no second way, so its error goes straight back; only a refused FAT mount falls
    // through to the FUSE driver.
    if (kernel.isEmpty() || m_format != Format::Fat)
        return kernel;
    if (!QFileInfo::exists(QStringLiteral("/dev/fuse")))
        return kernel + QStringLiteral("; no FUSE either");
    const QString fuse =
        runQuietly(QStringLiteral("fusefat"), {QStringLiteral("-o"), QStringLiteral("rw+"), image, root()});
    return fuse.isEmpty() ? QString() : kernel + QStringLiteral("; ") + fuse;
}

LoopDisk::~LoopDisk()
{
    // Must run before m_dir removes its folder. The -l detaches the disk even while files on it
    // are open, unlike the plain umount in unplug(), which fails when the disk is busy.
    if (m_mounted)
        runQuietly(QStringLiteral("umount"), {QStringLiteral("-l"), root()});
}

bool LoopDisk::unplug()
{
    if (!m_mounted)
        return false;
    m_mounted = !runQuietly(QStringLiteral("umount"), {root()}).isEmpty();
    return !m_mounted;
}

bool LoopDisk::plug(const QString &mountPoint)
{
    if (m_mounted)
        return false;
    if (!mountPoint.isEmpty())
        m_mountPoint = mountPoint;
    // root() reads m_mountPoint, so mount() below already uses the new place, with the same image
    // and its files.
    QDir().mkpath(m_mountPoint);
    m_mounted = mount().isEmpty();
    return m_mounted;
}

QByteArray exchange(QTcpSocket &socket, const QByteArray &bytes, int ms)
{
    socket.write(bytes);
    QByteArray got;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms && socket.state() == QAbstractSocket::ConnectedState) {
        QTest::qWait(20);
        got += socket.readAll();
    }
    return got + socket.readAll();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return QDir().mkpath(QFileInfo(path).absolutePath()) && file.open(QIODevice::WriteOnly)
           && file.write(bytes) == bytes.size();
}

QString writeExecutable(const QString &path, const QByteArray &text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        return QString();
    // Closed before anyone runs it: Linux refuses to execute a file that is still open for
    // writing.
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

} // namespace ombrisca::test
