#include "core/base/database.h"
#include "core/base/log_service.h"
#include "core/catalogue/catalogue.h"
#include "core/platform/app_paths.h"
#include "core/search/geo_merge.h"
#include "core/search/geo_merge_queries.h"
#include "geocode_stand_in.h"
#include "support/test_support.h"

#include <QFile>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

using namespace ombrisca;
using namespace ombrisca::search;
using ombrisca::test::await;
using ombrisca::test::GeocodeStandIn;
using ombrisca::test::kKey;

namespace {

// Bologna's box, as the service gives it.
const QByteArray kBologna =
    R"({"city":"Bologna","country":"Italia","formatted":"Bologna, BO, Italia","lat":44.5,"lon":11.5,)"
    R"("result_type":"city","bbox":{"lon1":11,"lat1":44,"lon2":12,"lat2":45}})";

geo::PinRef pin(const QString &id, double lat, double lng, std::optional<qint64> createdAt = std::nullopt)
{
    auto p = std::make_shared<geo::PhotoPin>();
    p->id = id;
    p->name = id + QStringLiteral(".jpg");
    p->lat = lat;
    p->lng = lng;
    p->createdAt = createdAt;
    p->mediaType = QStringLiteral("photo");
    return p;
}

QStringList idsOf(const geo::Pins &pins)
{
    QStringList ids;
    for (const auto &p : pins)
        ids << p->id;
    return ids;
}

// The catalogue, the stand-in service and everything the lookup hands on,
// recorded.
class GeoMergeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LogService::resetForTesting();
        LogService::init(ensureAppDataDir);
        db = catalogue::openCatalogue(catalogue::defaultCataloguePath());
        // The program's catalogue is open (its schema made) long before a
        // search; the area is read on a read-only connection of its own.
        await(db->query(QStringLiteral("SELECT 1")));
    }
    void TearDown() override
    {
        db->close();
        LogService::resetForTesting();
    }

    // The hash doubles as the pin id, which is how a hit called area00 is recognised as the file
    // area00; the returned row id is for linking copies and tags. A creation time left out is
    // stored as NULL.
    qint64 file(const QString &hash, double lat, double lng, QVariant createdAt = {}, QVariant mediaType = 0)
    {
        return await(db->execute(QStringLiteral("INSERT INTO files (hash, name, size, media_type, created_at, lat, "
                                                "lng) VALUES (?, ?, 100, ?, ?, ?, ?)"),
                                 sql::params(hash, hash + QStringLiteral(".jpg"), mediaType, createdAt, lat, lng)))
            .lastInsertId;
    }
    void exec(const QString &sqlText, const sql::Params &params = {}) { await(db->execute(sqlText, params)); }

    GeoMergeContext context(const SearchLog *with = nullptr)
    {
        // The callbacks read generation, alive and results when they are called, not when the
        // context is built, so a test can change them in the middle of a lookup. setResults writes
        // to merged and not to results, so the hits stay as the test set them. The two thumbnail
        // delays are short so that a test can wait for both.
        return {
            .geocoder = geocoder,
            .db = *db,
            .log = with ? *with : log,
            .config = [this]() -> QCoro::Task<GeocoderConfig> { co_return GeocoderConfig{server.baseUrl(), kKey}; },
            .currentGeneration = [this]() { return generation; },
            .alive = [this]() { return alive; },
            .results = [this]() { return results; },
            .setPlace = [this](const QString &label) { places << label; },
            .moveMap =
                [this](const QString &statement, std::optional<QDateTime> keepUntil) {
                    statements << statement;
                    keeps << keepUntil;
                    // The map moves before the result of the catalogue read is judged, so this
                    // hook lets a test change the state between the two steps.
                    if (onMove)
                        onMove();
                },
            .setResults = [this](const geo::Pins &pins) { merged = pins; },
            .setMapPins = [this](const geo::Pins &pins) { mapPins = pins; },
            .bumpThumbs = [this]() { ++bumps; },
            .timerOwner = &owner,
            .firstBump = std::chrono::milliseconds(30),
            .secondBump = std::chrono::milliseconds(80),
        };
    }
    // Searches under id 1, the starting value of generation, so the lookup is current until a test
    // raises generation. Thumbnail timers can still be pending when it returns.
    void run(const QString &text = QStringLiteral("Bologna"))
    {
        await(mergeGeoResultsForSearch(text, 1, context()));
    }

    // Declared first, so it is constructed before the members below and destroyed after them. The
    // timer owner is declared last and goes first, while the recorders that the callbacks write to
    // still exist.
    test::TempProfile profile;
    std::unique_ptr<Database> db;
    GeocodeStandIn server;
    Geocoder geocoder;
    QStringList lines;
    SearchLog log{[this](const QString &line) { lines << line; }};
    int generation = 1;
    bool alive = true;
    geo::Pins results;
    QStringList places;
    QStringList statements;
    QList<std::optional<QDateTime>> keeps;
    std::function<void()> onMove;
    std::optional<geo::Pins> merged;
    std::optional<geo::Pins> mapPins;
    int bumps = 0;
    QObject owner;
};

