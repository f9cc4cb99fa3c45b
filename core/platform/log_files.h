#pragma once

#include <QString>

namespace ombrisca::platform {

// Opens the log's folder in the file manager; does nothing when the log has
// not started.
void openLogFolder();

// Copies the log to the user's Desktop folder as
// "ombrisca_log_YYYYMMDD_HHMM.log" (replacing a file of that name) and shows
// it selected in the file manager. Returns the copy's file name; throws
// std::runtime_error whose text says why ("log non trovato" when there is no
// log).
QString exportLogToDesktop();

} // namespace ombrisca::platform
