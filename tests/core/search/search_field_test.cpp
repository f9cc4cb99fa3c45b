// The search field as the window drives it: what typing does, the pause
// before a search, Enter and the mode toggle, the hits in the view and on
// the map, and the place lookup that follows a search.

#include "core/base/log_service.h"
#include "core/catalogue/catalogue.h"
#include "core/geo/map_link.h"
#include "core/geo/pin_loader.h"
#include "core/lifecycle/ombrisca.h"
#include "core/lifecycle/window_actions.h"
#include "core/platform/app_paths.h"
#include "core/platform/platform.h"
#include "core/search/search_controller.h"
#include "core/thumbs/thumb_cache.h"
#include "geocode_stand_in.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace ombrisca;
using ombrisca::test::await;
using ombrisca::test::GeocodeStandIn;

namespace {

// The box runs from 44.4 to 44.6 north and from 11.2 to 11.5 east; the tests put their files
// inside or outside it on purpose.
const QByteArray kBologna =
    R"({"city":"Bologna","country":"Italia","formatted":"Bologna, BO, Italia","lat":44.49,"lon":11.34,)"
    R"("result_type":"city","bbox":{"lon1":11.2,"lat1":44.4,"lon2":11.5,"lat2":44.6}})";

// Drives the core as a window would, without one: a test calls `actions`, lets the event loop run
// and reads the state back from core.view(), the log and the server's requests. What the map would
// receive is collected in `statements` and `mapIds`.
class SearchFieldTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LogService::resetForTesting();
        LogService::init(ensureAppDataDir);
        // The preferences are built on the database, so the database has to be set first.
        core.setDb(catalogue::openCatalogue(catalogue::defaultCataloguePath()));
        core.setPrefs(std::make_unique<DbPrefs>(*core.db()));
        core.onHostCreated(Ombrisca::StartupScan::Off);
        await(core.prefs()->setString(QStringLiteral("geocoding_base_url"), server.baseUrl()));
        await(core.prefs()->setString(QStringLiteral("map_service_key"), test::kKey));
        // The waits in the tests are chosen against this pause: 40 ms between keys stays below
        // 150, and 300 ms or more goes well past it.
        core.search().setTypingPauseMs(150);
        core.search().firstThumbBump = std::chrono::milliseconds(20);
        core.search().secondThumbBump = std::chrono::milliseconds(40);
        // No page is loaded here, so the flag that one is ready is set by hand.
        core.view().mapReady = true;
        QObject::connect(&core.search(), &search::SearchController::mapStatement,
                         [this](const QString &statement) { statements << statement; });
        // Each update replaces the list, so `mapIds` holds what the map was sent last, in that
        // order, whereas `statements` keeps growing.
        QObject::connect(&core.pins(), &geo::PinLoader::mapPinsReady,
                         [this](const QByteArray &records, geo::PinLoader::MapUpdate) {
                             mapIds.clear();
                             for (const QJsonValue &record : QJsonDocument::fromJson(records).array())
                                 mapIds << record.toObject().value(QStringLiteral("id")).toString();
                         });
    }
    void TearDown() override
    {
        // The core is shut down before the log is reset, so that it can still log on the way out.
        core.onHostDestroyed();
        LogService::resetForTesting();
    }

    // A file with one copy in the profile's Pictures, a volume.
    void file(const QString &hash, const QString &name, QVariant lat, QVariant lng, qint64 createdAt = 1000)
    {
        // The volume has the fixed id 1 and each copy refers to it, so it is inserted once, with
        // the first file.
        if (!m_volume) {
            await(core.db()->execute(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from, is_backup) "
                                                    "VALUES (1, 'Pictures', '/', ?, 0)"),
                                     sql::params(userProfileDir() + QStringLiteral("/Pictures"))));
            m_volume = true;
        }
        await(core.db()->execute(QStringLiteral("INSERT INTO files (hash, name, size, media_type, created_at, lat, lng) "
                                                "VALUES (?, ?, 10, 0, ?, ?, ?)"),
                                 sql::params(hash, name, createdAt, lat, lng)));
        // The hash finds the file's id, so each file in a test needs a hash of its own. The path
        // stored is the bare name; the log shows it completed with the volume's folder, as in
        // Pictures/img_0001.jpg.
        await(core.db()->execute(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) "
                                                "SELECT id, '1', ?, 1, 1 FROM files WHERE hash = ?"),
                                 sql::params(name, hash)));
    }
    QStringList logLines() const
    {
        LogService::flushRepeats();
        QFile log(*LogService::logPath());
        // A log that cannot be opened counts as empty, so a caller that polls simply tries again.
        if (!log.open(QIODevice::ReadOnly))
            return {};
        QStringList lines;
        // Ten characters of date, a blank, eight of time and two blanks make the 21 cut off.
        for (const QString &line : QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            lines << line.mid(21); // after "YYYY-MM-DD HH:MM:SS  "
        return lines;
    }
    QStringList linesStarting(const QString &start) const
    {
        QStringList found;
        for (const QString &line : logLines()) {
            if (line.startsWith(start))
                found << line;
        }
        return found;
    }
    // Waits for the n-th summary line of a text search.
    bool searched(qsizetype n = 1, int ms = 5000)
    {
        // The quote mark in the prefix leaves out the "#nosafe" and geo-merge lines, which go on
        // differently after [SEARCH]. Lines are counted from the start of the test, so a second
        // search is awaited with n = 2, not with 1 again.
        return QTest::qWaitFor([&]() { return linesStarting(QStringLiteral("[SEARCH] \"")).size() >= n; }, ms);
    }
    QStringList idsOf(const geo::PinList &pins) const
    {
        QStringList ids;
        for (const geo::PinRef &pin : *pins)
            ids << pin->id;
        return ids;
    }
    // For files with the same creation time, whose order is not what the test is about.
    QStringList sortedIdsOf(const geo::PinList &pins) const
    {
        QStringList ids = idsOf(pins);
        ids.sort();
        return ids;
    }

    // The order of the members matters: `core` is destroyed before the server and the profile it
    // uses, and `actions` refers into `core`, so it has to follow it.
    test::TempProfile profile;
    GeocodeStandIn server;
    Ombrisca core;
    WindowActions &actions = core.windowActions();
    QStringList statements;
    QStringList mapIds;
    bool m_volume = false;
};

