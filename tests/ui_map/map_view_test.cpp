// The real map page in QtWebEngine: markers, mouse input, messages, geotag
// banner, thumbnails and tiles from local servers.

#include "core/base/log_service.h"
#include "core/platform/app_paths.h"
#include "core/geo/map_records.h"
#include "support/test_support.h"
#include "ui/map/map_messages.h"
#include "ui/map/map_view.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QHash>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUrl>
#include <QUrlQuery>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

using namespace ombrisca;
using ombrisca::test::ScopedEnv;

namespace {

// Drives a real MapView in a shown window from both ends: JavaScript run in the page reads and
// sets its state, while mouse events go in through Qt and the messages the page posts are
// collected in m_messages. Each map test calls open() first, since the other helpers use the view
// it creates, and reads messages through drain(). Thumbnail and tile requests go to a loopback
// server in the same process, which keeps their targets for the checks. The last test needs no
// view and covers only the check made before a browser is used. The limit below is a ceiling:
// qWaitFor returns as soon as its condition holds.
constexpr int kWaitMs = 15000;

// A loopback HTTP server standing in for the thumbnail server and the tile
// server: it records every request target and answers pictures, except for
// ids with "missing" in them, which get a 404.
class PictureServer : public QObject
{
public:
    // The picture is encoded once into memory and sent for every request that is found. There is
    // no thread here: connections are served by the test's own event loop, so requests are
    // answered only while a test waits in qWaitFor, qWait or js().
    PictureServer()
    {
        QImage image(4, 4, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        QBuffer buffer(&m_png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        // Port 0 lets the system pick a free port, so runs side by side do not collide; baseUrl()
        // reads back the one chosen.
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                // The socket is the context of the connection, so the lambda goes away together
                // with the socket.
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { serve(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }
    const QStringList &targets() const { return m_targets; }
    QStringList targetsStartingWith(const QString &prefix) const
    {
        QStringList out;
        for (const QString &t : m_targets) {
            if (t.startsWith(prefix))
                out << t;
        }
        return out;
    }

private:
    // Collects the bytes of each socket until the blank line that ends the request head, because a
    // head may arrive in several pieces. Only the target of the request line is used.
    void serve(QTcpSocket *socket)
    {
        QByteArray &buffer = m_pending[socket];
        buffer += socket->readAll();
        if (!buffer.contains("\r\n\r\n"))
            return;
        // "GET /thumbnail?id=a HTTP/1.1" split at spaces has the target at index 1. It stays
        // percent-encoded, which lets tests compare the exact form the page sent. It is copied out
        // before the entry is removed, because buffer refers into m_pending.
        const QString target = QString::fromLatin1(buffer.split(' ').value(1));
        m_pending.remove(socket);
        // Recorded before the answer is chosen, so requests that get a 404 are seen by the tests
        // too.
        m_targets << target;
        const bool found = !target.contains(QLatin1String("missing")) && !target.contains(QLatin1String("favicon"));
        QByteArray reply = found ? QByteArrayLiteral("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n")
                                 : QByteArrayLiteral("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n");
        const QByteArray body = found ? m_png : QByteArrayLiteral("no");
        // no-store keeps the browser from answering a repeated request out of its cache, where
        // this server could not record it.
        reply += "Cache-Control: no-store\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size())
            + "\r\n\r\n" + body;
        socket->write(reply);
        // Closes only after the written reply has gone out, and the disconnected signal then
        // deletes the socket.
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
    QByteArray m_png;
    QStringList m_targets;
    QHash<QTcpSocket *, QByteArray> m_pending;
};

// Builds one record in the shape the page's setPins takes. Without a name it gets the id plus
// ".jpg", so "aaa" becomes "aaa.jpg"; the remaining fields are the same for all pins.
QJsonObject pin(const QString &id, double lat, double lng, const QString &name = QString())
{
    return QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("lat"), lat}, {QStringLiteral("lng"), lng},
        {QStringLiteral("name"), name.isEmpty() ? id + QStringLiteral(".jpg") : name},
        {QStringLiteral("date"), QStringLiteral("2024-05-01 10:00:00.000")}, {QStringLiteral("copies"), 2},
        {QStringLiteral("isSafe"), false}, {QStringLiteral("hasPc"), true}};
}

QString json(const QJsonArray &pins)
{
    return QString::fromUtf8(QJsonDocument(pins).toJson(QJsonDocument::Compact));
}

// One message per line in compact JSON, for the text of a failed check.
std::string describe(const std::vector<QJsonObject> &messages)
{
    std::string out;
    for (const QJsonObject &m : messages)
        out += QJsonDocument(m).toJson(QJsonDocument::Compact).toStdString() + "\n";
    return out;
}

class MapViewTest : public ::testing::Test
{
protected:
    // The members already exist when SetUp runs, so the temporary profile is in place before the
    // log is started.
    void SetUp() override { LogService::init(ensureAppDataDir); }
    void TearDown() override
    {
        m_view.reset();
        // The browser lets go of its profile folder a moment after the view
        // is gone; the temporary folder can only be removed after that.
        const QString browserDir = m_profile.dataDir() + QStringLiteral("/WebEngine");
        // removeRecursively returns false while something in the folder cannot be removed, so it
        // is tried again with events processed in between. It returns true for a folder that does
        // not exist.
        EXPECT_TRUE(QTest::qWaitFor([&] { return QDir(browserDir).removeRecursively(); }, kWaitMs));
        LogService::resetForTesting();
    }

    // Creates the view, shows it and waits until the page loaded after the
    // window's first frame is there and its channel is up.
    void open(ui::MapPageConfig config)
    {
        // Thumbnails go to the local server unless the test names another. The tile address is
        // left as given: a test that passes a key must set it as well.
        if (config.thumbBaseUrl.isEmpty())
            config.thumbBaseUrl = m_server.baseUrl();
        m_view = std::make_unique<ui::MapView>(ui::preloadMapAssets(), config);
        m_view->resize(1000, 700);
        // Connected before the view is shown, so that no message is missed. Text that is not a
        // JSON object is stored as an empty object.
        QObject::connect(m_view.get(), &ui::MapView::messagePosted,
            [this](const QString &text) { m_messages.push_back(QJsonDocument::fromJson(text.toUtf8()).object()); });
        m_view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_view.get()));
        m_view->initMap();
        QWebEngineView *web = m_view->webView();
        ASSERT_NE(web, nullptr);
        QObject::connect(web, &QWebEngineView::loadStarted, [this] {
            ++m_loadsStarted;
            // Cleared at each start, so the flag speaks of the latest load and not of one that has
            // been replaced.
            m_lastLoadOk = false;
        });
        QObject::connect(web, &QWebEngineView::loadFinished, [this](bool ok) { m_lastLoadOk = ok; });
        // The window is already on screen, so the reload after its first frame
        // replaces the first load before that one can finish.
        ASSERT_TRUE(QTest::qWaitFor([this] { return m_view->reloadedAfterFirstFrame() && m_lastLoadOk; }, kWaitMs));
        // A finished load does not yet mean that the channel to the program is connected, and
        // drain() would wait in vain for a marker posted without it.
        ASSERT_TRUE(QTest::qWaitFor(
            [this] {
                return js(QStringLiteral("typeof hostChannel !== 'undefined' && hostChannel !== null")).toBool();
            },
            kWaitMs));
        // The page counts the clicks and releases it sees, so that a test can
        // wait until its input has been handled.
        js(QStringLiteral("window.__clicks = 0; window.__ups = 0;"
                          "document.addEventListener('click', function(){ window.__clicks++; }, true);"
                          "document.addEventListener('mouseup', function(){ window.__ups++; }, true); true"));
        // What the page posted while it was starting is dropped, so each test begins with an empty
        // list.
        m_messages.clear();
    }

    // Runs an expression in the page and waits for its value.
    QVariant js(const QString &code)
    {
        // The state is shared with the callback because the answer may come after the wait has
        // given up and this function has returned. The optional tells "no answer yet" from an
        // answer of undefined. After a timeout the result is an invalid QVariant, which reads as
        // 0, false or an empty string, beside the failure already recorded.
        auto state = std::make_shared<std::optional<QVariant>>();
        m_view->webView()->page()->runJavaScript(code, [state](const QVariant &v) { *state = v; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return state->has_value(); }, kWaitMs)) << code.left(200).toStdString();
        return state->value_or(QVariant());
    }

