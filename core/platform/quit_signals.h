#pragma once

namespace ombrisca::platform {

// Turns SIGTERM and SIGINT into QCoreApplication::quit() on the main event
// loop, so the program shuts down through its normal destruction path (the
// catalogue is closed cleanly). A second signal while quitting ends the
// process at once. Call once, after the application object exists.
void quitOnTerminationSignals();

} // namespace ombrisca::platform
