/*
 * Farms thumbnail requests out to child copies of this executable running in --serve mode, so they
 * are rendered outside this process. The first submit() starts the children; each request then
 * goes as one line down a child's input pipe. One reader thread per child takes the replies and
 * hands them to passOn(), which forwards them or first tries FFmpeg. The table of fallbacks, keyed
 * by destination, links the two sides and has its own lock, since submitting and reading happen on
 * different threads.
 */
#include "pdf/worker_processes.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/files.h"
#include "pdf/video_frame.h"

extern char **environ;

namespace ombrisca::helpers {

struct WorkerProcesses::Child
{
    pid_t pid = -1;
    int input = -1; // its standard input
    // Held for a whole request line, so that lines from several threads don't mix in the pipe.
    std::mutex writing;
    std::thread reader;
};

WorkerProcesses::WorkerProcesses(const char *program, unsigned count, ReplyWriter &replies)
    : m_program(program), m_count(count == 0 ? 1 : count), m_replies(replies)
{
}

WorkerProcesses::~WorkerProcesses()
{
    // All inputs are closed before any wait, so the children finish side by side. A reader ends
    // only when its child's output closes, hence the join before the child is reaped.
    for (auto &child : m_children) {
        if (child->input >= 0)
            ::close(child->input); // the child ends at the end of its input
    }
    for (auto &child : m_children) {
        if (child->reader.joinable())
            child->reader.join();
        if (child->pid > 0)
            ::waitpid(child->pid, nullptr, 0);
    }
}

bool WorkerProcesses::startAll(std::string &error)
{
    // Writes to a child that died must fail, not end this process.
    std::signal(SIGPIPE, SIG_IGN);
    // The child's environment: this one with a single worker.
    std::vector<std::string> env;
    for (char **entry = environ; *entry; ++entry) {
        // The lengths include the "=", so only these exact names are dropped.
        if (std::strncmp(*entry, "OMBRISCA_PDF_WORKERS=", 21) != 0
            && std::strncmp(*entry, "VIPS_CONCURRENCY=", 17) != 0)
            env.emplace_back(*entry);
    }
    env.emplace_back("OMBRISCA_PDF_WORKERS=1");
    env.emplace_back("VIPS_CONCURRENCY=1");
    // These pointers reach into the strings of env, which must not change from here until the last
    // spawn.
    std::vector<char *> envp;
    for (std::string &entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string mode = "--serve";
    char *argv[] = {self.data(), mode.data(), nullptr};

    for (unsigned i = 0; i < m_count; ++i) {
        int in[2], out[2];
        // Close-on-exec keeps later children from inheriting this pipe; a stray copy of the write
        // end would hide the end of input from its child. The dup2 copies in the child lose the
        // flag and stay open.
        if (::pipe2(in, O_CLOEXEC) != 0) {
            error = "pipe: " + errnoText(errno);
            return false;
        }
        if (::pipe2(out, O_CLOEXEC) != 0) {
            error = "pipe: " + errnoText(errno);
            ::close(in[0]);
            ::close(in[1]);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        pid_t pid = -1;
        const int status = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // posix_spawn returns the error number itself rather than setting errno.
        if (status != 0) {
            ::close(in[1]);
            ::close(out[0]);
            error = "cannot start a worker process: " + errnoText(status);
            return false;
        }
        auto child = std::make_unique<Child>();
        child->pid = pid;
        child->input = in[1];
        const int replies = out[0];
        child->reader = std::thread([this, replies] {
            LineReader reader(replies);
            std::string line;
            bool truncated = false;
            while (reader.next(line, truncated)) {
                if (!truncated && !line.empty())
                    passOn(line);
            }
            ::close(replies);
        });
        m_children.push_back(std::move(child));
    }
    return true;
}

void WorkerProcesses::passOn(const std::string &line)
{
    const std::vector<std::string_view> fields = splitTabs(line);
    if (fields.size() < 2) {
        m_replies.forward(line);
        return;
    }
    const std::string destination(fields[1]);
    Fallback fallback;
    {
        const std::lock_guard lock(m_fallbackMutex);
        const auto it = m_fallbacks.find(destination);
        if (it == m_fallbacks.end()) {
            m_replies.forward(line);
            return;
        }
        // Taken out under the lock but run after it, so a slow FFmpeg doesn't hold up submit().
        fallback = std::move(it->second);
        m_fallbacks.erase(it);
    }
    if (fields[0] == "OK") {
        m_replies.forward(line);
        return;
    }
    const std::string first = fields.size() >= 3 ? std::string(fields[2]) : std::string("failed");
    const std::string error = extractFrame(fallback.ffmpeg, fallback.source, destination, fallback.size, false);
    if (error.empty())
        m_replies.ok(destination);
    else
        m_replies.fail(destination, first + "; FFmpeg fallback: " + error);
}

// True means only that the line was written; the reply comes later through the reader. On false
// the caller does the work itself.
bool WorkerProcesses::submit(const std::string &source, const std::string &destination, int size,
                             const std::string &ffmpeg, std::string &error)
{
    Child *child = nullptr;
    {
        const std::lock_guard lock(m_mutex);
        if (!m_started) {
            m_started = true;
            m_failed = !startAll(error);
            if (m_failed)
                diagnose(m_program, error + "; making the thumbnails here");
        }
        if (m_failed || m_children.empty()) {
            error = "no worker process";
            return false;
        }
        // Round robin: with 3 children, requests go to 0, 1, 2, 0 and so on.
        child = m_children[m_next++ % m_children.size()].get();
    }
    // Stored before the write, because the reply can arrive before write() returns.
    if (!ffmpeg.empty()) {
        const std::lock_guard lock(m_fallbackMutex);
        m_fallbacks[destination] = {source, ffmpeg, size};
    }
    const std::string line = source + '\t' + destination + '\t' + std::to_string(size) + '\n';
    const std::lock_guard lock(child->writing);
    std::size_t written = 0;
    // A pipe may accept only part of the line, so the rest is sent from where it stopped.
    while (written < line.size()) {
        const ssize_t n = ::write(child->input, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = "worker process gone: " + errnoText(errno);
            // The caller now answers for this task, so its fallback entry must not linger.
            const std::lock_guard fallbackLock(m_fallbackMutex);
            m_fallbacks.erase(destination);
            return false;
        }
        written += std::size_t(n);
    }
    return true;
}

} // namespace ombrisca::helpers
