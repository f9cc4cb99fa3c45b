#include "core/platform/linux/linux_idle.h"

#include "core/base/async.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QFileInfo>
#include <QLibrary>
#include <QVariant>

#include <qcoro/qcorodbuspendingcall.h>

#include <atomic>

namespace ombrisca::platform::idle {

namespace {

// Long enough for a busy desktop, short enough that a hung service does not
// hold up whoever polls the idle time.
constexpr int CallTimeoutMs = 1000;

// A reply's first argument as a non-negative count of milliseconds. The
// services disagree on the width (uint here, uint64 there), so any integer is
// accepted.
std::optional<qint64> millisecondsFrom(const QDBusMessage &reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    const QVariant value = reply.arguments().constFirst();
    switch (value.metaType().id()) {
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Int:
    case QMetaType::LongLong: {
        bool ok = false;
        const qlonglong ms = value.toLongLong(&ok);
        if (ok && ms >= 0)
            return ms;
        // A uint64 beyond qint64 is nonsense from the service, not an idle time.
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

QCoro::Task<std::optional<qint64>> ask(QDBusConnection bus, const QString &service, const QString &path,
                                       const QString &interface, const QString &method)
{
    const QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, method);
    const QDBusMessage reply = co_await qCoro(bus.asyncCall(call, CallTimeoutMs)).waitForFinished();
    co_return millisecondsFrom(reply);
}

// Xlib and XScreenSaver types, declared here because their headers are not a
// build dependency. The layout of XScreenSaverInfo is fixed by the extension's
// ABI.
struct XScreenSaverInfo
{
    unsigned long window;
    int state;
    int kind;
    unsigned long tilOrSince;
    unsigned long idle;
    unsigned long eventMask;
};
struct Display;
using XOpenDisplayFn = Display *(*)(const char *);
using XCloseDisplayFn = int (*)(Display *);
using XDefaultRootWindowFn = unsigned long (*)(Display *);
using XFreeFn = int (*)(void *);
using XScreenSaverQueryExtensionFn = int (*)(Display *, int *, int *);
using XScreenSaverAllocInfoFn = XScreenSaverInfo *(*)();
using XScreenSaverQueryInfoFn = int (*)(Display *, unsigned long, XScreenSaverInfo *);

} // namespace

QString sessionBusAddress()
{
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (!address.isEmpty())
        return address;
    const QString runtimeDir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtimeDir.startsWith(QLatin1Char('/'))) {
        const QString socket = runtimeDir + QStringLiteral("/bus");
        if (QFileInfo::exists(socket))
            return QStringLiteral("unix:path=") + socket;
    }
    return {};
}

QCoro::Task<std::optional<qint64>> fromDBus()
{
    const QString address = sessionBusAddress();
    if (address.isEmpty())
        co_return std::nullopt;

    // A connection of our own for each question, named uniquely so that
    // overlapping callers never share or close each other's. Connecting
    // includes a synchronous handshake with the bus, which a wedged bus could
    // stretch out, so it happens off the event loop.
    static std::atomic<quint64> serial{0};
    const QString name = QStringLiteral("ombrisca-idle-%1").arg(serial.fetch_add(1));
    QDBusConnection bus = co_await async::runPure(
        [address, name]() { return QDBusConnection::connectToBus(address, name); });

    std::optional<qint64> result;
    if (bus.isConnected()) {
        result = co_await ask(bus, QStringLiteral("org.freedesktop.ScreenSaver"),
                              QStringLiteral("/org/freedesktop/ScreenSaver"),
                              QStringLiteral("org.freedesktop.ScreenSaver"),
                              QStringLiteral("GetSessionIdleTime"));
        if (!result) {
            result = co_await ask(bus, QStringLiteral("org.gnome.Mutter.IdleMonitor"),
                                  QStringLiteral("/org/gnome/Mutter/IdleMonitor/Core"),
                                  QStringLiteral("org.gnome.Mutter.IdleMonitor"),
                                  QStringLiteral("GetIdletime"));
        }
    }
    QDBusConnection::disconnectFromBus(name);
    co_return result;
}

std::optional<qint64> fromX11()
{
    const QByteArray display = qgetenv("DISPLAY");
    if (display.isEmpty())
        return std::nullopt;

    // Never unloaded: Xlib registers itself in process-wide state.
    QLibrary x11(QStringLiteral("X11"), 6);
    QLibrary xss(QStringLiteral("Xss"), 1);
    if (!x11.load() || !xss.load())
        return std::nullopt;

    const auto openDisplay = reinterpret_cast<XOpenDisplayFn>(x11.resolve("XOpenDisplay"));
    const auto closeDisplay = reinterpret_cast<XCloseDisplayFn>(x11.resolve("XCloseDisplay"));
    const auto rootWindow = reinterpret_cast<XDefaultRootWindowFn>(x11.resolve("XDefaultRootWindow"));
    const auto xFree = reinterpret_cast<XFreeFn>(x11.resolve("XFree"));
    const auto queryExtension =
        reinterpret_cast<XScreenSaverQueryExtensionFn>(xss.resolve("XScreenSaverQueryExtension"));
    const auto allocInfo = reinterpret_cast<XScreenSaverAllocInfoFn>(xss.resolve("XScreenSaverAllocInfo"));
    const auto queryInfo = reinterpret_cast<XScreenSaverQueryInfoFn>(xss.resolve("XScreenSaverQueryInfo"));
    if (!openDisplay || !closeDisplay || !rootWindow || !xFree || !queryExtension || !allocInfo || !queryInfo)
        return std::nullopt;

    // Our own connection, used only on this thread, so Xlib needs no thread
    // initialisation.
    Display *dpy = openDisplay(display.constData());
    if (dpy == nullptr)
        return std::nullopt;

    std::optional<qint64> result;
    int eventBase = 0;
    int errorBase = 0;
    // Asking first keeps Xlib from printing a warning on servers without the
    // extension.
    if (queryExtension(dpy, &eventBase, &errorBase)) {
        if (XScreenSaverInfo *info = allocInfo()) {
            if (queryInfo(dpy, rootWindow(dpy), info) != 0)
                result = static_cast<qint64>(info->idle);
            xFree(info);
        }
    }
    closeDisplay(dpy);
    return result;
}

QCoro::Task<std::optional<qint64>> idleTimeMs()
{
    if (std::optional<qint64> ms = co_await fromDBus())
        co_return ms;
    co_return co_await async::runPure([]() { return fromX11(); });
}

} // namespace ombrisca::platform::idle
