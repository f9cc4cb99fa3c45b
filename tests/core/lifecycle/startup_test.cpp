/*
 * Drives the Ombrisca core through start-up, shutdown and cancelling against a temporary profile,
 * and judges it by its flags, its database and the lines in ombrisca.log. Most start-up tests seed
 * the catalogue or the folder first, then call onHostCreated, await runStartupSequence, check, and
 * end with onHostDestroyed. The log and Localization are shared by the whole process, so the tests
 * that touch them put them back. The last tests need no profile: Escape handling, reading
 * scan_prefs.json, and the volume dialog queue.
 */
#include "core/base/i18n.h"
#include "core/base/log_service.h"
#include "core/catalogue/catalogue.h"
#include "core/catalogue/schema.h"
#include "core/geo/map_view_state.h"
#include "core/lifecycle/ombrisca.h"
#include "core/platform/app_paths.h"
#include "core/thumbs/thumb_cache.h"
#include "core/volumes/dialog_queue.h"
#include "core/volumes/scan_progress.h"
#include "support/test_support.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

using namespace ombrisca;
using ombrisca::test::await;

namespace {

// Reads the whole file afresh on each call, so a later call also sees lines logged by earlier
// cores in the same test. Empty lines are skipped, so an index counts real messages only. A
// missing log gives an empty list, which is why callers check the size before indexing.
QStringList logMessages(const QString &dataDir)
{
    QFile file(QDir(dataDir).filePath(QStringLiteral("ombrisca.log")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList messages;
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // Drop the 19-character timestamp and its two spaces.
        messages << (line.startsWith(QLatin1String("===")) ? line : line.mid(21));
    }
    return messages;
}

// As a member, the profile exists before SetUp hands ensureAppDataDir to the log, and it outlives
// the reset in TearDown. The reset before init keeps a log set up by an earlier test from carrying
// over.
class StartupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LogService::resetForTesting();
        LogService::init(ensureAppDataDir);
    }
    void TearDown() override { LogService::resetForTesting(); }

    test::TempProfile profile;
};

TEST_F(StartupTest, SequenceRunsItsStepsInOrderAndCompletes)
{
    // A catalogue from an earlier run, with a map choice that must not survive.
    {
        // The inner scope ends this handle before the core opens the same catalogue.
        auto db = catalogue::openCatalogue(catalogue::defaultCataloguePath());
        await(db->execute(QStringLiteral("INSERT INTO settings (device_id, key, value) VALUES ('local', 'pref_show_map_pc', '1')")));
    }
    // What a killed run left half-made: a merge reply and an upload waiting
    // for its credentials. Only those go.
    const QString data = profile.dataDir();
    // The third name shares the prefix of the first but not its extension, so it shows that the
    // prefix alone must not be enough to delete a file.
    for (const char *name : {"merge-reply-Ab12Cd.json", "upload-Zz9.part", "merge-reply-notes.txt"})
        ASSERT_TRUE(test::writeFile(data + QLatin1Char('/') + QLatin1String(name), "left"));
    Ombrisca core;
    int changes = 0;
    // Connected before the host is created, so a change signalled early in start-up is counted
    // too.
    QObject::connect(&core.view(), &geo::MapViewState::changed, [&changes]() { ++changes; });
    core.onHostCreated();
    await(core.runStartupSequence());

    EXPECT_TRUE(core.startupComplete);
    EXPECT_FALSE(QFileInfo::exists(data + QStringLiteral("/merge-reply-Ab12Cd.json")));
    EXPECT_FALSE(QFileInfo::exists(data + QStringLiteral("/upload-Zz9.part")));
    EXPECT_TRUE(QFileInfo::exists(data + QStringLiteral("/merge-reply-notes.txt")));
    EXPECT_GT(changes, 0);
    EXPECT_EQ(core.appDataDir, profile.dataDir());
    ASSERT_NE(core.db(), nullptr);
    ASSERT_NE(core.prefs(), nullptr);
    // No value at all is expected: the seeded row must be gone, not merely set to '0'.
    EXPECT_FALSE(await(core.prefs()->getString(QStringLiteral("pref_show_map_pc"))).has_value());
    const auto tables = await(core.db()->run([](sql::Connection &c) { return catalogue::tableNames(c); }));
    // Pins the size of the schema, so adding or dropping a table means changing this number.
    EXPECT_EQ(tables.size(), 12);

    const QStringList messages = logMessages(profile.dataDir());
    // Six is the least a full run can log here: the banner, the version line and the four
    // checkpoints.
    ASSERT_GE(messages.size(), 6);
    EXPECT_TRUE(messages[0].startsWith(QLatin1String("=== Ombrisca avviato "))) << messages[0].toStdString();
    EXPECT_EQ(messages[1], QStringLiteral("[VERSIONE] Ombrisca PC b172"));
    // The elapsed time differs from run to run, so only the label is captured: "[STARTUP] 12ms —
    // PRONTO" gives "PRONTO". Comparing the whole list then catches a missing, extra or reordered
    // checkpoint.
    const QRegularExpression checkpoint(QStringLiteral(R"(^\[STARTUP\] \d+ms — (.+)$)"));
    QStringList checkpoints;
    for (const QString &m : messages) {
        const auto match = checkpoint.match(m);
        if (match.hasMatch())
            checkpoints << match.captured(1);
    }
    EXPECT_EQ(checkpoints, (QStringList{"Mappa...", "TLS/Server...", "Tray/Watcher...", "PRONTO"}));

    // Start-up runs once per process; the services cannot be replaced.
    await(core.runStartupSequence());
    EXPECT_EQ(logMessages(profile.dataDir()).count(QStringLiteral("[VERSIONE] Ombrisca PC b172")), 1);
    Database *first = core.db();
    EXPECT_THROW(core.setDb(catalogue::openCatalogue(profile.root() + QStringLiteral("/other.db"))),
                 std::logic_error);
    EXPECT_THROW(core.setPrefs(std::make_unique<DbPrefs>(*first)), std::logic_error);
    EXPECT_EQ(core.db(), first);

    // The Database object stays reachable after shutdown but is closed. Both cancel flags are
    // raised although this test started no scan or backup itself, unlike handleEscape, which flags
    // only what is running.
    core.onHostDestroyed();
    EXPECT_TRUE(core.db()->isClosed());
    EXPECT_TRUE(core.scanProgress().cancelRequested());
    EXPECT_TRUE(core.backup().cancelRequested);
}

