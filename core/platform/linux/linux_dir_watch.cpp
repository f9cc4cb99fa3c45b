/*
 * Turns the kernel's inotify events for one folder into Qt signals. open() sets up a non-blocking
 * descriptor, and a socket notifier calls readEvents() when it has data, which reads until nothing
 * is left. Both ways of ending go through finish() before their signal is emitted, so the done
 * flag stops the loops and nothing follows.
 */
#include "core/platform/dir_watch.h"

#include <QDir>
#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>

#include <sys/inotify.h>
#include <unistd.h>

namespace ombrisca::platform {

struct DirWatch::Impl
{
    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    bool done = false;

    // The notifier goes first, so it never watches a closed descriptor.
    ~Impl()
    {
        notifier.reset();
        if (fd >= 0)
            ::close(fd);
    }
};

DirWatch::DirWatch(QString folder, std::unique_ptr<Impl> impl) : m_folder(std::move(folder)), m_impl(std::move(impl))
{
    m_impl->notifier = std::make_unique<QSocketNotifier>(m_impl->fd, QSocketNotifier::Read);
    connect(m_impl->notifier.get(), &QSocketNotifier::activated, this, [this]() { readEvents(); });
}

// Defined here because deleting m_impl needs the complete Impl.
DirWatch::~DirWatch() = default;

std::unique_ptr<DirWatch> DirWatch::open(const QString &folder, QString *error)
{
    auto impl = std::make_unique<Impl>();
    impl->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (impl->fd < 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        return nullptr;
    }
    // Moves in and out are renames, which the program leaves to the scans.
    const uint32_t mask = IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
    // IN_ONLYDIR makes this fail for a path that is not a folder.
    if (inotify_add_watch(impl->fd, QFile::encodeName(folder).constData(), mask) < 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        return nullptr;
    }
    return std::unique_ptr<DirWatch>(new DirWatch(QDir::cleanPath(folder), std::move(impl)));
}

void DirWatch::finish()
{
    // The notifier is only disabled, not destroyed, because this runs inside its own activated
    // signal.
    m_impl->done = true;
    m_impl->notifier->setEnabled(false);
}

void DirWatch::readEvents()
{
    alignas(inotify_event) char buffer[16 * 1024];
    while (!m_impl->done) {
        const ssize_t length = ::read(m_impl->fd, buffer, sizeof buffer);
        if (length < 0) {
            if (errno == EINTR)
                continue;
            // The queue is drained; the notifier calls again on new events.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            // Taken before finish(), whose calls may change errno.
            const QString why = QString::fromLocal8Bit(std::strerror(errno));
            finish();
            Q_EMIT failed(why);
            return;
        }
        if (length == 0)
            return;
        for (ssize_t at = 0; at < length && !m_impl->done;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            // Events vary in length: with a 16-byte header and a name padded to 16, the next one
            // starts 32 bytes on. Advancing here lets `continue` skip an event.
            at += ssize_t(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                finish();
                Q_EMIT failed(QStringLiteral("too many changes at once, some were lost"));
                return;
            }
            // IN_IGNORED and IN_UNMOUNT come without being in the mask. A deleted folder gives
            // IN_DELETE_SELF and then IN_IGNORED; stopping at the first keeps ended() to one
            // emission.
            if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
                finish();
                Q_EMIT ended();
                return;
            }
            // A zero length means the event carries no entry name.
            if (event->len == 0 || !(event->mask & (IN_CREATE | IN_DELETE)))
                continue;
            const QString name = QFile::decodeName(event->name);
            Q_EMIT changed(m_folder + QLatin1Char('/') + name, (event->mask & IN_CREATE) != 0,
                           (event->mask & IN_ISDIR) != 0);
        }
    }
}

} // namespace ombrisca::platform