    // Waits until every message the page posted so far has arrived: a marker
    // message posted after them comes last.
    std::vector<QJsonObject> drain()
    {
        // Each marker has its own number, so one left from an earlier call cannot end this wait.
        // The wait looks at the last message, so call this when the page has nothing more to post
        // by itself.
        const int n = ++m_syncCount;
        m_view->runScript(QStringLiteral("post({type:'sync', n:%1})").arg(n));
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return !m_messages.empty() && m_messages.back().value(QStringLiteral("type")) == QLatin1String("sync")
                    && m_messages.back().value(QStringLiteral("n")).toInt() == n;
            },
            kWaitMs));
        // Markers are left out of the result, and the list is emptied afterwards: a second call
        // returns only what was posted since the first.
        std::vector<QJsonObject> out;
        for (const QJsonObject &m : m_messages) {
            if (m.value(QStringLiteral("type")) != QLatin1String("sync"))
                out.push_back(m);
        }
        m_messages.clear();
        return out;
    }

    // Without animation the move is complete when js() returns, so the callers can count markers
    // at once. Seventeen significant digits carry a double over without loss. The closing "true"
    // is the value handed back, in place of the map object.
    void setView(double lat, double lng, int zoom)
    {
        js(QStringLiteral("map.setView([%1, %2], %3, {animate: false}); true")
                .arg(lat, 0, 'g', 17)
                .arg(lng, 0, 'g', 17)
                .arg(zoom));
    }

    // The selector is placed between single quotes, so it must not contain one itself.
    int count(const QString &selector)
    {
        return js(QStringLiteral("document.querySelectorAll('%1').length").arg(selector)).toInt();
    }

    // Markers drawn of one kind: "group", "thumb", or "dot" (all of them on
    // one canvas layer).
    int drawn(const char *kind)
    {
        // A layer with an items array counts as many as it holds, other layers count as one: a
        // canvas with 25 dots gives 25, two group markers give 2.
        return js(QStringLiteral("markers.getLayers().reduce(function(n, l) {"
                                 " return n + (l.options.kind !== '%1' ? 0 : l.items ? l.items.length : 1); }, 0)")
                      .arg(QLatin1String(kind)))
            .toInt();
    }

    // Rounded to whole pixels of the map container, which the callers use as a mouse position in
    // the view. The place must be inside the visible map for a click there to reach it.
    QPoint pointOf(double lat, double lng)
    {
        const QVariantMap p = js(
            QStringLiteral("(function(){ var p = map.latLngToContainerPoint([%1, %2]); return {x: p.x, y: p.y}; })()")
                .arg(lat, 0, 'g', 17)
                .arg(lng, 0, 'g', 17))
                                  .toMap();
        return QPoint(qRound(p.value(QStringLiteral("x")).toDouble()), qRound(p.value(QStringLiteral("y")).toDouble()));
    }

    // The reverse of pointOf: the place under a pixel, valid until the map moves or zooms.
    QPair<double, double> latLngAt(QPoint point)
    {
        const QVariantMap p = js(QStringLiteral("(function(){ var l = map.containerPointToLatLng([%1, %2]);"
                                                " return {lat: l.lat, lng: l.lng}; })()")
                                     .arg(point.x())
                                     .arg(point.y()))
                                  .toMap();
        return {p.value(QStringLiteral("lat")).toDouble(), p.value(QStringLiteral("lng")).toDouble()};
    }

    // QWebEngineView takes its input in an inner widget, its focus proxy; mouse events sent to the
    // view itself would not reach the page.
    QWidget *input() const { return m_view->webView()->focusProxy(); }

    // A real click through Qt's input path, then a wait until the page has
    // handled it.
    void click(QPoint at, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        // Read before the click, so the wait below recognises this click and no earlier one. The
        // page counts in the capture phase, before handlers further down can stop the event, and a
        // script reading the counter runs only after the whole event has been handled.
        const int clicks = js(QStringLiteral("window.__clicks")).toInt();
        QTest::mouseMove(input(), at);
        QTest::mouseClick(input(), Qt::LeftButton, modifiers, at);
        ASSERT_TRUE(QTest::qWaitFor([&] { return js(QStringLiteral("window.__clicks")).toInt() > clicks; }, kWaitMs));
    }

    // Moves in eight steps so that the page sees the pointer travel. From (300, 200) to (620, 480)
    // the first step is (340, 235) and the eighth is the end point. It waits for the release and
    // not for a click, since a drag need not end in one.
    void shiftDrag(QPoint from, QPoint to)
    {
        const int ups = js(QStringLiteral("window.__ups")).toInt();
        QTest::mouseMove(input(), from);
        QTest::mousePress(input(), Qt::LeftButton, Qt::ShiftModifier, from);
        for (int step = 1; step <= 8; ++step)
            QTest::mouseMove(input(), from + (to - from) * step / 8);
        QTest::mouseRelease(input(), Qt::LeftButton, Qt::ShiftModifier, to);
        ASSERT_TRUE(QTest::qWaitFor([&] { return js(QStringLiteral("window.__ups")).toInt() > ups; }, kWaitMs));
    }

    PictureServer m_server;
    test::TempProfile m_profile;
    // TearDown destroys the view by hand. The members below are declared later and would otherwise
    // be destroyed first, while the view's callbacks still write to them.
    std::unique_ptr<ui::MapView> m_view;
    std::vector<QJsonObject> m_messages;
    int m_loadsStarted = 0;
    bool m_lastLoadOk = false;
    int m_syncCount = 0;
};

