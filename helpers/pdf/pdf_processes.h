#pragma once

// PDF pages rendered in child processes: libvips renders PDFs through
// poppler under one process-wide lock, so the pages of a batch would render
// one after the other however many threads there are. Each child is this
// helper in --serve mode with one worker, started once for the whole watch,
// fed request lines on its standard input; its replies are passed on to
// this process's standard output.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol.h"

namespace ombrisca::helpers {

class PdfProcesses
{
public:
    // `count` children, started on the first request.
    PdfProcesses(const char *program, unsigned count, ReplyWriter &replies);
    ~PdfProcesses();
    PdfProcesses(const PdfProcesses &) = delete;
    PdfProcesses &operator=(const PdfProcesses &) = delete;

    // Hands one page to a child; false (with the reason) when no child
    // could take it, so the caller renders it itself.
    bool submit(const std::string &source, const std::string &destination, int size, std::string &error);

private:
    struct Child;
    bool startAll(std::string &error);

    const char *m_program;
    unsigned m_count;
    ReplyWriter &m_replies;
    std::mutex m_mutex;
    bool m_started = false;
    bool m_failed = false;
    std::size_t m_next = 0;
    std::vector<std::unique_ptr<Child>> m_children;
};

} // namespace ombrisca::helpers
