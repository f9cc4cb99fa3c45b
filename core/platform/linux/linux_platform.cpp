#include "core/platform/linux/linux_platform.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "core/base/file_names.h"
#include "core/platform/linux/linux_drives.h"
#include "core/platform/linux/linux_idle.h"
#include "core/platform/linux/linux_trash.h"

#include "core/base/async.h"
#include "core/base/atomic_file.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace ombrisca::platform {

namespace {

// An environment variable as a path, or "" when unset or empty. Paths keep no
// trailing slash so that callers can append "/name".
QString envPath(const char *name)
{
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? QString() : QDir::cleanPath(value);
}

// The XDG base-directory variables must hold absolute paths; a relative value
// is treated as unset rather than resolved against whatever the working
// folder happens to be.
QString absoluteEnvPath(const char *name)
{
    const QString value = envPath(name);
    return value.startsWith(QLatin1Char('/')) ? value : QString();
}

QString homeFromPasswordDatabase()
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0)
        size = 16384;
    std::vector<char> buffer(static_cast<size_t>(size));
    passwd entry{};
    passwd *found = nullptr;
    int rc;
    while ((rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE
           && buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0')
        return {};
    return QDir::cleanPath(decodeFileName(found->pw_dir));
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }

QByteArray trimmedLeft(const QByteArray &text)
{
    qsizetype i = 0;
    while (i < text.size() && isSpace(text.at(i)))
        ++i;
    return text.mid(i);
}

// The Qt shell helpers need a GUI application; without one they only print a
// warning, so we answer false ourselves.
bool openLocal(const QString &path, bool mustBeFolder)
{
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()) == nullptr)
        return false;
    const QFileInfo info(path);
    if (!info.exists() || (mustBeFolder && !info.isDir()))
        return false;
    return QDesktopServices::openUrl(QUrl::fromLocalFile(info.absoluteFilePath()));
}

// A file goes to the desktop's opener: xdg-open, which hands it to the
// desktop's own tool, else GIO's. Both end with a non-zero status when no
// application takes the file and at once otherwise, except xdg-open on a
// desktop it does not know, which runs the application itself and waits for
// it: still running after this long, it has started one.
constexpr int kOpenerAnswerMs = 5000;
constexpr qsizetype kOpenerErrorBytes = 1024;

struct PendingOpen
{
    async::Latch answered;
    std::optional<OpenResult> result;
    QByteArray errorOutput; // the end of what the opener wrote on stderr

    void answer(OpenResult::Kind kind, const QString &detail)
    {
        if (result)
            return;
        result = OpenResult{kind, detail};
        answered.fire();
    }
};

// The opener the last openFile() started, for openFileAndWait() to watch.
// Shell actions run on the main thread only.
std::shared_ptr<PendingOpen> g_lastOpen;

// The opener's last words, on one line, for the log.
QString lastLine(const QByteArray &output)
{
    const QList<QByteArray> lines = output.trimmed().split('\n');
    return lines.isEmpty() ? QString() : QString::fromLocal8Bit(lines.last().trimmed());
}

