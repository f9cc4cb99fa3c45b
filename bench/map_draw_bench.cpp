// map_draw_bench: how long the map page takes from the program's pin records
// (100,000 pins) to the frame that shows them, in the real page in
// QtWebEngine.
//
// The records are the program's own (geo::pinRecordsJson of 100,000 pins)
// and the statement is the one the window runs (ui::setPinsStatement),
// followed by two requestAnimationFrame callbacks that post a message back:
// the second callback runs once the frame holding the new markers has been
// produced. The clock runs from building the statement out of the records to
// that message, so any work on the program's side is counted too.
//
// Floors measured in the same run, on the same page:
//   empty     setPins([]): the round trip alone
//   parse     the records' JSON text assigned to a variable: sending and
//             parsing the records as object literals without drawing them
// Each figure is the median of several runs. Needs a display (bench_map.sh
// gives it Xvfb).
//
// The rows: the pins spread over a country at zoom 6 (grouped); 100,000 pins
// within 30 km of one city centre at zoom 8 (grouped), at zoom 12 (every pin
// near the view on its own) and at zoom 15 (thumbnails: the cost there is the
// browser making and fetching pictures, which the closed port used here
// refuses at once).

#include "bench/bench_wait.h"
#include "core/geo/map_records.h"
#include "ui/map/map_messages.h"
#include "ui/map/map_view.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWindow>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>

namespace {

using ombrisca::bench::waitFor;

constexpr int kPins = 100'000;
constexpr int kRuns = 7;
constexpr int kWaitMs = 120'000;

struct Point
{
    double lat, lng;
};

// Pins as the catalogue gives them: hash, position, name, date, copies,
// status; the records are the program's own.
QByteArray pinRecords(const std::vector<Point> &points)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> status(0, 9);
    ombrisca::geo::Pins pins;
    pins.reserve(qsizetype(points.size()));
    char buf[80];
    const qint64 day = QDateTime(QDate(2024, 5, 1), QTime(10, 0)).toMSecsSinceEpoch();
    for (size_t i = 0; i < points.size(); ++i) {
        const int s = status(rng);
        auto pin = std::make_shared<ombrisca::geo::PhotoPin>();
        std::snprintf(buf, sizeof buf, "%064zx", i * 2654435761u);
        pin->id = QString::fromLatin1(buf);
        std::snprintf(buf, sizeof buf, "IMG_20240501_%06zu.jpg", i);
        pin->name = QString::fromLatin1(buf);
        pin->lat = points[i].lat;
        pin->lng = points[i].lng;
        pin->createdAt = day + qint64(i % 60) * 60'000;
        pin->copies = s % 3;
        pin->isSafe = s < 5;
        if (s != 9)
            pin->path = QStringLiteral("/Foto/") + pin->name;
        pins.push_back(std::move(pin));
    }
    return ombrisca::geo::pinRecordsJson(pins);
}

// Spread over Italy and its neighbours: the grouped view at zoom 6.
std::vector<Point> spreadPins()
{
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> lat(37.0, 47.0), lng(6.0, 18.5);
    std::vector<Point> points(kPins);
    for (Point &p : points)
        p = {lat(rng), lng(rng)};
    return points;
}

// Within 30 km of one city centre (Milan), denser towards the middle.
std::vector<Point> cityPins(Point centre)
{
    std::mt19937 rng(2);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Point> points(kPins);
    const double kmPerLat = 111.0, kmPerLng = 111.0 * std::cos(centre.lat * M_PI / 180.0);
    for (Point &p : points) {
        const double r = 30.0 * unit(rng), a = 2 * M_PI * unit(rng);
        p = {centre.lat + r * std::sin(a) / kmPerLat, centre.lng + r * std::cos(a) / kmPerLng};
    }
    return points;
}

class Bench
{
public:
    Bench()
    {
        ombrisca::ui::MapPageConfig config;
        config.thumbBaseUrl = QStringLiteral("http://127.0.0.1:9"); // nothing listens: pictures fail fast
        m_view = std::make_unique<ombrisca::ui::MapView>(ombrisca::ui::preloadMapAssets(), config);
        QObject::connect(m_view.get(), &ombrisca::ui::MapView::messagePosted, [this](const QString &text) {
            const QJsonObject m = QJsonDocument::fromJson(text.toUtf8()).object();
            if (m.value(QStringLiteral("type")) == QLatin1String("drawn"))
                m_drawn = m.value(QStringLiteral("n")).toInt();
        });
        m_view->resize(1200, 800);
        m_view->show();
        if (!waitFor([this] { return m_view->windowHandle() && m_view->windowHandle()->isExposed(); }, kWaitMs))
            fail("the window was never shown");
        m_view->initMap();
        int finished = 0;
        QObject::connect(m_view.get(), &ombrisca::ui::MapView::pageFinished, [&finished] { ++finished; });
        // The window is on screen already, so the reload after its first frame
        // replaces the first load.
        if (!waitFor(
                [&] {
                    return m_view->reloadedAfterFirstFrame() && finished >= 1
                        && eval(QStringLiteral("hostChannel !== null")).toBool();
                },
                kWaitMs))
            fail("the page did not load");
    }