TEST_F(SearchFieldTest, CommandsOfTheFieldSearchNothing)
{
    // The name contains "log1", so a search for the command's word would have a hit to show.
    file(QStringLiteral("h1"), QStringLiteral("log1.jpg"), 44.5, 11.3);
    struct Case
    {
        QString typed;
        int level; // the level after it
        QString logged;
    };
    // The rows run in order on the same core: 7 is not a level, so the 2 set by the row before has
    // to remain.
    const QList<Case> cases = {
        {QStringLiteral("#log1"), 1, QStringLiteral("[LOG] logLevel impostato a 1")},
        {QStringLiteral("  #log2 "), 2, QStringLiteral("[LOG] logLevel impostato a 2")},
        {QStringLiteral("#log7"), 2, QString()},
        {QStringLiteral("#log0"), 0, QStringLiteral("[LOG] logLevel impostato a 0")},
    };
    for (const Case &c : cases) {
        actions.setSearchText(c.typed);
        EXPECT_EQ(core.searchLog().level(), c.level) << c.typed.toStdString();
        if (!c.logged.isEmpty())
            EXPECT_TRUE(logLines().contains(c.logged)) << c.typed.toStdString();
    }
    // Not even after the pause is anything searched or looked up.
    QTest::qWait(400);
    EXPECT_TRUE(linesStarting(QStringLiteral("[SEARCH]")).isEmpty()) << logLines().join('\n').toStdString();
    EXPECT_FALSE(core.view().textSearchActive);
    EXPECT_TRUE(server.requests.isEmpty());

    // "#nosafe" shows the files without a backup copy instead.
    actions.setSearchText(QStringLiteral("#nosafe"));
    // The flag is awaited instead of searched(), because this command's summary line has no quoted
    // text.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return core.view().textSearchActive; }, 5000));
    EXPECT_EQ(idsOf(core.view().searchResults), QStringList{QStringLiteral("h1")});
    EXPECT_EQ(linesStarting(QStringLiteral("[SEARCH] ")),
              QStringList{QStringLiteral("[SEARCH] #nosafe → 1 file senza backup (1 con GPS)")});
    // The command ran at once; a pause left pending would later search its text.
    EXPECT_FALSE(core.search().typingPausePending());
}

