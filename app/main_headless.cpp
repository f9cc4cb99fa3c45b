// ombriscad: the program without a window, for machines without a display.
// The same core and start-up sequence as the window; stops cleanly on SIGTERM
// and SIGINT; prints a pairing QR code at start while no phone is paired, and
// a new one on SIGUSR1.

#include <QCoreApplication>

#include "core/base/log_service.h"
#include "core/lifecycle/headless_host.h"
#include "core/lifecycle/ombrisca.h"
#include "core/platform/app_paths.h"
#include "core/platform/platform.h"
#include "core/platform/quit_signals.h"

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ombrisca::platform::current().returnLargeBuffersAtOnce();
    QCoreApplication::setApplicationName(QStringLiteral("Ombrisca"));
    ombrisca::LogService::init(ombrisca::ensureAppDataDir);
    ombrisca::platform::quitOnTerminationSignals();

    ombrisca::Ombrisca core;
    int rc = 0;
    {
        ombrisca::HeadlessHost host(core);
        ombrisca::platform::onUserSignal([&host]() { host.printPairingCode(); });
        host.start();
        rc = QCoreApplication::exec();
    } // the host's destruction closes the catalogue
    ombrisca::LogService::write(QStringLiteral("[App] ombriscad terminato"));
    return rc;
}