TEST_F(MapViewTest, DrawsGroupsDotsAndThumbnailsByZoom)
{
    open({});
    // 25 pins near Milan and 15 near Rome: 40 pins, so grouped below zoom 10.
    QJsonArray pins;
    for (int i = 0; i < 25; ++i)
        pins.append(pin(QStringLiteral("mi%1").arg(i), 45.46 + i * 0.0002, 9.19 + i * 0.0002));
    for (int i = 0; i < 15; ++i)
        pins.append(pin(QStringLiteral("rm%1").arg(i), 41.90 + i * 0.0002, 12.49 + i * 0.0002));
    // The statement is not waited for; the checks rely on the page running it before the script
    // that setView sends next.
    m_view->runScript(QStringLiteral("setPins(%1)").arg(json(pins)));

    struct Case
    {
        double lat, lng;
        int zoom;
        int groups, dots, thumbs;
    };
    // Ungrouped, only the pins near the view are drawn; a move to another
    // place at the same zoom draws that place's pins.
    const Case cases[] = {
        {43.5, 11.0, 6, 2, 0, 0}, // two groups: 25 and 15
        {45.46, 9.19, 12, 0, 25, 0}, // every Milan pin on its own
        {41.90, 12.49, 12, 0, 15, 0}, // moved to Rome
        {41.90, 12.49, 14, 0, 0, 15}, // as thumbnails
        {45.46, 9.19, 14, 0, 0, 25}, // moved back to Milan
    };
    // The order of the cases matters: two of them change only the place and keep the zoom, so they
    // fail if the page redraws on a zoom alone.
    for (const Case &c : cases) {
        setView(c.lat, c.lng, c.zoom);
        EXPECT_EQ(drawn("group"), c.groups) << "zoom " << c.zoom;
        EXPECT_EQ(drawn("dot"), c.dots) << "zoom " << c.zoom;
        EXPECT_EQ(drawn("thumb"), c.thumbs) << "zoom " << c.zoom;
    }
    // Back from thumbnails to the low zoom, where the pins must be grouped again. The text of a
    // group is its number of pins, and both groups have the same width here.
    setView(43.5, 11.0, 6);
    EXPECT_EQ(js(QStringLiteral("Array.from(document.querySelectorAll('.group-dot')).map(e => e.textContent + '@'"
                                " + e.style.width).join(' ')"))
                  .toString(),
        QStringLiteral("25@24px 15@24px"));

    // Up to 30 pins are drawn one by one even at a low zoom.
    QJsonArray thirty;
    // The first 30 are the 25 near Milan and 5 of those near Rome.
    for (int i = 0; i < 30; ++i)
        thirty.append(pins.at(i));
    m_view->runScript(QStringLiteral("setPins(%1)").arg(json(thirty)));
    setView(43.5, 11.0, 5);
    EXPECT_EQ(drawn("dot"), 30);
    EXPECT_EQ(drawn("group"), 0);
}

