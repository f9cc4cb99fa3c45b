// Area benchmark: what one map move costs, as the window answers it.
//
// Makes a catalogue of 500,000 files (85 % with a position spread over
// Italy, about 950,000 copies) with ombrisca-make-catalogue, or copies the
// one given on the command line, and reads its pins as the window does. Then,
// for the view of a 1,280 × 800 px map centred on Bologna at the zoom levels
// people use, from a street (zoom 15) to the whole country (zoom 6) and a
// continent (zoom 3, every placed photo and video in view), times
// the area filter as the program runs it once a move has paused (a drawn
// area, which skips only the pause): from the message to the side panel's
// list and the map's records made. Against it: the floor of reading only the
// ids of the same files from the catalogue, and the catalogue's own answer
// (the query and the records, the way taken where no pins are held). The
// three alternate, five rounds (a count given on the command line instead);
// prints each zoom's medians, its files, the ratio to the floor and the
// longest the event loop was held during the filter, checks that the
// program's answer is the catalogue's, and holds every zoom to the 100 ms a
// move may cost.
//
//   bench_area [ROUNDS [CATALOGUE]]

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_catalogue_file.h"
#include "bench/bench_wait.h"
#include "core/base/async.h"
#include "core/base/db_prefs.h"
#include "core/base/log_service.h"
#include "core/catalogue/catalogue.h"
#include "core/catalogue/schema.h"
#include "core/geo/area_index.h"
#include "core/geo/area_queries.h"
#include "core/geo/area_selection.h"
#include "core/geo/map_view_state.h"
#include "core/geo/pin_loader.h"
#include "core/lifecycle/ombrisca.h"
#include "core/platform/app_paths.h"
#include "core/platform/platform.h"

using namespace ombrisca;

namespace {

constexpr int kFiles = 500'000;
constexpr int kRounds = 5;
constexpr double kTargetMs = 100;
constexpr double kCentreLat = 44.49;
constexpr double kCentreLng = 11.34;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double msSince(const QElapsedTimer &clock)
{
    return double(clock.nsecsElapsed()) / 1e6;
}

long residentMiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6)) / 1024;
    }
    return -1;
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

// The area filter end to end; the map's records it sent in `records`, and
// the longest the event loop was held meanwhile in `stall`.
double timedProgram(Ombrisca &core, const geo::area_queries::Area &area, QByteArray *records, double *stall = nullptr)
{
    QElapsedTimer sinceTick;
    sinceTick.start();
    double longest = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&]() {
        longest = std::max(longest, msSince(sinceTick));
        sinceTick.restart();
    });
    tick.start(1);
    bool done = false;
    const QMetaObject::Connection finished =
        QObject::connect(&core.areaSelection(), &geo::AreaSelection::filterFinished, [&done]() { done = true; });
    const QMetaObject::Connection sent = QObject::connect(
        &core.pins(), &geo::PinLoader::mapPinsReady,
        [records](const QByteArray &text, geo::PinLoader::MapUpdate) { *records = text; });
    QElapsedTimer clock;
    clock.start();
    core.areaSelection().onAreaMessage(QStringLiteral("select"), area.latMin, area.latMax, area.lngMin, area.lngMax);
    const bool ended = bench::waitFor([&done]() { return done; }, 60'000);
    const double ms = msSince(clock);
    if (stall)
        *stall = std::max(longest, msSince(sinceTick));
    QObject::disconnect(finished);
    QObject::disconnect(sent);
    return ended ? ms : -1;
}

// The catalogue's answer as the program makes it where no pins are held.
double timedCatalogue(const QString &path, const geo::area_queries::Area &area,
                      const geo::DrivePreference &preference, geo::AreaAnswer *answer)
{
    QElapsedTimer clock;
    clock.start();
    auto c = readOnly(path);
    *answer = geo::answerOf(geo::area_queries::filesInArea(*c, area, preference));
    return msSince(clock);
}

