#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace ombrisca {

// The program's one diagnostic log: "ombrisca.log" in the application-data
// folder, one line per message ("YYYY-MM-DD HH:MM:SS  message"), rotated once
// at start when it is larger than 5 MiB into "ombrisca.old.log".
//
// Process-wide: there is no object to pass around. Messages are written from
// the main thread in call order; write() is also safe from other threads (a
// mutex keeps lines whole), though worker code by convention does not log.
//
// The toolkit's diagnostics come here too. Debug and info messages are
// written as they are. A warning is written as "Qt: {text}"; it gets a
// second line "STACK: {trace}" only when it comes from our own code (a
// logging category "ombrisca" or "ombrisca.…", or a source file in this
// program's tree), since a warning of the toolkit itself has a trace of
// nothing but the toolkit. Critical and fatal messages always get the trace.
// The browser engine's own categories ("js", "qt.webengine…") are chatter
// below critical and stay out.
class LogService
{
public:
    static constexpr qint64 kRotateAboveBytes = 5'242'880;
    static constexpr int kTailLines = 150;

    // Starts the log in the folder `folder` returns (the application-data
    // folder, made on demand). Runs once per process; later calls do nothing.
    // On failure, a throwing `folder` included, the program goes on without a
    // log.
    static void init(const std::function<QString()> &folder);

    // Appends one line. Dropped silently before a successful start or when
    // the write fails.
    //
    // A line equal to the one just written is not written again: the log
    // counts it, and once another line comes (or at the latest a minute
    // later, or on flushRepeats()) writes one line "… (×N)", N being how
    // many more times it came. Twelve equal lines in a row are thus the line
    // once and "… (×11)". A toolkit message with its "STACK: " line counts
    // as one entry, known by the message.
    static void write(const QString &message);

    // Writes the count of a line that is still being repeated, if any; the
    // readers of the log (tail, export) and the end of the process call it.
    static void flushRepeats();

    // For lines that anyone on the network can cause (a refused request, a
    // failed handshake): at most one line a second of each `kind`; the next
    // one written says how many were left out.
    static void writeThrottled(const char *kind, const QString &message);

    // The log file's full path, or none when the log has not started.
    static std::optional<QString> logPath();

    // The last 150 lines of the log joined with line feeds; "" when the log
    // has not started or cannot be read.
    static QString tail();

    // Copies the log into `folder` (made when missing; "" means it is not
    // known) as "ombrisca_log_YYYYMMDD_HHMM.log", replacing a file of that
    // name. Returns the copy's full path; throws std::runtime_error whose
    // text says why ("log non trovato" when there is no log).
    static QString exportTo(const QString &folder);

    // Writes "UNCAUGHT: {error}" and "STACK: {stack trace}" for an error that
    // reached the top of the event loop; the caller then lets it go on to the
    // platform's default reporting.
    static void writeUncaught(const QString &error);

    // The banner's time: local ISO-8601 without zone, with milliseconds, or
    // with microseconds when the part below the millisecond is not zero
    // ("2025-03-01T09:15:02.123", "2025-03-01T09:15:02.123456").
    static QString bannerTime(std::chrono::system_clock::time_point when);

    // Tests only: close the file and forget the started state and the path,
    // so init() can run again against another folder. The diagnostic
    // handlers stay installed.
    static void resetForTesting();
};

// Shorthand used throughout the program.
inline void logLine(const QString &message) { LogService::write(message); }

} // namespace ombrisca
