#include "core/base/log_service.h"
#include "core/catalogue/catalogue.h"
#include "core/lifecycle/ombrisca.h"
#include "core/platform/app_paths.h"
#include "core/platform/linux/linux_platform.h"
#include "core/volumes/dialog_queue.h"
#include "core/volumes/drive_watcher.h"
#include "core/volumes/scan_progress.h"
#include "core/volumes/stale_volumes.h"
#include "core/volumes/volume_registry.h"
#include "core/geo/pin_loader.h"
#include "core/volumes/volume_scan.h"
#include "support/test_support.h"

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace ombrisca;
using namespace ombrisca::volumes;
using ombrisca::test::await;

namespace {

// Drives are folders under a temporary "media" folder; the profile lives on
// the drive "".
class FakeDrives : public platform::LinuxPlatform
{
public:
    QList<platform::Drive> mounted;
    QHash<QString, platform::DriveDetails> details;

    QList<platform::Drive> drives() const override { return mounted; }
    std::optional<platform::DriveDetails> driveDetails(const QString &root) const override
    {
        if (!details.contains(root))
            return std::nullopt;
        return details.value(root);
    }
    QString driveRootOf(const QString &path) const override
    {
        QString best;
        for (const auto &d : mounted) {
            if (!d.root.isEmpty() && (path == d.root || path.startsWith(d.root + QLatin1Char('/')))
                && d.root.size() > best.size())
                best = d.root;
        }
        return best;
    }
    paths::PathStyle pathStyle() const override
    {
        return paths::PathStyle::posix([this](const QString &p) { return driveRootOf(p); });
    }
};

class ScriptedPrompts : public UserPrompts
{
public:
    QStringList calls;
    NewDriveDecision newDrive;
    QCoro::Task<StandardFoldersAnswer> askStandardFolders(QStringList) override
    {
        calls << QStringLiteral("standard");
        co_return StandardFoldersAnswer::Scan;
    }
    QCoro::Task<NewDriveDecision> askNewDrive(NewDrive drive) override
    {
        calls << QStringLiteral("new %1 start").arg(drive.serial);
        co_await async::sleepMs(20);
        calls << QStringLiteral("new %1 end").arg(drive.serial);
        co_return newDrive;
    }
    QCoro::Task<ReconnectAnswer> askReconnect(catalogue::Volume volume, QString) override
    {
        calls << QStringLiteral("reconnect %1").arg(volume.label);
        co_return ReconnectAnswer::TimedOut;
    }
    QCoro::Task<AgreementAnswer> askAgreement() override { co_return AgreementAnswer::NotAsked; }
    QCoro::Task<> showScanErrors(ScanErrors) override { co_return; }
};

class DriveWatcherTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto fake = std::make_unique<FakeDrives>();
        drives = fake.get();
        platform::setCurrent(std::move(fake));
        LogService::resetForTesting();
        LogService::init(ensureAppDataDir);
        app.setDb(catalogue::openCatalogue(catalogue::defaultCataloguePath()));
        app.setPrefs(std::make_unique<DbPrefs>(*app.db()));
        app.onHostCreated();
        watcher.setPrompts(&prompts);
        scanner.setPrompts(&prompts);
    }
    void TearDown() override
    {
        watcher.setPrompts(nullptr);
        scanner.setPrompts(nullptr);
        app.onHostDestroyed();
        platform::setCurrent(nullptr);
        LogService::resetForTesting();
    }
    QString mountDisk(const QString &name, int type, const QString &serial, qint64 size = 1'000'000)
    {
        const QString root = profile.root() + QStringLiteral("/media/") + name;
        QDir().mkpath(root);
        drives->mounted << platform::Drive{root, type, false};
        drives->details.insert(root, {size / 2, size, name, serial});
        return root;
    }
    // Lets queued dialogs and scans finish.
    void settle(int ms = 300) { await(async::sleepMs(ms)); }
    qint64 count(const QString &sqlText) { return await(app.db()->query(sqlText)).first().at(0).toLongLong(); }

    test::TempProfile profile;
    FakeDrives *drives = nullptr;
    ScriptedPrompts prompts;
    Ombrisca app;
    VolumeRegistry registry{app.volumeContext()};
    VolumeScanner scanner{app.volumeContext()};
    volumes::VolumeAlerts alerts{app.volumeContext(), [this]() { return watcher.ready(); }};
    volumes::VolumeDialogQueue dialogs;
    DriveWatcher watcher{app.volumeContext(), registry, scanner, alerts, dialogs};
};

