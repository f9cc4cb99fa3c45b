/*
 * Turns a byte stream into lines of bounded length, checks their fields, and writes replies as
 * whole lines. LineReader::next() consumes the buffer between m_begin and m_end and calls fill()
 * only once the two meet, because fill() overwrites what was there. ReplyWriter's public calls
 * build a complete line before write() takes the mutex, so replies from different threads never
 * mix.
 */
#include "common/protocol.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace ombrisca::helpers {

bool LineReader::fill()
{
    if (m_eof)
        return false;
    m_begin = 0;
    m_end = 0;
    for (;;) {
        const ssize_t n = ::read(m_fd, m_buffer, sizeof m_buffer);
        if (n > 0) {
            m_end = static_cast<std::size_t>(n);
            return true;
        }
        // A signal can interrupt read() before a byte arrives; that is not the end of input.
        if (n < 0 && errno == EINTR)
            continue;
        // A read error ends the input like end of file: nothing more can come.
        m_eof = true;
        return false;
    }
}

bool LineReader::next(std::string &line, bool &truncated)
{
    line.clear();
    truncated = false;
    bool any = false;
    for (;;) {
        if (m_begin == m_end && !fill())
            break;
        any = true;
        const char *start = m_buffer + m_begin;
        const std::size_t available = m_end - m_begin;
        const void *newline = std::memchr(start, '\n', available);
        const std::size_t length = newline ? static_cast<const char *>(newline) - start : available;
        // With 65,530 bytes already in the line and 100 more before the LF, room is 6: six bytes
        // are kept, yet m_begin moves past all 100, so the next call starts on a fresh line.
        const std::size_t room = kMaxLine - line.size();
        if (length > room)
            truncated = true;
        line.append(start, std::min(length, room));
        m_begin += length;
        if (newline) {
            ++m_begin;
            break;
        }
    }
    // An empty line and the end of input both leave `line` empty; only `any` tells them apart.
    if (!any)
        return false;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

// The fields are views into the caller's text and must not outlive it. Empty fields are kept, and
// an empty line gives one empty field.
std::vector<std::string_view> splitTabs(std::string_view line)
{
    std::vector<std::string_view> fields;
    for (;;) {
        const std::size_t tab = line.find('\t');
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos)
            return fields;
        line.remove_prefix(tab + 1);
    }
}

std::optional<int> parsePositive(std::string_view text, int max)
{
    int value = 0;
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    // from_chars stops at the first non-digit, so "12x" is refused by the test on `end`, and a
    // number too big for int by the test on `error`.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > max)
        return std::nullopt;
    return value;
}

std::string oneLine(std::string_view message)
{
    std::string text(message);
    for (char &c : text) {
        if (c == '\t' || c == '\r' || c == '\n')
            c = ' ';
    }
    return text;
}

void ReplyWriter::ok(std::string_view destination)
{
    write("OK\t" + std::string(destination) + '\n');
}

void ReplyWriter::fail(std::string_view destination, std::string_view message)
{
    write("FAIL\t" + std::string(destination) + '\t' + oneLine(message) + '\n');
}

void ReplyWriter::forward(std::string_view line)
{
    write(std::string(line) + '\n');
}

void ReplyWriter::write(const std::string &line)
{
    const std::lock_guard lock(m_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void diagnose(std::string_view program, std::string_view message)
{
    const std::string line = std::string(program) + ": " + oneLine(message) + '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace ombrisca::helpers
