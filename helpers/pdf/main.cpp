// ombrisca-pdf: the PDF and batch helper.
//
//   ombrisca-pdf SOURCE DESTINATION SIZE
//       One thumbnail (for a PDF, its first page); exit code 0 when written,
//       otherwise 1 and the reason on standard error.
//   ombrisca-pdf --serve
//       Stays running and speaks the picture helper's line protocol on
//       standard input and output ("source TAB destination TAB size" in,
//       "OK TAB destination" or "FAIL TAB destination TAB reason" out) until
//       end of input or "EXIT": the program asks for PDFs one at a time as
//       they are shown, and starting libvips with its libraries costs
//       several times the rendering of a page, so it is paid once.
//   ombrisca-pdf --watch QUEUE_FOLDER
//       Runs until killed, taking job_<n>.tsv files from the folder in order
//       of n. Each line of a job is a task "kind TAB source TAB destination
//       TAB size [TAB ffmpeg]" with kind pdf, img or vid; each task is
//       answered on standard output with "OK TAB destination" or
//       "FAIL TAB destination TAB reason", in whatever order the workers
//       finish.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <unistd.h>

#include <vips/vips.h>

#include "common/files.h"
#include "common/protocol.h"
#include "common/serve.h"
#include "common/thumbnail.h"
#include "common/work_queue.h"
#include "pdf/worker_processes.h"
#include "pdf/video_frame.h"

using namespace ombrisca::helpers;

namespace {

constexpr const char *kProgram = "ombrisca-pdf";
constexpr std::chrono::milliseconds kPollInterval{200};

int usage()
{
    diagnose(kProgram, "usage: ombrisca-pdf SOURCE DESTINATION SIZE | ombrisca-pdf --serve | ombrisca-pdf --watch QUEUE_FOLDER");
    return 1;
}

int runSingle(const std::string &source, const std::string &destination, const std::string &sizeText)
{
    const auto size = parsePositive(sizeText, kMaxThumbnailSize);
    if (!size) {
        diagnose(kProgram, "size must be a whole number from 1 to " + std::to_string(kMaxThumbnailSize));
        return 1;
    }
    const ThumbnailResult result = makeThumbnail(source, destination, *size);
    if (!result.ok()) {
        diagnose(kProgram, result.error);
        return 1;
    }
    return 0;
}

// Empty on success, otherwise the reason.
std::string runTask(std::string_view kind, const std::string &source, const std::string &destination, int size,
                    const std::string &ffmpeg)
{
    if (kind == "pdf")
        return makeThumbnail(source, destination, size).error;
    if (kind == "img") {
        const ThumbnailResult result = makeThumbnail(source, destination, size);
        // FFmpeg reads a few formats libvips does not; a missing file or a
        // picture refused for its size is not worth a second try.
        if (result.ok() || !result.decodeFailed || ffmpeg.empty())
            return result.error;
        const std::string error = extractFrame(ffmpeg, source, destination, size, false);
        return error.empty() ? error : result.error + "; FFmpeg fallback: " + error;
    }
    if (kind == "vid") {
        if (ffmpeg.empty())
            return "no FFmpeg given for a video";
        return extractFrame(ffmpeg, source, destination, size, true);
    }
    return "unknown kind \"" + std::string(kind) + "\"";
}

// With `workers`, pictures and PDF pages go to its processes, which answer
// for them.
void runTaskLine(const std::string &line, bool truncated, ReplyWriter &replies, WorkerProcesses *workers = nullptr)
{
    if (line.empty())
        return;
    const std::vector<std::string_view> fields = splitTabs(line);
    if (fields.size() < 3) {
        diagnose(kProgram, "ignoring a task without a destination");
        return;
    }
    const std::string destination(fields[2]);
    std::string error;
    const auto size = fields.size() >= 4 ? parsePositive(fields[3], kMaxThumbnailSize) : std::nullopt;
    if (truncated)
        error = "task line too long";
    else if (fields.size() < 4 || fields.size() > 5)
        error = "expected kind, source, destination, size and optionally FFmpeg, separated by tabs";
    else if (!size)
        error = "size must be a whole number from 1 to " + std::to_string(kMaxThumbnailSize);
    else if (fields[1].empty() || destination.empty())
        error = "empty source or destination path";
    else if (workers && (fields[0] == "pdf" || fields[0] == "img")
             && workers->submit(std::string(fields[1]), destination, *size,
                                fields[0] == "img" && fields.size() == 5 ? std::string(fields[4]) : std::string(),
                                error))
        return;
    else
        error = runTask(fields[0], std::string(fields[1]), destination, *size,
                        fields.size() == 5 ? std::string(fields[4]) : std::string());
    if (error.empty())
        replies.ok(destination);
    else
        replies.fail(destination, error);
}

// The tasks of the jobs, run by one worker per core (OMBRISCA_PDF_WORKERS
// overrides): each video frame is an FFmpeg run of its own, and pictures and
// PDF pages go to as many processes of their own.
class TaskPool
{
public:
    explicit TaskPool(unsigned workers) : m_workers(kProgram, workers, m_replies), m_queue(4 * workers)
    {
        for (unsigned i = 0; i < workers; ++i)
            m_threads.emplace_back([this] { work(); });
    }
    ~TaskPool()
    {
        m_queue.close();
        for (std::thread &thread : m_threads)
            thread.join();
    }
    TaskPool(const TaskPool &) = delete;
    TaskPool &operator=(const TaskPool &) = delete;

