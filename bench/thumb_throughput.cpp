// thumb_throughput HELPER PDF_HELPER OUT_DIR LIST_FILE
//
// Thumbnails every file named in LIST_FILE (one path per line) at 200 pixels
// through the program's own helper client, as the phone's burst of requests
// does: many requests outstanding at once, one helper process. Prints one
// JSON line: files, ok, failed, seconds, per_s.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>
#include <deque>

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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 5) {
        std::fprintf(stderr, "usage: thumb_throughput HELPER PDF_HELPER OUT_DIR LIST_FILE\n");
        return 2;
    }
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
    thumbs::ShellThumbnail shell({QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]), 60'000});

    QElapsedTimer clock;
    clock.start();
    const int ok = async::blockOn(thumbnailAll(shell, files, outDir));
    const double seconds = clock.elapsed() / 1000.0;
    std::printf("{\"files\":%lld,\"ok\":%d,\"failed\":%lld,\"seconds\":%.3f,\"per_s\":%.1f}\n",
                static_cast<long long>(files.size()), ok, static_cast<long long>(files.size() - ok), seconds,
                seconds > 0 ? files.size() / seconds : 0.0);
    return ok == files.size() ? 0 : 1;
}
