/*
 * Makes thumbnails on a pool of threads for requests read from standard input. serveRequests()
 * reads on the calling thread; accept() answers most malformed lines there and then, while good
 * requests pass through the queue to work(), which replies as each one finishes. The queue and the
 * reply writer live on serveRequests()'s stack and are shared by reference, so every worker is
 * joined before it returns.
 */
#include "common/serve.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <vips/vips.h>

#include "common/protocol.h"
#include "common/thumbnail.h"
#include "common/work_queue.h"

namespace ombrisca::helpers {

namespace {

struct Request
{
    std::string source;
    std::string destination;
    int size = 0;
};

// Requests between the reader and the workers.
using RequestQueue = WorkQueue<Request>;

// Body of each pool thread: one reply for each request taken, whether it succeeded or not, until
// pop() returns false.
void work(RequestQueue &queue, ReplyWriter &replies)
{
    Request request;
    while (queue.pop(request)) {
        const ThumbnailResult result = makeThumbnail(request.source, request.destination, request.size);
        if (result.ok())
            replies.ok(request.destination);
        else
            replies.fail(request.destination, result.error);
#ifdef __GLIBC__
        // Each worker thread allocates from its own arena; hand what a big
        // file left behind back to the system instead of keeping it.
        malloc_trim(0);
#endif
    }
    // Frees libvips' per-thread buffers.
    vips_thread_shutdown();
}

// Answers a line that cannot become a request at once; true when it can.
bool accept(const char *program, const std::string &line, bool truncated, ReplyWriter &replies, Request &request)
{
    const std::vector<std::string_view> fields = splitTabs(line);
    if (fields.size() < 2) {
        // No destination to answer to; the caller's own time-out covers it.
        if (!line.empty())
            diagnose(program, "ignoring a request line without a destination");
        return false;
    }
    const std::string destination(fields[1]);
    // Tested before the field count and the size, since a cut can fall inside the last field: a
    // size of 200 shortened to 20 would otherwise pass as valid.
    if (truncated) {
        replies.fail(destination, "request line too long");
        return false;
    }
    if (fields.size() != 3) {
        replies.fail(destination, "expected source, destination and size separated by tabs");
        return false;
    }
    const auto size = parsePositive(fields[2], kMaxThumbnailSize);
    if (!size) {
        replies.fail(destination, "size must be a whole number from 1 to " + std::to_string(kMaxThumbnailSize));
        return false;
    }
    if (fields[0].empty() || destination.empty()) {
        replies.fail(destination, "empty source or destination path");
        return false;
    }
    // The fields are views into `line`, which the reader overwrites with the next request, so the
    // worker needs its own copies.
    request = {std::string(fields[0]), destination, *size};
    return true;
}

} // namespace

unsigned workerCount(const char *program, const char *variable)
{
    // A variable that is set but empty counts as unset and gives no message.
    if (const char *value = std::getenv(variable); value && *value) {
        if (const auto workers = parsePositive(value, kMaxWorkers))
            return static_cast<unsigned>(*workers);
        diagnose(program, std::string("ignoring ") + variable + "=" + value + ": not a number from 1 to "
                              + std::to_string(kMaxWorkers));
    }
    // hardware_concurrency() returns 0 when the number of cores is unknown, which becomes one
    // worker; 128 cores become 64.
    return std::max(1u, std::min(std::thread::hardware_concurrency(), static_cast<unsigned>(kMaxWorkers)));
}

int serveRequests(const char *program, unsigned workers)
{
    ReplyWriter replies;
    RequestQueue queue(2 * workers);
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < workers; ++i)
        pool.emplace_back(work, std::ref(queue), std::ref(replies));

    LineReader input(STDIN_FILENO);
    std::string line;
    bool truncated = false;
    Request request;
    while (input.next(line, truncated)) {
        if (line == "EXIT" && !truncated)
            break;
        // Moving from `request` here is fine because accept() assigns all its fields again before
        // it next returns true.
        if (accept(program, line, truncated, replies, request))
            queue.push(std::move(request));
    }

    // Closing comes before joining: workers leave their loop only when pop() returns false, and
    // destroying a thread that was not joined would end the process.
    queue.close();
    for (std::thread &worker : pool)
        worker.join();
    return 0;
}

} // namespace ombrisca::helpers