TEST_F(SearchFieldTest, APauseInTypingRunsOneSearchAndEmptyingTheFieldPutsEverythingBack)
{
    file(QStringLiteral("h1"), QStringLiteral("roma.jpg"), 41.9, 12.5, 2000);
    file(QStringLiteral("h2"), QStringLiteral("romagna.jpg"), 44.2, 12.0, 1000);
    file(QStringLiteral("h3"), QStringLiteral("milano.jpg"), 45.4, 9.2, 3000);
    core.pins().showsPins = true;
    // Loads all three pins, so that there is a full set to return to when a search ends.
    await(core.pins().refreshPinsFromDb());
    ASSERT_EQ(core.pins().gpsPins->size(), 3);

    // After the loop 160 ms have passed since the first key, more than the pause of 150. So each
    // key has to start the pause afresh, or a search would already have begun.
    for (const char *typed : {"r", "ro", "rom", "roma"}) {
        actions.setSearchText(QString::fromLatin1(typed));
        QTest::qWait(40);
    }
    EXPECT_TRUE(linesStarting(QStringLiteral("[SEARCH]")).isEmpty()) << "nothing before the pause";
    ASSERT_TRUE(searched());
    // Gives a surplus second search the time to appear in the log before the lines are counted.
    QTest::qWait(300);
    EXPECT_EQ(linesStarting(QStringLiteral("[SEARCH] \"")),
              QStringList{QStringLiteral("[SEARCH] \"roma\" → 2 trovati (2 con GPS)")});
    // "romagna" contains "roma", so both files are hits; h1 is the newer one and comes first.
    EXPECT_EQ(idsOf(core.view().filteredPins), (QStringList{"h1", "h2"}));
    EXPECT_TRUE(core.view().textSearchActive && core.view().mapFiltered);
    EXPECT_EQ(mapIds, (QStringList{"h1", "h2"}));

    // Emptying the field: no result, every pin back in the panel and on the
    // map, and the move the map makes for it is not taken as the user's.
    const int generation = core.view().searchGeneration;
    actions.setSearchText(QString());
    // Flags and result are back by the time the call returns; only the pins may take until the
    // wait below.
    EXPECT_FALSE(core.view().textSearchActive || core.view().mapFiltered || core.view().mapHiddenBySearch);
    EXPECT_TRUE(core.view().searchResults->isEmpty());
    EXPECT_TRUE(core.view().suppressNextMapMove);
    // A higher number lets a search begun earlier be told from the current state.
    EXPECT_GT(core.view().searchGeneration, generation);
    ASSERT_TRUE(QTest::qWaitFor([&]() { return core.view().filteredPins->size() == 3; }, 5000));
    EXPECT_EQ(mapIds.size(), 3);

    // A search whose query is still running when the field is emptied is
    // not shown when it ends; nor is one overtaken by a later search.
    async::launch(core.search().searchPins(QStringLiteral("roma")), QStringLiteral("test"));
    actions.setSearchText(QString());
    async::launch(core.search().searchPins(QStringLiteral("rom")), QStringLiteral("test"));
    async::launch(core.search().searchPins(QStringLiteral("milano")), QStringLiteral("test"));
    ASSERT_TRUE(QTest::qWaitFor([&]() { return core.view().textSearchActive; }, 5000));
    // Leaves the overtaken searches time to finish; "rom" would bring h1 and h2 if it were still
    // shown.
    QTest::qWait(300);
    EXPECT_EQ(idsOf(core.view().searchResults), QStringList{QStringLiteral("h3")});

    // Home puts the search away: the map, too, shows every pin again.
    await(core.search().searchPins(QStringLiteral("milano"), false));
    // The map has to be filtered first, or three pins after Home would prove nothing.
    ASSERT_EQ(mapIds, QStringList{QStringLiteral("h3")});
    actions.goHome();
    EXPECT_EQ(mapIds.size(), 3);
    EXPECT_EQ(core.view().filteredPins, core.pins().gpsPins);
}