TEST_F(MapViewTest, ClickOnPinPostsItsId)
{
    open({});
    // The quote inside the second id shows that an id comes back from the page unchanged.
    m_view->runScript(
        QStringLiteral("setPins(%1)")
            .arg(json({pin(QStringLiteral("aaa"), 45.0, 10.0), pin(QStringLiteral("bb\"b"), 45.0, 12.0)})));
    // At zoom 7 a degree of longitude is about 91 pixels (256 * 128 / 360), so the pins lie some
    // 91 pixels left and right of the centre and the click can hit only one.
    setView(45.0, 11.0, 7);
    ASSERT_EQ(drawn("dot"), 2);
    drain(); // the zoom and move of setView

    click(pointOf(45.0, 12.0));
    const auto messages = drain();
    ASSERT_EQ(messages.size(), 1u) << describe(messages);
    EXPECT_EQ(messages[0].value(QStringLiteral("type")).toString(), QStringLiteral("pin"));
    EXPECT_EQ(messages[0].value(QStringLiteral("id")).toString(), QStringLiteral("bb\"b"));
}

TEST_F(MapViewTest, ShiftDragPostsTheRectangle)
{
    open({});
    const QPoint from(300, 200), to(620, 480);
    const auto [lat1, lng1] = latLngAt(from);
    const auto [lat2, lng2] = latLngAt(to);
    // One pixel at this zoom, in degrees.
    const auto [latOne, lngOne] = latLngAt(from + QPoint(1, 1));
    // Two pixels of tolerance, taken from the size of one pixel here, because mouse positions are
    // whole pixels.
    const double tolLat = 2 * std::abs(latOne - lat1), tolLng = 2 * std::abs(lngOne - lng1);

    shiftDrag(from, to);
    const auto messages = drain();
    ASSERT_EQ(messages.size(), 1u) << "only the rectangle: no pan, no click after the drag" << describe(messages);
    const QJsonObject &m = messages[0];
    EXPECT_EQ(m.value(QStringLiteral("type")).toString(), QStringLiteral("select"));
    // The drag goes down and to the right, so it begins at the higher latitude and the lower
    // longitude. The message must carry them in order whatever the direction.
    EXPECT_NEAR(m.value(QStringLiteral("latMin")).toDouble(), std::min(lat1, lat2), tolLat);
    EXPECT_NEAR(m.value(QStringLiteral("latMax")).toDouble(), std::max(lat1, lat2), tolLat);
    EXPECT_NEAR(m.value(QStringLiteral("lngMin")).toDouble(), std::min(lng1, lng2), tolLng);
    EXPECT_NEAR(m.value(QStringLiteral("lngMax")).toDouble(), std::max(lng1, lng2), tolLng);
    EXPECT_TRUE(js(QStringLiteral("selectionRect !== null && map.hasLayer(selectionRect)")).toBool());
    // Exact equality is right here: the same pixel in a view that has not moved gives the same
    // calculation and the same double.
    EXPECT_EQ(latLngAt(from).first, lat1) << "the view moved";
}

TEST_F(MapViewTest, ShiftClickWithoutMovingPostsNothing)
{
    open({});
    const QPoint at(500, 350);
    QTest::mouseMove(input(), at);
    QTest::mousePress(input(), Qt::LeftButton, Qt::ShiftModifier, at);
    QTest::mouseRelease(input(), Qt::LeftButton, Qt::ShiftModifier, at);
    // The page was just loaded, so its count of releases starts at 0. The release is awaited
    // directly because click() would wait for a click count instead.
    ASSERT_TRUE(QTest::qWaitFor([&] { return js(QStringLiteral("window.__ups")).toInt() == 1; }, kWaitMs));
    // The press must leave nothing behind: no rectangle, no drawing in progress, and panning
    // switched on again.
    EXPECT_TRUE(js(QStringLiteral("selectionRect === null && !isDrawing && map.dragging.enabled()")).toBool());
    click(QPoint(420, 300));
    EXPECT_TRUE(drain().empty());
}

TEST_F(MapViewTest, PlainClickClearsTheRectangleOnce)
{
    open({});
    shiftDrag(QPoint(300, 200), QPoint(500, 400));
    ASSERT_EQ(drain().size(), 1u);

    click(QPoint(700, 500));
    auto messages = drain();
    ASSERT_EQ(messages.size(), 1u);
    // Clearing is posted as a selection of the whole world. Comparing whole objects also fails on
    // an extra field.
    EXPECT_EQ(messages[0],
        (QJsonObject{{QStringLiteral("type"), QStringLiteral("select")}, {QStringLiteral("latMin"), -90},
            {QStringLiteral("latMax"), 90}, {QStringLiteral("lngMin"), -180}, {QStringLiteral("lngMax"), 180}}));
    EXPECT_TRUE(js(QStringLiteral("selectionRect === null")).toBool());

    // There is no rectangle left to clear, so a second click must stay silent.
    click(QPoint(200, 550));
    EXPECT_TRUE(drain().empty());
}

