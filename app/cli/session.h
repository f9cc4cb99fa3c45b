#pragma once

#include <QString>

#include <functional>
#include <optional>

#include "core/lifecycle/ombrisca.h"
#include "core/volumes/user_prompts.h"

namespace ombrisca::cli {

// The program without a window for one command that does work: the
// catalogue and settings open, the host alive (no start-up scan), the
// automatic answers, and the volumes that are connected now found before
// the command runs.
class RunningSession
{
public:
    RunningSession();
    ~RunningSession();
    RunningSession(const RunningSession &) = delete;
    RunningSession &operator=(const RunningSession &) = delete;

    Ombrisca app;

private:
    AutomaticPrompts m_prompts;
};

// What a session does before the command's work: find the connected
// volumes, or nothing (a command that replaces the catalogue finds them in
// the new one).
enum class SessionStart { FindVolumes, Bare };

// Runs a command's work in a running session once it started, and returns
// its exit code; a failure on the way is the command's error message.
int runInSession(const std::function<QCoro::Task<int>(Ombrisca &app)> &work,
                 SessionStart start = SessionStart::FindVolumes);

// Why there is no catalogue to work on, when there is none: these commands
// never create one.
std::optional<QString> missingCatalogueFile();

} // namespace ombrisca::cli