// Both cases use the same 30 new files and differ in the number of hits. With 5 hits the limit is
// 20 and the files are kept out; with 12 it is 36 and they join, giving 12 + 30 = 42.
TEST_F(GeoMergeTest, APlaceJoinsOnlyWhenItDoesNotDrownTheTextHits)
{
    // 31 files in the area, one of them a text hit already: 30 new ones.
    for (int i = 0; i < 31; ++i)
        file(QStringLiteral("area%1").arg(i, 2, 10, QLatin1Char('0')), 44.1 + i * 0.02, 11.5, 1000 + i * 10);
    file(QStringLiteral("outside"), 46.0, 11.5, 5000);
    server.answer = GeocodeStandIn::placeAnswer(kBologna);

    struct Case
    {
        int hits;
        bool joined;
    };
    for (const Case c : {Case{5, false}, Case{12, true}}) {
        SCOPED_TRACE(c.hits);
        results = {pin(QStringLiteral("area00"), 44.1, 11.5, 1000)};
        for (int i = 1; i < c.hits; ++i) {
            // Dated before, among and after the area's files; some without
            // a date, one at (0, 0), one with a zero longitude.
            const std::optional<qint64> date = i % 4 == 0 ? std::nullopt : std::optional<qint64>(900 + i * 37);
            const double lng = i == 1 ? 0 : 11.6;
            results << pin(QStringLiteral("text%1").arg(i), i == 1 ? 0 : 44.2, lng, date);
        }
        // The fixture lives through both cases, so the recorders are emptied; otherwise the
        // absence checks and the exact lists would see the earlier run.
        lines.clear();
        statements.clear();
        keeps.clear();
        places.clear();
        merged.reset();
        mapPins.reset();
        bumps = 0;
        // Taken before the lookup starts, so a hold of 2.2 s from the moment of the move can't
        // measure shorter; the upper limit leaves a second for the lookup itself.
        const QDateTime before = QDateTime::currentDateTime();
        log.setLevel(1);

        run();

        EXPECT_EQ(places, QStringList{QStringLiteral("Bologna, Italia")});
        ASSERT_EQ(statements, QStringList{QStringLiteral("map.fitBounds([[44,11],[45,12]], {padding:[20,20]});")})
            << "the map moves either way";
        ASSERT_TRUE(keeps.first());
        EXPECT_GE(before.msecsTo(*keeps.first()), 2200);
        EXPECT_LT(before.msecsTo(*keeps.first()), 3200);
        EXPECT_TRUE(lines.contains(QStringLiteral("[GEO] DB: 31 gpsInBbox. id=1 cur=1")));
        EXPECT_TRUE(lines.contains(QStringLiteral("[GEO] newPins=30 (exist=%1)").arg(c.hits)));
        if (!c.joined) {
            EXPECT_TRUE(lines.contains(QStringLiteral(
                "[SEARCH] geo-merge \"Bologna\": SALTATO — 30 GPS nell'area travolgerebbero i 5 risultati testuali, "
                "resta sulla ricerca specifica")))
                << lines.join(QLatin1Char('\n')).toStdString();
            EXPECT_FALSE(merged);
            EXPECT_FALSE(mapPins);
            continue;
        }
        ASSERT_TRUE(merged);
        EXPECT_EQ(merged->size(), 42);
        QStringList expected = idsOf(results);
        for (int i = 1; i < 31; ++i)
            expected << QStringLiteral("area%1").arg(i, 2, 10, QLatin1Char('0'));
        QStringList got = idsOf(*merged);
        // Compared as sets because dates can tie: text10 and area27 are both 1270 (900 + 10 * 37
        // and 1000 + 27 * 10). The sort check that follows accepts either order for equal dates.
        EXPECT_EQ(QSet<QString>(got.cbegin(), got.cend()), QSet<QString>(expected.cbegin(), expected.cend()));
        // Newest first, the undated last (in the order they came).
        EXPECT_TRUE(std::is_sorted(merged->cbegin(), merged->cend(), [](const geo::PinRef &a, const geo::PinRef &b) {
            if (a->createdAt.has_value() != b->createdAt.has_value())
                return a->createdAt.has_value();
            return a->createdAt && *a->createdAt > *b->createdAt;
        }));
        EXPECT_EQ(got.mid(40), (QStringList{"text4", "text8"})) << got.join(QLatin1Char(',')).toStdString();
        EXPECT_TRUE(lines.contains(QStringLiteral("[SEARCH] geo-merge \"Bologna\": +30 GPS → tot 42")));
        EXPECT_TRUE(lines.contains(QStringLiteral("[GEO] MERGED tot=42")));
        // The map takes the merged pins with both coordinates other than 0.
        ASSERT_TRUE(mapPins);
        EXPECT_EQ(mapPins->size(), 41);
        EXPECT_FALSE(idsOf(*mapPins).contains(QStringLiteral("text1")));
        EXPECT_TRUE(lines.contains(QStringLiteral("[GPS_LIST] --- FINE (41 GPS) ---")));
        // The thumbnails made meanwhile are fetched again, twice.
        EXPECT_TRUE(QTest::qWaitFor([this]() { return bumps == 2; }, 2000)) << bumps;
    }
}