TEST_F(MapViewTest, ClickInGeotagModePostsOnlyGeotag)
{
    open({});
    shiftDrag(QPoint(300, 200), QPoint(500, 400));
    ASSERT_EQ(drain().size(), 1u);
    // The mode is switched on with a rectangle already drawn, to see that the click which places
    // the file neither posts a selection nor removes the rectangle.
    m_view->runScript(ui::geotagFileStatement(QStringLiteral("IMG_1.jpg")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return js(QStringLiteral("window.geotagMode")).toBool(); }, kWaitMs));

    const QPoint at(420, 300); // inside the rectangle
    const auto [lat, lng] = latLngAt(at);
    click(at);
    const auto messages = drain();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].value(QStringLiteral("type")).toString(), QStringLiteral("geotag"));
    EXPECT_NEAR(messages[0].value(QStringLiteral("lat")).toDouble(), lat, 0.05);
    EXPECT_NEAR(messages[0].value(QStringLiteral("lng")).toDouble(), lng, 0.05);
    // One click ends the mode and hides the banner without any statement from the program.
    EXPECT_TRUE(js(QStringLiteral("!window.geotagMode && selectionRect !== null"
                                  " && getComputedStyle(document.getElementById('geotag-banner')).display === 'none'"))
                    .toBool());
}

TEST_F(MapViewTest, GeotagBannerShowsNamesAsText)
{
    open({});
    // Holds what could break a JavaScript string or be read as HTML: both quotes, a backslash, a
    // closing script tag, an element, an ampersand and the line separator U+2028.
    const QString tricky = QStringLiteral("a \"q\" 'b' back\\slash </script><b>bold</b> \u2028 & end");
    struct Case
    {
        QString statement;
        QString shown;
    };
    const Case cases[] = {
        {ui::geotagFileStatement(tricky), QStringLiteral("Clicca sulla mappa per posizionare: ") + tricky},
        {ui::geotagFolderStatement(QStringLiteral("Foto\\2024 <i>")),
            QStringLiteral("Clicca sulla mappa: Foto\\2024 <i>")},
    };
    for (const Case &c : cases) {
        m_view->runScript(c.statement);
        ASSERT_TRUE(QTest::qWaitFor([&] { return js(QStringLiteral("window.geotagMode")).toBool(); }, kWaitMs));
        EXPECT_EQ(js(QStringLiteral("document.getElementById('geotag-banner').textContent")).toString(), c.shown);
        // No child elements means that the name was put in as text. With pointer events off, a
        // click on the banner goes through to the map beneath it.
        EXPECT_TRUE(js(QStringLiteral("var b = document.getElementById('geotag-banner');"
                                      "b.children.length === 0 && getComputedStyle(b).display !== 'none'"
                                      " && getComputedStyle(b).pointerEvents === 'none'"
                                      " && document.getElementById('map').style.cursor === 'crosshair'"))
                        .toBool());
        m_view->runScript(ui::geotagOffStatement());
        // The wait for "off" is needed between the cases: otherwise the next one could find the
        // mode still on from this one and read the old banner.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !js(QStringLiteral("window.geotagMode")).toBool(); }, kWaitMs));
        EXPECT_TRUE(js(QStringLiteral("getComputedStyle(document.getElementById('geotag-banner')).display === 'none'"
                                      " && document.getElementById('map').style.cursor === ''"))
                        .toBool());
    }
}

TEST_F(MapViewTest, TilesOnlyWithAKeyAndPinsEitherWay)
{
    struct Case
    {
        QString key;
        bool hint;
    };
    for (const Case &c : {Case{QString(), true}, Case{QStringLiteral("0123456789abcdef0123456789abcdef"), false}}) {
        SCOPED_TRACE(c.key.toStdString());
        ui::MapPageConfig config;
        config.apiKey = c.key;
        config.tileBaseUrl = m_server.baseUrl();
        open(config);
        m_view->runScript(QStringLiteral("setPins(%1)").arg(json({pin(QStringLiteral("a"), 45.0, 12.0)})));
        ASSERT_TRUE(QTest::qWaitFor([&] { return drawn("dot") == 1; }, kWaitMs));
        EXPECT_EQ(js(QStringLiteral("var h = document.getElementById('key-hint'); h ? h.textContent : ''")).toString(),
            c.hint ? QStringLiteral("Chiave della mappa mancante: inseriscila nelle Impostazioni (\u2699)")
                   : QString());
        if (c.hint) {
            EXPECT_EQ(count(QStringLiteral(".leaflet-tile")), 0);
        } else {
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return !m_server.targetsStartingWith(QStringLiteral("/v1/tile/osm-bright/6/")).isEmpty(); },
                kWaitMs));
            // The recorded target begins with a slash and the base address ends without one, so
            // joining them gives a full address to take apart.
            const QUrl tile(m_server.baseUrl() + m_server.targetsStartingWith(QStringLiteral("/v1/tile/")).first());
            EXPECT_TRUE(tile.path().endsWith(QLatin1String(".png")));
            EXPECT_EQ(QUrlQuery(tile).queryItemValue(QStringLiteral("apiKey")), c.key);
            const QString attribution
                = js(QStringLiteral("document.querySelector('.leaflet-control-attribution').innerHTML")).toString();
            EXPECT_TRUE(attribution.contains(QLatin1String("https://www.geoapify.com/")));
            EXPECT_TRUE(attribution.contains(QLatin1String("https://www.openstreetmap.org/copyright")));
        }
        // The next round opens a new view, but the server and its list of targets are kept for the
        // check after the loop.
        m_view.reset();
    }
    // All tile requests of both rounds are counted against those carrying the key. Equal numbers
    // mean that none went out without it, and so none from the round that had no key.
    EXPECT_EQ(m_server.targetsStartingWith(QStringLiteral("/v1/tile/")).size(),
        m_server.targetsStartingWith(QStringLiteral("/v1/tile/")).filter(QStringLiteral("apiKey=0123")).size());
}

