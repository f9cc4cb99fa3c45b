#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace ombrisca::platform::idle {

// The address of the session bus this process should ask: the value of
// $DBUS_SESSION_BUS_ADDRESS, else the conventional socket
// $XDG_RUNTIME_DIR/bus when it exists, else "" (no bus). Read on every call,
// rather than through QDBusConnection::sessionBus(), whose address is fixed
// at first use: a session bus that appears or moves later (and a private bus
// in tests) is then still reached. Autolaunching a bus is deliberately never
// attempted.
QString sessionBusAddress();

// Idle time from the desktop over D-Bus: the freedesktop ScreenSaver service,
// then GNOME's Mutter IdleMonitor. None when there is no bus or neither
// service answers within a second. Never blocks the calling event loop.
QCoro::Task<std::optional<qint64>> fromDBus();

// Idle time from the X11 screen-saver extension of $DISPLAY, with libX11 and
// libXss loaded at run time so that neither is a build or install
// dependency. None without $DISPLAY, the libraries or the extension.
// Blocking: run it off the event loop.
std::optional<qint64> fromX11();

// D-Bus first (it also covers Wayland sessions), then X11 off the event loop.
QCoro::Task<std::optional<qint64>> idleTimeMs();

} // namespace ombrisca::platform::idle