TEST_F(SearchFieldTest, EmptyingTheFieldWhileAPlaceIsLookedUpDropsItsAnswer)
{
    file(QStringLiteral("h1"), QStringLiteral("bologna.jpg"), 44.5, 11.3, 2000);
    file(QStringLiteral("h2"), QStringLiteral("piazza.jpg"), 44.45, 11.4, 1000);
    core.searchLog().setLevel(1);
    QTcpSocket *held = nullptr;
    // The server keeps the socket and says nothing, so the test decides when the lookup ends.
    server.respond = [&held](QTcpSocket *socket, const GeocodeStandIn::Request &) { held = socket; };
    // The spy has to exist before the search, as it records only signals sent after it was made.
    QSignalSpy finished(&core.search(), &search::SearchController::placeLookupFinished);

    actions.submitSearch(QStringLiteral("Bologna"));
    // With the request at the server, the lookup is waiting for its answer; the text hits are
    // shown by then, without waiting for the place.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return held != nullptr; }, 5000));
    ASSERT_TRUE(core.view().textSearchActive);
    actions.setSearchText(QString());
    // A good answer, with h2 inside its box: if it were used, the map would move and h2 would join
    // the result.
    held->write(GeocodeStandIn::placeAnswer(kBologna));
    held->disconnectFromHost();
    // The signal comes for a dropped lookup too, so the checks below run after the answer was
    // dealt with.
    ASSERT_TRUE(finished.wait(5000));

    EXPECT_TRUE(logLines().contains(QStringLiteral("[GEO] ABORTED after HTTP (stale)")));
    EXPECT_TRUE(statements.isEmpty()) << statements.join('\n').toStdString();
    EXPECT_FALSE(core.view().geoPlace);
    EXPECT_FALSE(core.view().textSearchActive);
    EXPECT_TRUE(core.view().searchResults->isEmpty());
}

TEST_F(SearchFieldTest, APlaceMovesTheMapAndItsPhotosJoinTheResult)
{
    // h1 matches by name and lies in the box; h2 and h3 only lie in the box; h4, at latitude 41.9,
    // is outside it and must not join.
    file(QStringLiteral("h1"), QStringLiteral("bologna.jpg"), 44.5, 11.3, 2000);
    file(QStringLiteral("h2"), QStringLiteral("piazza.jpg"), 44.45, 11.4, 3000);
    file(QStringLiteral("h3"), QStringLiteral("torri.jpg"), 44.55, 11.35, 1000);
    file(QStringLiteral("h4"), QStringLiteral("roma.jpg"), 41.9, 12.5, 4000);
    server.answer = GeocodeStandIn::placeAnswer(kBologna);
    QSignalSpy finished(&core.search(), &search::SearchController::placeLookupFinished);
    // Read before anything runs: the last check wants it exactly two higher, one for each of the
    // two delays shortened in SetUp.
    const int versionBefore = core.thumbCache().progress().cacheVersion();

    actions.setSearchText(QStringLiteral("Bologna"));
    ASSERT_TRUE(finished.wait(8000));
    ASSERT_EQ(server.requests.size(), 1);
    EXPECT_TRUE(server.requests[0].target.startsWith("/v1/geocode/search?text=Bologna&"));
    // The corners go out with latitude before longitude, south-west first and north-east second.
    EXPECT_EQ(statements, QStringList{QStringLiteral("map.fitBounds([[44.4,11.2],[44.6,11.5]], {padding:[20,20]});")});
    EXPECT_TRUE(core.view().suppressNextMapMove);
    ASSERT_TRUE(core.view().searchKeepUntil);
    // Measures what is left of the time, some of which has already passed while the test waited,
    // hence a range and not one figure.
    const qint64 keep = QDateTime::currentDateTime().msecsTo(*core.view().searchKeepUntil);
    EXPECT_GT(keep, 1000);
    EXPECT_LE(keep, 2200);
    // Made of city and country, not of `formatted`, which would add the "BO".
    EXPECT_EQ(core.view().geoPlace, QStringLiteral("Bologna, Italia"));
    // Newest first, the text hit among the place's photos.
    EXPECT_EQ(idsOf(core.view().searchResults), (QStringList{"h2", "h1", "h3"}));
    EXPECT_EQ(core.view().filteredPins, core.view().searchResults);
    EXPECT_EQ(mapIds, (QStringList{"h2", "h1", "h3"}));
    // h1 was already found by its text, so h2 and h3 alone count as added: 1 + 2 = 3.
    EXPECT_TRUE(logLines().contains(QStringLiteral("[SEARCH] geo-merge \"Bologna\": +2 GPS → tot 3")));
    // The thumbnails made meanwhile are fetched again, twice.
    EXPECT_TRUE(QTest::qWaitFor(
        [&]() { return core.thumbCache().progress().cacheVersion() == versionBefore + 2; }, 3000));
}