TEST_F(GeoMergeTest, ManyNewPinsAreMergedWithoutFetchingThumbnailsAgain)
{
    // 101 new files beside 40 hits: merged (101 <= 120), but too many for
    // their thumbnails to be fetched again.
    for (int i = 0; i < 101; ++i)
        file(QStringLiteral("area%1").arg(i), 44.5, 11.5, 1000 + i);
    for (int i = 0; i < 40; ++i)
        results << pin(QStringLiteral("text%1").arg(i), 44.2, 11.6, 500);
    server.answer = GeocodeStandIn::placeAnswer(kBologna);
    run();
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->size(), 141);
    // 300 ms is well past both delays, 30 and 80 ms, so a fetch that had been scheduled would have
    // shown by now.
    QTest::qWait(300);
    EXPECT_EQ(bumps, 0);
}

TEST_F(GeoMergeTest, TheAreaFollowsThePlaceKind)
{
    // A text hit near the place, one far away, and one at a zero longitude
    // (not counted as placed).
    const auto nearA = pin(QStringLiteral("a"), 44.75, 11.25);
    const auto nearB = pin(QStringLiteral("b"), 44.25, 12.25);
    results = {nearA, nearB, pin(QStringLiteral("far"), 40, 11.5), pin(QStringLiteral("zero"), 44.5, 0)};
    struct Case
    {
        const char *what;
        const char *properties;
        bool withHits;
        QString statement; // "" = none
        QStringList geo;
    };
    // The town with hits spans the two near pins, 44.25 to 44.75 and 11.25 to 12.25, widened by
    // 0.1 on each side; the log counts 2 near of 3 placed. The offsets 0.1 and 0.8 are not exact
    // in binary, so these expected texts are computed with the same arithmetic, while 2.5 is exact
    // and can be written out.
    const Case cases[] = {
        {"the service's box", R"({"lat":44.5,"lon":11.5,"bbox":{"lat1":44,"lat2":45.5,"lon1":11,"lon2":12.25}})", true,
         QStringLiteral("map.fitBounds([[44,11],[45.5,12.25]], {padding:[20,20]});"), {}},
        {"a state", R"({"lat":44.5,"lon":11.5,"result_type":"state"})", true,
         QStringLiteral("map.fitBounds([[42,9],[47,14]], {padding:[20,20]});"),
         {QStringLiteral("[GEO] bbox state/region centro±2.5: s=42 n=47 w=9 e=14")}},
        {"a region", R"({"lat":-10,"lon":-20,"result_type":"region"})", true,
         QStringLiteral("map.fitBounds([[-12.5,-22.5],[-7.5,-17.5]], {padding:[20,20]});"),
         {QStringLiteral("[GEO] bbox state/region centro±2.5: s=-12.5 n=-7.5 w=-22.5 e=-17.5")}},
        {"a country", R"({"lat":41.9,"lon":12.5,"result_type":"country"})", true,
         QStringLiteral("map.setView([41.9, 12.5], 6);"), {}},
        {"a town with hits near it", R"({"lat":44.5,"lon":11.5,"result_type":"city"})", true,
         fitBoundsStatement({44.25 - 0.1, 44.75 + 0.1, 11.25 - 0.1, 12.25 + 0.1}),
         {QStringLiteral("[GEO] no bbox from API (city), gpsNear=2/3)"),
          QStringLiteral("[GEO] computed bbox (city): s=%1 n=%2 w=%3 e=%4")
              .arg(coordinateText(44.25 - 0.1), coordinateText(44.75 + 0.1), coordinateText(11.25 - 0.1),
                   coordinateText(12.25 + 0.1))}},
        {"a town without hits near it", R"({"lat":44.5,"lon":11.5})", false,
         fitBoundsStatement({44.5 - 0.8, 44.5 + 0.8, 11.5 - 0.8, 11.5 + 0.8}),
         {QStringLiteral("[GEO] no bbox from API (null), gpsNear=0/0)"),
          QStringLiteral("[GEO] computed bbox (null): s=%1 n=%2 w=%3 e=%4")
              .arg(coordinateText(44.5 - 0.8), coordinateText(44.5 + 0.8), coordinateText(11.5 - 0.8),
                   coordinateText(11.5 + 0.8))}},
        {"no position and no box", R"({"city":"X","country":"Y"})", true, QString(), {}},
    };
    log.setLevel(1);
    const geo::Pins withHits = results;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        results = c.withHits ? withHits : geo::Pins{};
        server.answer = GeocodeStandIn::placeAnswer(c.properties);
        lines.clear();
        statements.clear();
        places.clear();
        run();
        EXPECT_EQ(statements, c.statement.isEmpty() ? QStringList{} : QStringList{c.statement});
        // The label is set even for the place with neither position nor box, which leaves the map
        // alone.
        EXPECT_EQ(places.size(), 1);
        const bool queried = c.statement.startsWith(QLatin1String("map.fitBounds"));
        EXPECT_EQ(lines.contains(QStringLiteral("[GEO] DB: 0 gpsInBbox. id=1 cur=1")), queried);
        // The filter is case-sensitive, so it passes over the gpsInBbox line. A box taken from the
        // service and a country view must leave the filtered list empty.
        EXPECT_EQ(lines.filter(QStringLiteral("bbox")), c.geo);
        EXPECT_TRUE(lines.filter(QStringLiteral("Geo-merge error")).isEmpty())
            << lines.join(QLatin1Char('\n')).toStdString();
    }
}

