// Pin loading benchmark.
//
// Builds a catalogue of 100,000 files (90 % with a position) with about
// 200,000 copies: every file on a plain volume, 40 % also on a backup volume,
// 30 % also on the phone, and 10,000 tags; or takes a copy of a catalogue
// given on the command line (ombrisca-make-catalogue writes large ones).
// Then times the whole pin reload (both lists, the map's records, the lists
// replaced) and, as the floor, one pass that only reads the same rows the
// lists are made of, straight from SQLite into text and numbers: the files in
// date order, all their copies and the tags. A reload of an unchanged
// catalogue takes the pins it can from the reload before; so each round also
// times a reload after every file changed (its size), which makes every pin
// again. The three alternate, five rounds of each (a count given on the
// command line instead); reports the median of each, the ratios to the
// floor, and the peak memory.
//
//   bench_pins [ROUNDS [CATALOGUE]]

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThreadPool>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/async.h"
#include "core/base/db_prefs.h"
#include "core/base/log_service.h"
#include "core/catalogue/catalogue.h"
#include "core/geo/pin_loader.h"
#include "core/lifecycle/ombrisca.h"
#include "core/platform/app_paths.h"
#include "core/platform/platform.h"

using namespace ombrisca;

namespace {

constexpr int kFiles = 100'000;
constexpr int kRounds = 5;

qint64 median(std::vector<qint64> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

long peakRssKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

void fill(sql::Connection &c)
{
    c.transaction([](sql::Connection &t) {
        t.exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from, is_backup) VALUES "
                              "(1, 'Foto', '/', '/Foto', 0), (2, 'Backup', '/', '/Backup', 1)"));
        auto &file = t.prepare(QStringLiteral(
            "INSERT INTO files (hash, name, size, media_type, created_at, lat, lng) VALUES (?, ?, ?, 0, ?, ?, ?)"));
        auto &copy = t.prepare(
            QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, ?, ?, ?, ?)"));
        auto &tag = t.prepare(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (?, ?)"));
        for (int i = 0; i < kFiles; ++i) {
            const QString name = QStringLiteral("IMG_%1.jpg").arg(i, 6, 10, QLatin1Char('0'));
            const bool placed = i % 10 != 0;
            file.bind({QStringLiteral("%1").arg(i, 20, 16, QLatin1Char('0')), name, 3'000'000 + i,
                       1'500'000'000'000LL + qint64(i) * 60'000, placed ? QVariant(40.0 + (i % 1000) * 0.01) : QVariant(),
                       placed ? QVariant(9.0 + (i / 1000) * 0.05) : QVariant()});
            file.step();
            const qint64 id = i + 1;
            copy.bind({id, QStringLiteral("1"), QStringLiteral("2019/%1").arg(name), 1, 1});
            copy.step();
            if (i % 5 < 2) {
                copy.bind({id, QStringLiteral("2"), QStringLiteral("Foto/2019/%1").arg(name), 0, 2});
                copy.step();
            }
            if (i % 10 < 3) {
                copy.bind({id, QStringLiteral("phone-1"), QStringLiteral("/DCIM/Camera/%1").arg(name), 1, QVariant()});
                copy.step();
            }
            if (i % 10 == 0) {
                tag.bind({id, QStringLiteral("mare")});
                tag.step();
            }
        }
    });
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // As the program does at its start.
    platform::current().returnLargeBuffersAtOnce();
    QTemporaryDir dir;
    qputenv("OMBRISCA_DATA_DIR", dir.path().toUtf8());
    qputenv("OMBRISCA_HOME", (dir.path() + QStringLiteral("/home")).toUtf8());
    LogService::init(ensureAppDataDir);

    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : kRounds;
    const QString given = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    if (!given.isEmpty()) {
        QDir().mkpath(QFileInfo(catalogue::defaultCataloguePath()).absolutePath());
        if (!QFile::copy(given, catalogue::defaultCataloguePath())) {
            std::fprintf(stderr, "cannot copy %s\n", argv[2]);
            return 1;
        }
    }

