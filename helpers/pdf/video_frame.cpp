/*
 * Runs the FFmpeg executable as a child process to turn one picture or video frame into a JPEG,
 * and turns each way that can go wrong into one line of text. extractFrame checks its inputs,
 * builds the argument list and hands it to runChild, which forks, collects standard error and
 * waits under a deadline. The ChildRun that comes back is then read in a fixed order to find the
 * reason, with complaint folding FFmpeg's own lines into it. FFmpeg writes only to a temporary
 * name, which is committed to the destination after every check has passed.
 */
#include "pdf/video_frame.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "common/files.h"

namespace ombrisca::helpers {

namespace {

constexpr std::chrono::seconds kTimeLimit{30};
// FFmpeg's complaints kept for the reply; more would not be read anyway.
constexpr std::size_t kMaxErrorText = 2000;

// With startError set, the other fields keep their defaults, so status 0 does not mean success
// then. After a time-out, status holds the SIGKILL this code sent.
struct ChildRun
{
    std::string startError; // set when the child could not be started
    bool timedOut = false;
    int status = 0;         // as from waitpid
    std::string errors;     // its standard error, cut at kMaxErrorText
};

// Runs `args` with no shell, standard input and output on /dev/null and
// standard error captured; kills it past `limit`.
ChildRun runChild(const std::vector<std::string> &args, std::chrono::seconds limit)
{
    ChildRun run;
    std::vector<char *> argv;
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    // execvp finds the end of the list by this null. The pointers borrow from `args`, which must
    // stay unchanged until the child has started.
    argv.push_back(nullptr);

    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        run.startError = "cannot create a pipe: " + errnoText(errno);
        return run;
    }
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t parent = ::getpid();
    // A failed open counts as a failed fork, so both share one error path and errno tells which
    // reason applies.
    const pid_t pid = devNull < 0 ? -1 : ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
#ifdef __linux__
        // A helper killed mid-run takes FFmpeg with it instead of leaving it
        // to write a file nobody waits for.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before prctl took effect, and then no death signal would ever
        // come.
        if (::getppid() != parent)
            ::_exit(127);
#endif
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(devNull, STDOUT_FILENO);
        ::dup2(errorPipe[1], STDERR_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    // Saved first because close may overwrite errno. The parent must also drop its write end, or
    // the read below would never see end of file.
    const int startErrno = errno;
    ::close(errorPipe[1]);
    if (devNull >= 0)
        ::close(devNull);
    if (pid < 0) {
        ::close(errorPipe[0]);
        run.startError = "cannot start " + args.front() + ": " + errnoText(startErrno);
        return run;
    }

    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool exited = false;
    bool pipeOpen = true;
    // Exit and end of file can come in either order, and text may still sit in the pipe after the
    // exit, so both are awaited.
    while (!exited || pipeOpen) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // A child that has already exited keeps its real status, even if something else still
            // holds the pipe open.
            if (!exited) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &run.status, 0);
                run.timedOut = true;
            }
            break;
        }
        if (pipeOpen) {
            pollfd ready{errorPipe[0], POLLIN, 0};
            if (::poll(&ready, 1, 100) > 0) {
                char buffer[1024];
                const ssize_t n = ::read(errorPipe[0], buffer, sizeof buffer);
                // Reading goes on once the text is full, appending 0 bytes, so the child never
                // blocks on a full pipe. After 1024 bytes, a second read of 1024 adds only 976.
                if (n > 0)
                    run.errors.append(buffer, std::min<std::size_t>(n, kMaxErrorText - run.errors.size()));
                else if (n == 0 || errno != EINTR)
                    pipeOpen = false;
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Not called again after the child is reaped, since its pid may then belong to another
        // process.
        if (!exited && ::waitpid(pid, &run.status, WNOHANG) == pid)
            exited = true;
    }
    ::close(errorPipe[0]);
    return run;
}

// FFmpeg reads "name:rest" as a protocol; "file:" keeps a path a path.
std::string fileUrl(const std::string &path)
{
    return "file:" + path;
}

// Joins the non-blank lines for use as a suffix: "a\r\n\nb \n" becomes ": a; b", and no text stays
// empty.
std::string complaint(const std::string &errors)
{
    std::string text;
    for (std::size_t start = 0; start < errors.size();) {
        std::size_t end = errors.find('\n', start);
        if (end == std::string::npos)
            end = errors.size();
        std::string_view part(errors.data() + start, end - start);
        while (!part.empty() && (part.back() == '\r' || part.back() == ' '))
            part.remove_suffix(1);
        if (!part.empty())
            text += (text.empty() ? "" : "; ") + std::string(part);
        start = end + 1;
    }
    return text.empty() ? text : ": " + text;
}

} // namespace

std::string extractFrame(const std::string &ffmpeg, const std::string &source, const std::string &destination,
                         int size, bool fromStart)
{
    // A bare name is left to execvp's PATH search; only a name with a slash can be checked here.
    if (ffmpeg.find('/') != std::string::npos && ::access(ffmpeg.c_str(), X_OK) != 0)
        return "cannot run FFmpeg " + ffmpeg + ": " + errnoText(errno);
    if (::access(source.c_str(), R_OK) != 0)
        return "cannot read " + source + ": " + errnoText(errno);
    if (std::string error = ensureParentFolder(destination); !error.empty())
        return error;

    const std::string temporary = temporaryBeside(destination);
    const std::string box = std::to_string(size);
    // Each element reaches FFmpeg as one argument, so spaces in paths need no quoting. With size
    // 320, a 1920x1080 frame becomes 320x180 and a 1080x1920 one 180x320.
    std::vector<std::string> args{ffmpeg, "-nostdin", "-v", "error"};
    if (fromStart)
        args.insert(args.end(), {"-ss", "0"});
    // "-update 1": the output is one file, even if its name holds a "%d".
    args.insert(args.end(), {"-i", fileUrl(source), "-vframes", "1", "-vf",
                             "scale=" + box + ':' + box + ":force_original_aspect_ratio=decrease", "-q:v", "5",
                             "-update", "1", "-y", fileUrl(temporary)});

    const ChildRun run = runChild(args, kTimeLimit);
    std::string error;
    struct stat written {};
    // The order matters: a failed start leaves status 0, and a time-out would otherwise read as
    // killed by signal 9. A failed exec shows up as exit code 127.
    if (!run.startError.empty())
        error = run.startError;
    else if (run.timedOut)
        error = "timeout: FFmpeg took more than " + std::to_string(kTimeLimit.count()) + " s";
    else if (WIFSIGNALED(run.status))
        error = "FFmpeg killed by signal " + std::to_string(WTERMSIG(run.status)) + complaint(run.errors);
    else if (WEXITSTATUS(run.status) != 0)
        error = "FFmpeg failed with exit code " + std::to_string(WEXITSTATUS(run.status)) + complaint(run.errors);
    else if (::stat(temporary.c_str(), &written) != 0 || written.st_size == 0)
        error = "FFmpeg wrote no frame" + complaint(run.errors);
    if (!error.empty()) {
        ::unlink(temporary.c_str());
        return error;
    }
    return commitTemporary(temporary, destination);
}

} // namespace ombrisca::helpers
