/*
 * Drives the window's actions through a complete core object backed by a catalogue database, and
 * checks the texts, view state, alerts and stored settings they leave behind. The text checks call
 * static functions and depend only on the current language. The other tests share a fixture that
 * joins log, database, preferences and prompts to the core before the host is announced. An action
 * changes the core's state or the database, and the test reads the result back from there. Actions
 * that return a task are awaited, while the map setting is polled for because its write may land
 * after the call.
 */
#include "core/base/i18n.h"
#include "core/base/log_service.h"
#include "core/catalogue/catalogue.h"
#include "core/geo/pin_loader.h"
#include "core/lifecycle/ombrisca.h"
#include "core/lifecycle/window_actions.h"
#include "core/platform/app_paths.h"
#include "core/volumes/scan_progress.h"
#include "core/volumes/stale_volumes.h"
#include "core/volumes/volume_scan.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <gtest/gtest.h>

using namespace ombrisca;
using ombrisca::test::await;

namespace {

// The destructor sets a null language instead of the one that was active before, so guards do not
// nest: when an inner one ends, the outer one's language is gone too.
class LanguageGuard
{
public:
    explicit LanguageGuard(const char *code) { setCurrentLanguage(QString::fromLatin1(code)); }
    ~LanguageGuard() { setCurrentLanguage(QString()); }
};

TEST(WindowTexts, InBothLanguages)
{
    struct Case
    {
        const char *language;
        QString text;
        const char *expected;
    };
    // Built per language, since tr2 reads the language when called.
    const auto texts = [](const char *language) {
        // Must live until the list is built. The list then holds finished strings, so comparing
        // them after the guard has ended is fine.
        LanguageGuard guard(language);
        return QStringList{WindowActions::counterText(0, 0),
                           WindowActions::counterText(1234, 56),
                           WindowActions::unsafeBadgeText(0),
                           WindowActions::unsafeBadgeText(1),
                           WindowActions::unsafeBadgeText(2),
                           WindowActions::backupRowText(3, 8),
                           WindowActions::backupRowText(1, 3),
                           WindowActions::backupRowText(0, 0),
                           WindowActions::scanRowText(true, QString(), 12),
                           WindowActions::scanRowText(false, QStringLiteral("Foto"), 7)};
    };
    // Percentages are rounded to the nearest whole: 3 of 8 is 37.5 and shows 38, 1 of 3 is 33.3
    // and shows 33. A total of 0 has no percentage and gives the "in progress" text instead.
    EXPECT_EQ(texts("it"), (QStringList{"0 file · 0 pin", "1234 file · 56 pin", "Tutti al sicuro!",
                                       "1 file non ancora salvato", "2 file non ancora salvati",
                                       "Backup: 3 / 8  (38%)", "Backup: 1 / 3  (33%)", "Backup in corso...",
                                       "Scansione iniziale... 12 posizioni", "Scansione volume Foto... 7 posizioni"}));
    EXPECT_EQ(texts("en"), (QStringList{"0 files · 0 pins", "1234 files · 56 pins", "All files safe!",
                                       "1 file not yet saved", "2 files not yet saved", "Backup: 3 / 8  (38%)",
                                       "Backup: 1 / 3  (33%)", "Backup in progress...", "Initial scan... 12 positions",
                                       "Scanning volume Foto... 7 positions"}));
}

// Answers the scan question in place of a user and counts how often it is put, so a test can tell
// "asked and declined" from "not asked at all".
class ScanModePrompts : public AutomaticPrompts
{
public:
    QCoro::Task<std::optional<bool>> askScanMode() override
    {
        ++asked;
        co_return answer;
    }
    // Empty means no answer, which stops the scan. False is a real choice between the scan modes
    // and lets it go ahead.
    std::optional<bool> answer;
    int asked = 0;
};

class WindowActionsTest : public ::testing::Test
{
protected:
    // The order matters: the log is reset before it is set up, the preferences are built on the
    // database the core already holds, and the host is announced last, when everything it may use
    // is in place.
    void SetUp() override
    {
        LogService::resetForTesting();
        LogService::init(ensureAppDataDir);
        core.setDb(catalogue::openCatalogue(catalogue::defaultCataloguePath()));
        core.setPrefs(std::make_unique<DbPrefs>(*core.db()));
        // The core gets only a pointer; the fixture keeps ownership.
        core.setPrompts(&prompts);
        core.onHostCreated();
    }
    void TearDown() override
    {
        core.onHostDestroyed();
        LogService::resetForTesting();
    }
    // Reads through the preferences rather than the view, so it shows what was really stored. A
    // key that is not there gives an empty optional.
    std::optional<QString> setting(const char *key)
    {
        return await(core.prefs()->getString(QString::fromLatin1(key)));
    }