TEST_F(DriveWatcherTest, DrivesWithoutSerialOrSizeOrWithSystemNamesAreSkipped)
{
    const QString stick = mountDisk(QStringLiteral("stick"), platform::DriveType::Removable, QString());
    const QString slot = mountDisk(QStringLiteral("slot"), platform::DriveType::Removable, QStringLiteral("AA11"), 0);
    const QString efi = mountDisk(QStringLiteral("EFI"), platform::DriveType::Fixed, QStringLiteral("BB22"));
    await(watcher.firstPass());
    settle();
    const QString log = LogService::tail();
    EXPECT_FALSE(log.contains(QStringLiteral("driveInfo: %1|").arg(stick))) << "a serial-less drive is skipped silently";
    EXPECT_TRUE(log.contains(QStringLiteral("[Volume] Auto-skip %1: size=0").arg(slot)));
    EXPECT_TRUE(log.contains(QStringLiteral("[Volume] Auto-skip %1 (EFI): nome riservato").arg(efi)));
    EXPECT_TRUE(prompts.calls.isEmpty());
    EXPECT_TRUE(watcher.ready());
}

TEST_F(DriveWatcherTest, NewDrivesAreOfferedOneAtATimeAndOnlyOnce)
{
    prompts.newDrive = {UserPrompts::NewDriveAnswer::Ignore, QString()};
    mountDisk(QStringLiteral("one"), platform::DriveType::Removable, QStringLiteral("1a-1a"));
    mountDisk(QStringLiteral("two"), platform::DriveType::Fixed, QStringLiteral("2B2B"));
    await(watcher.firstPass());
    await(watcher.poll()); // nothing new: no second offer
    settle();
    EXPECT_EQ(prompts.calls, (QStringList{"new 1A1A start", "new 1A1A end", "new 2B2B start", "new 2B2B end"}));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM volumes WHERE ignored = 1")), 2);
    EXPECT_EQ(count(QStringLiteral("SELECT type FROM volumes WHERE serial_number = '1A1A'")), 3);
    EXPECT_EQ(count(QStringLiteral("SELECT type FROM volumes WHERE serial_number = '2B2B'")), 0);
    EXPECT_TRUE(watcher.offeredSerials().isEmpty());
}

TEST_F(DriveWatcherTest, AKnownDiskIsRecognisedBySerialUnderAnotherMountPoint)
{
    await(app.db()->execute(QStringLiteral(
        "INSERT INTO volumes (id, label, type, serial_number, scan_from) VALUES (7, 'Viaggi', 3, 'CAFE', '/Foto')")));
    const QString root = mountDisk(QStringLiteral("elsewhere"), platform::DriveType::Removable, QStringLiteral("ca-fe"));
    await(watcher.firstPass());
    settle();
    EXPECT_EQ(app.volumeRoots.value(7).folder, root + QStringLiteral("/Foto"));
    EXPECT_EQ(app.volumeRoots.value(7).driveRoot, root);
    EXPECT_GT(count(QStringLiteral("SELECT last_seen FROM volumes WHERE id = 7")), 0);
    // A removable archive disk that comes back is offered its reconnect dialog.
    EXPECT_EQ(prompts.calls, QStringList{QStringLiteral("reconnect Viaggi")});
}

