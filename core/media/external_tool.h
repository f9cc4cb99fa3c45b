#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

namespace ombrisca::media {

// FFmpeg and FFprobe: beside the program's own executable, else on PATH. A
// path found is remembered for the life of the process; "not found" is not,
// so a tool installed later is found by the next search.
std::optional<QString> findFfmpeg();
std::optional<QString> findFfprobe();
// The same search for any tool name; forgetToolsForTesting() drops what was
// remembered.
std::optional<QString> findTool(const QString &name);
void forgetToolsForTesting();

// How one run of an external program went.
struct ToolRun
{
    bool started = false;
    bool timedOut = false;
    bool outputTooLarge = false;
    int exitCode = -1;       // -1 when it crashed or was killed
    QByteArray output;       // standard output
    QByteArray errorOutput;  // standard error, its first 64 KiB
    QString error;           // why it did not start

    // Exit code 0 within the time limit and the output bound.
    bool ok() const { return started && !timedOut && !outputTooLarge && exitCode == 0; }
};

inline constexpr qint64 kMaxToolOutputBytes = 256LL * 1024 * 1024;

// Runs `program` with an argument list (never through a shell), its standard
// input closed, and waits on the event loop for its end. A time limit that
// passes kills it and counts as a failure; so does standard output beyond
// `maxOutputBytes`.
QCoro::Task<ToolRun> runTool(QString program, QStringList arguments, std::optional<int> timeoutMs = std::nullopt,
                             qint64 maxOutputBytes = kMaxToolOutputBytes);

} // namespace ombrisca::media
