#include "core/geo/area_selection.h"

#include "core/geo/geotagger.h"

#include "core/base/log_service.h"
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

#include <gtest/gtest.h>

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
        core.setDb(catalogue::openCatalogue(catalogue::defaultCataloguePath()));
        core.setPrefs(std::make_unique<DbPrefs>(*core.db()));
        core.pins().showsPins = true;
        core.view().mapReady = true;
        core.view().showMapPanel = true;
        // The page's first report (its initial view) is behind us.
        core.view().mapEventsArmed = true;
        core.onHostCreated(Ombrisca::StartupScan::Off);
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
    qint64 file(const QString &hash, std::optional<std::pair<double, double>> at, qint64 created, int type = 0)
    {
        return await(core.db()->execute(
                         QStringLiteral("INSERT INTO files (hash, name, size, media_type, created_at, lat, lng) "
                                        "VALUES (?, ?, 10, ?, ?, ?, ?)"),
                         sql::params(hash, hash + QStringLiteral(".jpg"), type, created,
                                     at ? QVariant(at->first) : QVariant(), at ? QVariant(at->second) : QVariant())))
            .lastInsertId;
    }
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
        QSignalSpy done(&area(), &geo::AreaSelection::filterFinished);
        area().onAreaMessage(QLatin1String(type), latMin, latMax, lngMin, lngMax);
        // A search narrowed at once ends before this returns.
        ASSERT_TRUE(!done.isEmpty() || done.wait(3'000)) << type;
    }
    void later(int ms) { clock = clock.addMSecs(ms); }

    QDateTime clock = QDateTime::currentDateTime();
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
    EXPECT_LT(took.elapsed(), geo::AreaSelection::kDebounceMs);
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
    EXPECT_EQ(v->copies, 1);
    EXPECT_FALSE(v->isSafe);
    EXPECT_EQ(v->path, QString()) << "its only copy is missing";
    EXPECT_EQ(v->mediaType, QStringLiteral("video"));
    // The map shows the same pins, and their thumbnails are asked for.
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(recordIds(sent.first()), (QStringList{"video", "photo"}));
    EXPECT_EQ(sent.first().at(1).value<geo::PinLoader::MapUpdate>(), geo::PinLoader::MapUpdate::Replace);
    ASSERT_EQ(visible.size(), 1);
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

} // namespace