double timedFloor(const QString &path, const geo::area_queries::Area &area, qsizetype *rows)
{
    QElapsedTimer clock;
    clock.start();
    auto c = readOnly(path);
    *rows = c->query(QStringLiteral("SELECT id FROM files WHERE lat BETWEEN ? AND ? AND lng BETWEEN ? AND ? "
                                    "AND media_type IN (0, 1) AND NOT (lat = 0 AND lng = 0)"),
                     sql::params(area.latMin, area.latMax, area.lngMin, area.lngMax))
                .size();
    return msSince(clock);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    qputenv("OMBRISCA_DATA_DIR", dir.path().toUtf8());
    qputenv("OMBRISCA_HOME", (dir.path() + QStringLiteral("/home")).toUtf8());
    LogService::init(ensureAppDataDir);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : kRounds;
    const QString path = catalogue::defaultCataloguePath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!bench::prepareCatalogue(path, argc > 2 ? argv[2] : nullptr, kFiles))
        return 1;

    Ombrisca core;
    core.setDb(catalogue::openCatalogue(path));
    core.setPrefs(std::make_unique<DbPrefs>(*core.db()));
    core.pins().showsPins = true;
    core.view().mapReady = true;
    core.view().showMapPanel = true;
    core.onHostCreated(Ombrisca::StartupScan::Off);
    const long before = residentMiB();
    QElapsedTimer clock;
    clock.start();
    async::blockOn(core.pins().refreshPinsFromDb());
    const double readMs = msSince(clock);
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    const long withPins = residentMiB();
    // The first area after a read waits for the index of the new pins.
    QByteArray records;
    const double firstMs = timedProgram(core, viewAt(15), &records);
    if (!core.areaSelection().lastAreaFromPins()) {
        std::fprintf(stderr, "the area did not come from the pins held\n");
        return 1;
    }
    std::printf("%lld positioned pins read in %.0f ms (%ld MiB more); the first area after the read %.0f ms "
                "(makes the index: %ld MiB more)\n",
                qlonglong(core.pins().gpsPins->size()), readMs, withPins - before, firstMs,
                residentMiB() - withPins);
    // The index alone, as the first area after a read makes it.
    std::vector<double> builds;
    std::size_t held = 0;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer built;
        built.start();
        const auto index = geo::AreaIndex::build(*core.pins().gpsPins);
        builds.push_back(msSince(built));
        held = index->heldBytes();
    }
    std::printf("the index of the pins: built in %.1f ms, holds %.1f MiB of its own\n", median(builds),
                double(held) / (1024.0 * 1024.0));
    // A read of the unchanged catalogue gives the same pins, in a new list.
    async::blockOn(core.pins().refreshPinsFromDb());
    QThreadPool::globalInstance()->waitForDone();
    std::printf("the first area after a read of the unchanged catalogue %.0f ms\n",
                timedProgram(core, viewAt(15), &records));
    const geo::DrivePreference preference =
        geo::drivePreference(platform::current().pathStyle(), userProfileDir(), core.volumeRoots);

    const int zooms[] = {15, 13, 12, 11, 10, 9, 8, 7, 6, 3};
    bool met = true;
    std::printf("%5s %9s %11s %11s %7s %14s %14s\n", "zoom", "files", "program ms", "floor ms", "ratio",
                "catalogue ms", "loop held ms");
    for (const int zoom : zooms) {
        const geo::area_queries::Area area = viewAt(zoom);
        std::vector<double> program, floor, fromCatalogue;
        double stall = 0;
        qsizetype rows = 0;
        geo::AreaAnswer expected;
        for (int round = 0; round < rounds; ++round) {
            double held = 0;
            program.push_back(timedProgram(core, area, &records, &held));
            stall = std::max(stall, held);
            floor.push_back(timedFloor(path, area, &rows));
            fromCatalogue.push_back(timedCatalogue(path, area, preference, &expected));
        }
        const geo::Pins &listed = *core.view().filteredPins;
        if (program.back() < 0 || !core.areaSelection().lastAreaFromPins() || listed.size() != rows
            || records != expected.records) {
            std::fprintf(stderr, "zoom %d: the program listed %lld files (from the pins: %d), the floor %lld, the "
                                 "catalogue %lld; records %s\n",
                         zoom, qlonglong(listed.size()), int(core.areaSelection().lastAreaFromPins()),
                         qlonglong(rows), qlonglong(expected.pins->size()),
                         records == expected.records ? "equal" : "differ");
            return 1;
        }
        const double p = median(program), f = median(floor);
        std::printf("%5d %9lld %11.1f %11.1f %7.2f %14.1f %14.1f\n", zoom, qlonglong(rows), p, f,
                    p / std::max(f, 0.01), median(fromCatalogue), stall);
        if (p >= kTargetMs)
            met = false;
    }
    std::printf("area filter after a move, every zoom: %s %.0f ms\n", met ? "under" : "NOT under", kTargetMs);
    core.onHostDestroyed();
    return met ? 0 : 1;
}
