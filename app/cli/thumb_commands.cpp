/*
 * Holds two commands: one lists the recorded file issues, the other makes missing thumbnails in a
 * single run. Both do their work inside runInSession(). In the thumbnail run the generator's
 * progress signal steers everything: its handler asks for the stop once the limit is reached and
 * thins out the lines on standard error, while the final counts go to standard output as JSON.
 */
#include "app/cli/commands.h"
#include "app/cli/session.h"

#include <nlohmann/json.hpp>

#include <iostream>

#include "core/thumbs/file_issues.h"
#include "core/thumbs/thumb_pregen.h"

namespace ombrisca::cli {

namespace {

constexpr qint64 kProgressEvery = 100;

// The ran flag is not among the keys; it shows only in the exit code of thumbs().
nlohmann::ordered_json countsJson(const thumbs::ThumbPregen::Counts &c)
{
    nlohmann::ordered_json out;
    out["total"] = c.total;
    out["processed"] = c.processed;
    out["generated"] = c.generated;
    out["already_present"] = c.alreadyPresent;
    out["skipped"] = c.skipped;
    out["not_yet_present"] = c.notYetPresent;
    out["phone_only"] = c.phoneOnly;
    out["excluded"] = c.excluded;
    out["too_large"] = c.tooLarge;
    out["no_ffmpeg"] = c.noFfmpeg;
    out["failed_for_good"] = c.failedForGood;
    out["stopped"] = c.stopped;
    return out;
}

} // namespace

// Prints every recorded file issue, one JSON object per line, as the quick
// guide lists them.
int issuesList(const QStringList &args)
{
    if (!args.isEmpty())
        return fail(QStringLiteral("issues-list takes no arguments"));
    return runInSession([](Ombrisca &app) -> QCoro::Task<int> {
        for (const thumbs::FileIssue &issue : co_await app.fileIssues().getFileIssues())
            std::cout << issue.toJson() << '\n';
        std::cout.flush();
        co_return 0;
    });
}

// One pre-generation run without a window; progress on stderr, the counts
// as one JSON line. --stop-after N stops it once N files were looked at.
int thumbs(const QStringList &args)
{
    // Unset means no limit. A value of 0 is accepted and asks for the stop at the first progress
    // signal.
    std::optional<qint64> stopAfter;
    for (qsizetype i = 0; i < args.size(); ++i) {
        // With no value after it, --stop-after fails this test and ends in the usage message.
        if (args[i] == QLatin1String("--stop-after") && i + 1 < args.size()) {
            bool ok = false;
            const qint64 n = args[++i].toLongLong(&ok);
            if (!ok || n < 0) {
                std::cerr << "ombrisca-cli: --stop-after takes a whole number\n";
                return 2;
            }
            stopAfter = n;
        } else {
            std::cerr << "ombrisca-cli: usage: thumbs [--stop-after N]\n";
            return 2;
        }
    }
    return runInSession([stopAfter](Ombrisca &app) -> QCoro::Task<int> {
        thumbs::ThumbPregen &pregen = app.thumbPregen();
        qint64 shownProcessed = -1;
        // Connected before the run starts, so that the first signals are seen too.
        const auto connection = QObject::connect(
            &pregen, &thumbs::ThumbPregen::progressed, &pregen,
            [&pregen, stopAfter, &shownProcessed](const thumbs::ThumbPregen::Counts &c) {
                // This is only a request: the run is still awaited below, and its counts are
                // printed as for a full run.
                if (stopAfter && c.walked >= *stopAfter)
                    pregen.requestStop();
                // With a total of 250, counted up one by one, lines appear at 100, 200 and 250.
                // Zero is ruled out because it is a multiple of 100 as well, and shownProcessed
                // keeps a repeated signal with the same count from printing twice.
                if (c.processed > 0 && c.processed != shownProcessed
                    && (c.processed % kProgressEvery == 0 || c.processed == c.total)) {
                    shownProcessed = c.processed;
                    std::cerr << "thumbs: " << c.processed << "/" << c.total << " generated=" << c.generated
                              << " present=" << c.alreadyPresent << " skipped=" << c.skipped << std::endl;
                }
            });
        const thumbs::ThumbPregen::Counts counts = co_await pregen.startThumbnailPreGeneration();
        // The handler holds shownProcessed by reference, a local of this coroutine, so it must not
        // stay connected after the run.
        QObject::disconnect(connection);
        std::cout << countsJson(counts).dump() << std::endl;
        // The exit code follows ran alone; failed or skipped files are reported in the counts
        // without changing it.
        co_return counts.ran ? 0 : 1;
    });
}

} // namespace ombrisca::cli
