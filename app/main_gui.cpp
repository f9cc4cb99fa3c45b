// ombrisca: the desktop program. Its only argument is --minimized (used when
// it is started at log-on): it waits 3 seconds, then lives in the tray with
// the window hidden.

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <memory>

#include <unistd.h>

#include "core/base/log_service.h"
#include "core/lifecycle/ombrisca.h"
#include "core/platform/app_paths.h"
#include "core/platform/platform.h"
#include "core/platform/quit_signals.h"
#include "ui/main_window.h"
#include "ui/theme.h"

namespace {

// Errors that reach the top of the event loop are written to the log, then
// left to the default reporting.
class OmbriscaApplication : public QApplication
{
public:
    using QApplication::QApplication;
    bool notify(QObject *receiver, QEvent *event) override
    {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception &e) {
            ombrisca::LogService::writeUncaught(QString::fromUtf8(e.what()));
            throw;
        }
    }
};

bool hasDisplay()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
           || qEnvironmentVariable("QT_QPA_PLATFORM") == QLatin1String("offscreen");
}

} // namespace

int main(int argc, char **argv)
{
    bool minimized = false;
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--minimized") == 0)
            minimized = true;
    }
    if (!hasDisplay()) {
        std::fprintf(stderr, "ombrisca: no display found; run ombriscad for the program without a window.\n");
        return 2;
    }

    // The map's browser (QtWebEngine) draws with OpenGL contexts shared with
    // the window's; this must be set before the application object exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // Chromium refuses to start its sandbox as root, and the map would stay
    // blank; a normal user keeps the sandbox.
    if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // Chromium writes its own diagnostics straight to the error stream, a
    // steady chatter nobody reads; only the fatal ones are kept. A log level
    // chosen by whoever starts the program stays.
    if (const QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"); !flags.contains("--log-level"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", (flags + " --log-level=3").trimmed());

    OmbriscaApplication app(argc, argv);
    ombrisca::platform::current().returnLargeBuffersAtOnce();
    QApplication::setApplicationName(QStringLiteral("Ombrisca"));
    QApplication::setApplicationDisplayName(QStringLiteral("Ombrisca"));
    // Closing the window hides it; the program ends only when told to.
    QApplication::setQuitOnLastWindowClosed(false);
    ombrisca::LogService::init(ombrisca::ensureAppDataDir);
    ombrisca::platform::quitOnTerminationSignals();

    ombrisca::Ombrisca core;
    std::unique_ptr<ombrisca::ui::MainWindow> window;
    auto prepareWindow = [&]() {
        ombrisca::ui::applyTheme(app);
        window = std::make_unique<ombrisca::ui::MainWindow>(core);
        // The tray's "Esci" (or a close before the tray exists): the event
        // loop ends, then the window's destruction closes the catalogue.
        // exit(), not quit(), which would first ask every window to close
        // and be refused by the main window, which only hides.
        QObject::connect(
            window.get(), &ombrisca::ui::MainWindow::quitRequested, &app, []() { QCoreApplication::exit(0); },
            Qt::QueuedConnection);
        if (!minimized)
            window->show();
    };
    // Started at log-on: give the desktop a moment before appearing.
    if (minimized)
        QTimer::singleShot(3000, &app, prepareWindow);
    else
        prepareWindow();

    const int rc = QApplication::exec();
    window.reset(); // the window's destruction closes the catalogue
    ombrisca::LogService::write(QStringLiteral("[App] ombrisca terminato"));
    return rc;
}
