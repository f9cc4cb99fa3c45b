#pragma once

#include <QString>

// Where the program keeps its files.
//
//   application-data folder  $OMBRISCA_DATA_DIR, else $XDG_DATA_HOME/Ombrisca,
//                            else ~/.local/share/Ombrisca, else the relative
//                            folder "Ombrisca" when no home is known
//   user profile folder      $OMBRISCA_HOME, else $HOME
//   temporary folder         $TMPDIR, else /tmp
//
// All functions read the environment at each call (tests change it) and are
// safe from any thread.

namespace ombrisca {

// The application-data folder (not created).
QString getAppDataDir();

// Creates the application-data folder with its parents and returns its path;
// throws std::runtime_error when it cannot be created.
QString ensureAppDataDir();

// The user profile folder (_baseFolder).
QString userProfileDir();

// The system temporary folder.
QString tempDir();

// The embedded browser's profile folder inside the application-data folder,
// so the browser never writes next to the executable.
QString webEngineDataDir();

// A fixed network port moved by $OMBRISCA_PORT_OFFSET (tests use it so that
// parallel runs do not collide); "any" gives 0, any free port. An offset that
// is not a whole number, or that would move the port out of range, is
// ignored.
quint16 portWithOffset(quint16 basePort);

} // namespace ombrisca