TEST_F(GeoMergeTest, AnAnswerForAnEarlierSearchIsDropped)
{
    file(QStringLiteral("inside"), 44.5, 11.5, 1000);
    server.answer = GeocodeStandIn::placeAnswer(kBologna);
    log.setLevel(1);

    // The text changed while the service was answering.
    server.respond = [this](QTcpSocket *socket, const GeocodeStandIn::Request &) {
        // Raised before the reply is written, so the lookup finds generation 2 against its own id
        // 1 when the answer arrives. This handler takes the place of the normal reply and has to
        // send the answer and close the connection itself.
        ++generation;
        socket->write(server.answer);
        socket->disconnectFromHost();
    };
    run();
    EXPECT_TRUE(lines.contains(QStringLiteral("[GEO] HTTP 200 id=1 cur=2")));
    EXPECT_TRUE(lines.contains(QStringLiteral("[GEO] ABORTED after HTTP (stale)")));
    EXPECT_TRUE(places.isEmpty());
    EXPECT_TRUE(statements.isEmpty());

    // The window went away while the service was answering.
    generation = 1;
    lines.clear();
    server.respond = [this](QTcpSocket *socket, const GeocodeStandIn::Request &) {
        // The generation still matches here, so it is the alive flag alone that stops the lookup.
        alive = false;
        socket->write(server.answer);
        socket->disconnectFromHost();
    };
    run();
    EXPECT_TRUE(lines.contains(QStringLiteral("[GEO] ABORTED after HTTP (stale)")));
    EXPECT_TRUE(statements.isEmpty());

    // The text changed while the catalogue was read.
    alive = true;
    lines.clear();
    server.respond = nullptr;
    // The map has already moved when this runs, so one statement is expected although the files
    // that were read are then dropped.
    onMove = [this]() { ++generation; };
    run();
    EXPECT_EQ(statements.size(), 1);
    EXPECT_TRUE(lines.contains(QStringLiteral("[GEO] DB: 1 gpsInBbox. id=1 cur=2")));
    EXPECT_TRUE(lines.contains(QStringLiteral("[GEO] ABORTED after DB (stale)")));
    EXPECT_FALSE(merged);
    EXPECT_FALSE(mapPins);

    // Still current: merged.
    generation = 1;
    onMove = nullptr;
    run();
    ASSERT_TRUE(merged);
    EXPECT_EQ(idsOf(*merged), QStringList{QStringLiteral("inside")});
}