// Answers the agreement as told and counts the questions.
class AgreementPrompts : public AutomaticPrompts
{
public:
    explicit AgreementPrompts(AgreementAnswer answer) : m_answer(answer) {}
    int asked = 0;
    // Answers without suspending. Questions other than the agreement are left to the base class.
    QCoro::Task<AgreementAnswer> askAgreement() override
    {
        ++asked;
        co_return m_answer;
    }

private:
    AgreementAnswer m_answer;
};

// The three cores run one after another on the same profile, so the flag file written in the
// second block is what keeps the third from asking.
TEST_F(StartupTest, AgreementIsAskedUntilAcceptedAndADeclineStopsStartUp)
{
    const QString flag = QDir(profile.dataDir()).filePath(QStringLiteral("eula_accepted.flag"));
    {
        // Declined: nothing recorded, no tray, start-up ends there.
        AgreementPrompts declining(UserPrompts::AgreementAnswer::Declined);
        // The core is given the address of the prompts, so they are declared first and destroyed
        // after it.
        Ombrisca core;
        core.setPrompts(&declining);
        int trays = 0;
        QObject::connect(&core, &Ombrisca::trayRequested, [&trays]() { ++trays; });
        core.onHostCreated();
        await(core.runStartupSequence());
        EXPECT_EQ(declining.asked, 1);
        EXPECT_FALSE(core.startupComplete);
        EXPECT_EQ(trays, 0);
        EXPECT_FALSE(QFile::exists(flag));
        core.onHostDestroyed();
    }
    {
        // Accepted: the flag holds the local date-time, start-up goes on.
        AgreementPrompts accepting(UserPrompts::AgreementAnswer::Accepted);
        Ombrisca core;
        core.setPrompts(&accepting);
        int trays = 0;
        QObject::connect(&core, &Ombrisca::trayRequested, [&trays]() { ++trays; });
        core.onHostCreated();
        await(core.runStartupSequence());
        EXPECT_EQ(accepting.asked, 1);
        EXPECT_TRUE(core.startupComplete);
        EXPECT_EQ(trays, 1);
        QFile file(flag);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // Text without an offset is read as local time, so a UTC value written without its "Z"
        // would miss the 60-second limit wherever the zone is hours away from UTC.
        const QDateTime when = QDateTime::fromString(QString::fromUtf8(file.readAll()), Qt::ISODate);
        EXPECT_TRUE(when.isValid());
        EXPECT_LT(qAbs(when.secsTo(QDateTime::currentDateTime())), 60);
        core.onHostDestroyed();
    }
    {
        // Accepted once: never asked again.
        AgreementPrompts accepting(UserPrompts::AgreementAnswer::Accepted);
        Ombrisca core;
        core.setPrompts(&accepting);
        core.onHostCreated();
        await(core.runStartupSequence());
        EXPECT_EQ(accepting.asked, 0);
        EXPECT_TRUE(core.startupComplete);
        core.onHostDestroyed();
    }
}