TEST_F(SearchFieldTest, ExactModeComparesTheWholeNameAndTheToggleSearchesAgainWithoutALookup)
{
    file(QStringLiteral("h1"), QStringLiteral("img_0001.jpg"), QVariant(), QVariant());
    file(QStringLiteral("h2"), QStringLiteral("img_0001 copia.jpg"), QVariant(), QVariant());

    actions.submitSearch(QStringLiteral("IMG_0001"));
    ASSERT_TRUE(searched(1));
    // Sorted, because both files carry the same creation time.
    EXPECT_EQ(sortedIdsOf(core.view().searchResults), (QStringList{"h1", "h2"}));
    EXPECT_TRUE(QTest::qWaitFor([&]() { return server.requests.size() == 1; }, 5000)) << "Enter looks the place up";

    // The toggle: the same text again, by whole name, and no second lookup.
    actions.toggleExactSearch();
    // The toggle logs a summary of its own, the second in this test.
    ASSERT_TRUE(searched(2));
    // "IMG_0001" lacks the ".jpg", so it is no file's whole name.
    EXPECT_TRUE(core.view().searchResults->isEmpty());
    // Upper and lower case still count as equal in exact mode: this finds img_0001.jpg, but not
    // the copy with the longer name.
    actions.submitSearch(QStringLiteral("IMG_0001.JPG"));
    ASSERT_TRUE(searched(3));
    EXPECT_EQ(idsOf(core.view().searchResults), QStringList{QStringLiteral("h1")});
    // One line in all: the exact search without hits added none.
    EXPECT_EQ(linesStarting(QStringLiteral("SEARCH_EXACT")).join('\n').toStdString(),
              (QStringLiteral("SEARCH_EXACT hash=h1 name=img_0001.jpg path=") + userProfileDir()
               + QStringLiteral("/Pictures/img_0001.jpg"))
                  .toStdString());
    QTest::qWait(300);
    // Two texts entered, two requests; the toggle between them sent none, even after the extra 300
    // ms.
    EXPECT_EQ(server.requests.size(), 2);
}