TEST_F(GeoMergeTest, FailuresAreLoggedAndChangeNothing)
{
    results = {pin(QStringLiteral("hit"), 44.5, 11.5, 1)};
    struct Case
    {
        const char *what;
        QByteArray answer;
        QString logged; // the start of the one error line; "" = none
    };
    // Bad JSON is logged as an error even at level 0; status 500 and an answer without a place end
    // the lookup without a line at this level. Just the start of the message is compared, so the
    // detail after it may vary.
    const Case cases[] = {
        {"bad JSON", GeocodeStandIn::response(200, "{\"features\":"),
         QStringLiteral("Geo-merge error: JSON non valido")},
        {"status 500", GeocodeStandIn::response(500, kBologna), QString()},
        {"no place", GeocodeStandIn::response(200, R"({"features":[]})"), QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        server.answer = c.answer;
        lines.clear();
        run();
        const QStringList errors = lines.filter(QStringLiteral("Geo-merge error"));
        if (c.logged.isEmpty()) {
            EXPECT_TRUE(errors.isEmpty()) << errors.join(QLatin1Char('\n')).toStdString();
        } else {
            ASSERT_EQ(errors.size(), 1);
            EXPECT_TRUE(errors.first().startsWith(c.logged)) << errors.first().toStdString();
        }
        EXPECT_EQ(lines.size(), c.logged.isEmpty() ? 0 : 1) << "level 0 logs nothing else";
        EXPECT_TRUE(places.isEmpty());
        EXPECT_TRUE(statements.isEmpty());
        EXPECT_FALSE(merged);
    }

    // The catalogue fails under the lookup.
    server.answer = GeocodeStandIn::placeAnswer(kBologna);
    lines.clear();
    // The service answers well here, so the one error line comes from the read on the closed
    // catalogue. TearDown closes it again, so close() has to stand a second call.
    db->close();
    run();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().startsWith(QStringLiteral("Geo-merge error: "))) << lines.first().toStdString();
    EXPECT_FALSE(merged);
}

TEST_F(GeoMergeTest, TheKeyNeverReachesTheLog)
{
    file(QStringLiteral("inside"), 44.5, 11.5, 1000);
    SearchLog realLog; // the program's log file
    realLog.setLevel(2);
    // The third answer promises 900 bytes and breaks off inside the body. That one, the text that
    // is not JSON and the refused connection further down each log an error; status 500 does not,
    // which makes the three errors counted at the end.
    const QByteArray answers[] = {
        GeocodeStandIn::placeAnswer(kBologna),
        GeocodeStandIn::response(500, "{}"),
        "HTTP/1.1 200 OK\r\nContent-Length: 900\r\n\r\n{\"feat",
        GeocodeStandIn::response(200, "not json"),
    };
    for (const QByteArray &answer : answers) {
        server.answer = answer;
        await(mergeGeoResultsForSearch(QStringLiteral("Bologna"), 1, context(&realLog)));
    }
    // Nothing listens there.
    GeoMergeContext refused = context(&realLog);
    refused.config = []() -> QCoro::Task<GeocoderConfig> {
        co_return GeocoderConfig{QStringLiteral("http://127.0.0.1:1"), kKey};
    };
    await(mergeGeoResultsForSearch(QStringLiteral("Bologna"), 1, refused));
    LogService::flushRepeats();
    QFile file(*LogService::logPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(text.contains(QStringLiteral("[GEO] GET %1/v1/geocode/search?text=Bologna&limit=1&lang=it")
                                  .arg(server.baseUrl())))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("[GEO] MERGED tot=1")));
    EXPECT_EQ(text.count(QStringLiteral("Geo-merge error: ")), 3) << text.toStdString();
    // The request line is known to be in the log from the check above, so the absence of the key
    // and of its parameter name shows that the request is written without them.
    EXPECT_FALSE(text.contains(kKey)) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("apiKey"))) << text.toStdString();
}