TEST_F(MapViewTest, ThumbnailsFromZoom14ComeFromTheConfiguredServer)
{
    // The run's key goes with every thumbnail the page asks for.
    ui::MapPageConfig config;
    // "+" and "/" have a meaning of their own in an address, so this key must arrive encoded as
    // key%2B%2F1.
    config.thumbKey = QStringLiteral("key+/1");
    open(config);
    m_view->runScript(
        QStringLiteral("setPins(%1)")
            .arg(json({pin(QStringLiteral("ok id/1"), 45.0, 12.0), pin(QStringLiteral("missing"), 45.0, 12.002)})));
    setView(45.0, 12.001, 13);
    ASSERT_EQ(drawn("dot"), 2);
    // One zoom level below the thumbnails, the pins are dots and no picture may have been
    // requested.
    EXPECT_TRUE(m_server.targetsStartingWith(QStringLiteral("/thumbnail")).isEmpty());

    setView(45.0, 12.001, 14);
    // The version is read from the page, since the expected targets must match to the last
    // character: the id "ok id/1" appears in them as ok%20id%2F1.
    const QString version = js(QStringLiteral("String(thumbVersion)")).toString();
    const QString key = QStringLiteral("&k=key%2B%2F1");
    const QString okTarget = QStringLiteral("/thumbnail?id=ok%20id%2F1&t=") + version + key;
    const QString missingTarget = QStringLiteral("/thumbnail?id=missing&t=") + version + key;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return m_server.targets().contains(okTarget) && m_server.targets().contains(missingTarget); }, kWaitMs))
        << m_server.targets().join(QLatin1Char(' ')).toStdString();
    // The picture that could not be had hides, leaving the grey square.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // The styles of the two pictures are joined with a comma: the one that loaded has an
            // empty display value and the other "none", which gives ",none".
            return js(QStringLiteral("Array.from(document.querySelectorAll('.pin-thumb img'))"
                                     ".map(i => i.style.display).join(',')"))
                       .toString()
                == QLatin1String(",none");
        },
        kWaitMs));

    // bumpThumbs asks again with a new version.
    m_view->runScript(QStringLiteral("bumpThumbs()"));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return js(QStringLiteral("String(thumbVersion)")).toString() != version; }, kWaitMs));
    // The targets with the old version are still in the list, so only one built with the new
    // version proves a new request.
    const QString bumped
        = QStringLiteral("/thumbnail?id=ok%20id%2F1&t=") + js(QStringLiteral("String(thumbVersion)")).toString() + key;
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_server.targets().contains(bumped); }, kWaitMs));
}

TEST_F(MapViewTest, ConfigValuesCannotEndTheScript)
{
    ui::MapPageConfig config;
    // If the text ended the page's script, the second script in it would set window.hacked. An
    // "&amp;" decoded as HTML would come back as "&" and fail the comparison.
    config.apiKey = QStringLiteral("k</script><script>window.hacked=1</script>\u2028&amp;");
    config.tileBaseUrl = m_server.baseUrl();
    open(config);
    EXPECT_EQ(js(QStringLiteral("MAP_CONFIG.apiKey")).toString(), config.apiKey);
    EXPECT_FALSE(js(QStringLiteral("window.hacked === 1")).toBool());
}

TEST_F(MapViewTest, StringLiteralsReadBackExactly)
{
    open({});
    const QString cases[] = {
        QString(),
        QStringLiteral("plain"),
        QStringLiteral("\"'\\ \n\r\t\b\f \x01 \x7f"),
        QStringLiteral("</script><!-- -->"),
        QStringLiteral("\u2028\u2029 é 😀"),
    };
    for (const QString &text : cases) {
        // The literal is run as a script of its own below. The two checks before that cover its
        // use inside a script element, where "</" could close the element, and the line separator,
        // which must be written as an escape.
        const QString literal = ui::jsStringLiteral(text);
        EXPECT_FALSE(literal.contains(QLatin1String("</")));
        EXPECT_FALSE(literal.contains(QChar(0x2028)));
        EXPECT_EQ(js(literal).toString(), text) << literal.toStdString();
    }
    // A lone half of a surrogate pair survives as the same code unit.
    EXPECT_EQ(ui::jsStringLiteral(QString(QChar(0xd800))), QStringLiteral("\"\\ud800\""));
    // Asks for the code unit as a number, because half a pair may not survive the way back as
    // text.
    EXPECT_EQ(js(QStringLiteral("%1.charCodeAt(0)").arg(ui::jsStringLiteral(QString(QChar(0xd800))))).toInt(), 0xd800);
}

