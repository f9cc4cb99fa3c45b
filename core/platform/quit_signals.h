#pragma once

#include <functional>

namespace ombrisca::platform {

// Turns SIGTERM and SIGINT into QCoreApplication::quit() on the main event
// loop, so the program shuts down through its normal destruction path (the
// catalogue is closed cleanly). A second signal while quitting ends the
// process at once. Call once, after the application object exists.
void quitOnTerminationSignals();

// Runs `action` on the main event loop each time the process receives
// SIGUSR1. Call once, after the application object exists.
void onUserSignal(std::function<void()> action);

} // namespace ombrisca::platform