// ---- The rules on their own --------------------------------------------------

TEST(GeoMergeRules, PlaceLabel)
{
    struct Case
    {
        std::optional<QString> city, country, formatted;
        const char *text;
        const char *label;
    };
    // City and country together win over the formatted address. If either is missing, the first
    // two comma-separated parts of the address are used, and without an address the first two
    // parts of the trimmed text, so the typed italia is cut off. No expected label is just b, so a
    // wrong fallback to the text would show in the first three cases.
    const Case cases[] = {
        {QStringLiteral("Bologna"), QStringLiteral("Italia"), QStringLiteral("x, y, z"), "b", "Bologna, Italia"},
        {QStringLiteral("Bologna"), {}, QStringLiteral("Via Zamboni, Bologna, BO, Italia"), "b",
         "Via Zamboni, Bologna"},
        {{}, QStringLiteral("Italia"), QStringLiteral("Italia"), "b", "Italia"},
        {{}, {}, {}, " piazza maggiore, bologna, italia ", "piazza maggiore, bologna"},
        {{}, {}, {}, "Dolomiti", "Dolomiti"},
    };
    for (const Case &c : cases) {
        GeoPlace place;
        place.city = c.city;
        place.country = c.country;
        place.formatted = c.formatted;
        EXPECT_EQ(placeLabel(place, QString::fromUtf8(c.text)), QString::fromUtf8(c.label));
    }
}

// The area is kept out when it exceeds both 20 and three times the hits. Without hits 20 is the
// limit; with 7 hits it is 3 * 7 = 21, and with 12 it is 36, so 37 is too many.
TEST(GeoMergeRules, SwampingThresholds)
{
    EXPECT_TRUE(areaSwampsHits(30, 5));
    EXPECT_FALSE(areaSwampsHits(30, 12)) << "30 <= 36";
    EXPECT_TRUE(areaSwampsHits(37, 12));
    EXPECT_FALSE(areaSwampsHits(20, 0)) << "20 is not more than 20";
    EXPECT_TRUE(areaSwampsHits(21, 0));
    EXPECT_FALSE(areaSwampsHits(21, 7)) << "21 is not more than 21";
}

TEST(GeoMergeRules, NewPinsAndTheirOrder)
{
    const geo::Pins hits{pin(QStringLiteral("h1"), 1, 1, 500), pin(QStringLiteral("h2"), 1, 1)};
    const geo::Pins area{pin(QStringLiteral("h1"), 1, 1, 500), pin(QString(), 1, 1, 900),
                         pin(QStringLiteral("n1"), 1, 1, 700), pin(QStringLiteral("n2"), 1, 1),
                         pin(QStringLiteral("n3"), 1, 1, 500)};
    // h1 is dropped because it is a hit already, and the pin with an empty id is dropped too; the
    // rest keep the area's order.
    const geo::Pins added = newAreaPins(area, hits);
    EXPECT_EQ(idsOf(added), (QStringList{"n1", "n2", "n3"}));
    // h1 and n3 share the date 500, and the hit stays ahead of the new pin. The undated h2 and n2
    // keep that order too, behind the dated ones.
    EXPECT_EQ(idsOf(mergedOrder(hits, added)), (QStringList{"n1", "h1", "n3", "h2", "n2"}));
}

