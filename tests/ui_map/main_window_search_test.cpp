// The search field end to end: the real window with its map over tiles from
// a local stand-in and a stand-in for the geocoding service. A town's name
// typed in the field finds the file named after it, moves the map to the
// town and merges the photos taken there into the list and onto the map;
// the counter's right click exports the result; emptying the field brings
// every pin back.

#include "core/base/i18n.h"
#include "core/base/log_service.h"
#include "core/catalogue/catalogue.h"
#include "core/geo/pin_loader.h"
#include "core/lifecycle/ombrisca.h"
#include "core/lifecycle/window_actions.h"
#include "core/platform/platform.h"
#include "core/search/geocode_stand_in.h"
#include "support/test_support.h"
#include "ui/side_panel.h"
#include "ui/thumbnail_grid.h"
#include "ui/main_window.h"
#include "ui/map/map_view.h"
#include "ui/top_bar.h"
#include "ui/window_fixture.h"
#include "ui_map/map_window_support.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace ombrisca;
using ombrisca::test::evaluate;
using ombrisca::test::GeocodeStandIn;
using ombrisca::test::NoTray;
using ombrisca::test::screenshot;
using ombrisca::test::TileServer;

namespace {

constexpr int kWaitMs = 20000;

const QByteArray kBologna =
    R"({"city":"Bologna","country":"Italia","formatted":"Bologna, BO, Italia","lat":44.4938,"lon":11.3426,)"
    R"("result_type":"city","bbox":{"lon1":11.23,"lat1":44.42,"lon2":11.43,"lat2":44.56}})";

int pagePins(QWebEngineView *view)
{
    return evaluate(view, QStringLiteral("typeof allPins !== 'undefined' ? allPins.length : -1")).toInt();
}

TEST(MainWindowSearch, ATownTypedInTheFieldMovesTheMapAndMergesThePhotosTakenThere)
{
    test::TempProfile profile;
    LogService::resetForTesting();
    setCurrentLanguage(QStringLiteral("en"));
    TileServer tiles;
    ASSERT_FALSE(tiles.port().isEmpty()) << "the tile stand-in did not start";
    GeocodeStandIn geocoding;
    geocoding.answer = GeocodeStandIn::placeAnswer(kBologna);
    test::writeAgreementFlag(profile);
    {
        auto db = catalogue::openCatalogue(catalogue::defaultCataloguePath());
        test::await(db->execute(QStringLiteral(
            "INSERT INTO volumes (id, label, root_path, scan_from, is_backup) VALUES (1, 'Foto', '/', '/Foto', 0)")));
        // One file named after the town; three photos taken there under
        // other names; two elsewhere.
        test::await(db->execute(QStringLiteral(
            "INSERT INTO files (hash, name, media_type, created_at, lat, lng) VALUES "
            "('b01', 'bologna_centro.jpg', 0, 1700000000000, 44.4939, 11.3430), "
            "('b02', 'piazza_maggiore.jpg', 0, 1710000000000, 44.4937, 11.3431), "
            "('b03', 'due_torri.jpg', 0, 1690000000000, 44.4941, 11.3466), "
            "('b04', 'portici.jpg', 0, 1720000000000, 44.4853, 11.3311), "
            "('r01', 'colosseo.jpg', 0, 1650000000000, 41.8902, 12.4922), "
            "('m01', 'duomo.jpg', 0, 1660000000000, 45.4642, 9.1900)")));
        test::await(db->execute(QStringLiteral(
            "INSERT INTO copies (file_id, device_id, path, status, volume_id) SELECT id, '1', 'Viaggi/' || name, 1, 1 "
            "FROM files")));
        test::await(db->execute(
            QStringLiteral("INSERT INTO settings (device_id, key, value) VALUES ('local', 'map_service_key', ?), "
                           "('local', 'map_tile_base_url', ?), ('local', 'geocoding_base_url', ?)"),
            {test::kKey, tiles.baseUrl(), geocoding.baseUrl()}));
    }
    Ombrisca core;
    auto window = std::make_unique<ui::MainWindow>(core, std::make_unique<NoTray>());
    test::leaveDisksAlone(core);
    window->resize(1400, 900);
    QSignalSpy finished(&core, &Ombrisca::startupFinished);
    window->show();
    ASSERT_TRUE(finished.wait(kWaitMs));
    ASSERT_TRUE(core.view().webView2Available) << "the browser could not be used here";
    QWebEngineView *view = window->mapView()->webView();
    ASSERT_NE(view, nullptr);

    // The map button shows the map with every pin.
    auto *mapButton = window->topBar()->findChild<QToolButton *>(QStringLiteral("map"));
    ASSERT_NE(mapButton, nullptr);
    QTest::mouseClick(mapButton, Qt::LeftButton);
    ASSERT_TRUE(core.view().showMapPanel);
    ASSERT_TRUE(QTest::qWaitFor([&]() { return pagePins(view) == 6; }, kWaitMs));
    ASSERT_TRUE(QTest::qWaitFor(
        [&]() { return evaluate(view, QStringLiteral("document.querySelectorAll('.leaflet-tile-loaded').length"))
                           .toInt() > 3; },
        kWaitMs));
    QTest::qWait(500);
    screenshot(window.get(), QStringLiteral("search_before"));

    // The town typed into the real field: nothing happens until a pause.
    QLineEdit *field = window->topBar()->searchField();
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("Bologna"));
    EXPECT_EQ(core.view().searchText, QStringLiteral("Bologna"));
    QTest::qWait(1000);
    EXPECT_FALSE(core.view().textSearchActive) << "searched before the pause";
    EXPECT_TRUE(geocoding.requests.isEmpty());

