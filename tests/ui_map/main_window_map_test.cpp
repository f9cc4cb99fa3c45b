// The main window with its real map: start-up creates the browser, the page
// reports that it loaded, the pins of the catalogue reach it, and a click on
// a marker opens that file's detail. Placing a file on the map end to end:
// over tiles from a local stand-in, a file without a position opened in the
// detail, its "place on the map" button, a real click on the map, the
// question about the other files of its folder, and the pins and the
// catalogue afterwards.

#include "core/base/i18n.h"
#include "core/base/log_service.h"
#include "core/catalogue/catalogue.h"
#include "core/geo/area_selection.h"
#include "core/geo/geotagger.h"
#include "core/geo/pin_loader.h"
#include "core/lifecycle/ombrisca.h"
#include "core/lifecycle/window_actions.h"
#include "support/test_support.h"
#include "ui/main_window.h"
#include "ui/map/map_view.h"
#include "ui/tray.h"
#include "ui/window_fixture.h"
#include "ui_map/map_window_support.h"

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <gtest/gtest.h>

using namespace ombrisca;
using ombrisca::test::evaluate;
using ombrisca::test::NoTray;
using ombrisca::test::screenshot;
using ombrisca::test::TileServer;

namespace {

constexpr int kWaitMs = 20000;

TEST(MainWindowMap, PinsOfTheCatalogueReachThePageAndAClickOpensTheDetail)
{
    test::TempProfile profile;
    LogService::resetForTesting();
    setCurrentLanguage(QStringLiteral("en"));
    test::writeAgreementFlag(profile);
    {
        auto db = catalogue::openCatalogue(catalogue::defaultCataloguePath());
        test::await(db->execute(QStringLiteral(
            "INSERT INTO files (hash, name, media_type, created_at, lat, lng) VALUES "
            "('aaa', 'roma.jpg', 0, 1000, 41.9, 12.5), ('bbb', 'milano.jpg', 0, 2000, 45.46, 9.19), "
            "('ccc', 'nowhere.jpg', 0, 3000, NULL, NULL)")));
        test::await(db->execute(QStringLiteral(
            "INSERT INTO copies (file_id, device_id, path, status) SELECT id, 'phone', '/DCIM/' || name, 1 FROM files")));
    }
    Ombrisca core;
    auto window = std::make_unique<ui::MainWindow>(core, std::make_unique<NoTray>());
    test::leaveDisksAlone(core);
    QSignalSpy finished(&core, &Ombrisca::startupFinished);
    window->show();
    ASSERT_TRUE(finished.wait(20000));
    ASSERT_TRUE(core.view().webView2Available) << "the browser could not be used here";
    ASSERT_TRUE(core.view().mapReady);
    ASSERT_NE(window->mapView(), nullptr);
    QWebEngineView *view = window->mapView()->webView();
    ASSERT_NE(view, nullptr);

    // The map button shows the map beside the side panel.
    core.windowActions().toggleMapPanel();
    EXPECT_TRUE(core.view().showMapPanel);
    ASSERT_TRUE(QTest::qWaitFor([&]() { return evaluate(view, QStringLiteral("allPins.length")).toInt() == 2; },
                                20000));
    EXPECT_EQ(core.pins().gpsPins->size(), 2);
    EXPECT_TRUE(QTest::qWaitFor([&]() { return core.counts().unsafeCount() == 3; }, 5000))
        << core.counts().unsafeCount();

    // Shown, the map reports its view; the side panel follows it after a
    // pause and the markers are drawn again. The click waits for that.
    QSignalSpy filtered(&core.areaSelection(), &geo::AreaSelection::filterFinished);
    while (filtered.wait(1'500) || core.areaSelection().debouncePending())
        ;
    // A click on Milan's dot reaches the program through the channel.
    const QVariantMap at = evaluate(view, QStringLiteral("(function () { var p = map.latLngToContainerPoint("
                                                         "[45.46, 9.19]); return {x: p.x, y: p.y}; })()"))
                               .toMap();
    ASSERT_TRUE(view->focusProxy());
    QTest::mouseClick(view->focusProxy(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(qRound(at.value(QStringLiteral("x")).toDouble()),
                             qRound(at.value(QStringLiteral("y")).toDouble())));
    ASSERT_TRUE(QTest::qWaitFor([&]() { return core.view().selectedPin != nullptr; }, 10000));
    EXPECT_EQ(core.view().selectedPin->id, QStringLiteral("bbb"));

    window.reset();
    setCurrentLanguage(QString());
    LogService::resetForTesting();
}

TEST(MainWindowMap, AFileWithoutAPositionIsPlacedFromTheDetailByAClickOnTheMap)
{
    test::TempProfile profile;
    LogService::resetForTesting();
    setCurrentLanguage(QStringLiteral("en"));
    TileServer tiles;
    ASSERT_FALSE(tiles.port().isEmpty()) << "the tile stand-in did not start";
    test::writeAgreementFlag(profile);
    {
        auto db = catalogue::openCatalogue(catalogue::defaultCataloguePath());
        test::await(db->execute(QStringLiteral(
            "INSERT INTO volumes (id, label, root_path, scan_from, is_backup) VALUES (1, 'Foto', '/', '/Foto', 0)")));
        // Two files on the map; the one to place and two more of its folder
        // without a position; one of another folder whose name begins alike.
        test::await(db->execute(QStringLiteral(
            "INSERT INTO files (hash, name, media_type, created_at, lat, lng) VALUES "
            "('aaa', 'roma.jpg', 0, 1000, 41.9, 12.5), ('bbb', 'milano.jpg', 0, 2000, 45.46, 9.19), "
            "('ccc', 'nowhere.jpg', 0, 1714644000000, NULL, NULL), ('ddd', 'trip2.jpg', 0, NULL, NULL, NULL), "
            "('eee', 'trip3.jpg', 0, NULL, NULL, NULL), ('fff', 'other.jpg', 0, NULL, NULL, NULL)")));
        test::await(db->execute(QStringLiteral(
            "INSERT INTO copies (file_id, device_id, path, status, volume_id) SELECT id, '1', "
            "CASE hash WHEN 'eee' THEN 'Trip/day2/' WHEN 'fff' THEN 'Trip2/' ELSE 'Trip/' END || name, 1, 1 "
            "FROM files")));
        test::await(db->execute(
            QStringLiteral("INSERT INTO settings (device_id, key, value) VALUES ('local', 'map_service_key', ?), "
                           "('local', 'map_tile_base_url', ?)"),
            {QStringLiteral("0123456789abcdef0123456789abcdef"), tiles.baseUrl()}));
    }
    Ombrisca core;
    auto window = std::make_unique<ui::MainWindow>(core, std::make_unique<NoTray>());
    test::leaveDisksAlone(core);
    QSignalSpy finished(&core, &Ombrisca::startupFinished);
    window->show();
    ASSERT_TRUE(finished.wait(kWaitMs));
    ASSERT_TRUE(core.view().webView2Available) << "the browser could not be used here";
    QWebEngineView *view = window->mapView()->webView();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitFor(
        [&]() {
            return core.pins().recentFiles->size() == 6
                && evaluate(view, QStringLiteral("typeof allPins !== 'undefined' && allPins.length")).toInt() == 2;
        },
        kWaitMs));

    // The file without a position, opened in the detail across the window:
    // its button brings the map, and the banner names the file.
    geo::PinRef nowhere;
    for (const geo::PinRef &pin : *core.pins().recentFiles) {
        if (pin->id == QLatin1String("ccc"))
            nowhere = pin;
    }
    ASSERT_TRUE(nowhere);
    core.windowActions().openDetail(nowhere);
    ASSERT_FALSE(core.view().showMapPanel);
    auto *place = window->findChild<QPushButton *>(QStringLiteral("geotagFile"));
    ASSERT_NE(place, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&]() { return place->isVisible(); }, kWaitMs));
    EXPECT_EQ(place->text(), QStringLiteral("Place on the map"));
    QTest::mouseClick(place, Qt::LeftButton);
    EXPECT_TRUE(core.view().showMapPanel);
    EXPECT_TRUE(core.geotagger().state().mode);
    ASSERT_TRUE(QTest::qWaitFor([&]() { return evaluate(view, QStringLiteral("window.geotagMode")).toBool(); },
                                kWaitMs));
    EXPECT_EQ(evaluate(view, QStringLiteral("document.getElementById('geotag-banner').textContent")).toString(),
              QStringLiteral("Clicca sulla mappa per posizionare: nowhere.jpg"));
    EXPECT_TRUE(evaluate(view, QStringLiteral("getComputedStyle(document.getElementById('geotag-banner')).display "
                                              "!== 'none' && document.getElementById('map').style.cursor === "
                                              "'crosshair'"))
                    .toBool());
    EXPECT_EQ(window->sidePanel()->findChild<QWidget *>(QStringLiteral("detailPanel"))->isVisible(), true);
    ASSERT_TRUE(QTest::qWaitFor(
        [&]() { return evaluate(view, QStringLiteral("document.querySelectorAll('.leaflet-tile-loaded').length"))
                           .toInt() > 3; },
        kWaitMs));
    QTest::qWait(300);
    screenshot(window.get(), QStringLiteral("geotag_banner"));

    // A real click a little off the middle of the map.
    const QVariantMap at = evaluate(view, QStringLiteral("(function () { var s = map.getSize(); "
                                                         "var x = Math.round(s.x * 0.4), y = Math.round(s.y * 0.6); "
                                                         "var ll = map.containerPointToLatLng([x, y]); "
                                                         "return {x: x, y: y, lat: ll.lat, lng: ll.lng}; })()"))
                               .toMap();
    const double lat = at.value(QStringLiteral("lat")).toDouble();
    const double lng = at.value(QStringLiteral("lng")).toDouble();
    ASSERT_TRUE(view->focusProxy());
    QTest::mouseClick(view->focusProxy(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(at.value(QStringLiteral("x")).toInt(), at.value(QStringLiteral("y")).toInt()));

    // The file is placed at once; its folder's other two are offered.
    QDialog *question = test::waitForTopLevel<QDialog>(QStringLiteral("geotagExtension"), kWaitMs);
    ASSERT_NE(question, nullptr);
    EXPECT_FALSE(core.geotagger().state().mode);
    EXPECT_TRUE(core.view().mapHidden);
    QStringList buttons;
    for (const QPushButton *button : question->findChildren<QPushButton *>())
        buttons << button->text();
    EXPECT_EQ(buttons, (QStringList{QStringLiteral("This one only"), QStringLiteral("Cartella \"Trip\" (+2 foto)")}));
    QTest::qWait(200);
    screenshot(question, QStringLiteral("geotag_question"));
    const auto position = [&core](const QString &hash) {
        const sql::Row row = test::await(core.db()->query(QStringLiteral("SELECT lat, lng FROM files WHERE hash = ?"),
                                                          {hash}))
                                 .value(0);
        return std::make_pair(row.optDouble(u"lat"), row.optDouble(u"lng"));
    };
    const auto [placedLat, placedLng] = position(QStringLiteral("ccc"));
    ASSERT_TRUE(placedLat && placedLng);
    // The page reports the point of the pixel clicked.
    EXPECT_NEAR(*placedLat, lat, 1e-9);
    EXPECT_NEAR(*placedLng, lng, 1e-9);
    QTest::mouseClick(question->findChild<QPushButton *>(QStringLiteral("folder")), Qt::LeftButton);

    // The folder's files follow; the other folder's file does not. The map
    // shows all five pins, the catalogue says the same.
    ASSERT_TRUE(QTest::qWaitFor(
        [&]() { return evaluate(view, QStringLiteral("typeof allPins !== 'undefined' && allPins.length")).toInt() == 5; },
        kWaitMs));
    EXPECT_FALSE(core.view().mapHidden);
    for (const char *hash : {"ddd", "eee"})
        EXPECT_EQ(position(QString::fromLatin1(hash)), std::make_pair(placedLat, placedLng)) << hash;
    EXPECT_EQ(position(QStringLiteral("fff")), std::make_pair(std::optional<double>(), std::optional<double>()));
    EXPECT_TRUE(evaluate(view, QStringLiteral("allPins.some(function (p) { return p.id === 'ccc' && p.lat === %1 "
                                              "&& p.lng === %2; })")
                                   .arg(QString::number(*placedLat, 'g', 17), QString::number(*placedLng, 'g', 17)))
                    .toBool());
    auto *notice = window->findChild<QLabel *>(QStringLiteral("shortMessage"));
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->text(), QStringLiteral("2 photos positioned ") + geo::Geotagger::positionText(lat, lng));
    EXPECT_EQ(core.pins().gpsPins->size(), 5);
    EXPECT_FALSE(evaluate(view, QStringLiteral("window.geotagMode")).toBool());
    QTest::qWait(1500); // the fitted view's tiles
    screenshot(window.get(), QStringLiteral("geotag_placed"));

    window.reset();
    setCurrentLanguage(QString());
    LogService::resetForTesting();
}

} // namespace