TEST(GeoMergeRules, Listings)
{
    // Dates are local time; a creation time at local noon reads as that day.
    const qint64 noon = QDateTime(QDate(2024, 5, 17), QTime(12, 0)).toMSecsSinceEpoch();
    auto dated = pin(QStringLiteral("d"), 44.49381, -11.33871, noon);
    dated->name = QStringLiteral("IMG 1.jpg");
    dated->mediaType = QStringLiteral("video");
    const auto undated = pin(QStringLiteral("u"), 1, 2);

    // Coordinates are rounded to four decimals: 44.49381 becomes 44.4938. A missing date is
    // written as null.
    EXPECT_EQ(gpsListLines(kGpsListTextHeader, {dated, undated}),
              (QStringList{"[GPS_LIST] --- GPS trovati (testo) ---",
                           "[GPS_LIST]   2024-05-17 IMG 1.jpg (44.4938,-11.3387)",
                           "[GPS_LIST]   null u.jpg (1.0000,2.0000)", "[GPS_LIST] --- FINE (2 GPS) ---"}));
    geo::Pins many;
    for (int i = 0; i < 45; ++i)
        many << pin(QStringLiteral("p%1").arg(i), 1, 1);
    // 30 pins plus header and footer make 32 lines; the footer still counts all 45, so a capped
    // list shows its true size.
    const QStringList capped = gpsListLines(kGpsListMergeHeader, many);
    EXPECT_EQ(capped.size(), 32) << "30 listed";
    EXPECT_EQ(capped.last(), QStringLiteral("[GPS_LIST] --- FINE (45 GPS) ---"));
    EXPECT_EQ(newPinsListing(many).size(), 42) << "40 listed";

    EXPECT_EQ(newPinsListing({dated}), (QStringList{"--- FIRST 20 NEW GPS PINS (sort field) ---",
                                                    "  cre=2024-05-17 [video] IMG 1.jpg", "--- END NEW GPS ---"}));
    // The second argument holds the pins to mark as new. A row without the mark is padded to its
    // width, so the dates stay in one column.
    EXPECT_EQ(mergedListing({dated, undated}, {undated}),
              (QStringList{"--- TOP-30 MERGED (dateTaken DESC) ---", "01      2024-05-17 [video] IMG 1.jpg",
                           "02 *NEW null [photo] u.jpg", "--- END TOP-30 ---"}));
    EXPECT_EQ(searchSummaryLine(QStringLiteral("mare "), 7, 3),
              QStringLiteral("[SEARCH] \"mare \" → 7 trovati (3 con GPS)"));
}

TEST(GeoMergeRules, TheLogLevel)
{
    QStringList lines;
    SearchLog log([&lines](const QString &line) { lines << line; });
    log.geo(1, QStringLiteral("hidden"));
    logGpsList(log, kGpsListTextHeader, {pin(QStringLiteral("a"), 1, 1)});
    EXPECT_TRUE(lines.isEmpty()) << "the program starts at level 0";

    EXPECT_TRUE(log.applyCommand(QStringLiteral(" #log1 ")));
    EXPECT_EQ(log.level(), 1);
    EXPECT_FALSE(log.applyCommand(QStringLiteral("#log7")));
    EXPECT_FALSE(log.applyCommand(QStringLiteral("#log")));
    EXPECT_EQ(log.level(), 1) << "an unknown level leaves it";
    // A line is written when its level is at most the current one: 1 passes at level 1, 2 does
    // not. The pin listing is silent at level 0 and written at 1, even with no pins.
    log.geo(1, QStringLiteral("shown"));
    log.geo(2, QStringLiteral("hidden"));
    logGpsList(log, kGpsListTextHeader, {});
    EXPECT_EQ(lines, (QStringList{"[LOG] logLevel impostato a 1", "[GEO] shown",
                                  "[GPS_LIST] --- GPS trovati (testo) ---", "[GPS_LIST] --- FINE (0 GPS) ---"}));
}

// ---- The area query ----------------------------------------------------------