    // Members are built from top to bottom and destroyed in reverse, so the profile and the
    // prompts exist before the core and outlive it. The reference to the actions has to follow the
    // core it is taken from.
    test::TempProfile profile;
    ScanModePrompts prompts;
    Ombrisca core;
    WindowActions &actions = core.windowActions();
};

TEST_F(WindowActionsTest, MapAndHomeButtons)
{
    EXPECT_FALSE(WindowActions::homeButtonShown(core)) << "plain home view";
    ASSERT_TRUE(actions.toggleMapPanel());
    EXPECT_TRUE(core.view().showMapPanel);
    EXPECT_TRUE(WindowActions::homeButtonShown(core));
    // The toggle returns a plain bool and gives nothing to await for the write, so the stored
    // value is polled for up to two seconds.
    EXPECT_TRUE(QTest::qWaitFor([&]() { return setting("pref_show_map_pc") == QStringLiteral("1"); }, 2000));

    // Hiding the map ends the at-risk view; showing it never starts it.
    core.view().showOnlyUnsafe = true;
    core.view().selectedPin = std::make_shared<geo::PhotoPin>();
    actions.toggleMapPanel();
    EXPECT_FALSE(core.view().showMapPanel);
    EXPECT_FALSE(core.view().showOnlyUnsafe);
    EXPECT_FALSE(core.view().selectedPin);
    actions.toggleMapPanel();
    EXPECT_FALSE(core.view().showOnlyUnsafe);

    // Showing the map after a search that had hidden it ends that search.
    actions.toggleMapPanel();
    // The toggle just above hid the map, so the next one is the call that shows it. These fields
    // imitate by hand what a search leaves behind.
    core.view().searchText = QStringLiteral("mare");
    core.view().textSearchActive = true;
    core.view().mapHiddenBySearch = true;
    core.view().filteredPins = geo::makePinList();
    actions.toggleMapPanel();
    EXPECT_TRUE(core.view().searchText.isEmpty());
    EXPECT_FALSE(core.view().textSearchActive);
    EXPECT_FALSE(core.view().mapHiddenBySearch);
    EXPECT_EQ(core.view().filteredPins, core.pins().gpsPins);

    // Leaving the volume browser by the map button goes to the map.
    core.view().browserMode = true;
    core.view().showMapPanel = false;
    actions.toggleMapPanel();
    EXPECT_FALSE(core.view().browserMode);
    EXPECT_TRUE(core.view().showMapPanel);

    // The map is showing here, so going home has three things to clear: the panel, the filter and
    // the search.
    core.view().mapFiltered = true;
    core.view().textSearchActive = true;
    actions.goHome();
    EXPECT_FALSE(core.view().showMapPanel || core.view().mapFiltered || core.view().textSearchActive);
    EXPECT_FALSE(WindowActions::homeButtonShown(core));
    EXPECT_TRUE(QTest::qWaitFor([&]() { return setting("pref_show_map_pc") == QStringLiteral("0"); }, 2000));

    // Without the browser component the map cannot be shown, and nothing
    // changes.
    core.view().webView2Available = false;
    EXPECT_FALSE(actions.toggleMapPanel());
    EXPECT_FALSE(core.view().showMapPanel);
}

TEST_F(WindowActionsTest, AlertsAndBanners)
{
    volumes::VolumeAlerts &alerts = core.volumeAlerts();
    volumes::VolumeAlerts::State state;
    state.staleVolumeCount = 2;
    alerts.setState(state);
    EXPECT_TRUE(WindowActions::resetAlertsOffered(core));
    // Gives the reset something to delete; the key must be gone afterwards, not just emptied.
    await(core.prefs()->setString(QStringLiteral("file_issues"), QStringLiteral("[1]")));
    await(actions.resetAlerts());
    EXPECT_FALSE(WindowActions::resetAlertsOffered(core)) << "absent after a reset";
    EXPECT_EQ(setting("stale_dismissed_day"), DbPrefs::today());
    EXPECT_EQ(setting("file_issues_notif_day"), DbPrefs::today());
    EXPECT_FALSE(setting("file_issues"));
    // A new stale-volume check on another day raises it again.
    state = alerts.state();
    state.staleDismissedToday = false;
    state.staleBackupMessage = QStringLiteral("old backup");
    alerts.setState(state);
    EXPECT_TRUE(WindowActions::resetAlertsOffered(core));

    // Not awaited: the message has to be gone as soon as the call returns.
    actions.dismissStaleBackupMessage();
    EXPECT_FALSE(alerts.state().staleBackupMessage);

    // The archive-disk warning remembers each disk once.
    for (int i = 0; i < 2; ++i) {
        state = alerts.state();
        state.archiveDiskMessage = QStringLiteral("disk away");
        state.archiveDiskVolumeId = 7;
        alerts.setState(state);
        await(actions.dismissArchiveDiskMessage());
        EXPECT_FALSE(alerts.state().archiveDiskMessage);
    }
    state = alerts.state();
    // Only the id changes; the message was already cleared in the loop, and the disk is still
    // remembered. Dismissing 7, 7 and 9 therefore stores 7 once, then 9, as strings in that order.
    state.archiveDiskVolumeId = 9;
    alerts.setState(state);
    await(actions.dismissArchiveDiskMessage());
    EXPECT_EQ(setting("archive_disk_warn_dismissed_ids"), QStringLiteral(R"(["7","9"])"));
}

TEST_F(WindowActionsTest, ScanAllVolumesScansWhatIsConnected)
{
    const QString folder = profile.root() + QStringLiteral("/Foto");
    QDir().mkpath(folder);
    QFile photo(folder + QStringLiteral("/a.jpg"));
    ASSERT_TRUE(photo.open(QIODevice::WriteOnly));
    photo.write("not really a picture, but a file with a picture's name");
    photo.close();
    const auto exec = [&](const QString &sqlText) { await(core.db()->execute(sqlText)); };
    // Three cases: volume 1 is connected, volume 2 is not, and volume 3 is marked as ignored.
    exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from) VALUES (1, 'here', '/', '/Foto')"));
    exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from) VALUES (2, 'away', '/', '/Away')"));
    exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from, ignored) VALUES (3, 'no', '/', '/Foto', 1)"));
    // This entry is what makes volume 1 count as connected. Volume 2 gets none, hence the log line
    // about "away" below.
    core.volumeRoots.insert(1, {profile.root(), folder});

    // No answer: nothing is scanned.
    prompts.answer = std::nullopt;
    await(actions.scanAllVolumes());
    EXPECT_EQ(prompts.asked, 1);
    EXPECT_FALSE(core.view().mapHidden);
    // The fallback of -1 keeps a result without the column from passing as an empty table.
    const auto count = [&]() {
        return await(core.db()->query(QStringLiteral("SELECT COUNT(*) AS n FROM copies"))).first().intOr(u"n", -1);
    };
    EXPECT_EQ(count(), 0);

    prompts.answer = false;
    await(actions.scanAllVolumes());
    EXPECT_EQ(count(), 1);
    EXPECT_FALSE(core.scanProgress().running());
    EXPECT_FALSE(core.view().mapHidden);
    EXPECT_TRUE(core.scanProgress().lastEnd());
    EXPECT_TRUE(LogService::tail().contains(QStringLiteral("[Scan] away non collegato, scan saltata")));

    // While a scan runs the entry does nothing, not even ask.
    core.scanProgress().setRunning(true);
    await(actions.scanAllVolumes());
    // Still 2, from the two earlier calls.
    EXPECT_EQ(prompts.asked, 2);
}

TEST_F(WindowActionsTest, MakeSafeNeedsABackupVolumeWithAFolderThatIsNotIgnored)
{
    struct Case
    {
        const char *volume;
        bool usable;
    };
    // Each of the first three rows breaks one condition only (folder, ignored, backup flag), so a
    // failure points to the condition that was missed.
    const Case cases[] = {
        {"INSERT INTO volumes (label, is_backup) VALUES ('no folder', 1)", false},
        {"INSERT INTO volumes (label, is_backup, backup_path, ignored) VALUES ('ignored', 1, '/B', 1)", false},
        {"INSERT INTO volumes (label, is_backup, backup_path) VALUES ('not backup', 0, '/B')", false},
        {"INSERT INTO volumes (label, is_backup, backup_path) VALUES ('usable', 1, '/B')", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.volume);
        await(core.db()->execute(QStringLiteral("DELETE FROM volumes")));
        await(core.db()->execute(QString::fromUtf8(c.volume)));
        // Starts from the opposite of the expected value, so a check that never writes the flag
        // fails in every case.
        core.backup().hasBackupVolume = !c.usable;
        await(core.windowActions().checkBackupVolume());
        EXPECT_EQ(core.backup().hasBackupVolume, c.usable);
    }
}

} // namespace
