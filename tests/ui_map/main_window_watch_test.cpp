// The main window with its real map, end to end: a photo with a position
// copied into Pictures shows on the page by itself, and a rectangle drawn on
// the page lists its files in the side panel and leaves only them on the map.

#include "core/base/i18n.h"
#include "core/base/log_service.h"
#include "core/catalogue/catalogue.h"
#include "core/geo/area_selection.h"
#include "core/geo/map_view_state.h"
#include "core/geo/pin_loader.h"
#include "core/geo/side_panel_view.h"
#include "core/lifecycle/ombrisca.h"
#include "core/lifecycle/window_actions.h"
#include "support/test_support.h"
#include "ui/main_window.h"
#include "ui/map/map_view.h"
#include "ui/window_fixture.h"
#include "ui_map/map_window_support.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QWebEngineView>

#include <gtest/gtest.h>

using namespace ombrisca;
using ombrisca::test::evaluate;
using ombrisca::test::NoTray;
using ombrisca::test::screenshot;

namespace {

QString pageIds(QWebEngineView *view)
{
    return evaluate(view, QStringLiteral("typeof allPins === 'undefined' ? '' : "
                                         "allPins.map(function (p) { return p.id; }).sort().join(',')"))
        .toString();
}

TEST(MainWindowWatch, APhotoCopiedIntoPicturesAppearsOnTheMapAndADrawnAreaNarrowsThePanel)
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
            "('ccc', 'torino.mp4', 1, 3000, 45.07, 7.69), ('ddd', 'menu.pdf', 3, 4000, 45.47, 9.18)")));
        test::await(db->execute(QStringLiteral(
            "INSERT INTO copies (file_id, device_id, path, status) SELECT id, 'phone', '/DCIM/' || name, 1 FROM files")));
    }
    // The photo, made before the window so that its EXIF is complete when it
    // is copied in.
    QTemporaryDir made;
    const QString source = made.filePath(QStringLiteral("napoli.jpg"));
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    ASSERT_TRUE(image.save(source, "JPG"));
    QProcess exiftool;
    exiftool.start(QStringLiteral("exiftool"),
                   {QStringLiteral("-q"), QStringLiteral("-overwrite_original"), QStringLiteral("-GPSLatitude=40.85"),
                    QStringLiteral("-GPSLatitudeRef=N"), QStringLiteral("-GPSLongitude=14.27"),
                    QStringLiteral("-GPSLongitudeRef=E"), source});
    ASSERT_TRUE(exiftool.waitForFinished(60'000) && exiftool.exitCode() == 0);

    Ombrisca core;
    auto window = std::make_unique<ui::MainWindow>(core, std::make_unique<NoTray>());
    QSignalSpy finished(&core, &Ombrisca::startupFinished);
    window->show();
    ASSERT_TRUE(finished.wait(20'000));
    ASSERT_TRUE(core.view().mapReady) << "the browser could not be used here";
    QWebEngineView *view = window->mapView()->webView();
    core.windowActions().toggleMapPanel();
    ASSERT_TRUE(QTest::qWaitFor([&]() { return pageIds(view) == QStringLiteral("aaa,bbb,ccc,ddd"); }, 20'000))
        << pageIds(view).toStdString();

    const QString pictures = profile.homeDir() + QStringLiteral("/Pictures");
    ASSERT_TRUE(QTest::qWaitFor([&]() { return QFileInfo(pictures).isDir(); }, 5'000));
    const QString photo = pictures + QStringLiteral("/napoli.jpg");
    ASSERT_TRUE(QFile::copy(source, photo));
    ASSERT_TRUE(QTest::qWaitFor([&]() { return pageIds(view).split(QLatin1Char(',')).contains(photo); }, 10'000))
        << pageIds(view).toStdString();
    screenshot(window.get(), QStringLiteral("watch_live_pin"));

    // A rectangle around Milan, as the page posts it after a Shift+drag: the
    // panel lists the photo and the video there (not the document), and the
    // map keeps only them.
    // The map fitted itself to the new pin; the move that made waits for
    // its pause and then lists the view. Once that is over:
    QSignalSpy filtered(&core.areaSelection(), &geo::AreaSelection::filterFinished);
    while (filtered.wait(1'500) || core.areaSelection().debouncePending())
        ;
    filtered.clear();
    evaluate(view, QStringLiteral("post({type: 'select', latMin: 44.9, latMax: 45.6, lngMin: 7.5, lngMax: 9.5}); 1"));
    // (It may have ended while the page ran the script.)
    ASSERT_TRUE(!filtered.isEmpty() || filtered.wait(10'000));
    QStringList listed;
    for (const geo::PinRef &pin : *core.view().filteredPins)
        listed << pin->id.toString();
    EXPECT_EQ(listed, (QStringList{"ccc", "bbb"}));
    EXPECT_TRUE(core.view().mapFiltered);
    EXPECT_EQ(geo::panelListing(core.view(), core.pins().recentFiles).kind, geo::PanelKind::MapArea);
    EXPECT_TRUE(QTest::qWaitFor([&]() { return pageIds(view) == QStringLiteral("bbb,ccc"); }, 10'000))
        << pageIds(view).toStdString();
    screenshot(window.get(), QStringLiteral("watch_area_selected"));

    window.reset();
    setCurrentLanguage(QString());
    LogService::resetForTesting();
}

} // namespace
