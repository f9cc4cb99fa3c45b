#include "core/base/db_prefs.h"
#include "core/catalogue/catalogue.h"
#include "core/search/geocoder.h"
#include "geocode_stand_in.h"
#include "support/test_support.h"

#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace ombrisca;
using namespace ombrisca::search;
using ombrisca::test::await;
using ombrisca::test::GeocodeStandIn;
using ombrisca::test::kKey;

namespace {


// Server and client share one thread, so the server can answer only while await lets the event
// loop run. Members go in reverse order: the client is destroyed before the server it talks to.
class GeocoderTest : public ::testing::Test
{
protected:
    // The system picks the port when the server starts to listen, so the address has to be read
    // from the server.
    GeocoderConfig config() const { return {server.baseUrl(), kKey}; }
    GeocodeResult search(const QString &text = QStringLiteral("Bologna"))
    {
        return await(geocoder.search(text, config()));
    }

    GeocodeStandIn server;
    Geocoder geocoder;
};

TEST_F(GeocoderTest, AsksForOnePlaceAndReadsIt)
{
    // The server reads `answer` once a request's headers are complete, so it has to be set before
    // the search starts.
    server.answer = GeocodeStandIn::placeAnswer(
        R"({"city":"Bologna","country":"Italia","formatted":"Bologna, BO, Italia","lat":44.4938,"lon":11.3387,)"
        R"("result_type":"city","bbox":{"lon1":11.23,"lat1":44.42,"lon2":11.43,"lat2":44.56}})");
    // Blanks around the text go; "+", "&" and "=" stay text.
    const GeocodeResult result = search(QStringLiteral("  Forlì + Cesena & x=y  "));

    ASSERT_EQ(server.requests.size(), 1);
    const auto &request = server.requests.first();
    EXPECT_EQ(request.method, "GET");
    // The whole target is compared, so the order of the parameters counts too. "ì" goes out as its
    // two UTF-8 bytes, %C3%AC; a bare "&" would end the text and begin another parameter.
    EXPECT_EQ(request.target, "/v1/geocode/search?text=Forl%C3%AC%20%2B%20Cesena%20%26%20x%3Dy&apiKey="
                                  + kKey.toLatin1() + "&limit=1&lang=it");
    EXPECT_EQ(request.headers.value("user-agent"), "Ombrisca/1.0");

    EXPECT_EQ(result.status, 200);
    // The message after << is evaluated only when the check fails, that is when there is an error
    // to dereference.
    EXPECT_FALSE(result.error) << result.error->toStdString();
    ASSERT_TRUE(result.place);
    GeoPlace expected;
    expected.city = QStringLiteral("Bologna");
    expected.country = QStringLiteral("Italia");
    expected.formatted = QStringLiteral("Bologna, BO, Italia");
    expected.lat = 44.4938;
    expected.lon = 11.3387;
    expected.resultType = QStringLiteral("city");
    // The box is filled south, north, west, east, while the JSON above names its edges lon1, lat1,
    // lon2, lat2.
    expected.bbox = GeoBox{44.42, 44.56, 11.23, 11.43};
    EXPECT_EQ(*result.place, expected);
}

TEST_F(GeocoderTest, AnswersFromOutsideAreReadDefensively)
{
    // An empty optional means that the field must be missing from the place, not that it goes
    // unchecked.
    struct Case
    {
        const char *what;
        QByteArray answer;
        bool place;
        std::optional<GeoBox> bbox;
        std::optional<double> lat;
        std::optional<QString> city;
    };
    const auto with = [](const char *properties) { return GeocodeStandIn::placeAnswer(properties); };
    const auto body = [](const char *json) { return GeocodeStandIn::response(200, json); };
    // A wrong shape around the properties gives no place; a wrong value inside them gives a place
    // without that value, so latitude 91 goes and city X stays. Swapped latitudes are put in
    // order, but 179 and -179 are not: swapping them would turn 2 degrees across the date line
    // into 358.
    const Case cases[] = {
        {"no features", body(R"({"type":"FeatureCollection"})"), false, {}, {}, {}},
        {"empty features", body(R"({"features":[]})"), false, {}, {}, {}},
        {"features not a list", body(R"({"features":{"a":1}})"), false, {}, {}, {}},
        {"first feature not an object", body(R"({"features":[7]})"), false, {}, {}, {}},
        {"no properties", body(R"({"features":[{"type":"Feature"}]})"), false, {}, {}, {}},
        {"answer not an object", body(R"([1,2])"), false, {}, {}, {}},
        {"wrong types", with(R"({"city":5,"country":["x"],"lat":"44.5","lon":null,"bbox":"x"})"), true, {}, {}, {}},
        {"blank city", with(R"({"city":"  ","lat":44.5,"lon":11})"), true, {}, 44.5, {}},
        {"latitude out of range", with(R"({"city":"X","lat":91,"lon":11})"), true, {}, {}, QStringLiteral("X")},
        {"bbox with a missing edge", with(R"({"lat":44,"lon":11,"bbox":{"lat1":1,"lat2":2,"lon1":3}})"), true, {},
         44, {}},
        {"bbox edge out of range", with(R"({"bbox":{"lat1":1,"lat2":2,"lon1":3,"lon2":181}})"), true, {}, {}, {}},
        {"bbox south above north is turned round",
         with(R"({"bbox":{"lat1":45.5,"lat2":44.5,"lon1":11,"lon2":12}})"), true, GeoBox{44.5, 45.5, 11, 12}, {}, {}},
        {"bbox west east of east is dropped", with(R"({"bbox":{"lat1":-17,"lat2":-16,"lon1":179,"lon2":-179}})"),
         true, {}, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        server.answer = c.answer;
        const GeocodeResult result = search();
        EXPECT_EQ(result.status, 200);
        EXPECT_FALSE(result.error);
        ASSERT_EQ(result.place.has_value(), c.place);
        if (!c.place)
            continue;
        EXPECT_EQ(result.place->bbox, c.bbox);
        EXPECT_EQ(result.place->lat, c.lat);
        EXPECT_EQ(result.place->city, c.city);
        // The one country in the table is a list, which must not come through as text.
        EXPECT_FALSE(result.place->country);
        EXPECT_FALSE(result.place->lon && std::isnan(*result.place->lon));
    }
}

TEST_F(GeocoderTest, FailuresGiveNoPlace)
{
    // Status and error are separate: a 500 is a complete answer without an error, while a 200 with
    // an unreadable body keeps its 200 and has one.
    struct Case
    {
        const char *what;
        QByteArray answer;
        int status;
        bool error;
    };
    // The 500 row holds a usable feature, so a place would appear if the body were read whatever
    // the status. 1e999 is beyond the largest double, about 1.8e308. The cut body promises 500
    // bytes and ends after 13.
    const Case cases[] = {
        {"status 500 is an answer without a place",
         GeocodeStandIn::response(500, R"({"features":[{"properties":{"city":"X"}}]})"), 500, false},
        {"status 401", GeocodeStandIn::response(401, "no key", "text/plain"), 401, false},
        {"bad JSON", GeocodeStandIn::response(200, R"({"features":[{"properties":)"), 200, true},
        {"a number beyond a double", GeocodeStandIn::response(200, R"({"features":[{"properties":{"lat":1e999}}]})"),
         200, true},
        {"NaN is no JSON", GeocodeStandIn::response(200, R"({"features":[{"properties":{"lat":NaN}}]})"), 200, true},
        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"features\":[", 200, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        server.answer = c.answer;
        const GeocodeResult result = search();
        EXPECT_EQ(result.status, c.status);
        EXPECT_FALSE(result.place);
        EXPECT_EQ(result.error.has_value(), c.error);
        // The key is part of the request address, so an error that quoted the address would give
        // it away.
        if (result.error)
            EXPECT_FALSE(result.error->contains(kKey)) << result.error->toStdString();
    }

    // Nothing listens: no answer at all.
    Geocoder other;
    const auto refused = await(other.search(QStringLiteral("x"), {QStringLiteral("http://127.0.0.1:1"), kKey}));
    EXPECT_EQ(refused.status, 0);
    EXPECT_TRUE(refused.error);
    EXPECT_FALSE(refused.error->contains(kKey));
}

TEST_F(GeocoderTest, AHugeBodyIsAbortedWhereItPassesTheLimit)
{
    // An endless body without a length: the reply stops being read past
    // 1 MiB, so the server soon cannot write any more.
    qint64 sent = 0;
    // Far more is offered than may be sent: the check below wants less than 32 MiB, which leaves
    // room for what the sockets buffer beyond the 1 MiB limit.
    constexpr qint64 kOffered = 256LL << 20;
    server.respond = [&sent](QTcpSocket *socket, const GeocodeStandIn::Request &) {
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"
                      "{\"features\":[{\"properties\":{\"city\":\"");
        // Fills the socket's buffer to about 1 MiB and stops; bytesWritten calls it again when
        // some has gone. Once the client no longer reads, `sent` comes to rest. Without the bound
        // on bytesToWrite the loop would queue all 256 MiB at once, read or not.
        const auto more = [socket, &sent]() {
            while (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < (1 << 20)
                   && sent < kOffered) {
                socket->write(QByteArray(64 * 1024, 'a'));
                sent += 64 * 1024;
            }
        };
        QObject::connect(socket, &QTcpSocket::bytesWritten, socket, more);
        more();
    };
    QElapsedTimer clock;
    clock.start();
    const GeocodeResult endless = search();
    // Four seconds is less than the time limit of the whole request, so an end by that limit would
    // fail here.
    EXPECT_LT(clock.elapsed(), 4000);
    EXPECT_EQ(endless.status, 0);
    EXPECT_FALSE(endless.place);
    ASSERT_TRUE(endless.error);
    EXPECT_TRUE(endless.error->contains(QStringLiteral("1048576"))) << endless.error->toStdString();
    EXPECT_LT(sent, 32LL << 20) << "the reply kept being read";

    // A length over the limit is refused before the body comes.
    server.respond = [](QTcpSocket *socket, const GeocodeStandIn::Request &) {
        // Announces 50 MiB, sends one byte and leaves the connection open, so a client waiting for
        // the rest would run past the 4 s.
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 52428800\r\n\r\n{");
    };
    clock.restart();
    const GeocodeResult announced = search();
    EXPECT_LT(clock.elapsed(), 4000);
    EXPECT_TRUE(announced.error);
    EXPECT_FALSE(announced.place);
}

TEST_F(GeocoderTest, TheWholeRequestHasFiveSeconds)
{
    // The answer comes, but a byte every 100 ms: never idle, never done.
    server.respond = [](QTcpSocket *socket, const GeocodeStandIn::Request &) {
        // At ten bytes a second the 1000 announced would take 100 s.
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
        // The socket owns the timer, so the drip ends with the connection.
        auto *drip = new QTimer(socket);
        QObject::connect(drip, &QTimer::timeout, socket, [socket]() { socket->write(" "); });
        drip->start(100);
    };
    QElapsedTimer clock;
    clock.start();
    const GeocodeResult result = search();
    const qint64 elapsed = clock.elapsed();
    EXPECT_GE(elapsed, 4900);
    EXPECT_LT(elapsed, 6500);
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(result.place);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(*result.error, QStringLiteral("nessuna risposta entro 5 s"));
}

TEST(GeocoderAddress, OnlyAServiceThatKeepsTheKeyPrivate)
{
    QString why;
    const auto url = [&why](const char *base) {
        return Geocoder::requestUrl(QStringLiteral("Roma"), {QString::fromLatin1(base), QStringLiteral("k")}, &why);
    };
    ASSERT_TRUE(url("https://api.geoapify.com"));
    EXPECT_EQ(url("https://api.geoapify.com/")->toString(QUrl::FullyEncoded),
              QStringLiteral("https://api.geoapify.com/v1/geocode/search?text=Roma&apiKey=k&limit=1&lang=it"));
    // The base's path stays in front, while its own query and fragment go: /geo is kept, x=1 and
    // #f are not.
    EXPECT_EQ(url("https://example.org/geo?x=1#f")->toString(QUrl::FullyEncoded),
              QStringLiteral("https://example.org/geo/v1/geocode/search?text=Roma&apiKey=k&limit=1&lang=it"));
    EXPECT_TRUE(url("http://127.0.0.1:8080"));
    EXPECT_TRUE(url("http://localhost:8080"));
    EXPECT_FALSE(url("http://api.geoapify.com")) << "plain HTTP off this machine would show the key";
    // Each call shares `why`, so it is read right after the refusal it belongs to.
    EXPECT_TRUE(why.contains(QStringLiteral("HTTPS")));
    EXPECT_FALSE(url("ftp://api.geoapify.com"));
    EXPECT_FALSE(url("not a url"));
    EXPECT_FALSE(Geocoder::requestUrl(QStringLiteral("  "), {}, &why));

    EXPECT_EQ(Geocoder::loggedUrl(*url("https://api.geoapify.com")),
              QStringLiteral("https://api.geoapify.com/v1/geocode/search?text=Roma&limit=1&lang=it"));
}

TEST(GeocoderSettings, ReadFromTheSettingsStore)
{
    test::TempProfile profile;
    auto db = catalogue::openCatalogue(profile.dataDir() + QStringLiteral("/ombrisca.db"));
    DbPrefs prefs(*db);
    GeocoderConfig config = await(readGeocoderConfig(prefs));
    EXPECT_EQ(config.baseUrl, QStringLiteral("https://api.geoapify.com"));
    EXPECT_EQ(config.apiKey, QString());

    // Blanks around a stored value are cut when it is read; one left on the key would go into the
    // request.
    await(prefs.setString(QStringLiteral("geocoding_base_url"), QStringLiteral(" http://127.0.0.1:9 ")));
    await(prefs.setString(QStringLiteral("map_service_key"), kKey + QLatin1Char(' ')));
    config = await(readGeocoderConfig(prefs));
    EXPECT_EQ(config.baseUrl, QStringLiteral("http://127.0.0.1:9"));
    EXPECT_EQ(config.apiKey, kKey);

    await(prefs.setString(QStringLiteral("geocoding_base_url"), QStringLiteral("  ")));
    EXPECT_EQ(await(readGeocoderConfig(prefs)).baseUrl, QStringLiteral("https://api.geoapify.com"));
}

} // namespace
