// Text search benchmark.
//
// Makes a catalogue of 500,000 files (about 950,000 copies and 100,000 tags)
// with ombrisca-make-catalogue, or copies the one given on the command line.
// Then:
// * builds the search index again as a catalogue of an older program gets it
//   on its first start, and reports how long that took and the index's size
//   on disk beside the catalogue's;
// * runs 20 typical texts (words, folder names, a file name, two-letter
//   texts, texts found nowhere) through the search the window runs and
//   through the plain LIKE query that tests every file, tag and copy, both
//   as the program runs them (a fresh read-only connection each), the two
//   alternating, five rounds; the first round checks that both give the same
//   hits in the same order;
// * prints each text's median and the median and 95th percentile over the
//   texts for both ways, against the 100 ms the search may take.
// * times what the index adds to a first scan of 20,000 new files (with
//   40,000 copies): the scan's writes and the catch-up of the first search
//   after it, each round on a copy of the catalogue.
//
//   bench_search [ROUNDS [CATALOGUE]]

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "bench/bench_catalogue_file.h"
#include "core/catalogue/schema.h"
#include "core/catalogue/search_index.h"
#include "core/platform/platform.h"
#include "core/search/search_queries.h"

using namespace ombrisca;

namespace {

constexpr int kFiles = 500'000;
constexpr int kRounds = 5;
constexpr double kTargetMs = 100;

// What people type: a place or event of a tag or description, folder names
// (a year, a phone's camera folder, the backup folder), a file name, a file
// type, two-letter beginnings, and texts nothing holds.
const char *const kQueries[] = {
    "mare",     "montagna", "famiglia",  "gita",      "amici",        "2019",        "Camera",
    "Download", "IMG_0012", "VID_00123", "Ombrisca/2015", "compleanno", "viaggio",  "m4a",
    "ne",       "mp",       "zq",        "xyzzy",     "tramonto",     "Natale 2020",
};

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    // Nearest rank.
    const auto rank = std::size_t(std::ceil(p * double(values.size())));
    return values[std::max<std::size_t>(rank, 1) - 1];
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::unique_ptr<sql::Connection> readOnly(const QString &path)
{
    auto c = sql::Connection::open(path, {.readOnly = true});
    catalogue::registerFunctions(*c);
    return c;
}

// One search as the program runs it: a read-only connection of its own and
// one read transaction.
template<typename Search>
double timed(const QString &path, const QString &text, Search search, QList<search::SearchHit> *hits)
{
    QElapsedTimer clock;
    clock.start();
    auto c = readOnly(path);
    *hits = c->readTransaction([&](sql::Connection &r) {
        return search(r, text, search::SearchMode::Partial, geo::DrivePreference{});
    });
    return double(clock.nsecsElapsed()) / 1e6;
}

qint64 indexBytes(const QString &path)
{
    auto c = readOnly(path);
    const auto rows = c->query(QStringLiteral(
        "SELECT (SELECT SUM(pgsize) FROM dbstat WHERE name LIKE 'search\\_%' ESCAPE '\\') AS search, "
        "(SELECT SUM(pgsize) FROM dbstat) AS total"));
    return rows.first().intOr(u"search", 0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // As the program does at its start.
    platform::current().returnLargeBuffersAtOnce();
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : kRounds;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("catalogue.db"));
    {
        QElapsedTimer clock;
        clock.start();
        if (!bench::prepareCatalogue(path, argc > 2 ? argv[2] : nullptr, kFiles))
            return 1;
        if (argc <= 2)
            std::printf("catalogue made in %.1f s (index kept by the triggers as rows go in)\n",
                        double(clock.elapsed()) / 1000);
    }

    // The first start of this program on a catalogue without the index.
    {
        auto c = sql::Connection::open(path, {});
        catalogue::registerFunctions(*c);
        c->exec(QStringLiteral("DROP TABLE IF EXISTS search_file_text; DROP TABLE IF EXISTS search_path_text; "
                               "DROP TABLE IF EXISTS search_file_paths"));
        c->exec(QStringLiteral("VACUUM"));
        const qint64 before = QFileInfo(path).size();
        QElapsedTimer clock;
        clock.start();
        catalogue::ensureSchema(*c);
        const qint64 buildMs = clock.elapsed();
        c.reset();
        const qint64 index = indexBytes(path);
        std::printf("index built on an existing catalogue in %lld ms; %.1f MiB beside a catalogue of %.1f MiB "
                    "(+%.0f %%)\n",
                    buildMs, double(index) / 1048576, double(before) / 1048576, 100.0 * double(index) / double(before));
    }

    struct Timing
    {
        std::vector<double> fast;
        std::vector<double> plain;
        qsizetype hits = 0;
    };
    std::vector<Timing> timings(std::size(kQueries));
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < std::size(kQueries); ++i) {
            const QString text = QString::fromUtf8(kQueries[i]);
            QList<search::SearchHit> fast;
            QList<search::SearchHit> plain;
            // Alternating which goes first, so neither always finds the
            // other's pages in the cache.
            if ((round + int(i)) % 2 == 0) {
                timings[i].fast.push_back(timed(path, text, search::textSearch, &fast));
                timings[i].plain.push_back(timed(path, text, search::plainTextSearch, &plain));
            } else {
                timings[i].plain.push_back(timed(path, text, search::plainTextSearch, &plain));
                timings[i].fast.push_back(timed(path, text, search::textSearch, &fast));
            }
            if (round == 0 && !(fast == plain)) {
                std::fprintf(stderr, "\"%s\": the index finds %lld files, the plain query %lld, or in another order\n",
                             kQueries[i], qint64(fast.size()), qint64(plain.size()));
                return 1;
            }
            timings[i].hits = fast.size();
        }
    }

    std::printf("%-16s %8s %10s %10s %7s\n", "text", "hits", "index ms", "plain ms", "ratio");
    std::vector<double> fastMedians;
    std::vector<double> plainMedians;
    for (std::size_t i = 0; i < std::size(kQueries); ++i) {
        const double fast = median(timings[i].fast);
        const double plain = median(timings[i].plain);
        fastMedians.push_back(fast);
        plainMedians.push_back(plain);
        std::printf("%-16s %8lld %10.1f %10.1f %7.3f\n", kQueries[i], qint64(timings[i].hits), fast, plain,
                    fast / plain);
    }
    // What the index adds to a first scan of 20,000 new files: the scan's
    // writes (the index's triggers only look at the marks for new rows) and
    // the catch-up of the first search after it, for their rows and their
    // copies. Each round on a copy of the catalogue as the searches found
    // it, medians.
    {
        const QString scanned = dir.filePath(QStringLiteral("scanned.db"));
        std::vector<double> writes;
        std::vector<double> catchUps;
        for (int round = 0; round < rounds; ++round) {
            QFile::remove(scanned);
            if (!QFile::copy(path, scanned)) {
                std::fprintf(stderr, "cannot copy the catalogue\n");
                return 1;
            }
            auto c = sql::Connection::open(scanned, {});
            catalogue::registerFunctions(*c);
            const qint64 before = c->query(QStringLiteral("SELECT MAX(id) AS id FROM files")).first().intOr(u"id", 0);
            QElapsedTimer clock;
            clock.start();
            c->transaction([](sql::Connection &t) {
                t.exec(QStringLiteral(
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                    "INSERT INTO files (hash, name, created_at) SELECT 'new' || i, 'NEW_' || i || '.jpg', i FROM n"));
            });
            c->transaction([&](sql::Connection &t) {
                t.execute(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) "
                                         "SELECT id, '1', 'Nuove/' || name, 1, 1 FROM files WHERE id > ?1 "
                                         "UNION ALL SELECT id, 'phone', '', 1, NULL FROM files WHERE id > ?1"),
                          {before});
            });
            writes.push_back(double(clock.nsecsElapsed()) / 1e6);
            clock.restart();
            catalogue::catchUpSearchIndex(*c);
            catchUps.push_back(double(clock.nsecsElapsed()) / 1e6);
        }
        QFile::remove(scanned);
        std::printf("a first scan of 20,000 new files and 40,000 copies, medians of %d rounds: writes %.1f ms, "
                    "catch-up %.1f ms\n",
                    rounds, median(writes), median(catchUps));
    }

    const double fastP95 = percentile(fastMedians, 0.95);
    std::printf("over %zu texts, medians of %d alternating rounds:\n", std::size(kQueries), rounds);
    std::printf("  index: median %.1f ms, p95 %.1f ms (target p95 < %.0f ms: %s)\n", median(fastMedians), fastP95,
                kTargetMs, fastP95 < kTargetMs ? "met" : "NOT met");
    std::printf("  plain: median %.1f ms, p95 %.1f ms\n", median(plainMedians), percentile(plainMedians, 0.95));
    std::printf("  ratio index/plain: median %.3f, p95 %.3f\n", median(fastMedians) / median(plainMedians),
                fastP95 / percentile(plainMedians, 0.95));
    return 0;
}