bool startOpener(const QString &path)
{
    auto pending = std::make_shared<PendingOpen>();
    g_lastOpen = pending;
    QString program;
    QStringList arguments;
    if (const QString xdgOpen = QStandardPaths::findExecutable(QStringLiteral("xdg-open")); !xdgOpen.isEmpty()) {
        program = xdgOpen;
        arguments = {path};
    } else if (const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio")); !gio.isEmpty()) {
        program = gio;
        arguments = {QStringLiteral("open"), path};
    } else {
        pending->answer(OpenResult::Kind::NoApplication, QStringLiteral("né xdg-open né gio installati"));
        return false;
    }

    // No parent: an application the opener runs itself must outlive the
    // program rather than be killed with it; the object goes once the opener
    // has ended.
    auto *process = new QProcess;
    process->setProgram(program);
    process->setArguments(arguments);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    QObject::connect(process, &QProcess::readyReadStandardError, process, [process, pending]() {
        pending->errorOutput += process->readAllStandardError();
        if (pending->errorOutput.size() > kOpenerErrorBytes)
            pending->errorOutput = pending->errorOutput.right(kOpenerErrorBytes);
    });
    QObject::connect(process, &QProcess::finished, process,
                     [process, pending, path](int exitCode, QProcess::ExitStatus status) {
                         pending->errorOutput += process->readAllStandardError();
                         QString said = lastLine(pending->errorOutput);
                         if (status == QProcess::NormalExit && exitCode == 0) {
                             pending->answer(OpenResult::Kind::Opened, said);
                         } else if (!QFileInfo::exists(path)) {
                             // Gone since it was handed over.
                             pending->answer(OpenResult::Kind::NotFound, said);
                         } else {
                             if (said.isEmpty())
                                 said = QStringLiteral("%1 uscito con %2")
                                            .arg(QFileInfo(process->program()).fileName(), QString::number(exitCode));
                             pending->answer(OpenResult::Kind::NoApplication, said);
                         }
                         process->deleteLater();
                     });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, pending](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        pending->answer(OpenResult::Kind::NoApplication, process->errorString());
        process->deleteLater();
    });
    QTimer::singleShot(kOpenerAnswerMs, process, [pending]() { pending->answer(OpenResult::Kind::Opened, {}); });
    process->start();
    return true;
}

QString userDirsKey(UserFolder folder)
{
    switch (folder) {
    case UserFolder::Pictures: return QStringLiteral("PICTURES");
    case UserFolder::Videos: return QStringLiteral("VIDEOS");
    case UserFolder::Music: return QStringLiteral("MUSIC");
    case UserFolder::Documents: return QStringLiteral("DOCUMENTS");
    case UserFolder::Desktop: return QStringLiteral("DESKTOP");
    }
    return {};
}

QString defaultFolderName(UserFolder folder)
{
    switch (folder) {
    case UserFolder::Pictures: return QStringLiteral("Pictures");
    case UserFolder::Videos: return QStringLiteral("Videos");
    case UserFolder::Music: return QStringLiteral("Music");
    case UserFolder::Documents: return QStringLiteral("Documents");
    case UserFolder::Desktop: return QStringLiteral("Desktop");
    }
    return {};
}

} // namespace

QStringList parseMountInfo(const QByteArray &mountInfo)
{
    QStringList mountPoints;
    for (const QByteArray &line : mountInfo.split('\n')) {
        // Fields are separated by single spaces; the kernel escapes spaces
        // inside a field, so a plain split is exact.
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 5 || fields.at(4).isEmpty())
            continue;
        const QByteArray &raw = fields.at(4);
        QByteArray decoded;
        decoded.reserve(raw.size());
        for (qsizetype i = 0; i < raw.size(); ++i) {
            const auto isOctal = [&](qsizetype at) {
                return at < raw.size() && raw.at(at) >= '0' && raw.at(at) <= '7';
            };
            if (raw.at(i) == '\\' && isOctal(i + 1) && isOctal(i + 2) && isOctal(i + 3)) {
                const int value = (raw.at(i + 1) - '0') * 64 + (raw.at(i + 2) - '0') * 8
                                  + (raw.at(i + 3) - '0');
                decoded.append(static_cast<char>(value));
                i += 3;
            } else {
                decoded.append(raw.at(i));
            }
        }
        mountPoints.append(decodeFileName(decoded));
    }
    return mountPoints;
}

QString mountPointFor(const QStringList &mountPoints, const QString &absolutePath)
{
    if (!absolutePath.startsWith(QLatin1Char('/')))
        return {};
    QString best;
    for (const QString &mountPoint : mountPoints) {
        // "/" is the root filesystem, whose drive root is "" by definition.
        if (mountPoint.size() <= best.size() || !mountPoint.startsWith(QLatin1Char('/'))
            || mountPoint == QLatin1String("/"))
            continue;
        if (!absolutePath.startsWith(mountPoint))
            continue;
        if (absolutePath.size() == mountPoint.size()
            || absolutePath.at(mountPoint.size()) == QLatin1Char('/'))
            best = mountPoint;
    }
    return best;
}

