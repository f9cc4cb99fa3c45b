/*
 * Drives the area selection the way the map page does, with select, move and zoom messages, and
 * checks the pins listed in the side panel against the records sent to the map. A real core runs
 * on a catalogue in a test profile; file() and copy() fill it, report() sends a message and waits
 * for its filter to finish. Drawn areas are answered at once, while moves wait for a pause and may
 * first close a detail or the volume browser. The later tests compare answers made from the pins
 * in memory with the catalogue's own, and check when each source is used.
 */
#include "core/geo/area_selection.h"

#include "core/geo/geotagger.h"

#include "core/base/log_service.h"
#include "core/geo/area_queries.h"
#include "core/geo/map_records.h"
#include "core/platform/platform.h"
#include "core/catalogue/catalogue.h"
#include "core/geo/map_link.h"
#include "core/geo/map_view_state.h"
#include "core/geo/pin_loader.h"
#include "core/geo/side_panel_view.h"
#include "core/lifecycle/ombrisca.h"
#include "core/lifecycle/window_actions.h"
#include "core/platform/app_paths.h"
#include "support/test_support.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <cmath>

using namespace ombrisca;
using ombrisca::test::await;

namespace {

class AreaSelectionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LogService::resetForTesting();
        LogService::init(ensureAppDataDir);
        // The order counts: the preferences are built on *core.db(), so the database goes in
        // first, and both are in place before onHostCreated().
        core.setDb(catalogue::openCatalogue(catalogue::defaultCataloguePath()));
        core.setPrefs(std::make_unique<DbPrefs>(*core.db()));
        core.pins().showsPins = true;
        core.view().mapReady = true;
        core.view().showMapPanel = true;
        // The page's first report (its initial view) is behind us.
        core.view().mapEventsArmed = true;
        core.onHostCreated(Ombrisca::StartupScan::Off);
        // From here the test's clock decides how old an open detail, the volume browser or a
        // search fit is.
        area().now = [this]() { return clock; };
        exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from, is_backup) VALUES "
                            "(1, 'PC', '/', '/Foto', 0), (2, 'Backup', '/', '/Copia', 1)"));
    }
    void TearDown() override
    {
        core.onHostDestroyed();
        LogService::resetForTesting();
    }

    geo::AreaSelection &area() { return core.areaSelection(); }
    void exec(const QString &text, const sql::Params &params = {}) { await(core.db()->execute(text, params)); }
    // The hash doubles as the pin's id and, with .jpg, as its name. Types used below are 0 photo,
    // 1 video, 2 audio and 3 document. Returns the row id that copy() needs.
    qint64 file(const QString &hash, std::optional<std::pair<double, double>> at, qint64 created, int type = 0)
    {
        return await(core.db()->execute(
                         QStringLiteral("INSERT INTO files (hash, name, size, media_type, created_at, lat, lng) "
                                        "VALUES (?, ?, 10, ?, ?, ?, ?)"),
                         sql::params(hash, hash + QStringLiteral(".jpg"), type, created,
                                     at ? QVariant(at->first) : QVariant(), at ? QVariant(at->second) : QVariant())))
            .lastInsertId;
    }
    // Without a volume it makes a phone copy, whose device id contains the path, so two phone
    // copies of one file come from two devices. Status 2 is a missing copy; the tests give backup
    // copies 0.
    void copy(qint64 fileId, std::optional<qint64> volume, const QString &path, int status = 1)
    {
        exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, ?, ?, ?, ?)"),
             sql::params(fileId, volume ? QString::number(*volume) : QStringLiteral("phone-%1").arg(path), path,
                         status, volume ? QVariant(*volume) : QVariant()));
    }
    static QStringList ids(const geo::Pins &pins)
    {
        QStringList list;
        for (const geo::PinRef &pin : pins)
            list << pin->id.toString();
        return list;
    }
    QStringList listed() const { return ids(*core.view().filteredPins); }
    // The ids of the pins of one map update.
    static QStringList recordIds(const QList<QVariant> &update)
    {
        QStringList list;
        for (const QJsonValue &record : QJsonDocument::fromJson(update.at(0).toByteArray()).array())
            list << record.toObject().value(QLatin1String("id")).toString();
        return list;
    }
    // Sends a message and waits for the filter it leads to.
    void report(const char *type, double latMin, double latMax, double lngMin, double lngMax)
    {
        // The spy must exist before the message goes out, since a filter may finish inside the
        // call. A failed ASSERT leaves only this helper, not the test, so the checks after it
        // would still run on the old listing.
        QSignalSpy done(&area(), &geo::AreaSelection::filterFinished);
        area().onAreaMessage(QLatin1String(type), latMin, latMax, lngMin, lngMax);
        // A search narrowed at once ends before this returns.
        ASSERT_TRUE(!done.isEmpty() || done.wait(3'000)) << type;
    }
    // Moves the test's clock only. Real timers such as the debounce are not advanced by it, which
    // is why tests shorten them with setDebounceMs().
    void later(int ms) { clock = clock.addMSecs(ms); }

    QDateTime clock = QDateTime::currentDateTime();
    // Stands before core so that the folder with the open catalogue outlives it.
    test::TempProfile profile;
    Ombrisca core;
};

// Around Bologna (44.5, 11.3): a photo and a video inside, a document and an
// audio file inside too, a photo far away.
TEST_F(AreaSelectionTest, ADrawnAreaListsItsPhotosAndVideosAtOnce)
{
    const qint64 photo = file(QStringLiteral("photo"), std::pair{44.49, 11.34}, 1'000);
    const qint64 video = file(QStringLiteral("video"), std::pair{44.51, 11.30}, 2'000, 1);
    file(QStringLiteral("doc"), std::pair{44.50, 11.31}, 3'000, 3);
    file(QStringLiteral("song"), std::pair{44.50, 11.32}, 4'000, 2);
    file(QStringLiteral("rome"), std::pair{41.9, 12.5}, 5'000);
    // Four copies that count as three: volume 1, volume 2, and the two on the phone together as
    // one. The video's only copy is missing, which leaves it without a path.
    copy(photo, 1, QStringLiteral("a/photo.jpg"));
    copy(photo, 2, QStringLiteral("b/photo.jpg"), 0);
    copy(photo, std::nullopt, QStringLiteral("DCIM/1.jpg"));
    copy(photo, std::nullopt, QStringLiteral("DCIM/2.jpg"));
    copy(video, 1, QStringLiteral("gone/video.mp4"), 2);
    QSignalSpy sent(&core.pins(), &geo::PinLoader::mapPinsReady);
    QSignalSpy visible(&area(), &geo::AreaSelection::visiblePinsShown);

    QElapsedTimer took;
    took.start();
    report("select", 44.4, 44.6, 11.2, 11.4);
    // Finishing in less than the pause proves that a drawn area does not go through it.
    EXPECT_LT(took.elapsed(), geo::AreaSelection::kDebounceMs);
    // Newest first, so the video of 2000 precedes the photo of 1000. The document and the song lie
    // inside too but are left out for their type, Rome for its position.
    EXPECT_EQ(listed(), (QStringList{"video", "photo"}));
    EXPECT_TRUE(core.view().mapFiltered);
    EXPECT_EQ(geo::panelListing(core.view(), core.pins().recentFiles).kind, geo::PanelKind::MapArea);
    EXPECT_EQ(core.view().areaLatMin, 44.4);
    EXPECT_EQ(core.view().areaLngMax, 11.4);
    const geo::PinRef &p = core.view().filteredPins->at(1);
    EXPECT_EQ(p->copies, 3); // two volumes, the phone's copies once
    EXPECT_TRUE(p->isSafe);
    EXPECT_FALSE(p->path.isEmpty());
    EXPECT_EQ(p->mediaType, QStringLiteral("photo"));
    const geo::PinRef &v = core.view().filteredPins->at(0);
    // A missing copy still counts here, though it gives no path to open.
    EXPECT_EQ(v->copies, 1);
    EXPECT_FALSE(v->isSafe);
    EXPECT_EQ(v->path, QString()) << "its only copy is missing";
    EXPECT_EQ(v->mediaType, QStringLiteral("video"));
    // The map shows the same pins, and their thumbnails are asked for.
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(recordIds(sent.first()), (QStringList{"video", "photo"}));
    EXPECT_EQ(sent.first().at(1).value<geo::PinLoader::MapUpdate>(), geo::PinLoader::MapUpdate::Replace);
    ASSERT_TRUE(!visible.isEmpty() || visible.wait(3'000));
    EXPECT_EQ(visible.first().at(0).toStringList(), (QStringList{"video", "photo"}));
    EXPECT_TRUE(LogService::tail().contains(QStringLiteral("[applyFilter] setPins 2 pin → mappa")));

    // The deselect click: every photo and video with a position, no filter.
    report("select", -90, 90, -180, 180);
    EXPECT_EQ(listed(), (QStringList{"rome", "video", "photo"}));
    EXPECT_FALSE(core.view().mapFiltered);
    EXPECT_EQ(geo::panelListing(core.view(), core.pins().recentFiles).kind, geo::PanelKind::WithPosition);
}

TEST_F(AreaSelectionTest, MovesWaitForAPauseAndOnlyTheLastIsQueried)
{
    file(QStringLiteral("a"), std::pair{10.0, 10.0}, 1);
    file(QStringLiteral("b"), std::pair{20.0, 20.0}, 2);
    QSignalSpy done(&area(), &geo::AreaSelection::filterFinished);
    QElapsedTimer took;
    took.start();
    area().onAreaMessage(QStringLiteral("move"), 0, 5, 0, 5);
    QTest::qWait(200);
    area().onAreaMessage(QStringLiteral("zoom"), 5, 15, 5, 15);
    QTest::qWait(200);
    area().onAreaMessage(QStringLiteral("move"), 15, 25, 15, 25);
    ASSERT_TRUE(done.wait(3'000));
    // The messages go out at about 0, 200 and 400 ms and each restarts the pause, so the filter
    // cannot end before 400 ms plus a whole pause. The 50 ms taken off allow for timer tolerance.
    EXPECT_GE(took.elapsed(), 400 + geo::AreaSelection::kDebounceMs - 50);
    EXPECT_FALSE(done.wait(1'000)) << "one query for the three moves";
    EXPECT_EQ(done.size(), 1);
    EXPECT_EQ(listed(), QStringList{"b"});
    EXPECT_EQ(core.view().areaLatMin, 15);
}

TEST_F(AreaSelectionTest, APinClickAbsorbsOneMoveAndALaterMoveClosesTheDetail)
{
    file(QStringLiteral("a"), std::pair{10.0, 10.0}, 1);
    await(core.pins().refreshPinsFromDb());
    area().setDebounceMs(50);
    await(core.mapLink().onPinClicked(QStringLiteral("a")));
    ASSERT_TRUE(core.view().selectedPin);
    ASSERT_TRUE(core.view().suppressNextMapMove);
    // Sets the clock to the moment of opening, so that the later() steps add up exactly: 300 ms,
    // then 1300, then 2500, against a limit of 2000.
    clock = *core.view().detailOpenedAt;

    // The move the click caused: ignored, nothing queried.
    QSignalSpy done(&area(), &geo::AreaSelection::filterFinished);
    later(300);
    area().onAreaMessage(QStringLiteral("move"), 0, 20, 0, 20);
    EXPECT_FALSE(area().debouncePending());
    EXPECT_FALSE(core.view().suppressNextMapMove);
    EXPECT_TRUE(core.view().selectedPin);
    EXPECT_TRUE(LogService::tail().contains(QStringLiteral("[MAP] move sopresso da _suppressNextMapMove")));

    // Within two seconds of the opening the detail stays.
    later(1'000);
    report("move", 0, 20, 0, 20);
    EXPECT_TRUE(core.view().selectedPin);

    // 2.5 s after: the user moved on.
    later(1'200);
    report("zoom", 0, 20, 0, 20);
    EXPECT_FALSE(core.view().selectedPin);
    EXPECT_TRUE(LogService::tail().contains(QStringLiteral("[MAP] zoom chiude dettaglio (sinceDetail=2500ms > 2000)")));
}

TEST_F(AreaSelectionTest, ADetailFromTheAtRiskListBeingPlacedOrWithTheMapHiddenStaysOpen)
{
    file(QStringLiteral("a"), std::pair{10.0, 10.0}, 1);
    await(core.pins().refreshPinsFromDb());
    area().setDebounceMs(50);
    const geo::PinRef pin = core.pins().gpsPins->first();
    // Opened from the at-risk list, which the detail steps through.
    core.view().detailNavList = geo::makePinList({pin});
    core.windowActions().openDetail(pin);
    // A minute is far beyond the two-second limit, so only the list the detail came from can be
    // keeping it open.
    later(60'000);
    report("move", 0, 20, 0, 20);
    EXPECT_EQ(core.view().selectedPin, pin);

    // The detail of a file waiting to be placed by a click on the map.
    core.windowActions().closeDetail();
    core.windowActions().openDetail(pin);
    core.geotagger().startGeotag(QStringLiteral("a"), QStringLiteral("a.jpg"));
    later(5'000);
    report("move", 0, 20, 0, 20);
    EXPECT_EQ(core.view().selectedPin, pin);
    core.geotagger().cancelGeotag();

    // No later() is needed after this: the clock already stands 65 s past its start, so the detail
    // counts as old. What holds it open is the hidden map alone, and showing the map again lets
    // the same move close it.
    core.windowActions().openDetail(pin);
    core.view().showMapPanel = false;
    report("move", 0, 20, 0, 20);
    EXPECT_EQ(core.view().selectedPin, pin);
    core.view().showMapPanel = true;
    report("move", 0, 20, 0, 20);
    EXPECT_FALSE(core.view().selectedPin);
}

TEST_F(AreaSelectionTest, AMoveLeavesTheVolumeBrowserUnlessItHasJustOpened)
{
    area().setDebounceMs(50);
    core.windowActions().toggleBrowserMode();
    ASSERT_TRUE(core.view().browserMode);
    clock = *core.view().browserNavAt;
    // One second after the browser opened a move leaves it alone; 1600 ms after, in the next step,
    // a move closes it.
    later(1'000);
    report("move", 0, 20, 0, 20);
    EXPECT_TRUE(core.view().browserMode);
    later(600);
    report("move", 0, 20, 0, 20);
    EXPECT_FALSE(core.view().browserMode);
}

// With a search shown, the map narrows the result to its hits in view,
// followed by the hits without a position; never while the search's own
// fit settles.
TEST_F(AreaSelectionTest, MovesNarrowASearchResult)
{
    // The name decides the search and the position the narrowing: monti shares Bologna's position
    // but is no hit, and mare_zero at (0, 0) is treated like mare_nowhere, as having no position.
    file(QStringLiteral("mare_bologna"), std::pair{44.5, 11.3}, 4);
    file(QStringLiteral("mare_roma"), std::pair{41.9, 12.5}, 3);
    file(QStringLiteral("mare_nowhere"), std::nullopt, 2);
    file(QStringLiteral("mare_zero"), std::pair{0.0, 0.0}, 1);
    file(QStringLiteral("monti"), std::pair{44.5, 11.3}, 5);
    await(core.search().searchPins(QStringLiteral("mare"), false));
    ASSERT_TRUE(core.view().textSearchActive);
    ASSERT_EQ(listed().size(), 4);
    area().setDebounceMs(50);
    QSignalSpy sent(&core.pins(), &geo::PinLoader::mapPinsReady);

    report("zoom", 44, 45, 11, 12);
    EXPECT_EQ(listed(), (QStringList{"mare_bologna", "mare_nowhere", "mare_zero"}));
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(recordIds(sent.takeFirst()), QStringList{"mare_bologna"});
    EXPECT_TRUE(core.view().textSearchActive);

    // No hit there: the whole result is listed and the map is emptied.
    report("move", 60, 61, 20, 21);
    EXPECT_EQ(listed().size(), 4);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_TRUE(recordIds(sent.takeFirst()).isEmpty());

    // A geocoding fit keeps the result whole for its 2.2 s, map untouched.
    core.view().searchKeepUntil = clock.addMSecs(2'200);
    // Leaves 1200 ms of the 2200, so the move changes nothing. The 1500 ms added afterwards pass
    // the end by 300, and the same rectangle then narrows the result.
    later(1'000);
    report("move", 44, 45, 11, 12);
    EXPECT_EQ(listed().size(), 4);
    EXPECT_TRUE(sent.isEmpty());
    later(1'500);
    report("move", 44, 45, 11, 12);
    EXPECT_EQ(listed().size(), 3);
    EXPECT_EQ(sent.size(), 1);

    // A drawn area narrows the same way, at once.
    report("select", 41, 42, 12, 13);
    EXPECT_EQ(listed(), (QStringList{"mare_roma", "mare_nowhere", "mare_zero"}));
}

// Every field of a pin, to compare two answers with a readable difference.
QStringList described(const geo::Pins &pins)
{
    // One line of text for each pin, so a failed comparison shows the field that differs.
    // Seventeen digits tell any two doubles apart, and the number before the tags tells no tag
    // from one empty tag. The first arg() call fills %1 to %9, the second %10 to %15.
    QStringList lines;
    for (const geo::PinRef &pin : pins) {
        lines << QStringLiteral("%1 path=%2 name=%3 at=%4,%5 created=%6 copies=%7 safe=%8 size=%9 desc=%10 tags=%11 "
                                "type=%12 volume=%13 scan=%14 root=%15")
                     .arg(pin->id.toString(), pin->path, pin->name, QString::number(pin->lat, 'g', 17),
                          QString::number(pin->lng, 'g', 17),
                          pin->createdAt ? QString::number(*pin->createdAt) : QStringLiteral("none"),
                          QString::number(pin->copies), QString::number(pin->isSafe), QString::number(pin->size))
                     .arg(pin->description, QString::number(pin->tags.size()) + QLatin1Char(':') + pin->tags.join(u'|'),
                          pin->mediaType,
                          pin->bestVolumeId ? QString::number(*pin->bestVolumeId) : QStringLiteral("none"),
                          pin->scanFrom().value_or(QStringLiteral("none")),
                          pin->rootPath().value_or(QStringLiteral("none")));
    }
    return lines;
}

// The window's answer for an area, whether from the pins it holds or from
// the catalogue, is the catalogue's own: a rectangle's edges, (0, 0), the
// best of several copies, files without a copy on a PC, a live pin of a
// watched folder, and files placed by a geotag after the pins were read.
TEST_F(AreaSelectionTest, TheHeldPinsAnswerAsTheCatalogueDoes)
{
    const paths::PathStyle style = platform::current().pathStyle();
    // Volume 3 is connected on the profile's drive: its copies come before
    // those of volume 1, after those of the backup volume 2.
    exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from, is_backup) VALUES "
                        "(3, 'Disco', '/mnt', '/mnt/Foto', 0)"));
    // Makes volume 3 the only connected one; volumes 1 and 2 exist as rows without an entry here.
    core.volumeRoots.insert(3, paths::volumeRootFor(style, userProfileDir() + QStringLiteral("/Disco")));
    // The nearest doubles outside the rectangle: 44.0 and 12.0 themselves belong to it, and the
    // very next value must not.
    const double below = std::nextafter(44.0, 0.0);
    const double beyond = std::nextafter(12.0, 13.0);
    struct Placed
    {
        const char *hash;
        double lat;
        double lng;
        int type;
    };
    // Four files sit exactly on the edges and two just beyond them, two have types the map does
    // not list, and equator shows that a single zero coordinate is still a position. The last ones
    // are for copies, ties and geotags.
    const Placed placedFiles[] = {
        {"edge_south", 44.0, 11.5, 0},    {"edge_north", 45.0, 11.5, 1},  {"edge_west", 44.5, 11.0, 0},
        {"edge_east", 44.5, 12.0, 0},     {"out_south", below, 11.5, 0},  {"out_east", 44.5, beyond, 0},
        {"document", 44.5, 11.5, 3},      {"audio", 44.5, 11.5, 2},       {"zero", 0.0, 0.0, 0},
        {"equator", 0.0, 0.5, 0},         {"several", 44.2, 11.2, 0},     {"profile", 44.3, 11.3, 1},
        {"phone_only", 44.4, 11.4, 0},    {"no_copy", 44.6, 11.6, 0},     {"tie_a", 44.7, 11.7, 0},
        {"tie_b", 44.7, 11.7, 0},         {"to_move", 40.0, 9.0, 0},
    };
    qint64 created = 1'000;
    QHash<QString, qint64> ids;
    for (const Placed &f : placedFiles) {
        const QString hash = QString::fromLatin1(f.hash);
        const bool tie = hash.startsWith(u"tie");
        // Only the branch taken is evaluated, so the ties share 50000 without advancing the
        // counter: no_copy gets 15000 and to_move, listed after the ties, 16000. The order of the
        // answers rests on this.
        ids[hash] = file(hash, std::pair{f.lat, f.lng}, tie ? 50'000 : created += 1'000, f.type);
        copy(ids[hash], 1, QStringLiteral("Foto/%1.jpg").arg(hash));
    }
    const qint64 undated = await(core.db()->execute(QStringLiteral(
        "INSERT INTO files (hash, name, media_type, lat, lng, description) VALUES "
        "('undated', 'undated.jpg', 0, 44.8, 11.8, 'senza data')"))).lastInsertId;
    copy(undated, 2, QStringLiteral("Copia/undated.jpg"));
    const qint64 unplaced = file(QStringLiteral("to_place"), std::nullopt, 99'000);
    copy(unplaced, 1, QStringLiteral("Foto/to_place.jpg"));
    // Several copies: a missing one, one on volume 1, one on the backup, two
    // on the phone; the backup's is the best.
    copy(ids["several"], 1, QStringLiteral("gone/several.jpg"), 2);
    // Together with the volume 1 copy from the loop this makes five rows, yet the pin counts
    // three: volume 1, volume 2 and the phone once.
    copy(ids["several"], 2, QStringLiteral("Copia/several.jpg"), 0);
    copy(ids["several"], std::nullopt, QStringLiteral("DCIM/several1.jpg"));
    copy(ids["several"], std::nullopt, QStringLiteral("DCIM/several2.jpg"));
    copy(ids["profile"], 3, QStringLiteral("Foto/profile.jpg"));
    exec(QStringLiteral("DELETE FROM copies WHERE file_id IN (?, ?)"), sql::params(ids["phone_only"], ids["no_copy"]));
    copy(ids["phone_only"], std::nullopt, QStringLiteral("DCIM/phone_only.jpg"));
    exec(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (?, 'zeta'), (?, 'alfa'), (?, 'mare')"),
         sql::params(ids["several"], ids["several"], ids["edge_west"]));
    exec(QStringLiteral("UPDATE files SET description = 'portici' WHERE id = ?"), sql::params(ids["edge_east"]));

    // However busy the machine, the pins answer wherever they can.
    area().setWorkerWaitMs(10'000);
    const geo::area_queries::Area rectangle{44.0, 45.0, 11.0, 12.0};
    const geo::area_queries::Area aroundZero{-1, 1, -1, 1};
    const geo::area_queries::Area world{-90, 90, -180, 180};
    const geo::area_queries::Area nowhere{60, 61, 20, 21};
    QSignalSpy sent(&core.pins(), &geo::PinLoader::mapPinsReady);
    // Asks for four areas and compares each answer with a fresh query of the catalogue, field by
    // field and then byte by byte in the records for the map. fromPins says which source must have
    // answered; without it a silent fall back to the catalogue would make the comparison pass
    // trivially.
    const auto check = [&](bool fromPins, const char *when) {
        for (const geo::area_queries::Area &a : {rectangle, aroundZero, world, nowhere}) {
            SCOPED_TRACE(testing::Message() << when << ": " << a.latMin << ".." << a.latMax);
            sent.clear();
            report("select", a.latMin, a.latMax, a.lngMin, a.lngMax);
            EXPECT_EQ(area().lastAreaFromPins(), fromPins);
            const geo::DrivePreference preference = geo::drivePreference(style, userProfileDir(), core.volumeRoots);
            const geo::Pins expected = await(core.db()->readOnly(
                [a, preference](sql::Connection &c) { return geo::area_queries::filesInArea(c, a, preference); }));
            EXPECT_EQ(described(*core.view().filteredPins), described(expected));
            ASSERT_FALSE(sent.isEmpty());
            EXPECT_EQ(sent.last().at(0).toByteArray(), geo::pinRecordsJson(expected));
        }
    };

    check(false, "before the first read");
    report("select", 44.0, 45.0, 11.0, 12.0);
    // The ties at 50000 lead, then the dates go down from no_copy at 15000 to edge_south at 2000.
    // The file without a date comes last.
    EXPECT_EQ(listed(), (QStringList{"tie_a", "tie_b", "no_copy", "phone_only", "profile", "several", "edge_east",
                                     "edge_west", "edge_north", "edge_south", "undated"}));
    const auto listedPin = [this](const char *hash) {
        for (const geo::PinRef &pin : *core.view().filteredPins) {
            if (pin->id == QLatin1String(hash))
                return pin;
        }
        return geo::PinRef();
    };
    // Stops here if a pin is not listed, because the helper then returns an empty reference that
    // the lines below would dereference.
    ASSERT_TRUE(listedPin("several") && listedPin("profile") && listedPin("phone_only"));
    EXPECT_EQ(listedPin("several")->path, QStringLiteral("Copia/several.jpg"));
    EXPECT_EQ(listedPin("several")->copies, 3);
    EXPECT_EQ(listedPin("several")->tags, (QStringList{"alfa", "zeta"}));
    EXPECT_EQ(listedPin("profile")->path, QStringLiteral("Foto/profile.jpg"));
    EXPECT_EQ(listedPin("profile")->bestVolumeId, 3);
    EXPECT_FALSE(listedPin("phone_only")->hasPc());
    report("select", -1, 1, -1, 1);
    EXPECT_EQ(listed(), QStringList{"equator"}) << "(0, 0) is no position";

    await(core.pins().refreshPinsFromDb());
    check(true, "with the pins read");

    // A photo copied into a watched folder: on the map, not in the catalogue.
    core.pins().addLivePin(userProfileDir() + QStringLiteral("/Pictures/new.jpg"), 44.5, 11.5, 123'000);
    // The live pin lies inside the rectangle but has no row, and the expected answer still comes
    // from the catalogue, so the pins in memory must answer without it.
    check(true, "with a live pin");

    // Placed by a geotag: one file moved into the rectangle, one placed
    // there for the first time. The pins no longer hold the catalogue.
    for (const auto &[hash, lat] : {std::pair{"to_move", 44.9}, std::pair{"to_place", 44.95}}) {
        core.geotagger().startGeotag(QString::fromLatin1(hash), QStringLiteral("%1.jpg").arg(QLatin1String(hash)));
        await(core.geotagger().applyGeotag(lat, 11.9));
    }
    // The geotags changed positions in the catalogue after the pins were read, so answering from
    // them would miss both files. Reading the pins again, further down, makes them usable once
    // more.
    check(false, "after a geotag");
    report("select", 44.0, 45.0, 11.0, 12.0);
    // to_place leads with its date of 99000; to_move, at 16000, falls between the ties and
    // no_copy.
    EXPECT_EQ(listed().mid(0, 5), (QStringList{"to_place", "tie_a", "tie_b", "to_move", "no_copy"}));
    await(core.pins().refreshPinsFromDb());
    check(true, "read again");
}

// A move never waits behind a long job of the catalogue's worker (a write,
// most likely): the catalogue answers beside it.
TEST_F(AreaSelectionTest, AMoveDoesNotWaitForTheCataloguesWorker)
{
    file(QStringLiteral("a"), std::pair{44.5, 11.5}, 1);
    file(QStringLiteral("b"), std::pair{41.9, 12.5}, 2);
    await(core.pins().refreshPinsFromDb());
    // A long wait makes sure of an answer from the pins first, so that the different source seen
    // later can only be due to the busy worker.
    area().setWorkerWaitMs(10'000);
    report("select", 44, 45, 11, 12);
    ASSERT_TRUE(area().lastAreaFromPins());

    area().setWorkerWaitMs(geo::AreaSelection::kWorkerWaitMs);
    // Not awaited, so the worker is still asleep when the area is asked for.
    auto busy = core.db()->run([](sql::Connection &) { QThread::msleep(1'500); });
    QElapsedTimer took;
    took.start();
    report("select", 44, 45, 11, 12);
    // Below the 1500 ms the worker sleeps, so the answer cannot have waited for it to finish.
    EXPECT_LT(took.elapsed(), 1'000);
    EXPECT_FALSE(area().lastAreaFromPins());
    EXPECT_EQ(listed(), QStringList{"a"});
    // Lets the job end before TearDown takes the core apart.
    await(std::move(busy));
}

} // namespace