    // Then the text hit, the town on the map, and its photos merged in,
    // newest first.
    ui::ThumbnailGrid *grid = window->thumbnailPanel()->grid();
    ASSERT_TRUE(QTest::qWaitFor([&]() { return core.view().filteredPins->size() == 4 && grid->model()->rowCount() == 4; },
                                kWaitMs))
        << core.view().filteredPins->size();
    ASSERT_EQ(geocoding.requests.size(), 1);
    EXPECT_TRUE(geocoding.requests[0].target.startsWith("/v1/geocode/search?text=Bologna&"));
    QStringList names;
    for (const geo::PinRef &pin : *core.view().filteredPins)
        names << pin->name;
    EXPECT_EQ(names, (QStringList{"portici.jpg", "piazza_maggiore.jpg", "bologna_centro.jpg", "due_torri.jpg"}));
    EXPECT_EQ(window->thumbnailPanel()->listing().pins->first()->name, QStringLiteral("portici.jpg"));
    ASSERT_TRUE(QTest::qWaitFor([&]() { return pagePins(view) == 4; }, kWaitMs));
    ASSERT_TRUE(QTest::qWaitFor(
        [&]() {
            const QVariantMap centre = evaluate(view, QStringLiteral("(function () { var c = map.getCenter(); "
                                                                     "return {lat: c.lat, lng: c.lng}; })()"))
                                           .toMap();
            return std::abs(centre.value(QStringLiteral("lat")).toDouble() - 44.49) < 0.1
                && std::abs(centre.value(QStringLiteral("lng")).toDouble() - 11.33) < 0.1;
        },
        kWaitMs));
    EXPECT_GE(evaluate(view, QStringLiteral("map.getZoom()")).toInt(), 9);
    EXPECT_EQ(window->thumbnailPanel()->headerText().section(QStringLiteral(" · mappa su "), 0, 0),
              QStringLiteral("4 trovati · 4 con GPS"));
    EXPECT_TRUE(window->thumbnailPanel()->headerText().contains(QStringLiteral(" · mappa su Bologna, Italia")))
        << window->thumbnailPanel()->headerText().toStdString();
    // The fit is the program's own move: the result is not narrowed by it.
    QTest::qWait(1500);
    EXPECT_EQ(core.view().filteredPins->size(), 4);
    screenshot(window.get(), QStringLiteral("search_bologna"));

    // The counter's right click writes the report of the text hits.
    QLabel *counter = window->topBar()->findChild<QLabel *>(QStringLiteral("counter"));
    ASSERT_NE(counter, nullptr);
    QContextMenuEvent click(QContextMenuEvent::Mouse, counter->rect().center(),
                            counter->mapToGlobal(counter->rect().center()));
    QApplication::sendEvent(counter, &click);
    auto *notice = window->findChild<QLabel *>(QStringLiteral("shortMessage"));
    ASSERT_NE(notice, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&]() { return notice->isVisible(); }, kWaitMs));
    const QString report = platform::current().userFolder(platform::UserFolder::Desktop)
                           + QStringLiteral("/ombrisca_search_Bologna.json");
    EXPECT_EQ(notice->text(), QStringLiteral("✅ Export: 1 righe → %1\nbreakdown: {name: 1, copies_path: 0, "
                                             "description: 0, tag: 0}")
                                  .arg(report));
    EXPECT_TRUE(QFile::exists(report));
    QTest::qWait(200);
    screenshot(window.get(), QStringLiteral("search_export"));
    // Still there after the usual four seconds.
    QTest::qWait(5000);
    EXPECT_TRUE(notice->isVisible());

    // Emptying the field brings every pin back, on the map and in the list.
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_FALSE(core.view().textSearchActive);
    ASSERT_TRUE(QTest::qWaitFor([&]() { return pagePins(view) == 6 && grid->model()->rowCount() == 6; }, kWaitMs));
    EXPECT_FALSE(core.view().geoPlace);
    // Beside the map: every file with a position.
    EXPECT_EQ(window->thumbnailPanel()->headerText().section(QStringLiteral(" · "), 0, 0), QStringLiteral("6 con GPS"));

    window.reset();
    setCurrentLanguage(QString());
    LogService::resetForTesting();
}

} // namespace
