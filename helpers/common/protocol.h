#pragma once

// The line protocol both helpers speak: tab-separated fields, one request or
// task per line in, one reply per line out.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrisca::helpers {

// Widest thumbnail a caller may ask for.
inline constexpr int kMaxThumbnailSize = 4096;

// Reads LF-terminated lines from a file descriptor and drops a trailing CR.
// A line longer than kMaxLine is cut there and the rest of it skipped, so
// input without newlines cannot make memory grow.
class LineReader
{
public:
    static constexpr std::size_t kMaxLine = 64 * 1024;

    explicit LineReader(int fd) : m_fd(fd) { }

    // The next line; false at end of input. `truncated` tells whether the
    // line was cut. A last line without LF is still returned.
    bool next(std::string &line, bool &truncated);

private:
    bool fill();

    int m_fd;
    char m_buffer[16 * 1024];
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    bool m_eof = false;
};

std::vector<std::string_view> splitTabs(std::string_view line);

// A plain decimal number in [1, max]: no sign, no blanks.
std::optional<int> parsePositive(std::string_view text, int max);

// The message with tabs, CR and LF turned into spaces so it fits one field.
std::string oneLine(std::string_view message);

// Reply lines on standard output, whole and flushed one at a time, from any
// thread: "OK\tdestination" or "FAIL\tdestination\tmessage".
class ReplyWriter
{
public:
    void ok(std::string_view destination);
    void fail(std::string_view destination, std::string_view message);
    // A reply line another helper process wrote, passed on as it is (LF
    // added).
    void forward(std::string_view line);

private:
    void write(const std::string &line);

    std::mutex m_mutex;
};

// One line on standard error for whoever reads the logs.
void diagnose(std::string_view program, std::string_view message);

} // namespace ombrisca::helpers
