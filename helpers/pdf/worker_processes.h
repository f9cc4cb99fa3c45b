#pragma once

// Pictures and PDF pages made in child processes, one task at a time each,
// as many children as cores: threads of one process wait for each other
// (libvips renders PDFs under one process-wide lock, and big pictures
// contend for the process's memory map), separate processes do not. Each
// child is this helper in --serve mode with one worker, started once for the
// whole watch and fed request lines on its standard input; its replies are
// passed on to this process's standard output. A picture a child could not
// decode gets a second try with FFmpeg when the task named it.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol.h"

namespace ombrisca::helpers {

class WorkerProcesses
{
public:
    // `count` children, started on the first request.
    WorkerProcesses(const char *program, unsigned count, ReplyWriter &replies);
    ~WorkerProcesses();
    WorkerProcesses(const WorkerProcesses &) = delete;
    WorkerProcesses &operator=(const WorkerProcesses &) = delete;

    // Hands one task to a child; false (with the reason) when no child could
    // take it, so the caller does it itself. With `ffmpeg`, a failure is
    // tried again through FFmpeg.
    bool submit(const std::string &source, const std::string &destination, int size, const std::string &ffmpeg,
                std::string &error);

private:
    struct Child;
    struct Fallback
    {
        std::string source;
        std::string ffmpeg;
        int size = 0;
    };
    bool startAll(std::string &error);
    void passOn(const std::string &line);

    const char *m_program;
    unsigned m_count;
    ReplyWriter &m_replies;
    std::mutex m_mutex;
    bool m_started = false;
    bool m_failed = false;
    std::size_t m_next = 0;
    std::vector<std::unique_ptr<Child>> m_children;
    std::mutex m_fallbackMutex;
    std::map<std::string, Fallback> m_fallbacks; // by destination
};

} // namespace ombrisca::helpers
