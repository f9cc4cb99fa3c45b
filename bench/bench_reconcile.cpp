// Copy reconciliation benchmark.
//
// Makes 500,000 small files in 1,000 folders (kept in the temp folder between
// runs) and a catalogue that records each as a copy on one connected volume,
// then times the whole-catalogue reconciliation with nothing to change
// against `find` listing the same files with their sizes (a stat of each),
// alternating the two, five rounds each (a count given on the command line
// instead). Reports the medians and their ratio.
//
//   bench_reconcile [ROUNDS [FILES]]

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "core/base/async.h"
#include "core/base/db_prefs.h"
#include "core/catalogue/catalogue.h"
#include "core/lifecycle/ombrisca.h"
#include "core/platform/platform.h"
#include "core/volumes/copy_reconcile.h"

using namespace ombrisca;

namespace {

// Times one whole-catalogue reconciliation against one run of find in each round, over the same
// tree of files. The tree on disk and the catalogue's rows both take their paths from relPath, so
// every row names a file that makeFiles wrote. The tree outlives the run, while the catalogue is
// built afresh in a temporary profile each time. A pass that changes anything, or a find that
// fails, ends the run before any medians are printed.
constexpr int kPerFolder = 500;

// Sorts its own copy, so the caller's rounds keep their order. The list must not be empty. With an
// even count the mean of the middle two is cut to whole milliseconds: 10 and 13 give 11.
qint64 median(std::vector<qint64> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The path is relative to the root and fixed by the index alone: 1234 gives 1234 / 500 = 2, so
// "0002/IMG_0001234.jpg".
QString relPath(int i)
{
    return QStringLiteral("%1/IMG_%2.jpg").arg(i / kPerFolder, 4, 10, QLatin1Char('0')).arg(i, 7, 10, QLatin1Char('0'));
}

// The files, made once: a marker names how many there are.
bool makeFiles(const QString &root, int files)
{
    // The marker is written last, so a first run that breaks off leaves none and the next one
    // makes the files again. Unreadable content counts as 0, which never matches, as main asks for
    // at least 1,000 files.
    const QString marker = root + QStringLiteral("/.made");
    QFile done(marker);
    if (done.open(QIODevice::ReadOnly) && done.readAll().toInt() == files)
        return true;
    std::printf("making %d files under %s...\n", files, qPrintable(root));
    for (int i = 0; i < files; ++i) {
        // A folder is made only at its first file (0, 500, 1000 and so on); mkpath also succeeds
        // where it already exists.
        if (i % kPerFolder == 0 && !QDir().mkpath(root + QLatin1Char('/') + relPath(i).section(QLatin1Char('/'), 0, 0)))
            return false;
        const QByteArray path = QFile::encodeName(root + QLatin1Char('/') + relPath(i));
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // These four bytes are the size 4 that main records for each file.
        if (fd < 0 || ::write(fd, "jpeg", 4) != 4)
            return false;
        ::close(fd);
    }
    QFile out(marker);
    return out.open(QIODevice::WriteOnly) && out.write(QByteArray::number(files)) > 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Text that is no number becomes 0 and is raised to 1, so the medians always have a value.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int files = argc > 2 ? std::max(1000, std::atoi(argv[2])) : 500'000;
    const QString root = QDir(QStandardPaths::writableLocation(QStandardPaths::TempLocation))
                             .filePath(QStringLiteral("ombrisca-bench-reconcile"));
    if (!makeFiles(root, files)) {
        std::fprintf(stderr, "cannot make the files under %s\n", qPrintable(root));
        return 1;
    }
    // A profile of its own: the program's data folder and settings are a
    // temporary folder's.
    QTemporaryDir profile;
    qputenv("OMBRISCA_DATA_DIR", QFile::encodeName(profile.filePath(QStringLiteral("data"))));
    qputenv("OMBRISCA_HOME", QFile::encodeName(profile.filePath(QStringLiteral("home"))));
    Ombrisca core;
    core.setDb(catalogue::openCatalogue(catalogue::defaultCataloguePath()));
    core.setPrefs(std::make_unique<DbPrefs>(*core.db()));
    core.onHostCreated(Ombrisca::StartupScan::Off);
    const paths::PathStyle style = platform::current().pathStyle();
    const paths::VolumeRoot volumeRoot = paths::volumeRootFor(style, root);
    // One transaction for all the rows: outside it SQLite would commit each insert on its own, two
    // for every file.
    async::blockOn(core.db()->transaction([&](sql::Connection &c) {
        c.execute(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from) VALUES (1, 'Foto', ?, ?)"),
                  sql::params(volumeRoot.driveRoot, paths::stripDrive(style, root)));
        auto &file = c.prepare(QStringLiteral("INSERT INTO files (id, hash, name, size) VALUES (?, ?, ?, 4)"));
        auto &copy = c.prepare(QStringLiteral(
            "INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, 'pc_local', ?, 1, 1)"));
        // Ids start at 1, and the copy's file_id repeats the id just given to its file. The hash
        // is the index in hexadecimal, padded to 20 digits, so no two files share one.
        for (int i = 0; i < files; ++i) {
            const QString path = relPath(i);
            file.bind(sql::params(i + 1, QStringLiteral("%1").arg(i, 20, 16, QLatin1Char('0')), path.section('/', -1)));
            file.step();
            copy.bind(sql::params(i + 1, path));
            copy.step();
        }
        return 0;
    }));
    // The key is the id of the volume inserted above.
    core.volumeRoots.insert(1, volumeRoot);

    std::vector<qint64> passes;
    std::vector<qint64> finds;
    for (int round = 0; round < rounds; ++round) {
        // Removed before the clock starts, so each round begins without the value and the removal
        // is not timed.
        async::blockOn(core.prefs()->remove(QStringLiteral("reconcile_stale_copies_last_run")));
        QElapsedTimer clock;
        clock.start();
        const auto counts = async::blockOn(volumes::reconcileStaleCopies(core.volumeContext()));
        passes.push_back(clock.elapsed());
        // An empty result is tested first, as the counts can't be read from it. A pass that
        // skipped or changed copies would have timed different work.
        if (!counts || counts->checked != files || counts->marked + counts->restored != 0) {
            std::fprintf(stderr, "the pass did not check every copy unchanged\n");
            return 1;
        }
        clock.restart();
        QProcess find;
        // The listing is discarded, so the time does not include this process reading it.
        find.setStandardOutputFile(QProcess::nullDevice());
        find.start(QStringLiteral("find"), {root, QStringLiteral("-type"), QStringLiteral("f"),
                                            QStringLiteral("-printf"), QStringLiteral("%s\\n")});
        if (!find.waitForFinished(-1) || find.exitCode() != 0) {
            std::fprintf(stderr, "find failed\n");
            return 1;
        }
        finds.push_back(clock.elapsed());
        std::printf("round %d: reconciliation %lld ms, find %lld ms\n", round + 1, passes.back(), finds.back());
    }
    const qint64 pass = median(passes);
    // A find that rounds down to 0 ms counts as 1, which keeps the ratio from dividing by zero.
    const qint64 reference = std::max<qint64>(1, median(finds));
    std::printf("reconciliation of %d copies, nothing to change: median %lld ms; find with sizes %lld ms; ratio %.2f "
                "(%d rounds)\n",
                files, pass, reference, double(pass) / double(reference), rounds);
    core.onHostDestroyed();
    return 0;
}