TEST_F(DriveWatcherTest, BackupDiskIsBackedUpWhenPluggedInButNotRightAfterARecentScanAtStartUp)
{
    const qint64 threeHoursAgo = QDateTime::currentMSecsSinceEpoch() - 3LL * 3600 * 1000;
    await(app.db()->execute(
        QStringLiteral("INSERT INTO volumes (id, label, type, serial_number, scan_from, is_backup, last_scanned) "
                       "VALUES (5, 'Backup', 0, 'BEEF', '/Backup', 1, ?)"),
        {threeHoursAgo}));
    QSignalSpy backups(&watcher, &DriveWatcher::backupRequested);
    const QString root = mountDisk(QStringLiteral("backup"), platform::DriveType::Fixed, QStringLiteral("BEEF"));
    await(watcher.firstPass());
    EXPECT_EQ(backups.count(), 0);
    EXPECT_TRUE(LogService::tail().contains(QStringLiteral("[Backup] Scansionato nelle ultime 24h, skip avvio automatico")));

    // Unplugged and plugged in again while the program runs.
    drives->mounted.clear();
    await(watcher.poll());
    mountDisk(QStringLiteral("backup"), platform::DriveType::Fixed, QStringLiteral("BEEF"));
    await(watcher.poll());
    ASSERT_EQ(backups.count(), 1);
    EXPECT_EQ(backups.first().at(0).toLongLong(), 5);
    EXPECT_EQ(backups.first().at(1).toString(), root + QStringLiteral("/Backup"));
}

TEST_F(DriveWatcherTest, TheProfileDriveOffersItsStandardFoldersAsVolumes)
{
    for (const char *folder : {"Pictures", "Documents"})
        QDir().mkpath(profile.homeDir() + QLatin1Char('/') + QLatin1String(folder));
    drives->mounted << platform::Drive{QString(), platform::DriveType::Fixed, true};
    drives->details.insert(QString(), {500, 1000, QString(), QStringLiteral("f00d")});
    await(watcher.firstPass());
    settle(800);
    EXPECT_EQ(prompts.calls, QStringList{QStringLiteral("standard")});
    const auto rows = await(app.db()->query(QStringLiteral("SELECT serial_number, scan_from FROM volumes ORDER BY id")));
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].stringOr(u"serial_number"), QStringLiteral("F00D-Pictures"));
    EXPECT_EQ(rows[0].stringOr(u"scan_from"), profile.homeDir() + QStringLiteral("/Pictures"));
    EXPECT_EQ(rows[1].stringOr(u"serial_number"), QStringLiteral("F00D-Documents"));
    EXPECT_FALSE(scanner.progress().running());

    // Next start: the folders are known, nothing is asked again.
    prompts.calls.clear();
    watcher.forgetKnownDrives();
    await(watcher.firstPass());
    settle();
    EXPECT_TRUE(prompts.calls.isEmpty());
    EXPECT_EQ(app.volumeRoots.size(), 2);
}

// Pictures catalogued by hand before the first start is not catalogued a
// second time: it becomes the drive's standard folder, and the next start
// asks nothing.
TEST_F(DriveWatcherTest, AStandardFolderCataloguedAlreadyIsNotAddedTwice)
{
    const QString pictures = profile.homeDir() + QStringLiteral("/Pictures");
    ASSERT_TRUE(test::writeFile(pictures + QStringLiteral("/a.jpg"), QByteArray(500, 'a')));
    const qint64 byHand = await(registry.registerVolume({.label = QStringLiteral("Foto"),
                                                         .rootPath = QStringLiteral("/"),
                                                         .scanFrom = pictures,
                                                         .type = 0}));
    await(scanner.scanVolumeFiles(byHand, pictures, 0, true, false, true));
    app.volumeRoots.clear();
    drives->mounted << platform::Drive{QString(), platform::DriveType::Fixed, true};
    drives->details.insert(QString(), {500, 1000, QString(), QStringLiteral("f00d")});
    await(watcher.firstPass());
    settle(800);
    EXPECT_EQ(prompts.calls, QStringList{QStringLiteral("standard")});
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM volumes")), 1);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM copies")), 1);
    EXPECT_EQ(app.volumeRoots.value(byHand).folder, pictures);

    prompts.calls.clear();
    watcher.forgetKnownDrives();
    await(watcher.firstPass());
    settle();
    EXPECT_TRUE(prompts.calls.isEmpty());
}

