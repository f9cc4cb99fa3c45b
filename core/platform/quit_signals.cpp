/*
 * Carries POSIX signals onto the Qt event loop through pipes: a handler writes one byte to a
 * non-blocking pipe, and a QSocketNotifier on the read end does the real work in ordinary code.
 * The termination signals share one pipe, and SIGUSR1 has its own. Both setup functions create the
 * pipe and the notifier before they install the handler, so the handler has a valid descriptor
 * from its first call.
 */
#include "core/platform/quit_signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "core/base/log_service.h"

namespace ombrisca::platform {

namespace {
int g_pipe[2] = {-1, -1};
volatile sig_atomic_t g_signalled = 0;

void onSignal(int signalNumber)
{
    // A second signal exits with the shell's code for death by signal, such as 128 + 15 = 143 for
    // SIGTERM, and runs no destructors.
    if (g_signalled)
        _exit(128 + signalNumber);
    g_signalled = 1;
    const char byte = char(signalNumber);
    // Only async-signal-safe calls here; the event loop does the rest.
    [[maybe_unused]] const auto written = ::write(g_pipe[1], &byte, 1);
}
} // namespace

void quitOnTerminationSignals()
{
    if (g_pipe[0] >= 0)
        return;
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto *notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, []() {
        char byte = 0;
        [[maybe_unused]] const auto n = ::read(g_pipe[0], &byte, 1);
        LogService::write(QStringLiteral("[App] segnale %1 ricevuto, chiusura").arg(int(byte)));
        // exit(), not quit(): a window that refuses to close (the main
        // window only hides) must not veto the end of the program.
        QCoreApplication::exit(0);
    });
    struct sigaction action = {};
    action.sa_handler = &onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

namespace {
int g_userPipe[2] = {-1, -1};

void onUser1(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(g_userPipe[1], &byte, 1);
}
} // namespace

void onUserSignal(std::function<void()> action)
{
    // The first action registered stays; a later call returns here and its action is dropped.
    if (g_userPipe[0] >= 0)
        return;
    if (::pipe2(g_userPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto *notifier = new QSocketNotifier(g_userPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [action = std::move(action)]() {
        char bytes[16];
        // Emptying the pipe first lets several signals that arrived close together run the action
        // once.
        while (::read(g_userPipe[0], bytes, sizeof bytes) > 0) {
        }
        action();
    });
    struct sigaction signalAction = {};
    signalAction.sa_handler = &onUser1;
    sigemptyset(&signalAction.sa_mask);
    signalAction.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &signalAction, nullptr);
}

} // namespace ombrisca::platform