TEST_F(SearchFieldTest, ABareFileTypeIsNotLookedUp)
{
    file(QStringLiteral("h1"), QStringLiteral("mappa.jpg"), QVariant(), QVariant());
    file(QStringLiteral("h2"), QStringLiteral("scan.pdf"), QVariant(), QVariant());
    // The blanks typed are part of the text searched, not of the type.
    const QList<std::pair<QString, qsizetype>> texts = {
        {QStringLiteral("jpg"), 1}, {QStringLiteral("JPG "), 0}, {QStringLiteral("PDF"), 1}};
    // searched() counts from one and sees the earlier rounds' lines as well, hence i + 1.
    for (qsizetype i = 0; i < texts.size(); ++i) {
        const auto &[text, hits] = texts[i];
        actions.submitSearch(text);
        ASSERT_TRUE(searched(i + 1)) << text.toStdString();
        EXPECT_EQ(core.view().searchResults->size(), hits) << text.toStdString();
    }
    // A text that merely holds a file type is a place name like any other.
    actions.submitSearch(QStringLiteral("jpg mappa"));
    // One request in all, so none of the three file types before it was sent.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return server.requests.size() == 1; }, 5000));
    // The path up to "text=" takes 24 characters and "jpg%20" six more, which makes 30.
    EXPECT_EQ(server.requests[0].target.left(30), QByteArray("/v1/geocode/search?text=jpg%20"));
}

TEST_F(SearchFieldTest, AHitAtZeroZeroIsListedButNotPlaced)
{
    file(QStringLiteral("h1"), QStringLiteral("mare_zero.jpg"), 0.0, 0.0, 3000);
    file(QStringLiteral("h2"), QStringLiteral("mare.jpg"), 44.1, 12.4, 2000);
    file(QStringLiteral("h3"), QStringLiteral("mare_senza.jpg"), QVariant(), QVariant(), 1000);
    // Set before the search for the sake of the [GPS_LIST] lines checked below.
    core.searchLog().setLevel(1);

    await(core.search().searchPins(QStringLiteral("mare"), false));
    // Position 0,0 is treated as no position: h1 stays in the list, but is neither sent to the map
    // nor counted among those with GPS.
    EXPECT_EQ(idsOf(core.view().filteredPins), (QStringList{"h1", "h2", "h3"}));
    EXPECT_EQ(mapIds, QStringList{QStringLiteral("h2")});
    const QStringList lines = logLines();
    EXPECT_TRUE(lines.contains(QStringLiteral("[SEARCH] \"mare\" → 3 trovati (1 con GPS)")));
    const qsizetype list = lines.indexOf(QStringLiteral("[GPS_LIST] --- GPS trovati (testo) ---"));
    // The lines after this one are read by their distance from it, so the test stops if it is
    // missing.
    ASSERT_GE(list, 0);
    // The blank before the name makes sure that it is the whole name; coordinates are written with
    // four decimals.
    EXPECT_TRUE(lines.value(list + 1).endsWith(QStringLiteral(" mare.jpg (44.1000,12.4000)")))
        << lines.value(list + 1).toStdString();
    EXPECT_EQ(lines.value(list + 2), QStringLiteral("[GPS_LIST] --- FINE (1 GPS) ---"));
}

TEST_F(SearchFieldTest, HitsWithoutAPositionHideTheMapUnlessItWasJustShown)
{
    file(QStringLiteral("h1"), QStringLiteral("nota.pdf"), QVariant(), QVariant());
    file(QStringLiteral("h2"), QStringLiteral("mare.jpg"), 44.1, 12.4);
    actions.toggleMapPanel();
    ASSERT_TRUE(core.view().showMapPanel);

    // Hits with a position keep the map.
    actions.submitSearch(QStringLiteral("mare"));
    ASSERT_TRUE(searched(1));
    EXPECT_TRUE(core.view().showMapPanel);
    EXPECT_FALSE(core.view().mapHiddenBySearch);

    // None with a position: the map makes room for the list.
    actions.submitSearch(QStringLiteral("nota"));
    ASSERT_TRUE(searched(2));
    // The panel closes and the flag notes that the search did it.
    EXPECT_FALSE(core.view().showMapPanel);
    EXPECT_TRUE(core.view().mapHiddenBySearch);
    EXPECT_EQ(mapIds, QStringList{QStringLiteral("h2")}) << "the map keeps what it showed";

    // Showing the map again ends that search instead of repeating it.
    actions.toggleMapPanel();
    EXPECT_TRUE(core.view().showMapPanel);
    EXPECT_FALSE(core.view().textSearchActive);
    EXPECT_TRUE(core.view().searchText.isEmpty());
    // Longer than the pause in typing, so a repeated search would be in the log by now; the count
    // stays at 2.
    QTest::qWait(600);
    EXPECT_EQ(linesStarting(QStringLiteral("[SEARCH] \"")).size(), 2);

    // Shown again while a text stands in the field: the search runs again
    // after a moment and keeps the map even without positions.
    actions.goHome();
    // Written straight into the view, so no pause in typing starts and only the toggle can bring
    // the search about.
    core.view().searchText = QStringLiteral("nota");
    actions.toggleMapPanel();
    EXPECT_FALSE(core.view().textSearchActive) << "not at once";
    ASSERT_TRUE(QTest::qWaitFor([&]() { return core.view().textSearchActive; }, 5000));
    // The same text closed the map above; opened by hand just before the search, the map stays.
    EXPECT_TRUE(core.view().showMapPanel);
    EXPECT_FALSE(core.view().mapHiddenBySearch);
    EXPECT_EQ(idsOf(core.view().filteredPins), QStringList{QStringLiteral("h1")});
}