// The window and the daemon scan their volumes 4 s after start; a one-shot
// command does only its own job, so it never starts a second scan beside the
// one it was asked for.
TEST_F(StartupTest, OnlyAHostThatAsksForItGetsTheStartUpScan)
{
    // Off has to come first: both rounds share one log file, and the line left by an armed round
    // would make the Off round look as if it had scanned.
    for (const auto mode : {Ombrisca::StartupScan::Off, Ombrisca::StartupScan::Armed}) {
        const bool armed = mode == Ombrisca::StartupScan::Armed;
        SCOPED_TRACE(armed ? "armed" : "off");
        Ombrisca core;
        // The start-up sequence is not run here, so the catalogue is supplied by hand before the
        // host is created.
        core.setDb(catalogue::openCatalogue(catalogue::defaultCataloguePath()));
        core.onHostCreated(mode);
        // The 4 s delay plus 600 ms of slack. qWait keeps the event loop turning, which a plain
        // sleep would not, so timers can fire.
        QTest::qWait(4'600);
        const bool started = logMessages(profile.dataDir()).filter(QStringLiteral("Avvio scan startup")).size() > 0;
        EXPECT_EQ(started, armed);
        core.onHostDestroyed();
    }
}

TEST_F(StartupTest, StoredLanguageIsAppliedAtStartUp)
{
    // The system language is forced to Italian, so English at the end can only come from the
    // stored setting.
    Localization::instance().setSystemLanguagesForTesting({QStringLiteral("it-IT")});
    Localization::instance().setDisplayLocale(std::nullopt);
    {
        auto db = catalogue::openCatalogue(catalogue::defaultCataloguePath());
        await(db->execute(QStringLiteral("INSERT INTO settings (device_id, key, value) VALUES ('local', 'ui_locale', 'en')")));
    }
    Ombrisca core;
    core.onHostCreated();
    await(core.runStartupSequence());
    EXPECT_EQ(Localization::instance().displayLocale(), std::optional<QString>(QStringLiteral("en")));
    EXPECT_EQ(tr2("Chiudi", "Close"), QStringLiteral("Close"));
    core.onHostDestroyed();
    // Localization is one instance for the process; without this, later tests would inherit the
    // language chosen here.
    Localization::instance().setDisplayLocale(std::nullopt);
    Localization::instance().setSystemLanguagesForTesting({});
}

TEST_F(StartupTest, FailingCatalogueStopsTheSequenceBeforeCompletion)
{
    // The application-data folder lies under a file: nothing can be created.
    const QString blocker = profile.root() + QStringLiteral("/blocker");
    QFile file(blocker);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // Set after SetUp has initialised the log, and the messages are still read from the profile's
    // own folder below.
    test::ScopedEnv dataDir("OMBRISCA_DATA_DIR", blocker + QStringLiteral("/data"));
    Ombrisca core;
    core.onHostCreated();
    // The failure shows in startupComplete and in the last log line, not as an exception from this
    // await.
    await(core.runStartupSequence());
    EXPECT_FALSE(core.startupComplete);
    const QStringList messages = logMessages(profile.dataDir());
    ASSERT_FALSE(messages.isEmpty());
    EXPECT_TRUE(messages.last().contains(QLatin1String("interrotto"))) << messages.last().toStdString();
    EXPECT_FALSE(messages.last().contains(QLatin1String("PRONTO")));
}

TEST_F(StartupTest, StartupScanChoosesEligibleVolumesInScanFolderOrder)
{
    Ombrisca core;
    core.onHostCreated();
    await(core.runStartupSequence());
    Database &db = *core.db();
    // Two of the five rows qualify. /Zeta goes in before /Alfa, so the expected a, b is not the
    // insertion order, and the ignored and backup folders would sort between them if they were let
    // through.
    const char *volumes[] = {
        "INSERT INTO volumes (label, scan_from) VALUES ('b', '/Zeta')",
        "INSERT INTO volumes (label, scan_from) VALUES ('a', '/Alfa')",
        "INSERT INTO volumes (label, scan_from, ignored) VALUES ('ignored', '/Beta', 1)",
        "INSERT INTO volumes (label, scan_from, is_backup) VALUES ('backup', '/Gamma', 1)",
        "INSERT INTO volumes (label) VALUES ('no folder')",
    };
    for (const char *v : volumes)
        await(db.execute(QString::fromUtf8(v)));

    // Called directly, so the test need not wait for the delayed start.
    const auto chosen = await(core.startupScanTask());
    ASSERT_EQ(chosen.size(), 2);
    EXPECT_EQ(chosen[0].label, QStringLiteral("a"));
    EXPECT_EQ(chosen[1].label, QStringLiteral("b"));
    // contains compares whole list entries, so the full message must match, zero counts included.
    EXPECT_TRUE(logMessages(profile.dataDir()).contains(QStringLiteral("Avvio scan startup: files=0 copies=0 firstScan=true")));

    // Once the host is gone, delayed work does nothing.
    core.onHostDestroyed();
    // The two eligible volumes are still in the catalogue, so the empty result comes from the host
    // being gone.
    EXPECT_TRUE(await(core.startupScanTask()).isEmpty());
}

TEST_F(StartupTest, FileCountFollowsTheCatalogue)
{
    Ombrisca core;
    core.onHostCreated();
    await(core.runStartupSequence());
    // The rows go in by plain SQL, so the count is refreshed explicitly before it is read.
    await(core.db()->execute(QStringLiteral("INSERT INTO files (hash) VALUES ('a'), ('b'), ('c')")));
    await(core.refreshTotalFiles());
    EXPECT_EQ(core.counts().totalFiles(), 3);
}

TEST(EscapeTest, CancelsOnlyWhatRunsAndIsAlwaysHandled)
{
    Ombrisca idle;
    EXPECT_TRUE(idle.handleEscape());
    EXPECT_FALSE(idle.scanProgress().cancelRequested());
    EXPECT_FALSE(idle.backup().cancelRequested);
    EXPECT_FALSE(idle.thumbCache().progress().pregenCancelRequested());

    // A second core keeps the idle checks apart from these. Scan and thumbnail generation are
    // marked as running but the backup is not, so its flag must stay down.
    Ombrisca busy;
    busy.scanProgress().setRunning(true);
    busy.thumbCache().progress().setPregenRunning(true);
    EXPECT_TRUE(busy.handleEscape());
    EXPECT_TRUE(busy.scanProgress().cancelRequested());
    EXPECT_FALSE(busy.backup().cancelRequested);
    EXPECT_TRUE(busy.thumbCache().progress().pregenCancelRequested());
}

// Only a JSON false under the right key turns skipping off. Null, 0, a string, an array at the
// root, broken text and a missing file all fall back to true.
TEST(ScanPrefsTest, SkipWhatsAppIsFalseOnlyWhenTheFileSaysSo)
{
    const struct
    {
        const char *content; // nullptr: no file
        bool expected;
    } cases[] = {
        {nullptr, true},
        {R"({"skip_whatsapp": false})", false},
        {R"({"skip_whatsapp": true})", true},
        {R"({"skip_whatsapp": null})", true},
        {R"({"skip_whatsapp": "no"})", true},
        {R"({"skip_whatsapp": 0})", true},
        {R"({"other": false})", true},
        {R"([false])", true},
        {"not json at all", true},
        {"\xff\xfe garbage", true},
    };
    for (const auto &c : cases) {
        // A new folder for each case, so the case without a file cannot find one left by another.
        QTemporaryDir dir;
        if (c.content) {
            // Leaving this block closes the file, so its content is on disk before it is read
            // back.
            QFile f(dir.filePath(QStringLiteral("scan_prefs.json")));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.content);
        }
        EXPECT_EQ(Ombrisca::readSkipWhatsApp(dir.path()), c.expected) << (c.content ? c.content : "(no file)");
    }
}

} // namespace

namespace {

TEST(VolumeDialogQueue, ActionsRunOneAtATimeAndAFailureDoesNotBlock)
{
    Ombrisca core;
    QStringList events;
    auto action = [&events](QString name, bool fail) {
        // Copies name and fail, because the parameters of the outer call are gone by the time the
        // queue runs the action.
        return [&events, name, fail]() -> QCoro::Task<> {
            events << name + QStringLiteral(" start");
            // Suspends each action halfway: if the queue let them overlap, "b start" would be
            // logged before "a end".
            co_await async::sleepMs(30);
            events << name + QStringLiteral(" end");
            if (fail)
                throw std::runtime_error("dialog failed");
        };
    };
    auto first = core.volumeDialogs().run(action(QStringLiteral("a"), true));
    auto second = core.volumeDialogs().run(action(QStringLiteral("b"), false));
    auto third = core.volumeDialogs().run(action(QStringLiteral("c"), false));
    // Waiting for the last one first shows that it completes without anyone having awaited the
    // failing action ahead of it.
    await(std::move(third));
    await(std::move(first));
    await(std::move(second));
    EXPECT_EQ(events, (QStringList{"a start", "a end", "b start", "b end", "c start", "c end"}));
}

} // namespace
