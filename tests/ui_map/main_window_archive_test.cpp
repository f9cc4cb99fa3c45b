// The catalogue's export and import in the window with its real map: the
// archive made with a password passes 7-Zip's test, and after the catalogue
// changed, the import brings its pins back to the map and its files back to
// the lists without a restart.

#include "core/base/i18n.h"
#include "core/base/log_service.h"
#include "core/catalogue/catalogue.h"
#include "core/geo/pin_loader.h"
#include "core/lifecycle/ombrisca.h"
#include "core/lifecycle/window_actions.h"
#include "support/test_support.h"
#include "ui/archive_steps.h"
#include "ui/main_window.h"
#include "ui/map/map_view.h"
#include "ui_map/map_window_support.h"

#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QWebEngineView>

#include <gtest/gtest.h>

using namespace ombrisca;
using namespace ombrisca::test::archive_steps;
using ombrisca::test::evaluate;
using ombrisca::test::NoTray;
using ombrisca::test::screenshot;
using ombrisca::test::TileServer;

namespace {

// Upper limit in milliseconds for the start-up signal and the polled conditions; a wait ends as
// soon as its condition holds, so a quick run doesn't pay for it.
constexpr int kWaitMs = 20000;

TEST(MainWindowArchive, AnImportBringsTheMapAndTheListsBackWithoutARestart)
{
    // The exported archive is checked by the real 7z program, so without it the test is skipped
    // before any profile or window exists.
    if (QStandardPaths::findExecutable(QStringLiteral("7z")).isEmpty())
        GTEST_SKIP() << "7z is not installed";
    test::TempProfile profile;
    LogService::resetForTesting();
    setCurrentLanguage(QStringLiteral("en"));
    TileServer tiles;
    ASSERT_FALSE(tiles.port().isEmpty()) << "the tile stand-in did not start";
    test::writeAgreementFlag(profile);
    {
        // The inner block lets go of this handle before the program starts, so start-up finds the
        // rows already in place.
        auto db = catalogue::openCatalogue(catalogue::defaultCataloguePath());
        // Three files have a position and one has NULL for both coordinates, so the map and the
        // file list must show different counts: 3 pins against 4 files.
        test::await(db->execute(QStringLiteral(
            "INSERT INTO files (hash, name, media_type, created_at, lat, lng) VALUES "
            "('aaa', 'roma.jpg', 0, 1000, 41.9, 12.5), ('bbb', 'milano.jpg', 0, 2000, 45.46, 9.19), "
            "('ccc', 'napoli.jpg', 0, 2500, 40.85, 14.27), ('ddd', 'nowhere.jpg', 0, 3000, NULL, NULL)")));
        test::await(db->execute(QStringLiteral(
            "INSERT INTO copies (file_id, device_id, path, status) SELECT id, 'phone', '/DCIM/' || name, 1 FROM files")));
        test::await(db->execute(
            QStringLiteral("INSERT INTO settings (device_id, key, value) VALUES ('local', 'map_service_key', ?), "
                           "('local', 'map_tile_base_url', ?)"),
            {QStringLiteral("0123456789abcdef0123456789abcdef"), tiles.baseUrl()}));
    }
    Ombrisca core;
    auto window = std::make_unique<ui::MainWindow>(core, std::make_unique<NoTray>());
    window->resize(1400, 900);
    // The spy is attached before the window is shown, since a signal sent during show() would
    // otherwise be missed and the wait would run out.
    QSignalSpy finished(&core, &Ombrisca::startupFinished);
    window->show();
    ASSERT_TRUE(finished.wait(kWaitMs));
    ASSERT_TRUE(core.view().webView2Available) << "the browser could not be used here";
    QWebEngineView *view = window->mapView()->webView();
    ASSERT_NE(view, nullptr);
    core.windowActions().toggleMapPanel();
    const auto pinsOnMap = [&]() {
        // Until the page's script has defined allPins the answer is -1, which no expected count
        // can match, so polling simply goes on.
        return evaluate(view, QStringLiteral("typeof allPins !== 'undefined' ? allPins.length : -1")).toInt();
    };
    ASSERT_TRUE(QTest::qWaitFor([&]() { return pinsOnMap() == 3 && core.pins().recentFiles->size() == 4; }, kWaitMs));
    QTest::qWait(500);
    screenshot(window.get(), QStringLiteral("archive_1_before"));

    // Export with a password; 7-Zip tests the archive with it.
    chooseTool(*window, "db", "export");
    typePassword(QStringLiteral("Roma-2024!x"),
                 [](QDialog *dialog) { screenshot(dialog, QStringLiteral("archive_2_password")); });
    const QString exported = acknowledge(QStringLiteral("databaseExported"));
    ASSERT_TRUE(exported.startsWith(QStringLiteral("Backup saved to:\n"))) << exported.toStdString();
    // What follows the fixed first line of the message is the archive's path, used both for 7-Zip
    // and for the import.
    const QString archive = exported.mid(QStringLiteral("Backup saved to:\n").size());
    QProcess sevenZip;
    // The password is joined to -p because 7z takes no space there, and the arguments go as a
    // list, so no shell interprets the exclamation mark.
    sevenZip.start(QStringLiteral("7z"), {QStringLiteral("t"), QStringLiteral("-pRoma-2024!x"), archive});
    ASSERT_TRUE(sevenZip.waitForFinished(30'000));
    EXPECT_EQ(sevenZip.exitCode(), 0) << sevenZip.readAll().toStdString();

    // The catalogue changes: two files go, the map and the lists follow.
    test::await(core.db()->execute(QStringLiteral("DELETE FROM copies WHERE file_id IN "
                                                  "(SELECT id FROM files WHERE hash IN ('aaa', 'ddd'))")));
    // The copies had to go first: their DELETE finds the ids through files, and would match
    // nothing once these rows were gone.
    test::await(core.db()->execute(QStringLiteral("DELETE FROM files WHERE hash IN ('aaa', 'ddd')")));
    // The rows were deleted by plain SQL, so the pins are reloaded explicitly here.
    test::await(core.pins().refreshPinsFromDb());
    // Of the two deleted files only 'aaa' had a position: pins go from 3 to 2, files from 4 to 2.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return pinsOnMap() == 2 && core.pins().recentFiles->size() == 2; }, kWaitMs));

    // The import brings them back, in the same run.
    chooseTool(*window, "db", "import");
    confirmAndPick(archive);
    typePassword(QStringLiteral("Roma-2024!x"));
    auto *done = test::waitForTopLevel<QMessageBox>(QStringLiteral("databaseImported"), 30'000);
    ASSERT_TRUE(done);
    screenshot(done, QStringLiteral("archive_3_imported"));
    EXPECT_TRUE(done->text().contains(QStringLiteral("ombrisca.db.before-import-"))) << done->text().toStdString();
    QTest::mouseClick(done->button(QMessageBox::Ok), Qt::LeftButton);
    // No refreshPinsFromDb() call comes before this wait, unlike after the deletion: the import
    // itself must bring back 3 pins and 4 files.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return pinsOnMap() == 3 && core.pins().recentFiles->size() == 4; }, kWaitMs))
        << pinsOnMap() << " pins, " << core.pins().recentFiles->size() << " files";
    EXPECT_EQ(core.counts().totalFiles(), 4);
    ASSERT_TRUE(QTest::qWaitFor([&]() { return !core.view().mapHidden; }, kWaitMs));
    QTest::qWait(800);
    screenshot(window.get(), QStringLiteral("archive_4_after"));

    // The window holds a reference to core and goes first, while the language and log service are
    // still those it ran with.
    window.reset();
    setCurrentLanguage(QString());
    LogService::resetForTesting();
}

} // namespace
