// thumb_throughput HELPER PDF_HELPER OUT_DIR LIST_FILE
//
// Thumbnails every file named in LIST_FILE (one path per line) at 200 pixels
// through the program's own helper client, as the phone's burst of requests
// does: many requests outstanding at once, one helper process. Prints one
// JSON line: files, ok, failed, seconds, per_s.
//
// thumb_throughput --latency PDF_HELPER PDF SIZE ROUNDS OUT_DIR [ONCE_HELPER]
//
// One PDF thumbnail on demand, as the map's and panels' thumbnail route asks
// for it: one request at a time through the client, whose PDF helper is
// already running from an earlier request, against one pdftoppm run for the
// same page. The sides alternate within each round; with ONCE_HELPER, a PDF
// helper run once per request (the client without a serving helper) is a
// third side. Prints one JSON line with the first request (which starts the
// helper) and the median of each side in milliseconds.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "core/base/async.h"
#include "core/thumbs/shell_thumbnail.h"

using namespace ombrisca;

namespace {

constexpr int kOutstanding = 64;

QCoro::Task<int> thumbnailAll(thumbs::ShellThumbnail &shell, QStringList files, QString outDir)
{
    int ok = 0;
    std::deque<QCoro::Task<bool>> inFlight;
    for (int i = 0; i < files.size(); ++i) {
        if (int(inFlight.size()) >= kOutstanding) {
            ok += co_await std::move(inFlight.front()) ? 1 : 0;
            inFlight.pop_front();
        }
        inFlight.push_back(shell.generate(files.at(i), QDir(outDir).filePath(QStringLiteral("%1.jpg").arg(i)), 200));
    }
    while (!inFlight.empty()) {
        ok += co_await std::move(inFlight.front()) ? 1 : 0;
        inFlight.pop_front();
    }
    co_return ok;
}

int throughput(char **argv)
{
    QFile list(QString::fromLocal8Bit(argv[4]));
    if (!list.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", argv[4]);
        return 2;
    }
    QStringList files;
    for (const QByteArray &line : list.readAll().split('\n')) {
        if (!line.isEmpty())
            files << QString::fromUtf8(line);
    }
    const QString outDir = QString::fromLocal8Bit(argv[3]);
    QDir().mkpath(outDir);
    // PDFs as the program sends them: to its serving PDF helper.
    thumbs::ShellThumbnail shell({QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]), 60'000, true});

    QElapsedTimer clock;
    clock.start();
    const int ok = async::blockOn(thumbnailAll(shell, files, outDir));
    const double seconds = clock.elapsed() / 1000.0;
    std::printf("{\"files\":%lld,\"ok\":%d,\"failed\":%lld,\"seconds\":%.3f,\"per_s\":%.1f}\n",
                static_cast<long long>(files.size()), ok, static_cast<long long>(files.size() - ok), seconds,
                seconds > 0 ? files.size() / seconds : 0.0);
    return ok == files.size() ? 0 : 1;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Milliseconds of one request through `shell`, or a negative number when it failed.
double timeRequest(thumbs::ShellThumbnail &shell, const QString &pdf, const QString &destination, int size)
{
    QFile::remove(destination);
    QElapsedTimer clock;
    clock.start();
    const bool ok = async::blockOn(shell.generate(pdf, destination, size));
    const double ms = clock.nsecsElapsed() / 1e6;
    return ok ? ms : -1;
}

double timePdftoppm(const QString &pdf, const QString &outBase, int size)
{
    QProcess process;
    QElapsedTimer clock;
    clock.start();
    process.start(QStringLiteral("pdftoppm"), {QStringLiteral("-singlefile"), QStringLiteral("-jpeg"),
                                               QStringLiteral("-scale-to"), QString::number(size), pdf, outBase});
    if (!process.waitForFinished(60'000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return -1;
    return clock.nsecsElapsed() / 1e6;
}

int latency(int argc, char **argv)
{
    const QString pdfHelper = QString::fromLocal8Bit(argv[2]);
    const QString pdf = QString::fromLocal8Bit(argv[3]);
    const int size = std::atoi(argv[4]);
    const int rounds = std::atoi(argv[5]);
    const QDir out(QString::fromLocal8Bit(argv[6]));
    if (size <= 0 || rounds <= 0 || !QDir().mkpath(out.path())) {
        std::fprintf(stderr, "SIZE and ROUNDS must be positive, OUT_DIR writable\n");
        return 2;
    }
    // No picture helper: only PDFs are asked for.
    const QString noPictures = out.filePath(QStringLiteral("no-picture-helper"));
    thumbs::ShellThumbnail serving({noPictures, pdfHelper, 60'000, true});
    std::optional<thumbs::ShellThumbnail> once;
    if (argc == 8)
        once.emplace(thumbs::ShellThumbnail::Options{noPictures, QString::fromLocal8Bit(argv[7]), 60'000, false});

    const double first = timeRequest(serving, pdf, out.filePath(QStringLiteral("first.jpg")), size);
    if (first < 0) {
        std::fprintf(stderr, "the first request failed\n");
        return 1;
    }
    std::vector<double> ours, reference, single;
    for (int round = 0; round < rounds; ++round) {
        const double r = timePdftoppm(pdf, out.filePath(QStringLiteral("ref")), size);
        const double o = timeRequest(serving, pdf, out.filePath(QStringLiteral("ours.jpg")), size);
        const double s = once ? timeRequest(*once, pdf, out.filePath(QStringLiteral("once.jpg")), size) : 0;
        if (r < 0 || o < 0 || s < 0) {
            std::fprintf(stderr, "round %d failed (pdftoppm %.1f, ours %.1f, once %.1f)\n", round, r, o, s);
            return 1;
        }
        reference.push_back(r);
        ours.push_back(o);
        single.push_back(s);
    }
    const double oursMs = median(ours), refMs = median(reference);
    std::printf("{\"rounds\":%d,\"first_ms\":%.1f,\"ours_ms\":%.1f,\"pdftoppm_ms\":%.1f,\"ratio\":%.3f", rounds, first,
                oursMs, refMs, refMs / oursMs);
    if (once)
        std::printf(",\"once_ms\":%.1f,\"once_ratio\":%.3f", median(single), refMs / median(single));
    std::printf("}\n");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc >= 2 && std::string(argv[1]) == "--latency" && (argc == 7 || argc == 8))
        return latency(argc, argv);
    if (argc != 5) {
        std::fprintf(stderr, "usage: thumb_throughput HELPER PDF_HELPER OUT_DIR LIST_FILE\n"
                             "       thumb_throughput --latency PDF_HELPER PDF SIZE ROUNDS OUT_DIR [ONCE_HELPER]\n");
        return 2;
    }
    return throughput(argv);
}