    void add(const std::string &line, bool truncated) { m_queue.push({line, truncated}); }

private:
    struct Task
    {
        std::string line;
        bool truncated = false;
    };

    void work()
    {
        Task task;
        for (;;) {
#ifdef __GLIBC__
            // Memory goes back to the system once the batch is done, not
            // after every picture: trimming takes every arena's lock, and
            // the workers would spend their time waiting for each other.
            if (m_queue.idle())
                malloc_trim(0);
#endif
            if (!m_queue.pop(task))
                break;
            runTaskLine(task.line, task.truncated, m_replies, &m_workers);
        }
        vips_thread_shutdown();
    }

    ReplyWriter m_replies;
    WorkerProcesses m_workers;
    WorkQueue<Task> m_queue;
    std::vector<std::thread> m_threads;
};

// Takes the job at `path`: removes it before running its tasks, so each job
// runs once even if this helper is killed halfway. False if it could not be
// removed (and so was not run).
bool runJob(const std::string &path, TaskPool &pool)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Gone since the folder was listed: someone else took it.
        const int error = errno;
        if (error != ENOENT)
            diagnose(kProgram, "cannot open " + path + ": " + errnoText(error));
        return error == ENOENT;
    }
    if (::unlink(path.c_str()) != 0) {
        diagnose(kProgram, "cannot remove " + path + ", not running it: " + errnoText(errno));
        ::close(fd);
        return false;
    }
    // The open descriptor still reads the removed file, line by line, so a
    // big job does not need to fit in memory.
    LineReader reader(fd);
    std::string line;
    bool truncated = false;
    while (reader.next(line, truncated))
        pool.add(line, truncated);
    ::close(fd);
    return true;
}

// "job_<digits>.tsv" gives its digits; anything else (a job still being
// written as "job_<n>.tsv.tmp", stray files) gives nothing.
std::string_view jobNumber(std::string_view name)
{
    constexpr std::string_view prefix = "job_", suffix = ".tsv";
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return {};
    const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return {};
    return digits;
}

// Numeric order for digit strings of any length.
bool numberLess(std::string_view a, std::string_view b)
{
    const auto significant = [](std::string_view digits) {
        const std::size_t first = digits.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view() : digits.substr(first);
    };
    a = significant(a);
    b = significant(b);
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// The job files waiting in `folder`, in the order to run them.
std::vector<std::string> waitingJobs(const std::filesystem::path &folder, std::error_code &error)
{
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!jobNumber(name).empty())
            names.push_back(name);
    }
    std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
        const std::string_view na = jobNumber(a), nb = jobNumber(b);
        return numberLess(na, nb) || (!numberLess(nb, na) && a < b);
    });
    return names;
}

int runWatch(const std::filesystem::path &folder)
{
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        diagnose(kProgram, "not a folder: " + folder.string());
        return 1;
    }
    TaskPool pool(workerCount(kProgram, "OMBRISCA_PDF_WORKERS"));
    std::set<std::string> stuck; // jobs that could not be removed, not retried
    bool listingFailed = false;
    for (;;) {
        const std::vector<std::string> jobs = waitingJobs(folder, error);
        if (error && !listingFailed)
            diagnose(kProgram, "cannot list " + folder.string() + ": " + error.message());
        listingFailed = static_cast<bool>(error);
        bool ranAny = false;
        for (const std::string &name : jobs) {
            if (stuck.contains(name))
                continue;
            if (runJob((folder / name).string(), pool))
                ranAny = true;
            else
                stuck.insert(name);
        }
        // Jobs that came in meanwhile are taken at once.
        if (!ranAny)
            std::this_thread::sleep_for(kPollInterval);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::string_view(argv[1]) == "--watch") {
        if (!startVips(kProgram, argv[0]))
            return 1;
        // The workers are the parallelism: one thread per picture. Big
        // buffers are kept for the next picture rather than mapped and
        // unmapped each time, which serialises the threads on the kernel's
        // lock of this process's memory map.
        vips_concurrency_set(1);
#ifdef __GLIBC__
        mallopt(M_MMAP_THRESHOLD, 256 * 1024 * 1024);
        mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
#endif
        return runWatch(argv[2]);
    }
    if (argc == 2 && std::string_view(argv[1]) == "--serve") {
        if (!startVips(kProgram, argv[0]))
            return 1;
        const int status = serveRequests(kProgram, workerCount(kProgram, "OMBRISCA_PDF_WORKERS"));
        vips_shutdown();
        return status;
    }
    if (argc != 4)
        return usage();
    if (!startVips(kProgram, argv[0]))
        return 1;
    const int status = runSingle(argv[1], argv[2], argv[3]);
    vips_shutdown();
    return status;
}