TEST_F(SearchFieldTest, AReloadedPageGetsTheSearchBackWithoutALookup)
{
    file(QStringLiteral("h1"), QStringLiteral("bologna.jpg"), 44.5, 11.3);
    core.pins().showsPins = true;
    // Set without setSearchText, so that the search can come only from the finished page.
    core.view().searchText = QStringLiteral("bologna");
    await(core.mapLink().onPageFinished());
    EXPECT_TRUE(linesStarting(QStringLiteral("[SEARCH] \"")).isEmpty()) << "not at once";
    ASSERT_TRUE(searched(1));
    EXPECT_EQ(idsOf(core.view().filteredPins), QStringList{QStringLiteral("h1")});
    // A lookup would follow the search, so the server is given 300 ms before its list is checked.
    QTest::qWait(300);
    EXPECT_TRUE(server.requests.isEmpty());
}

TEST_F(SearchFieldTest, TheShownResultIsExportedOnlyWhileThereIsOne)
{
    file(QStringLiteral("h1"), QStringLiteral("roma.jpg"), 41.9, 12.5);
    EXPECT_FALSE(WindowActions::searchExportOffered(core));
    // A text of blanks gives no notice, just as no text would.
    core.view().searchText = QStringLiteral("   ");
    EXPECT_FALSE(await(actions.exportSearchResults()));

    actions.submitSearch(QStringLiteral("Roma 2023!"));
    // The summary line is logged for a search without hits too, so it can be awaited here.
    ASSERT_TRUE(searched(1));
    EXPECT_FALSE(WindowActions::searchExportOffered(core)) << "nothing found, nothing to export";
    actions.submitSearch(QStringLiteral("roma"));
    ASSERT_TRUE(searched(2));
    ASSERT_TRUE(WindowActions::searchExportOffered(core));
    const std::optional<QString> notice = await(actions.exportSearchResults());
    ASSERT_TRUE(notice);
    const QString path = platform::current().userFolder(platform::UserFolder::Desktop)
                         + QStringLiteral("/ombrisca_search_roma.json");
    EXPECT_TRUE(notice->startsWith(QStringLiteral("✅ Export: 1 righe → "))) << notice->toStdString();
    // The copy's path contains "roma" as well, but the name matched first, so copies_path stays at
    // 0.
    EXPECT_TRUE(notice->contains(QStringLiteral("breakdown: {name: 1, copies_path: 0, description: 0, tag: 0}")));
    QFile report(path);
    ASSERT_TRUE(report.open(QIODevice::ReadOnly)) << path.toStdString();
    // The report carries the text of the last search, not the earlier one that found nothing.
    EXPECT_EQ(QJsonDocument::fromJson(report.readAll()).object().value(QStringLiteral("query")).toString(),
              QStringLiteral("roma"));
}

} // namespace