QHash<QString, QString> parseUserDirs(const QByteArray &text, const QString &home)
{
    const QString cleanHome = home.isEmpty() ? QString() : QDir::cleanPath(home);
    QHash<QString, QString> folders;
    for (const QByteArray &rawLine : text.split('\n')) {
        const QByteArray line = trimmedLeft(rawLine);
        if (!line.startsWith("XDG_"))
            continue; // comments, blank lines and anything else
        const qsizetype equals = line.indexOf('=');
        if (equals < 0)
            continue;
        QByteArray name = line.mid(4, equals - 4);
        while (!name.isEmpty() && isSpace(name.back()))
            name.chop(1);
        if (!name.endsWith("_DIR") || name.size() == 4)
            continue;
        name.chop(4);

        const QByteArray value = trimmedLeft(line.mid(equals + 1));
        if (!value.startsWith('"'))
            continue;
        QByteArray unquoted;
        for (qsizetype i = 1; i < value.size() && value.at(i) != '"'; ++i) {
            if (value.at(i) == '\\' && i + 1 < value.size())
                ++i;
            unquoted.append(value.at(i));
        }

        QString path;
        if (unquoted == "$HOME" || unquoted.startsWith("$HOME/")) {
            if (cleanHome.isEmpty())
                continue;
            path = cleanHome + decodeFileName(unquoted.mid(5));
        } else if (unquoted.startsWith('/')) {
            path = decodeFileName(unquoted);
        } else {
            continue;
        }
        path = QDir::cleanPath(path);

        const QString key = QString::fromLatin1(name);
        if (path == cleanHome)
            folders.remove(key);
        else
            folders.insert(key, path);
    }
    return folders;
}

// The parsed mount table, re-read when older than a couple of seconds: disks
// come and go, but a scan asks for the drive root of thousands of paths.
class LinuxPlatform::MountTable
{
public:
    QString rootOf(const QString &absolutePath)
    {
        std::lock_guard lock(m_mutex);
        const auto now = std::chrono::steady_clock::now();
        if (!m_loaded || now - m_readAt > kMaxAge) {
            QFile file(QStringLiteral("/proc/self/mountinfo"));
            m_mountPoints = file.open(QIODevice::ReadOnly) ? parseMountInfo(file.readAll())
                                                           : QStringList();
            m_readAt = now;
            m_loaded = true;
        }
        return mountPointFor(m_mountPoints, absolutePath);
    }

private:
    static constexpr std::chrono::seconds kMaxAge{2};
    std::mutex m_mutex;
    QStringList m_mountPoints;
    std::chrono::steady_clock::time_point m_readAt;
    bool m_loaded = false;
};

LinuxPlatform::LinuxPlatform()
    : m_mounts(std::make_shared<MountTable>())
{
}

LinuxPlatform::~LinuxPlatform() = default;

QString LinuxPlatform::appDataBase() const
{
    const QString dataHome = absoluteEnvPath("XDG_DATA_HOME");
    if (!dataHome.isEmpty())
        return dataHome;
    const QString home = envPath("HOME");
    return home.isEmpty() ? QString() : home + QStringLiteral("/.local/share");
}

QString LinuxPlatform::userProfileDir() const
{
    QString dir = envPath("OMBRISCA_HOME");
    if (dir.isEmpty())
        dir = envPath("HOME");
    if (dir.isEmpty())
        dir = homeFromPasswordDatabase();
    return dir;
}

namespace {

// An XDG base folder: `variable` when set to an absolute path, else the
// profile's `fallback`. With OMBRISCA_HOME the profile is self-contained: the
// desktop's own folders must not leak in (nor be written to), so only the
// profile's count.
QString xdgHome(const char *variable, const QString &profile, const QString &fallback)
{
    const QString dir = envPath("OMBRISCA_HOME").isEmpty() ? absoluteEnvPath(variable) : QString();
    if (!dir.isEmpty() || profile.isEmpty())
        return dir;
    return profile + fallback;
}

QString configHome(const QString &profile)
{
    return xdgHome("XDG_CONFIG_HOME", profile, QStringLiteral("/.config"));
}

QString dataHome(const QString &profile)
{
    return xdgHome("XDG_DATA_HOME", profile, QStringLiteral("/.local/share"));
}

// Written whole or not at all, so a desktop never reads half an entry.
bool writeWhole(const QString &path, const QByteArray &content)
{
    return writeWholeFile(path, content).isEmpty();
}

} // namespace