    QVariant eval(const QString &code)
    {
        auto state = std::make_shared<std::optional<QVariant>>();
        m_view->webView()->page()->runJavaScript(code, [state](const QVariant &v) { *state = v; });
        waitFor([&] { return state->has_value(); }, kWaitMs);
        return state->value_or(QVariant());
    }

    // Milliseconds from building the statement to the frame after it.
    template<typename MakeStatement>
    double timeToFrame(MakeStatement make)
    {
        const int n = ++m_sent;
        QElapsedTimer clock;
        clock.start();
        m_view->runScript(make()
            + QStringLiteral(";requestAnimationFrame(function(){requestAnimationFrame(function(){"
                             "post({type:'drawn', n:%1});});});")
                  .arg(n));
        if (!waitFor([&] { return m_drawn == n; }, kWaitMs))
            fail("no frame came");
        return clock.nsecsElapsed() / 1e6;
    }

    template<typename MakeStatement>
    double median(MakeStatement make)
    {
        std::vector<double> times;
        for (int i = 0; i < kRuns; ++i) {
            times.push_back(timeToFrame(make));
            timeToFrame([] { return QStringLiteral("setPins([]); window.__p = null"); });
        }
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    }

    void setView(Point at, int zoom)
    {
        eval(QStringLiteral("map.setView([%1, %2], %3, {animate: false}); true").arg(at.lat).arg(at.lng).arg(zoom));
    }

    // Markers drawn of one kind: "group", "thumb", or "dot" (all of them on
    // one canvas layer).
    int drawn(const char *kind)
    {
        return eval(QStringLiteral("markers.getLayers().reduce(function(n, l) {"
                                   " return n + (l.options.kind !== '%1' ? 0 : l.items ? l.items.length : 1); }, 0)")
                        .arg(QLatin1String(kind)))
            .toInt();
    }

    [[noreturn]] static void fail(const char *why)
    {
        std::fflush(stdout);
        std::fprintf(stderr, "map_draw_bench: %s\n", why);
        std::exit(1);
    }

private:
    std::unique_ptr<ombrisca::ui::MapView> m_view;
    int m_sent = 0;
    int m_drawn = 0;
};

void measure(Bench &bench, const char *label, Point at, int zoom, const QByteArray &records)
{
    const QString text = QString::fromUtf8(records);
    bench.setView(at, zoom);
    const double empty = bench.median([] { return QStringLiteral("setPins([])"); });
    const double parse = bench.median([&] { return QStringLiteral("window.__p = ") + text; });
    const double draw = bench.median([&] { return ombrisca::ui::setPinsStatement(records); });
    bench.eval(ombrisca::ui::setPinsStatement(records) + QStringLiteral("; true"));
    std::printf("%-22s zoom %2d  groups %4d thumbs %5d dots %6d  draw %7.1f ms  parse-only %7.1f ms  empty %5.1f ms"
                "  draw/parse %.2f\n",
        label, zoom, bench.drawn("group"), bench.drawn("thumb"), bench.drawn("dot"), draw, parse, empty,
        draw / parse);
    std::fflush(stdout);
    bench.eval(QStringLiteral("setPins([]); true"));
}

} // namespace

int main(int argc, char **argv)
{
    // Chromium refuses to start its sandbox as root.
    if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    // The browser's cache and profile go to a folder of their own.
    QTemporaryDir data;
    qputenv("OMBRISCA_DATA_DIR", data.path().toUtf8());

    const Point milan{45.4642, 9.19};
    const QByteArray spread = pinRecords(spreadPins());
    const QByteArray city = pinRecords(cityPins(milan));
    std::printf("map_draw_bench: %d pins (%.1f MB of records), median of %d, window 1200x800\n", kPins,
        city.size() / 1e6, kRuns);
    std::fflush(stdout);

    Bench bench;
    measure(bench, "spread over Italy", {42.0, 12.0}, 6, spread);
    measure(bench, "one city, grouped", milan, 8, city);
    measure(bench, "one city, every pin", milan, 12, city);
    measure(bench, "one city, thumbnails", milan, 15, city);
    return 0;
}
