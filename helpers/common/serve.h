#pragma once

// The long-lived helper loop: "source TAB destination TAB size" lines on
// standard input, each answered with "OK TAB destination" or
// "FAIL TAB destination TAB reason" in whatever order the workers finish.
// It ends at end of input or at a line "EXIT", after answering every request
// already read. libvips must be started before.

namespace ombrisca::helpers {

// Widest worker pool a caller may ask for.
inline constexpr int kMaxWorkers = 64;

// The pool size from the environment variable `variable` when it holds a
// number from 1 to kMaxWorkers, otherwise (with a line on standard error if
// it was set) one worker per core.
unsigned workerCount(const char *program, const char *variable);

// Serves requests until the input ends; the exit status for main().
int serveRequests(const char *program, unsigned workers);

} // namespace ombrisca::helpers