TEST_F(GeoMergeTest, TheAreaQueryReadsTheFilesInTheBox)
{
    exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from, is_backup) VALUES "
                        "(1, 'pc', '/', '/Photos', 0), (2, 'backup', '/', '/Backup', 1)"));
    // Two files lie on corners of the box, (44, 11) and (45, 12), and must be found, while 45.01
    // and 12.01 fall just outside. The stored forms differ on purpose: a creation time of 0 reads
    // as undated, a media type of NULL or 0 as photo, and 1 or the word video as video.
    const qint64 both = file(QStringLiteral("both"), 44.5, 11.5, 3000);
    const qint64 backupOnly = file(QStringLiteral("backuponly"), 44, 11, 2000, QStringLiteral("video"));
    const qint64 phone = file(QStringLiteral("phone"), 45, 12, 0, QVariant());
    const qint64 undated = file(QStringLiteral("undated"), 44.2, 11.2, QVariant(), 1);
    file(QStringLiteral("zero"), 0, 11.5, 4000);
    file(QStringLiteral("north"), 45.01, 11.5, 4000);
    file(QStringLiteral("east"), 44.5, 12.01, 4000);
    const auto copy = [this](qint64 fileId, QVariant volume, const QString &path, int status, const QString &device) {
        exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, ?, ?, ?, ?)"),
             sql::params(fileId, device, path, status, volume));
    };
    // The order of insertion must not pick the path: the backup copy comes first, then one with
    // status 2, and the expected path is that of the third, on the volume that is not a backup.
    copy(both, 2, QStringLiteral("b/both.jpg"), 0, QStringLiteral("2"));
    copy(both, 1, QStringLiteral("gone/both.jpg"), 2, QStringLiteral("1"));
    copy(both, 1, QStringLiteral("a/both.jpg"), 1, QStringLiteral("1"));
    copy(backupOnly, 2, QStringLiteral("b/v.mp4"), 0, QStringLiteral("2"));
    copy(phone, QVariant(), QStringLiteral("/DCIM/p.jpg"), 1, QStringLiteral("phone-a"));
    copy(phone, QVariant(), QStringLiteral("/DCIM/p2.jpg"), 1, QStringLiteral("phone-b"));
    copy(phone, 1, QString(), 1, QStringLiteral("1"));
    copy(undated, 1, QStringLiteral("u.jpg"), 2, QStringLiteral("1"));
    exec(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (?, 'mare'), (?, 'estate')"), sql::params(both, both));

    const geo::Pins pins = await(pinsInArea(*db, GeoBox{44, 45, 11, 12}));
    ASSERT_EQ(idsOf(pins), (QStringList{"both", "backuponly", "phone", "undated"}))
        << "edges included, no zero coordinate, newest first, undated last";
    struct Expect
    {
        const char *path;
        qint64 copies;
        bool safe;
        const char *mediaType;
        std::optional<qint64> createdAt;
    };
    // The backup copy gives the path for backuponly, which has no other. phone gets none, since
    // its copies with a path have no volume and the one on volume 1 has an empty path; undated
    // gets none, as its one copy has status 2. isSafe holds for the two files with a copy on the
    // backup volume.
    const Expect expected[] = {
        {"a/both.jpg", 2, true, "photo", 3000},
        {"b/v.mp4", 1, true, "video", 2000},
        {"", 2, false, "photo", std::nullopt},
        {"", 1, false, "video", std::nullopt},
    };
    for (qsizetype i = 0; i < pins.size(); ++i) {
        SCOPED_TRACE(pins[i]->id.toString().toStdString());
        EXPECT_EQ(pins[i]->path, QString::fromLatin1(expected[i].path));
        EXPECT_EQ(pins[i]->copies, expected[i].copies);
        EXPECT_EQ(pins[i]->isSafe, expected[i].safe);
        EXPECT_EQ(pins[i]->mediaType, QString::fromLatin1(expected[i].mediaType));
        EXPECT_EQ(pins[i]->createdAt, expected[i].createdAt);
        // The area query fills in a path but leaves the best volume and the scan folder unset, so
        // a pin from here does not tell which volume its path is on.
        EXPECT_FALSE(pins[i]->bestVolumeId);
        EXPECT_FALSE(pins[i]->scanFrom());
    }
    EXPECT_EQ(pins[0]->tags, (QStringList{"estate", "mare"}));
    EXPECT_EQ(pins[0]->name, QStringLiteral("both.jpg"));
    EXPECT_EQ(pins[0]->size, 100);
    EXPECT_EQ(pins[0]->lat, 44.5);
    EXPECT_TRUE(pins[1]->tags.isEmpty());
}

} // namespace
