// The main window with its real map: start-up creates the browser, the page
// reports that it loaded, the pins of the catalogue reach it, and a click on
// a marker opens that file's detail.

#include "core/base/i18n.h"
#include "core/base/log_service.h"
#include "core/catalogue/catalogue.h"
#include "core/geo/pin_loader.h"
#include "core/lifecycle/ombrisca.h"
#include "core/lifecycle/window_actions.h"
#include "support/test_support.h"
#include "ui/main_window.h"
#include "ui/map/map_view.h"
#include "ui/tray.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <gtest/gtest.h>

using namespace ombrisca;

namespace {

// Says that a tray exists but installs nothing, so the window can be built without touching the
// desktop's real tray.
class NoTray : public ui::Tray
{
public:
    bool isAvailable() const override { return true; }
    void install(const QIcon &) override {}
};

// Runs a script in the page and waits for its value.
QVariant evaluate(QWebEngineView *view, const QString &script)
{
    // The page answers asynchronously, so the event loop runs until the callback has set `done`.
    QVariant result;
    bool done = false;
    view->page()->runJavaScript(script, [&](const QVariant &value) {
        result = value;
        done = true;
    });
    (void)QTest::qWaitFor([&]() { return done; }, 10000);
    return result;
}

TEST(MainWindowMap, PinsOfTheCatalogueReachThePageAndAClickOpensTheDetail)
{
    test::TempProfile profile;
    LogService::resetForTesting();
    setCurrentLanguage(QStringLiteral("en"));
    {
        // The accepted licence flag and the catalogue must be on disk before the core is created.
        // Leaving this block closes the flag file, which writes out its text.
        QDir().mkpath(profile.dataDir());
        QFile flag(QDir(profile.dataDir()).filePath(QStringLiteral("eula_accepted.flag")));
        ASSERT_TRUE(flag.open(QIODevice::WriteOnly));
        flag.write("2026-01-01T10:00:00");
        auto db = catalogue::openCatalogue(catalogue::defaultCataloguePath());
        // Two files have coordinates and the third has none, so two pins are expected on the map
        // although three files count further down.
        test::await(db->execute(QStringLiteral(
            "INSERT INTO files (hash, name, media_type, created_at, lat, lng) VALUES "
            "('aaa', 'roma.jpg', 0, 1000, 41.9, 12.5), ('bbb', 'milano.jpg', 0, 2000, 45.46, 9.19), "
            "('ccc', 'nowhere.jpg', 0, 3000, NULL, NULL)")));
        // Each file gets a single copy, on the phone, which is why unsafeCount() must reach 3.
        test::await(db->execute(QStringLiteral(
            "INSERT INTO copies (file_id, device_id, path, status) SELECT id, 'phone', '/DCIM/' || name, 1 FROM files")));
    }
    Ombrisca core;
    auto window = std::make_unique<ui::MainWindow>(core, std::make_unique<NoTray>());
    // The spy is attached before show(), so the signal cannot be missed however early start-up
    // ends.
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
    // Pins travel to the page asynchronously, so the page's own list is asked again until it holds
    // both.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return evaluate(view, QStringLiteral("allPins.length")).toInt() == 2; },
                                20000));
    EXPECT_EQ(core.pins().gpsPins->size(), 2);
    EXPECT_TRUE(QTest::qWaitFor([&]() { return core.counts().unsafeCount() == 3; }, 5000))
        << core.counts().unsafeCount();

    // A click on Milan's dot reaches the program through the channel.
    const QVariantMap at = evaluate(view, QStringLiteral("(function () { var p = map.latLngToContainerPoint("
                                                         "[45.46, 9.19]); return {x: p.x, y: p.y}; })()"))
                               .toMap();
    // QtWebEngine takes mouse input on the view's focus proxy, the child widget that shows the
    // page. Events sent to the view itself would not reach the page.
    ASSERT_TRUE(view->focusProxy());
    QTest::mouseClick(view->focusProxy(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(qRound(at.value(QStringLiteral("x")).toDouble()),
                             qRound(at.value(QStringLiteral("y")).toDouble())));
    // The click goes through the browser process and back over the channel, so the selection
    // arrives some time after mouseClick() returns.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return core.view().selectedPin != nullptr; }, 10000));
    EXPECT_EQ(core.view().selectedPin->id, QStringLiteral("bbb"));

    // The window goes before the language and the log are reset, and before the core it refers to
    // is destroyed.
    window.reset();
    setCurrentLanguage(QString());
    LogService::resetForTesting();
}

} // namespace