    Ombrisca core;
    core.setDb(catalogue::openCatalogue(catalogue::defaultCataloguePath()));
    core.setPrefs(std::make_unique<DbPrefs>(*core.db()));
    core.pins().showsPins = true;
    core.onHostCreated();
    if (given.isEmpty())
        async::blockOn(core.db()->run([](sql::Connection &c) { fill(c); }));
    const auto counts = async::blockOn(core.db()->query(QStringLiteral(
        "SELECT (SELECT COUNT(*) FROM files) AS files, (SELECT COUNT(*) FROM copies) AS copies, "
        "(SELECT COUNT(*) FROM files WHERE lat IS NOT NULL AND lng IS NOT NULL AND NOT (lat = 0 AND lng = 0)) "
        "AS placed")));
    const qint64 files = counts.first().intOr(u"files", 0);
    const qint64 placed = counts.first().intOr(u"placed", 0);
    std::printf("catalogue: %lld files, %lld copies; peak memory before the reloads %ld MiB\n", files,
                counts.first().intOr(u"copies", 0), peakRssKiB() / 1024);

    std::vector<qint64> reloads;
    std::vector<qint64> remakes;
    std::vector<qint64> floors;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer clock;
        clock.start();
        async::blockOn(core.pins().refreshPinsFromDb());
        const qint64 reload = clock.elapsed();
        // The reload starts the at-risk count in the background; it is not
        // part of the reload, and left running it would slow whatever is
        // timed next.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        if (core.pins().gpsPins->size() != placed) {
            std::fprintf(stderr, "unexpected pin count %lld\n", qint64(core.pins().gpsPins->size()));
            return 1;
        }
        clock.restart();
        const qint64 rows = async::blockOn(core.db()->readOnly([](sql::Connection &c) {
            // Every column the lists need, read straight from SQLite into
            // text and numbers.
            qint64 n = 0;
            for (const char *sqlText : {"SELECT id, hash, name, lat, lng, created_at, description, media_type, size "
                                        "FROM files ORDER BY created_at DESC",
                                        "SELECT file_id, id, path, status, volume_id FROM copies",
                                        "SELECT file_id, tag FROM tags"}) {
                auto &statement = c.prepare(QString::fromLatin1(sqlText));
                statement.bind({});
                sqlite3_stmt *stmt = statement.handle();
                while (statement.step()) {
                    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                        if (sqlite3_column_type(stmt, i) == SQLITE_TEXT)
                            n += QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, i)),
                                                   sqlite3_column_bytes(stmt, i))
                                     .isEmpty();
                        else
                            n += sqlite3_column_int64(stmt, i) == 0;
                    }
                    ++n;
                }
                statement.reset();
            }
            return n;
        }));
        const qint64 floor = clock.elapsed();

        // Every file changed: no pin of the reload before can stand in.
        async::blockOn(core.db()->execute(QStringLiteral("UPDATE files SET size = size + 1")));
        clock.restart();
        async::blockOn(core.pins().refreshPinsFromDb());
        const qint64 remake = clock.elapsed();
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        std::printf("round %d: reload %lld ms, floor %lld ms (checksum %lld), reload after every file changed "
                    "%lld ms\n",
                    round + 1, reload, floor, rows, remake);
        reloads.push_back(reload);
        floors.push_back(floor);
        remakes.push_back(remake);
    }
    const qint64 reload = median(reloads);
    const qint64 remake = median(remakes);
    const qint64 floor = median(floors);
    const double floorMs = double(std::max<qint64>(1, floor));
    std::printf("pin reload (%lld files): median %lld ms; floor (reading the same rows) median %lld ms; "
                "ratio %.2f; after every file changed median %lld ms, ratio %.2f (%d rounds)\n",
                files, reload, floor, double(reload) / floorMs, remake, double(remake) / floorMs, rounds);
    std::printf("peak memory: %ld MiB\n", peakRssKiB() / 1024);
    core.onHostDestroyed();
    return 0;
}
