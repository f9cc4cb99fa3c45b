// Duplicate search benchmark.
//
// Builds a catalogue of 300,000 photos with 600,000 copies in the temp folder
// (kept for later runs; --rebuild makes it again), from a fixed seed: every
// photo has two copies; for 10 % the second lies on the same disk in another
// folder, for 2 % in the same folder under another name, for the rest on the
// backup disk. Capture times are 10 to 70 seconds apart, except bursts of 2
// to 5 shots one second apart (6 % of the photos) and runs of a camera's
// default date.
//
// Then, alternating, over kRuns rounds: the three searches as the window runs
// them (total time, and the event loop's longest stall meanwhile, measured by
// a 2 ms timer), the capture-time search alone, and the limit for it: the
// same rows read in one unordered query, sorted and swept in plain C++.
// Prints the medians against the targets.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/base/async.h"
#include "core/catalogue/catalogue.h"
#include "core/catalogue/schema.h"
#include "core/safety/duplicate_queries.h"
#include "core/safety/duplicates.h"
#include "tools/split_mix.h"

using namespace ombrisca;

namespace {

constexpr int kPhotos = 300'000;
constexpr int kRuns = 5;

using tools::SplitMix;

void build(const QString &path)
{
    QFile::remove(path);
    auto c = sql::Connection::open(path, {});
    catalogue::ensureSchema(*c);
    c->exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from) VALUES (1, 'Foto', '/', '/Foto');"
                           "INSERT INTO volumes (id, label, root_path, scan_from, is_backup) "
                           "VALUES (2, 'Backup', '/', '/Backup', 1);"));
    SplitMix rng{20270102};
    c->transaction([&](sql::Connection &t) {
        sql::Statement &file = t.prepare(QStringLiteral(
            "INSERT INTO files (id, hash, name, size, media_type, created_at) VALUES (?, ?, ?, ?, 0, ?)"));
        sql::Statement &copy = t.prepare(QStringLiteral(
            "INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, ?, ?, ?, ?)"));
        qint64 time = 1'500'000'000'000;
        int burstLeft = 0;
        // Files go in first, copies volume by volume, as scans write them.
        std::vector<QString> folders(kPhotos);
        for (int i = 1; i <= kPhotos; ++i) {
            if (burstLeft > 0) {
                time += 1000;
                --burstLeft;
            } else {
                time += 10'000 + rng.below(60'000);
                if (rng.below(100) < 2)
                    burstLeft = 1 + rng.below(4);
            }
            qint64 at = time;
            if (rng.below(1000) == 0)
                at = 1'262'304'000'000; // the camera's default date
            const QString name = QStringLiteral("IMG_%1.jpg").arg(i, 6, 10, QLatin1Char('0'));
            folders[size_t(i - 1)] = QStringLiteral("%1/%2").arg(2010 + i / 20000).arg(i / 200);
            file.bind(sql::params(i, QStringLiteral("h%1").arg(i, 19, 10, QLatin1Char('0')), name,
                                  200'000 + rng.below(4'000'000), at));
            file.step();
        }
        std::vector<int> kind(kPhotos);
        for (int i = 0; i < kPhotos; ++i) {
            const int r = rng.below(100);
            kind[size_t(i)] = r < 10 ? 1 : r < 12 ? 2 : 0;
            const QString name = QStringLiteral("IMG_%1.jpg").arg(i + 1, 6, 10, QLatin1Char('0'));
            copy.bind(sql::params(i + 1, QStringLiteral("1"), folders[size_t(i)] + QLatin1Char('/') + name, 1, 1));
            copy.step();
        }
        for (int i = 0; i < kPhotos; ++i) {
            const QString name = QStringLiteral("IMG_%1.jpg").arg(i + 1, 6, 10, QLatin1Char('0'));
            if (kind[size_t(i)] == 1)
                copy.bind(sql::params(i + 1, QStringLiteral("1"), QStringLiteral("Copie/") + folders[size_t(i)]
                                                                       + QLatin1Char('/') + name, 1, 1));
            else if (kind[size_t(i)] == 2)
                copy.bind(sql::params(i + 1, QStringLiteral("1"),
                                      folders[size_t(i)] + QLatin1Char('/') + name.chopped(4) + QStringLiteral(" Copia.jpg"),
                                      1, 1));
            else
                copy.bind(sql::params(i + 1, QStringLiteral("2"), folders[size_t(i)] + QLatin1Char('/') + name, 0, 2));
            copy.step();
        }
    });
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The limit: the same rows, one unordered query, a plain sort and sweep.
qsizetype plainSortAndSweep(Database &db)
{
    return async::blockOn(db.readOnly([](sql::Connection &c) {
        std::vector<safety::duplicate_queries::TimeRow> rows = safety::duplicate_queries::photosByTime(c, false);
        std::sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) { return a.createdAt < b.createdAt; });
        return safety::timePhotosFromRows(rows, {}).size();
    }));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString path = QDir::temp().filePath(QStringLiteral("ombrisca_bench_duplicates.db"));
    if (!QFile::exists(path) || app.arguments().contains(QStringLiteral("--rebuild"))) {
        QElapsedTimer clock;
        clock.start();
        build(path);
        std::printf("built %s in %lld ms\n", qPrintable(path), clock.elapsed());
    }
    auto db = catalogue::openCatalogue(path);
    std::vector<double> total, stall, timeSearch, limit;
    safety::DuplicatesFound found;
    for (int run = 0; run < kRuns; ++run) {
        QElapsedTimer gap;
        qint64 longest = 0;
        QTimer tick;
        tick.setInterval(2);
        QObject::connect(&tick, &QTimer::timeout, [&]() {
            longest = std::max(longest, gap.restart());
        });
        QElapsedTimer clock;
        clock.start();
        gap.start();
        tick.start();
        found = async::blockOn(safety::findAllDuplicates(*db, {}));
        tick.stop();
        longest = std::max(longest, gap.elapsed());
        total.push_back(double(clock.elapsed()));
        stall.push_back(double(longest));

        clock.start();
        const qsizetype photos = async::blockOn(safety::findDuplicatesByTime(*db, {})).size();
        timeSearch.push_back(double(clock.elapsed()));
        clock.start();
        const qsizetype plain = plainSortAndSweep(*db);
        limit.push_back(double(clock.elapsed()));
        if (photos != plain) {
            std::fprintf(stderr, "the searches disagree: %lld against %lld\n", qlonglong(photos), qlonglong(plain));
            return 1;
        }
    }
    qint64 pairs = 0, renamed = 0;
    for (const auto &g : found.groups)
        pairs += g.files.size();
    for (const auto &g : found.sameNameGroups)
        renamed += g.files.size();
    std::printf("found: %lld folder groups (%lld pairs), %lld renamed pairs, %lld close photos\n",
                qlonglong(found.groups.size()), qlonglong(pairs), qlonglong(renamed),
                qlonglong(found.timePhotos.size()));
    const double t = median(total), s = median(stall), ts = median(timeSearch), l = median(limit);
    std::printf("three searches: %.0f ms (target < 2000)  %s\n", t, t < 2000 ? "ok" : "OVER");
    std::printf("event loop's longest stall: %.0f ms (target < 50)  %s\n", s, s < 50 ? "ok" : "OVER");
    std::printf("capture-time search: %.0f ms, plain sort and sweep %.0f ms: %.2fx (target < 2x)  %s\n", ts, l,
                ts / l, ts < 2 * l ? "ok" : "OVER");
    return 0;
}