// The page's console is the browser's business below an error; an error is
// ours to read.
TEST_F(MapViewTest, OnlyErrorsOfThePageConsoleReachTheLog)
{
    open({});
    // The error is written last: once it is in the log, the four lines before it have had their
    // chance to get there, and the count of one shows that they did not.
    js(QStringLiteral("console.log('[prova] log'); console.info('[prova] info'); console.debug('[prova] debug');"
                      "console.warn('[prova] avviso'); console.error('[prova] errore'); true"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return LogService::tail().contains(QLatin1String("[prova] errore")); }, kWaitMs));
    const QString log = LogService::tail();
    EXPECT_EQ(log.count(QStringLiteral("[prova]")), 1) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("[MAP] errore nella pagina"))) << log.toStdString();
}

TEST_F(MapViewTest, ReloadsAfterTheRendererDies)
{
    open({});
    // A built-in Chromium address that makes the renderer process crash.
    m_view->webView()->load(QUrl(QStringLiteral("chrome://crash")));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return LogService::tail().contains(QLatin1String("WebView error [")); }, kWaitMs));
    // Taken after the error is in the log, so the load that caused the crash is not mistaken for
    // the one that brings the page back.
    const int loads = m_loadsStarted;
    // The page comes back by itself, 2 s later.
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_loadsStarted > loads && m_lastLoadOk; }, kWaitMs));
    // The page's own functions and map must exist again; a load that finished would not prove that
    // by itself.
    EXPECT_TRUE(js(QStringLiteral("typeof setPins === 'function' && map !== null")).toBool());
}

// The program's own statements hand the page its pins as columns; every pin
// reads back as its record, and is drawn, fitted and clicked as before.
TEST_F(MapViewTest, ProgramStatementsGiveThePageEveryPinAsItsRecord)
{
    open({});
    const QString names[] = {QStringLiteral("plain.jpg"), QStringLiteral("a \"q\" 'b' back\\slash </script> & <i>"),
        QStringLiteral("\u00e9t\u00e9 \U0001F600 \u2028 end"), QString()};
    geo::Pins pins;
    for (int i = 0; i < 4; ++i) {
        auto p = std::make_shared<geo::PhotoPin>();
        // The four pins differ where a column could go wrong: the last has an id to be escaped, an
        // empty name and no path, the third has no date, only the second is safe, and the copies
        // are 0, 7, 14 and 21. The long decimals show whether coordinates keep their full
        // precision.
        p->id = i == 3 ? QStringLiteral("id \"3\"/\u00e9") : QStringLiteral("id%1").arg(i);
        p->name = names[i];
        p->lat = 45.0 + i * 0.123456789012345;
        p->lng = 12.0 - i * 0.0987654321;
        if (i != 2)
            p->createdAt = QDateTime(QDate(2020 + i, 1 + i, 2), QTime(3, 4, 5, 6)).toMSecsSinceEpoch();
        p->copies = i * 7;
        p->isSafe = i == 1;
        if (i != 3)
            p->path = QStringLiteral("x.jpg");
        pins.push_back(p);
    }
    const QByteArray records = geo::pinRecordsJson(pins);
    // Makes sure that these records can be put into columns, so that the statement below really
    // tests that form.
    ASSERT_TRUE(ui::pinColumnsExpression(records));

    m_view->runScript(ui::updatePinsStatement(records));
    const QJsonArray expected = QJsonDocument::fromJson(records).array();
    // Each pin is rebuilt from its named fields, as the page's code would read them. Both sides
    // are compared as parsed JSON, so the order of the keys does not matter.
    const QString shown = js(QStringLiteral("JSON.stringify(allPins.map(function (p) { return {id: p.id, lat: p.lat,"
                                            " lng: p.lng, name: p.name, date: p.date, copies: p.copies,"
                                            " isSafe: p.isSafe, hasPc: p.hasPc}; }))"))
                              .toString();
    EXPECT_EQ(QJsonDocument::fromJson(shown.toUtf8()).array(), expected) << shown.toStdString();
    // Fitted to them (the fit ends with a move), the four are single dots.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return std::any_of(m_messages.begin(), m_messages.end(),
                [](const QJsonObject &m) { return m.value(QStringLiteral("type")) == QLatin1String("move"); });
        },
        kWaitMs));
    EXPECT_TRUE(js(QStringLiteral("allPins.every(function (p) { return map.getBounds().contains([p.lat, p.lng]); })"))
                    .toBool());
    EXPECT_EQ(drawn("dot"), 4);
    // At zoom 11 a degree of longitude is about 1456 pixels, so pins[2] is some 144 pixels to the
    // right of pins[3] and about 255 below it: both are inside the 1000 by 700 view, well apart.
    setView(pins[3]->lat, pins[3]->lng, 11);
    drain();
    // The dots' own pixels: the status colour in the middle, the white ring
    // 6 px out (its edges are smoothed).
    const auto pixel = [&](const geo::PinRef &p, int right) {
        // Finds the pin's place in the map layer, takes off the canvas's own corner and multiplies
        // by the device pixel ratio, since the canvas holds that many pixels per page pixel. The
        // result is "red,green,blue,alpha".
        return js(QStringLiteral("(function () { var c = dotLayer._canvas, r = window.devicePixelRatio || 1;"
                                 " var at = map.latLngToLayerPoint([%1, %2]), corner = L.DomUtil.getPosition(c);"
                                 " return Array.from(c.getContext('2d').getImageData(Math.round((at.x - corner.x + %3)"
                                 " * r), Math.round((at.y - corner.y) * r), 1, 1).data).join(','); })()")
                      .arg(p->lat, 0, 'g', 17)
                      .arg(p->lng, 0, 'g', 17)
                      .arg(right))
            .toString();
    };
    EXPECT_EQ(pixel(pins[3], 0), QStringLiteral("255,68,68,255")) << "at risk";
    EXPECT_EQ(pixel(pins[2], 0), QStringLiteral("58,95,205,255")) << "on a PC";
    const QString ring = pixel(pins[3], 6);
    EXPECT_TRUE(ring.startsWith(QLatin1String("255,255,255,"))) << "the ring: " << ring.toStdString();

    click(pointOf(pins[3]->lat, pins[3]->lng));
    const auto messages = drain();
    ASSERT_EQ(messages.size(), 1u) << describe(messages);
    EXPECT_EQ(messages[0].value(QStringLiteral("id")).toString(), pins[3]->id);
    // The name is empty for this pin, so the popup begins with the first ten characters of its
    // date; its copies are 3 * 7 = 21.
    EXPECT_EQ(js(QStringLiteral("document.querySelector('.leaflet-popup-content').textContent")).toString(),
        names[3] + pins[3]->dateText().left(10) + QStringLiteral("Copie: 21"));

    // The statement that keeps the view replaces the pins.
    m_view->runScript(ui::updatePinsNoFitStatement(geo::pinRecordsJson({pins[0]})));
    EXPECT_EQ(js(QStringLiteral("allPins.length + ' ' + allPins[0].name")).toString(), QStringLiteral("1 plain.jpg"));
}

