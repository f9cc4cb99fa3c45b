/*
 * Finds helper programs and runs them without blocking the thread's event loop. Lookups that
 * succeed are kept in a table shared under a mutex. A run gathers output, exit code and failure
 * flags in one ToolRun through signal handlers, while the coroutine waits on a latch fired when
 * the process ends or cannot start.
 */
#include "core/media/external_tool.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <mutex>

#include "core/base/async.h"

namespace ombrisca::media {

namespace {

constexpr qint64 kMaxErrorOutputBytes = 64 * 1024;

std::mutex g_toolsMutex;
QHash<QString, QString> g_tools;

} // namespace

std::optional<QString> findTool(const QString &name)
{
    std::lock_guard lock(g_toolsMutex);
    // A hit is returned without checking the disk again, so a tool moved later keeps its old path
    // until the table is cleared.
    if (const auto found = g_tools.constFind(name); found != g_tools.constEnd())
        return *found;
    QString path;
    const QString beside = QDir(QCoreApplication::applicationDirPath()).filePath(name);
    const QFileInfo info(beside);
    if (info.isFile() && info.isExecutable())
        path = beside;
    else
        path = QStandardPaths::findExecutable(name);
    // A miss is not stored, so a tool installed while the program runs is found by the next call.
    if (path.isEmpty())
        return std::nullopt;
    g_tools.insert(name, path);
    return path;
}

std::optional<QString> findFfmpeg()
{
    return findTool(QStringLiteral("ffmpeg"));
}

std::optional<QString> findFfprobe()
{
    return findTool(QStringLiteral("ffprobe"));
}

void forgetToolsForTesting()
{
    std::lock_guard lock(g_toolsMutex);
    g_tools.clear();
}

// Parameters are taken by value because the coroutine and its handlers still use them after the
// first suspension, when the caller's objects may be gone.
QCoro::Task<ToolRun> runTool(QString program, QStringList arguments, std::optional<int> timeoutMs,
                             qint64 maxOutputBytes)
{
    ToolRun run;
    QProcess process;
    QTimer timer;
    async::Latch done;
    timer.setSingleShot(true);

    QObject::connect(&process, &QProcess::started, [&run]() { run.started = true; });
    QObject::connect(&process, &QProcess::readyReadStandardOutput, [&]() {
        if (run.outputTooLarge)
            return;
        run.output += process.readAllStandardOutput();
        // Output of exactly maxOutputBytes is kept; one byte more discards everything and kills
        // the process.
        if (run.output.size() > maxOutputBytes) {
            run.outputTooLarge = true;
            run.output.clear();
            process.kill();
        }
    });
    QObject::connect(&process, &QProcess::readyReadStandardError, [&]() {
        const QByteArray more = process.readAllStandardError();
        // Output past the cap is still read, then dropped, so it does not pile up in QProcess.
        // With 60 KiB held, a 10 KiB chunk adds only 4 KiB.
        if (run.errorOutput.size() < kMaxErrorOutputBytes)
            run.errorOutput += more.left(kMaxErrorOutputBytes - run.errorOutput.size());
    });
    QObject::connect(&process, &QProcess::finished, [&](int exitCode, QProcess::ExitStatus status) {
        run.exitCode = status == QProcess::NormalExit ? exitCode : -1;
        done.fire();
    });
    QObject::connect(&process, &QProcess::errorOccurred, [&](QProcess::ProcessError error) {
        // A process that never started emits no finished signal, so the latch must be fired here;
        // after a crash, finished fires it.
        if (error == QProcess::FailedToStart) {
            run.error = process.errorString();
            done.fire();
        }
    });
    QObject::connect(&timer, &QTimer::timeout, [&]() {
        run.timedOut = true;
        process.kill();
    });

    process.setProgram(program);
    process.setArguments(arguments);
    process.start(QIODevice::ReadOnly);
    if (timeoutMs)
        timer.start(*timeoutMs);
    co_await done;
    timer.stop();
    // Picks up bytes still buffered when the process ended, under the same limit.
    if (!run.outputTooLarge && process.state() == QProcess::NotRunning) {
        run.output += process.readAllStandardOutput();
        if (run.output.size() > maxOutputBytes) {
            run.outputTooLarge = true;
            run.output.clear();
        }
    }
    co_return run;
}

} // namespace ombrisca::media
