// Mirror folders benchmark.
//
// A Documents folder of 10,000 files (1–30 KB, in 100 folders, a tenth of them
// photos and PDFs the mirror leaves out) mirrored once to a backup folder,
// then, with nothing changed, the mirror step of a backup run against a bare
// rsync with the same options. The backup disk's volume records 100,000
// copies, 1,000 of them where files of the folder land (which the mirror
// leaves alone). The two alternate, seven rounds of each (a count given on
// the command line instead); reports the medians and their ratio. Target:
// mirror / rsync at most 1.2.
//
//   bench_mirror [ROUNDS]

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/base/async.h"
#include "core/base/db_prefs.h"
#include "core/base/log_service.h"
#include "core/catalogue/catalogue.h"
#include "core/lifecycle/ombrisca.h"
#include "core/platform/app_paths.h"
#include "core/safety/mirror.h"
#include "core/volumes/volume_registry.h"

using namespace ombrisca;

namespace {

constexpr int kFiles = 10'000;
constexpr int kCopies = 100'000;
constexpr int kCopiesInMirror = 1'000;
constexpr int kRounds = 7;
constexpr double kTarget = 1.2;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication qapp(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : kRounds;
    QTemporaryDir work;
    qputenv("OMBRISCA_DATA_DIR", QDir(work.path()).filePath(QStringLiteral("data")).toUtf8());
    qputenv("OMBRISCA_HOME", QDir(work.path()).filePath(QStringLiteral("home")).toUtf8());
    qputenv("TMPDIR", work.path().toUtf8());
    const QString docs = QDir(work.path()).filePath(QStringLiteral("home/Documents"));
    const QString backup = QDir(work.path()).filePath(QStringLiteral("backup"));
    QDir().mkpath(backup);
    QRandomGenerator random(5);
    for (int i = 0; i < kFiles; ++i) {
        const QString folder = QStringLiteral("%1/folder%2").arg(docs).arg(i % 100, 3, 10, QLatin1Char('0'));
        QDir().mkpath(folder);
        const char *ext = i % 10 == 0 ? "jpg" : i % 10 == 1 ? "PDF" : i % 2 ? "docx" : "xlsx";
        QFile file(QStringLiteral("%1/file%2.%3").arg(folder).arg(i).arg(QLatin1String(ext)));
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        QByteArray bytes(int(random.bounded(1'000, 30'000)), '\0');
        for (char &c : bytes)
            c = char(random.bounded(256));
        file.write(bytes);
    }

    LogService::init(ensureAppDataDir);
    Ombrisca app;
    app.setDb(catalogue::openCatalogue(catalogue::defaultCataloguePath()));
    app.setPrefs(std::make_unique<DbPrefs>(*app.db()));
    app.onHostCreated(Ombrisca::StartupScan::Off);
    // The backup disk, with its catalogued copies: most in its own folders,
    // a thousand where the mirror's files land.
    const qint64 volumeId = async::blockOn(app.volumeRegistry().registerVolume({.label = QStringLiteral("Backup"),
                                                                               .rootPath = QStringLiteral("/"),
                                                                               .scanFrom = backup,
                                                                               .serial = QStringLiteral("BENCH"),
                                                                               .type = 1,
                                                                               .backupPath = backup,
                                                                               .isBackup = true}));
    QStringList inMirror; // where those thousand lie
    for (int i = 0; i < kCopiesInMirror; ++i)
        inMirror << QStringLiteral("%1/Documents/folder%2/file%3.docx")
                        .arg(backup)
                        .arg((i * 10 + 3) % 100, 3, 10, QLatin1Char('0'))
                        .arg(i * 10 + 3);
    async::blockOn(app.db()->transaction([volumeId, backup, inMirror](sql::Connection &c) {
        for (int i = 0; i < kCopies; ++i) {
            const QString path = i < kCopiesInMirror ? inMirror.at(i).mid(backup.size() + 1)
                                                     : QStringLiteral("Pictures/%1/IMG_%2.JPG").arg(i % 300).arg(i);
            c.execute(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) "
                                     "VALUES (?, ?, ?, 0, ?)"),
                      sql::params(i + 1, QString::number(volumeId), path, volumeId));
        }
    }));
    safety::MirrorFolders &mirror = app.mirrorFolders();
    async::blockOn(mirror.setMinIntervalDays(0));
    async::blockOn(mirror.addFolder(docs));
    async::blockOn(mirror.mirrorExtraFolders(backup, volumeId)); // the first copy
    const QString destination = *safety::mirrorDestination(backup, docs, QString());
    // The bare rsync leaves out the same files, from the same filter.
    const QStringList kept = safety::mirrorKeptPaths(docs, destination, inMirror, false);
    if (kept.size() != kCopiesInMirror) {
        std::fprintf(stderr, "bench_mirror: %lld files kept instead of %d\n", qlonglong(kept.size()), kCopiesInMirror);
        return 1;
    }
    const QString filter = QDir(work.path()).filePath(QStringLiteral("keep"));
    {
        QFile file(filter);
        if (!file.open(QIODevice::WriteOnly) || file.write(safety::mirrorKeepFilter(kept)) < 0)
            return 1;
    }
    std::vector<double> ours;
    std::vector<double> bare;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer clock;
        clock.start();
        async::blockOn(mirror.mirrorExtraFolders(backup, volumeId));
        ours.push_back(double(clock.nsecsElapsed()) / 1e9);

        const QString log = QDir(work.path()).filePath(QStringLiteral("bare.log"));
        clock.restart();
        QProcess rsync;
        rsync.start(QStringLiteral("rsync"), safety::mirrorRsyncArguments(docs, destination, false, log, filter));
        rsync.waitForFinished(-1);
        bare.push_back(double(clock.nsecsElapsed()) / 1e9);
        QFile::remove(log);
        if (rsync.exitCode() != 0) {
            std::fprintf(stderr, "bench_mirror: rsync exited with %d\n", rsync.exitCode());
            return 1;
        }
    }
    const double o = median(ours);
    const double b = median(bare);
    std::printf("mirror of %d unchanged files, %d catalogued copies on the disk: mirror step %.1f ms, bare rsync "
                "%.1f ms; ratio %.2f (target <= %.1f) %s\n",
                kFiles, kCopies, o * 1000, b * 1000, o / b, kTarget, o / b <= kTarget ? "OK" : "ABOVE TARGET");
    app.onHostDestroyed();
    return 0;
}