// A dense place at a thumbnail zoom: at most MAX_THUMBS thumbnails, no two in
// one square, the rest dots; only those thumbnails are asked for.
TEST_F(MapViewTest, DensePlaceShowsAtMostAFewHundredThumbnails)
{
    open({});
    geo::Pins pins;
    for (int i = 0; i < 2000; ++i) {
        auto p = std::make_shared<geo::PhotoPin>();
        p->id = QStringLiteral("t%1").arg(i);
        // A grid of 50 rows by 40 columns: pin 137 is in row 37 and column 2, at 45.0074, 12.0006.
        // At zoom 16 it covers roughly 545 by 650 pixels, so it fits in the view while its pins
        // are only 14 to 19 pixels apart.
        p->lat = 45.0 + (i % 50) * 0.0002;
        p->lng = 12.0 + (i / 50) * 0.0003;
        pins.push_back(p);
    }
    m_view->runScript(ui::setPinsStatement(geo::pinRecordsJson(pins)));
    setView(45.005, 12.006, 16);
    const int thumbs = drawn("thumb");
    // Read from the page, so the test follows the limit when it is changed there.
    const int max = js(QStringLiteral("MAX_THUMBS")).toInt();
    EXPECT_GT(thumbs, 100);
    EXPECT_LE(thumbs, max);
    // Thumbnails and dots together must equal the pins inside the drawn area: none is lost and
    // none is drawn twice.
    EXPECT_EQ(thumbs + drawn("dot"),
        js(QStringLiteral("pinsWithin(allPins, drawnArea.getSouth(), drawnArea.getWest(), drawnArea.getNorth(),"
                          " drawnArea.getEast()).length"))
            .toInt());
    // Turns each thumbnail's place into pixels at the current zoom and divides by the size of a
    // square; two thumbnails with the same pair of whole numbers share a square.
    EXPECT_TRUE(js(QStringLiteral("(function () { var seen = {}; return markers.getLayers().every(function (l) {"
                                  " if (l.options.kind !== 'thumb') return true;"
                                  " var p = map.project(l.getLatLng(), map.getZoom());"
                                  " var key = Math.floor(p.x / THUMB_CELL) + ',' + Math.floor(p.y / THUMB_CELL);"
                                  " if (seen[key]) return false; seen[key] = true; return true; }); })()"))
                    .toBool());
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_server.targetsStartingWith(QStringLiteral("/thumbnail")).size() >= thumbs; },
        kWaitMs));
    // The wait above ends as soon as there are enough requests. The pause gives any beyond that
    // number time to arrive before the exact count.
    QTest::qWait(200);
    EXPECT_EQ(m_server.targetsStartingWith(QStringLiteral("/thumbnail")).size(), thumbs);
}

TEST(MapWebEngineCheck, NeedsTheHelperProcessAndTheSandboxSettled)
{
    // Must hold in the environment the tests are started in, so that the failures below come from
    // the variables changed there.
    EXPECT_TRUE(ui::checkWebEngineAvailable());
    {
        ScopedEnv missing("QTWEBENGINE_PROCESS_PATH", QStringLiteral("/nonexistent/QtWebEngineProcess"));
        EXPECT_FALSE(ui::checkWebEngineAvailable());
    }
    // Chromium does not start as root with its sandbox on, so for root the check must fail when
    // neither variable settles the matter. For other users the case does not arise.
    if (::geteuid() == 0) {
        ScopedEnv sandbox("QTWEBENGINE_DISABLE_SANDBOX", std::nullopt);
        ScopedEnv flags("QTWEBENGINE_CHROMIUM_FLAGS", std::nullopt);
        EXPECT_FALSE(ui::checkWebEngineAvailable());
    }
}

} // namespace