std::optional<QString> desktopExecArgument(const QString &argument)
{
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar(0))
            return std::nullopt;
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    quoted += QLatin1Char('"');
    QString value;
    for (const QChar c : std::as_const(quoted)) {
        if (c == QLatin1Char('\\'))
            value += QStringLiteral("\\\\");
        else if (c == QLatin1Char('%'))
            value += QStringLiteral("%%");
        else if (c == QLatin1Char('\t'))
            value += QStringLiteral("\\t");
        else
            value += c;
    }
    return value;
}

namespace {

QByteArray desktopEntry(const QString &exec, bool autostart)
{
    QString text = QStringLiteral("[Desktop Entry]\n"
                                  "Type=Application\n"
                                  "Name=Ombrisca\n"
                                  "Comment=Catalogo di foto e video, al sicuro su un disco di backup\n"
                                  "Comment[en]=Catalogue of photos and videos, safe on a backup disk\n"
                                  "Icon=ombrisca\n"
                                  "Terminal=false\n");
    text += QStringLiteral("Exec=%1\n").arg(exec);
    if (autostart)
        text += QStringLiteral("X-GNOME-Autostart-enabled=true\n");
    else
        text += QStringLiteral("Categories=Graphics;Photography;\n");
    return text.toUtf8();
}

} // namespace

QString LinuxPlatform::autostartFile() const
{
    const QString dir = configHome(userProfileDir());
    return dir.isEmpty() ? QString() : dir + QStringLiteral("/autostart/ombrisca.desktop");
}

QString LinuxPlatform::applicationsFile() const
{
    const QString dir = dataHome(userProfileDir());
    return dir.isEmpty() ? QString() : dir + QStringLiteral("/applications/ombrisca.desktop");
}

bool LinuxPlatform::isStartupEnabled() const
{
    const QString file = autostartFile();
    return !file.isEmpty() && QFileInfo(file).isFile();
}

bool LinuxPlatform::setStartupEnabled(bool enabled)
{
    const QString file = autostartFile();
    if (file.isEmpty())
        return false;
    if (!enabled)
        return !QFileInfo::exists(file) || QFile::remove(file);
    const auto binary = desktopExecArgument(QCoreApplication::applicationFilePath());
    if (!binary)
        return false;
    return writeWhole(file, desktopEntry(*binary + QStringLiteral(" --minimized"), true));
}

void LinuxPlatform::setUpNotifications(const QByteArray &iconSvg)
{
    const QString entry = applicationsFile();
    if (entry.isEmpty())
        return;
    if (!QFileInfo::exists(entry)) {
        if (const auto binary = desktopExecArgument(QCoreApplication::applicationFilePath()))
            writeWhole(entry, desktopEntry(*binary, false));
    }
    const QString icon = dataHome(userProfileDir()) + QStringLiteral("/icons/hicolor/scalable/apps/ombrisca.svg");
    if (!iconSvg.isEmpty() && !QFileInfo::exists(icon))
        writeWhole(icon, iconSvg);
}

QString LinuxPlatform::userFolder(UserFolder folder) const
{
    const QString profile = userProfileDir();
    const QString configDir = configHome(profile);

    if (!configDir.isEmpty()) {
        QFile file(configDir + QStringLiteral("/user-dirs.dirs"));
        if (file.open(QIODevice::ReadOnly)) {
            const QHash<QString, QString> folders = parseUserDirs(file.readAll(), profile);
            const auto found = folders.constFind(userDirsKey(folder));
            if (found != folders.constEnd())
                return *found;
        }
    }
    return profile.isEmpty() ? QString() : profile + QLatin1Char('/') + defaultFolderName(folder);
}