TEST_F(DriveWatcherTest, AFirstRunShowsWhatTheStandardFoldersHoldWithNoUserAction)
{
    // A fresh home with three photos in Pictures, two of them placed.
    const QString pictures = profile.homeDir() + QStringLiteral("/Pictures");
    QDir().mkpath(pictures);
    QStringList placed;
    for (int i = 0; i < 3; ++i) {
        QImage image(32, 24, QImage::Format_RGB32);
        image.fill(QColor::fromRgb(70 * i, 90, 120));
        const QString path = pictures + QStringLiteral("/p%1.jpg").arg(i);
        ASSERT_TRUE(image.save(path, "JPG"));
        if (i < 2)
            placed << path;
    }
    QProcess exiftool;
    exiftool.start(QStringLiteral("exiftool"),
                   QStringList{QStringLiteral("-q"), QStringLiteral("-overwrite_original"), QStringLiteral("-GPSLatitude=41.9"),
                               QStringLiteral("-GPSLatitudeRef=N"), QStringLiteral("-GPSLongitude=12.5"),
                               QStringLiteral("-GPSLongitudeRef=E")}
                       + placed);
    ASSERT_TRUE(exiftool.waitForFinished(60'000) && exiftool.exitCode() == 0) << "exiftool (libimage-exiftool-perl)";
    drives->mounted << platform::Drive{QString(), platform::DriveType::Fixed, true};
    drives->details.insert(QString(), {500, 1000, QString(), QStringLiteral("f00d")});

    // The program's own watcher and scanner, as the window has them.
    app.setPrompts(&prompts);
    app.pins().showsPins = true;
    bool sawFirstScan = false;
    QObject::connect(&app.scanProgress(), &ScanProgress::runningChanged, [&]() {
        sawFirstScan = sawFirstScan || (app.scanProgress().running() && app.scanProgress().firstScan());
    });
    ASSERT_FALSE(app.counts().unsafeKnown());
    await(app.driveWatcher().firstPass());
    EXPECT_TRUE(QTest::qWaitFor(
        [&]() { return app.pins().gpsPins->size() == 2 && app.counts().unsafeKnown() && !app.scanProgress().running(); },
        10'000));
    app.setPrompts(nullptr);

    EXPECT_TRUE(sawFirstScan) << "the first scan of an empty catalogue is presented as such";
    EXPECT_FALSE(app.scanProgress().firstScan());
    EXPECT_EQ(app.pins().gpsPins->size(), 2);
    EXPECT_EQ(app.pins().recentFiles->size(), 3);
    EXPECT_EQ(app.counts().totalFiles(), 3);
    EXPECT_EQ(app.counts().unsafeCount(), 3) << "nothing is on a backup disk yet";
    EXPECT_TRUE(app.scanProgress().outcome().contains(QLatin1String("3"))) << app.scanProgress().outcome().toStdString();
}

TEST_F(DriveWatcherTest, AScanThatEndsClearsTheWarningAboutItsVolume)
{
    // Registered and not yet scanned when the warnings were checked: the
    // first run's standard folders, a moment after they were added.
    const QString folder = profile.homeDir() + QStringLiteral("/Pictures");
    QDir().mkpath(folder);
    ASSERT_TRUE(test::writeFile(folder + QStringLiteral("/a.jpg"), "not much of a picture"));
    const qint64 id = await(registry.registerVolume(
        {.label = QStringLiteral("Pictures"), .rootPath = QStringLiteral("/"), .scanFrom = folder, .type = 0}));
    await(app.db()->execute(QStringLiteral("UPDATE volumes SET last_seen = ? WHERE id = ?"),
                            sql::params(QDateTime::currentMSecsSinceEpoch(), id)));
    await(app.volumeAlerts().check());
    ASSERT_EQ(app.volumeAlerts().state().staleVolumeCount, 1);

    // The program's own scanner, whose end of scans the warnings follow.
    VolumeScanner &programs = app.volumeScanner();
    await(programs.beginScans());
    ScanTotals totals;
    totals.add(await(programs.scanVolumeFiles(id, folder, 0, true, false, true)));
    await(programs.endScans(totals));
    EXPECT_TRUE(QTest::qWaitFor([&]() { return app.volumeAlerts().state().staleVolumeCount == 0; }, 5000));
}

} // namespace
