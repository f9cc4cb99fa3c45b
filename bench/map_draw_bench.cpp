// map_draw_bench: how long the map page takes from receiving `setPins(P)`
// with 100,000 pins to the frame that shows them, in the real page in
// QtWebEngine.
//
// The statement sent is the program's own (`setPins(P)` with P the JSON
// array), followed by two requestAnimationFrame callbacks that post a message
// back: the second callback runs once the frame holding the new markers has
// been produced. The clock runs from sending the statement to that message.
//
// Floors measured in the same run, on the same page:
//   empty     setPins([]): the round trip alone
//   parse     the same P text assigned to a variable: sending and parsing
//             the pins without drawing them
// Each figure is the best of several runs. Needs a display (bench_map.sh
// gives it Xvfb).
//
// The rows: the pins spread over a country at zoom 6 (grouped); 100,000 pins
// within 30 km of one city centre at zoom 8 (grouped), at zoom 12 (every pin
// near the view on its own) and at zoom 15 (thumbnails: the cost there is the
// browser making and fetching thousands of pictures, which the closed port
// used here refuses at once).

#include "ui/map/map_view.h"

#include <QApplication>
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
#include <limits>
#include <memory>
#include <optional>
#include <random>

namespace {

constexpr int kPins = 100'000;
constexpr int kRuns = 5;
constexpr int kWaitMs = 120'000;

// Runs the event loop until `done` holds or `ms` pass.
template<typename F>
bool waitFor(F done, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (!done())
            QThread::usleep(200);
    }
    return true;
}

struct Point
{
    double lat, lng;
};

// Pins as the program sends them: hash, position, name, date, copies, status.
QString pinsJson(const std::vector<Point> &points)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> status(0, 9);
    QString out;
    out.reserve(static_cast<qsizetype>(points.size()) * 190);
    out += QLatin1Char('[');
    char buf[320];
    for (size_t i = 0; i < points.size(); ++i) {
        const int s = status(rng);
        std::snprintf(buf, sizeof buf,
            "%s{\"id\":\"%064zx\",\"lat\":%.6f,\"lng\":%.6f,\"name\":\"IMG_20240501_%06zu.jpg\","
            "\"date\":\"2024-05-01 10:%02zu:00.000\",\"copies\":%d,\"isSafe\":%s,\"hasPc\":%s}",
            i ? "," : "", i * 2654435761u, points[i].lat, points[i].lng, i, i % 60, s % 3, s < 5 ? "true" : "false",
            s == 9 ? "false" : "true");
        out += QLatin1String(buf);
    }
    out += QLatin1Char(']');
    return out;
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

    // Milliseconds from sending `statement` to the frame after it.
    double timeToFrame(const QString &statement)
    {
        const int n = ++m_sent;
        QElapsedTimer clock;
        clock.start();
        m_view->runScript(statement
            + QStringLiteral(";requestAnimationFrame(function(){requestAnimationFrame(function(){"
                             "post({type:'drawn', n:%1});});});")
                  .arg(n));
        if (!waitFor([&] { return m_drawn == n; }, kWaitMs))
            fail("no frame came");
        return clock.nsecsElapsed() / 1e6;
    }

    double best(const QString &statement)
    {
        double best = std::numeric_limits<double>::max();
        for (int i = 0; i < kRuns; ++i) {
            best = std::min(best, timeToFrame(statement));
            timeToFrame(QStringLiteral("setPins([]); window.__p = null"));
        }
        return best;
    }

    void setView(Point at, int zoom)
    {
        eval(QStringLiteral("map.setView([%1, %2], %3, {animate: false}); true").arg(at.lat).arg(at.lng).arg(zoom));
    }

    // Markers drawn: groups and thumbnails, and the dots on their canvas.
    int markersShown()
    {
        return eval(QStringLiteral("markers.getLayers().reduce(function(n, l) { return n + (l.items ? l.items.length"
                                   " : 1); }, 0)"))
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

void measure(Bench &bench, const char *label, Point at, int zoom, const QString &pins)
{
    bench.setView(at, zoom);
    const double empty = bench.best(QStringLiteral("setPins([])"));
    const double parse = bench.best(QStringLiteral("window.__p = ") + pins);
    const double draw = bench.best(QStringLiteral("setPins(") + pins + QStringLiteral(")"));
    bench.eval(QStringLiteral("setPins(") + pins + QStringLiteral("); true"));
    const int shown = bench.markersShown();
    std::printf("%-28s zoom %2d  markers %6d  draw %8.1f ms  parse-only %7.1f ms  empty %6.1f ms  "
                "draw/parse %.2f\n",
        label, zoom, shown, draw, parse, empty, draw / parse);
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
    const QString spread = pinsJson(spreadPins());
    const QString city = pinsJson(cityPins(milan));
    std::printf("map_draw_bench: %d pins (%.1f MB of JSON), best of %d, window 1200x800\n", kPins,
        city.toUtf8().size() / 1e6, kRuns);
    std::fflush(stdout);

    Bench bench;
    measure(bench, "spread over Italy", {42.0, 12.0}, 6, spread);
    measure(bench, "one city, grouped", milan, 8, city);
    measure(bench, "one city, every pin", milan, 12, city);
    measure(bench, "one city, thumbnails", milan, 15, city);
    return 0;
}