QString LinuxPlatform::tempDir() const
{
    const QString dir = envPath("TMPDIR");
    return dir.isEmpty() ? QStringLiteral("/tmp") : dir;
}

paths::PathStyle LinuxPlatform::pathStyle() const
{
    return paths::PathStyle::posix(
        [mounts = m_mounts](const QString &path) { return mounts->rootOf(path); });
}

QString LinuxPlatform::driveRootOf(const QString &absolutePath) const
{
    return m_mounts->rootOf(absolutePath);
}

bool LinuxPlatform::openFolder(const QString &folder)
{
    return openLocal(folder, true);
}

bool LinuxPlatform::openFile(const QString &file)
{
    g_lastOpen.reset();
    // Like every shell action: only a program with a window opens anything.
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()) == nullptr)
        return false;
    const QFileInfo info(file);
    if (!info.isFile())
        return false;
    return startOpener(info.absoluteFilePath());
}

QCoro::Task<OpenResult> LinuxPlatform::openFileAndWait(const QString &file)
{
    // openFile() may be a test's scripted shell; then there is no opener to
    // wait for and its answer is all there is.
    const bool started = openFile(file);
    const std::shared_ptr<PendingOpen> pending = std::exchange(g_lastOpen, nullptr);
    if (!started) {
        if (!QFileInfo(file).isFile())
            co_return OpenResult{OpenResult::Kind::NotFound, {}};
        co_return OpenResult{OpenResult::Kind::NoApplication,
                             pending && pending->result ? pending->result->detail : QString()};
    }
    if (!pending)
        co_return OpenResult{OpenResult::Kind::Opened, {}};
    co_await pending->answered;
    co_return *pending->result;
}

QString LinuxPlatform::moveToTrash(const QString &file)
{
    const QString data = dataHome(userProfileDir());
    return moveFileToTrash(file, data.isEmpty() ? QString() : data + QStringLiteral("/Trash"));
}

void LinuxPlatform::releaseFreedMemory()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

void LinuxPlatform::returnLargeBuffersAtOnce()
{
#ifdef __GLIBC__
    // glibc's own starting value, fixed: from 128 KiB up a buffer has pages
    // of its own, unmapped when it is freed.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

bool LinuxPlatform::revealFile(const QString &file)
{
    const QFileInfo info(file);
    if (!info.exists())
        return false;
    const QString folder = info.absolutePath();

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return openLocal(folder, true);

    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    const QString uri = QString::fromUtf8(QUrl::fromLocalFile(info.absoluteFilePath()).toEncoded());
    call << QStringList{uri} << QString();

    // The file manager may take a while to start; the reply is awaited by the
    // event loop, and only an error (no such service, or it refused) sends us
    // to the folder instead.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [folder](QDBusPendingCallWatcher *finished) {
                         if (finished->isError())
                             openLocal(folder, true);
                         finished->deleteLater();
                     });
    return true;
}

QList<Drive> LinuxPlatform::drives() const
{
    return listDrives(SystemFiles{}, userProfileDir());
}

std::optional<DriveDetails> LinuxPlatform::driveDetails(const QString &root) const
{
    return readDriveDetails(SystemFiles{}, root, userProfileDir());
}

QCoro::Task<std::optional<qint64>> LinuxPlatform::idleTimeMs()
{
    return idle::idleTimeMs();
}

void LinuxPlatform::showNotification(const QString &title, const QString &body)
{
    // freedesktop notifications; an asynchronous call, so a desktop without
    // the service costs nothing but an error reply nobody waits for.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                                       QStringLiteral("/org/freedesktop/Notifications"),
                                                       QStringLiteral("org.freedesktop.Notifications"),
                                                       QStringLiteral("Notify"));
    // Replacing id 0: a new notification every time. The desktop-entry hint
    // names the entry written by setUpNotifications.
    const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("ombrisca")}};
    call << QStringLiteral("Ombrisca") << uint(0) << QStringLiteral("ombrisca") << title << body << QStringList()
         << hints << int(-1);
    bus.asyncCall(call);
}

} // namespace ombrisca::platform
