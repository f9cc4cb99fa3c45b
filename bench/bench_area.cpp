// Area query benchmark: what one map move costs the catalogue.
//
// Makes a catalogue of 500,000 files (85 % with a position spread over
// Italy, about 950,000 copies) with ombrisca-make-catalogue, or copies the
// one given on the command line. Then runs the area filter's query as the
// program runs it after a move (a fresh read-only connection, the rows made
// into pins) for the view of a 1,280 × 800 px map centred on Bologna at the
// zoom levels people use, from a street (zoom 15) to the whole country
// (zoom 6), each against the floor of reading only the ids of the files in
// the same rectangle, and the time to make the map's records of the pins
// found. The query and the floor alternate, five rounds (a count given on the
// command line instead); prints each zoom's median, its files, and the ratio
// to the floor, against the 100 ms a move may cost at the zooms where the
// map draws single pins and small groups (10 and closer).
//
//   bench_area [ROUNDS [CATALOGUE]]

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "bench/bench_catalogue_file.h"
#include "core/catalogue/schema.h"
#include "core/geo/area_queries.h"
#include "core/geo/map_records.h"

using namespace ombrisca;

namespace {

constexpr int kFiles = 500'000;
constexpr int kRounds = 5;
constexpr double kTargetMs = 100;
constexpr int kTargetZoom = 10;
constexpr double kCentreLat = 44.49;
constexpr double kCentreLng = 11.34;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The rectangle a Web-Mercator map of 1,280 × 800 px shows at this zoom.
geo::area_queries::Area viewAt(int zoom)
{
    const double degreesPerPixel = 360.0 / (256.0 * std::pow(2.0, zoom));
    const double halfWidth = 640 * degreesPerPixel;
    // Latitude shrinks by the cosine near the centre.
    const double halfHeight = 400 * degreesPerPixel * std::cos(kCentreLat * M_PI / 180);
    return {kCentreLat - halfHeight, kCentreLat + halfHeight, kCentreLng - halfWidth, kCentreLng + halfWidth};
}

std::unique_ptr<sql::Connection> readOnly(const QString &path)
{
    auto c = sql::Connection::open(path, {.readOnly = true});
    catalogue::registerFunctions(*c);
    return c;
}

double timedQuery(const QString &path, const geo::area_queries::Area &area, qsizetype *pins, double *recordsMs)
{
    QElapsedTimer clock;
    clock.start();
    auto c = readOnly(path);
    const geo::Pins found = geo::area_queries::filesInArea(*c, area, QStringLiteral("/home/anna"));
    *pins = found.size();
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    // What the map is sent, made from them.
    clock.restart();
    const QByteArray records = geo::pinRecordsJson(found);
    *recordsMs = double(clock.nsecsElapsed()) / 1e6;
    return records.isEmpty() ? -1 : ms;
}

double timedFloor(const QString &path, const geo::area_queries::Area &area, qsizetype *rows)
{
    QElapsedTimer clock;
    clock.start();
    auto c = readOnly(path);
    *rows = c->query(QStringLiteral("SELECT id FROM files WHERE lat BETWEEN ? AND ? AND lng BETWEEN ? AND ? "
                                    "AND media_type IN (0, 1)"),
                     sql::params(area.latMin, area.latMax, area.lngMin, area.lngMax))
                .size();
    return double(clock.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : kRounds;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("catalogue.db"));
    if (!bench::prepareCatalogue(path, argc > 2 ? argv[2] : nullptr, kFiles))
        return 1;
    // The first start of this program on a catalogue without the position
    // index builds it.
    {
        auto c = sql::Connection::open(path, {});
        catalogue::registerFunctions(*c);
        c->exec(QStringLiteral("DROP INDEX IF EXISTS idx_files_position"));
        QElapsedTimer clock;
        clock.start();
        catalogue::ensureSchema(*c);
        std::printf("position index built on the catalogue in %lld ms\n", clock.elapsed());
    }

    const int zooms[] = {15, 13, 12, 11, 10, 9, 8, 6};
    bool met = true;
    std::printf("%5s %9s %11s %11s %7s %12s\n", "zoom", "files", "query ms", "floor ms", "ratio", "records ms");
    for (const int zoom : zooms) {
        const geo::area_queries::Area area = viewAt(zoom);
        std::vector<double> query, floor, records;
        qsizetype pins = 0, rows = 0;
        for (int round = 0; round < rounds; ++round) {
            double recordsMs = 0;
            query.push_back(timedQuery(path, area, &pins, &recordsMs));
            records.push_back(recordsMs);
            floor.push_back(timedFloor(path, area, &rows));
        }
        if (pins != rows) {
            std::fprintf(stderr, "zoom %d: the query gave %lld files, the floor %lld\n", zoom, qlonglong(pins),
                         qlonglong(rows));
            return 1;
        }
        const double q = median(query), f = median(floor);
        std::printf("%5d %9lld %11.1f %11.1f %7.1f %12.1f\n", zoom, qlonglong(pins), q, f, q / std::max(f, 0.01),
                    median(records));
        if (zoom >= kTargetZoom && q >= kTargetMs)
            met = false;
    }
    std::printf("area query after a move, zoom %d and closer: %s %.0f ms\n", kTargetZoom, met ? "under" : "NOT under",
                kTargetMs);
    return met ? 0 : 1;
}
