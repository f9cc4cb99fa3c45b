/*
 * Takes the volume code through plugging in, recognising, offering, indexing and backing up disks,
 * with temporary folders playing the disks and a scripted object answering the dialogs. A test
 * mounts a disk, calls firstPass() or poll(), waits for dialogs and scans to end, then reads the
 * calls the prompts recorded and the rows left in the database. The first fixture has a watcher
 * and scanner of its own beside those of the application object; the second, derived from it, lets
 * the application's own ones ask the same prompts. Answers are set before the pass that needs
 * them.
 */
#include "core/base/log_service.h"
#include "core/catalogue/catalogue.h"
#include "core/lifecycle/ombrisca.h"
#include "core/platform/app_paths.h"
#include "core/platform/linux/linux_platform.h"
#include "core/safety/backup_schedule.h"
#include "core/volumes/dialog_queue.h"
#include "core/volumes/drive_watcher.h"
#include "core/volumes/folder_indexer.h"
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
    // What the watcher finds plugged in at its next pass. Tests append to it to plug a disk in and
    // clear it to pull the disks out.
    QList<platform::Drive> mounted;
    // Keyed by drive root. Entries outlive an unplugging, since the tests clear just the mounted
    // list; mounting the same name again replaces the entry.
    QHash<QString, platform::DriveDetails> details;

    QList<platform::Drive> drives() const override { return mounted; }
    std::optional<platform::DriveDetails> driveDetails(const QString &root) const override
    {
        if (!details.contains(root))
            return std::nullopt;
        return details.value(root);
    }
    // Picks the longest mounted root that is the path itself or a folder above it. The added slash
    // keeps /media/disk10 from matching /media/disk1. A path under no mounted disk gives "", which
    // is also the root of the profile's drive.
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
        // The lambda looks at the mounted list each time it is called, so a path style taken
        // earlier follows later mounts. It holds this object's address and must not be used after
        // the object is gone.
        return paths::PathStyle::posix([this](const QString &p) { return driveRootOf(p); });
    }
};

// Plays the user: most questions add a line to calls and return the answer held in a field. The
// order of calls is therefore the order of the dialogs, and tests compare it with the exact texts
// written here.
class ScriptedPrompts : public UserPrompts
{
public:
    QStringList calls;
    NewDriveDecision newDrive;
    // Keeps the full data of each drive offered, for tests that check more than the serial
    // recorded in calls.
    QList<NewDrive> drivesAsked;
    // By default a reconnect dialog is left alone until it runs out.
    ReconnectAnswer reconnect = ReconnectAnswer::TimedOut;
    // Folder indexing: the introduction's answer, the folder picked, the
    // name typed (none: cancelled), the rescan question's answer.
    bool introduction = true;
    // Empty by default, which is a cancelled folder picker.
    std::optional<QString> folder;
    // An empty string is not a cancel: it is a name left blank, for which the indexer uses the
    // folder's name. Cancelling takes std::nullopt.
    std::optional<QString> volumeName = QString();
    bool rescan = false;
    QCoro::Task<bool> askIndexIntroduction() override
    {
        calls << QStringLiteral("introduction");
        co_return introduction;
    }
    QCoro::Task<std::optional<QString>> chooseFolder(QString startAt) override
    {
        // The starting place is recorded too, because it differs by entry point: empty from the
        // menu, the drive's root from a drive dialog.
        calls << QStringLiteral("folder from %1").arg(startAt);
        co_return std::optional<QString>(folder); // a copy: the promise moves what it is given
    }
    QCoro::Task<std::optional<QString>> askVolumeName(QString, QString defaultName) override
    {
        calls << QStringLiteral("name %1").arg(defaultName);
        co_return std::optional<QString>(volumeName);
    }
    QCoro::Task<bool> askRescanIndexedFolder(QString, QString label) override
    {
        calls << QStringLiteral("rescan %1").arg(label);
        co_return rescan;
    }
    StandardFoldersAnswer standardFolders = StandardFoldersAnswer::Scan;
    QCoro::Task<StandardFoldersAnswer> askStandardFolders(QStringList) override
    {
        calls << QStringLiteral("standard");
        co_return standardFolders;
    }
    // Records a start and an end with a pause between them. Were two drive dialogs open together,
    // the second start would land before the first end. The end line also tells plugAndAnswer()
    // that the dialog was answered.
    QCoro::Task<NewDriveDecision> askNewDrive(NewDrive drive) override
    {
        calls << QStringLiteral("new %1 start").arg(drive.serial);
        drivesAsked << drive;
        co_await async::sleepMs(20);
        calls << QStringLiteral("new %1 end").arg(drive.serial);
        co_return NewDriveDecision(newDrive);
    }
    QCoro::Task<ReconnectAnswer> askReconnect(catalogue::Volume volume, QString) override
    {
        calls << QStringLiteral("reconnect %1").arg(volume.label);
        co_return reconnect;
    }
    QCoro::Task<AgreementAnswer> askAgreement() override { co_return AgreementAnswer::NotAsked; }
    QCoro::Task<> showScanErrors(ScanErrors) override { co_return; }
};

class DriveWatcherTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The platform takes ownership of the fake; the raw pointer kept here lets tests change
        // the drives and is valid until TearDown() replaces the platform. The fake goes in before
        // the database and the application start, so that they meet it and not the real drives.
        auto fake = std::make_unique<FakeDrives>();
        drives = fake.get();
        platform::setCurrent(std::move(fake));
        LogService::resetForTesting();
        LogService::init(ensureAppDataDir);
        app.setDb(catalogue::openCatalogue(catalogue::defaultCataloguePath()));
        // Needs the database opened on the line before.
        app.setPrefs(std::make_unique<DbPrefs>(*app.db()));
        app.onHostCreated();
        // These are the fixture's own watcher and scanner. The ones inside the application object
        // get no prompts here; a test that uses them for dialogs calls app.setPrompts() as well.
        watcher.setPrompts(&prompts);
        scanner.setPrompts(&prompts);
    }
    void TearDown() override
    {
        // The prompts are detached before the host stops, and the fake platform goes after it, so
        // that it is still there while the application shuts down.
        watcher.setPrompts(nullptr);
        scanner.setPrompts(nullptr);
        app.onHostDestroyed();
        platform::setCurrent(nullptr);
        LogService::resetForTesting();
    }
    // Makes the folder and plugs it in as a disk with half its size free: the default 1'000'000
    // bytes leaves 500'000. The same name gives the same root, so after clearing the mounted list
    // a second call is the same disk plugged in again. Returns the mount point.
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
    // Returns the first column of the first row as a number. The query must give at least one row:
    // COUNT(*) does so by itself, while a plain column needs a row that matches.
    qint64 count(const QString &sqlText) { return await(app.db()->query(sqlText)).first().at(0).toLongLong(); }

    test::TempProfile profile;
    FakeDrives *drives = nullptr;
    ScriptedPrompts prompts;
    Ombrisca app;
    VolumeRegistry registry{app.volumeContext()};
    VolumeScanner scanner{app.volumeContext()};
    // The lambda names watcher, which is declared further down, so it may be called just after the
    // whole fixture is built. The watcher comes last because it is given the registry, scanner,
    // alerts and dialog queue, and being last it is also destroyed before them.
    volumes::VolumeAlerts alerts{app.volumeContext(), [this]() { return watcher.ready(); }};
    volumes::VolumeDialogQueue dialogs;
    DriveWatcher watcher{app.volumeContext(), registry, scanner, alerts, dialogs};
};

// Each disk has one thing wrong with it: no serial, a size of 0, or a reserved name. None leads to
// a question, and the watcher still becomes ready after a pass in which it skipped them all.
TEST_F(DriveWatcherTest, DrivesWithoutSerialOrSizeOrWithSystemNamesAreSkipped)
{
    const QString stick = mountDisk(QStringLiteral("stick"), platform::DriveType::Removable, QString());
    const QString slot = mountDisk(QStringLiteral("slot"), platform::DriveType::Removable, QStringLiteral("AA11"), 0);
    const QString efi = mountDisk(QStringLiteral("EFI"), platform::DriveType::Fixed, QStringLiteral("BB22"));
    await(watcher.firstPass());
    settle();
    const QString log = LogService::tail();
    // The missing line is the proof here: the other two disks leave a reason in the log, this one
    // not even its driveInfo entry.
    EXPECT_FALSE(log.contains(QStringLiteral("driveInfo: %1|").arg(stick))) << "a serial-less drive is skipped silently";
    EXPECT_TRUE(log.contains(QStringLiteral("[Volume] Auto-skip %1: size=0").arg(slot)));
    EXPECT_TRUE(log.contains(QStringLiteral("[Volume] Auto-skip %1 (EFI): nome riservato").arg(efi)));
    EXPECT_TRUE(prompts.calls.isEmpty());
    EXPECT_TRUE(watcher.ready());
}

TEST_F(DriveWatcherTest, NewDrivesAreOfferedOneAtATimeAndOnlyOnce)
{
    // Ignore needs no folder and starts no scan, so what is left to see is the order of the
    // dialogs and the rows they write.
    prompts.newDrive = {UserPrompts::NewDriveAnswer::Ignore, QString()};
    // Serials are compared without dashes and in capitals: 1a-1a is offered and stored as 1A1A.
    mountDisk(QStringLiteral("one"), platform::DriveType::Removable, QStringLiteral("1a-1a"));
    mountDisk(QStringLiteral("two"), platform::DriveType::Fixed, QStringLiteral("2B2B"));
    await(watcher.firstPass());
    await(watcher.poll()); // nothing new: no second offer
    settle();
    // Both starts and ends in strict turn show that the second dialog waited for the first. Four
    // entries and no more show that the extra poll() offered nothing again.
    EXPECT_EQ(prompts.calls, (QStringList{"new 1A1A start", "new 1A1A end", "new 2B2B start", "new 2B2B end"}));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM volumes WHERE ignored = 1")), 2);
    // The stored type is the drive's own: 3 for the removable disk, 0 for the fixed one.
    EXPECT_EQ(count(QStringLiteral("SELECT type FROM volumes WHERE serial_number = '1A1A'")), 3);
    EXPECT_EQ(count(QStringLiteral("SELECT type FROM volumes WHERE serial_number = '2B2B'")), 0);
    // A serial leaves this set once its dialog is done, whatever the answer; here both were
    // ignored.
    EXPECT_TRUE(watcher.offeredSerials().isEmpty());
}

TEST_F(DriveWatcherTest, AKnownDiskIsRecognisedBySerialUnderAnotherMountPoint)
{
    // The row has no mount point, just the serial and a scan folder below the drive's root. The
    // disk reports ca-fe, which becomes CAFE and so finds row 7.
    await(app.db()->execute(QStringLiteral(
        "INSERT INTO volumes (id, label, type, serial_number, scan_from) VALUES (7, 'Viaggi', 3, 'CAFE', '/Foto')")));
    const QString root = mountDisk(QStringLiteral("elsewhere"), platform::DriveType::Removable, QStringLiteral("ca-fe"));
    await(watcher.firstPass());
    settle();
    // The folder is put together from where the disk is now and the stored scan folder: the mount
    // point plus /Foto.
    EXPECT_EQ(app.volumeRoots.value(7).folder, root + QStringLiteral("/Foto"));
    EXPECT_EQ(app.volumeRoots.value(7).driveRoot, root);
    EXPECT_GT(count(QStringLiteral("SELECT last_seen FROM volumes WHERE id = 7")), 0);
    // A removable archive disk that comes back is offered its reconnect dialog.
    EXPECT_EQ(prompts.calls, QStringList{QStringLiteral("reconnect Viaggi")});
}

TEST_F(DriveWatcherTest, BackupDiskIsBackedUpWhenPluggedInButNotRightAfterARecentScanAtStartUp)
{
    // Three hours is well inside the 24-hour limit that holds back the backup at start-up. The
    // same value stays in the row for the second half, where the disk is backed up all the same
    // because it was plugged in while running.
    const qint64 threeHoursAgo = QDateTime::currentMSecsSinceEpoch() - 3LL * 3600 * 1000;
    await(app.db()->execute(
        QStringLiteral("INSERT INTO volumes (id, label, type, serial_number, scan_from, is_backup, last_scanned) "
                       "VALUES (5, 'Backup', 0, 'BEEF', '/Backup', 1, ?)"),
        {threeHoursAgo}));
    // Must exist before the first pass, or a request sent during that pass would go uncounted and
    // the check for zero would prove nothing.
    QSignalSpy backups(&watcher, &DriveWatcher::backupRequested);
    const QString root = mountDisk(QStringLiteral("backup"), platform::DriveType::Fixed, QStringLiteral("BEEF"));
    await(watcher.firstPass());
    EXPECT_EQ(backups.count(), 0);
    EXPECT_TRUE(LogService::tail().contains(QStringLiteral("[Backup] Scansionato nelle ultime 24h, skip avvio automatico")));

    // Unplugged and plugged in again while the program runs.
    drives->mounted.clear();
    // This pass, with nothing mounted, is how the watcher learns that the disk has gone. Without
    // it the next poll() would find the disk already known and no change to act on.
    await(watcher.poll());
    mountDisk(QStringLiteral("backup"), platform::DriveType::Fixed, QStringLiteral("BEEF"));
    await(watcher.poll());
    ASSERT_EQ(backups.count(), 1);
    // The signal carries the volume's id and then the backup folder at its present mount point.
    EXPECT_EQ(backups.first().at(0).toLongLong(), 5);
    EXPECT_EQ(backups.first().at(1).toString(), root + QStringLiteral("/Backup"));
}

TEST_F(DriveWatcherTest, TheProfileDriveOffersItsStandardFoldersAsVolumes)
{
    for (const char *folder : {"Pictures", "Documents"})
        QDir().mkpath(profile.homeDir() + QLatin1Char('/') + QLatin1String(folder));
    // The profile's drive has an empty root and true in its last field, where mountDisk() sets
    // false. That is the case in which standard folders are offered instead of the new-drive
    // dialog.
    drives->mounted << platform::Drive{QString(), platform::DriveType::Fixed, true};
    drives->details.insert(QString(), {500, 1000, QString(), QStringLiteral("f00d")});
    await(watcher.firstPass());
    settle(800);
    EXPECT_EQ(prompts.calls, QStringList{QStringLiteral("standard")});
    const auto rows = await(app.db()->query(QStringLiteral("SELECT serial_number, scan_from FROM volumes ORDER BY id")));
    // Two folders were made and two volumes follow. They share one drive, so each gets the drive's
    // serial with the folder's name added: f00d and Pictures give F00D-Pictures.
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].stringOr(u"serial_number"), QStringLiteral("F00D-Pictures"));
    EXPECT_EQ(rows[0].stringOr(u"scan_from"), profile.homeDir() + QStringLiteral("/Pictures"));
    EXPECT_EQ(rows[1].stringOr(u"serial_number"), QStringLiteral("F00D-Documents"));
    EXPECT_FALSE(scanner.progress().running());

    // Next start: the folders are known, nothing is asked again.
    prompts.calls.clear();
    // Makes the next first pass treat the drive as newly seen, as after a restart, while the rows
    // in the database stay.
    watcher.forgetKnownDrives();
    await(watcher.firstPass());
    settle();
    EXPECT_TRUE(prompts.calls.isEmpty());
    // The second pass connects both volumes again even though it asks nothing.
    EXPECT_EQ(app.volumeRoots.size(), 2);
}

// Pictures catalogued by hand before the first start is not catalogued a
// second time: it becomes the drive's standard folder, and the next start
// asks nothing.
TEST_F(DriveWatcherTest, AStandardFolderCataloguedAlreadyIsNotAddedTwice)
{
    const QString pictures = profile.homeDir() + QStringLiteral("/Pictures");
    ASSERT_TRUE(test::writeFile(pictures + QStringLiteral("/a.jpg"), QByteArray(500, 'a')));
    // Registered without a serial, as a folder catalogued by hand, so the drive's later pass has
    // to recognise it by its folder.
    const qint64 byHand = await(registry.registerVolume({.label = QStringLiteral("Foto"),
                                                         .rootPath = QStringLiteral("/"),
                                                         .scanFrom = pictures,
                                                         .type = 0}));
    await(scanner.scanVolumeFiles(byHand, pictures, 0, true, false, true));
    // Drops the connection made so far, so that the check at the end shows the watcher finding the
    // volume again and not a leftover entry.
    app.volumeRoots.clear();
    drives->mounted << platform::Drive{QString(), platform::DriveType::Fixed, true};
    drives->details.insert(QString(), {500, 1000, QString(), QStringLiteral("f00d")});
    await(watcher.firstPass());
    settle(800);
    EXPECT_EQ(prompts.calls, QStringList{QStringLiteral("standard")});
    // One volume and one copy: neither the folder nor its photo was recorded again. The old id is
    // also the one that is connected below.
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
        // The red part is 0, 70 and 140, so the three pictures have different contents and count
        // as three files.
        image.fill(QColor::fromRgb(70 * i, 90, 120));
        const QString path = pictures + QStringLiteral("/p%1.jpg").arg(i);
        ASSERT_TRUE(image.save(path, "JPG"));
        if (i < 2)
            placed << path;
    }
    QProcess exiftool;
    // Writes the same position into the first two photos. The tool must be installed where the
    // tests run. -overwrite_original keeps it from leaving a second file beside each photo, which
    // would upset the count of three.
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
    // The first-scan state holds just while that scan runs, so it is caught from the signal; by
    // the time the wait below ends it is false again.
    bool sawFirstScan = false;
    QObject::connect(&app.scanProgress(), &ScanProgress::runningChanged, [&]() {
        sawFirstScan = sawFirstScan || (app.scanProgress().running() && app.scanProgress().firstScan());
    });
    // The count of unsafe files starts out unknown, so its becoming known below is the work of
    // this run and can be waited for.
    ASSERT_FALSE(app.counts().unsafeKnown());
    await(app.driveWatcher().firstPass());
    // Pins, counts and scan progress finish at different moments; the checks that follow need all
    // three settled.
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
    // A volume seen just now but never scanned is one the warnings report. Setting last_seen by
    // hand stands for the watcher having met its disk.
    await(app.db()->execute(QStringLiteral("UPDATE volumes SET last_seen = ? WHERE id = ?"),
                            sql::params(QDateTime::currentMSecsSinceEpoch(), id)));
    await(app.volumeAlerts().check());
    // The starting point must be one warning, or its absence at the end would say nothing about
    // the scan.
    ASSERT_EQ(app.volumeAlerts().state().staleVolumeCount, 1);

    // The program's own scanner, whose end of scans the warnings follow.
    VolumeScanner &programs = app.volumeScanner();
    await(programs.beginScans());
    ScanTotals totals;
    // The end of a single volume's scan gives its totals; endScans() then closes the whole round
    // opened by beginScans(), and it is after this that the warning is expected to go.
    totals.add(await(programs.scanVolumeFiles(id, folder, 0, true, false, true)));
    await(programs.endScans(totals));
    // Waited for instead of read at once, since the warnings are refreshed as a consequence of the
    // scan's end and not by the call itself.
    EXPECT_TRUE(QTest::qWaitFor([&]() { return app.volumeAlerts().state().staleVolumeCount == 0; }, 5000));
}

// The program's own watcher, indexer and backups, wired as the window has
// them, answering through the scripted prompts.
class VolumeDialogsTest : public DriveWatcherTest
{
protected:
    // The base sets up first because app.setPrompts() acts on the started application; TearDown()
    // undoes the two in the opposite order.
    void SetUp() override
    {
        DriveWatcherTest::SetUp();
        app.setPrompts(&prompts);
    }
    void TearDown() override
    {
        app.setPrompts(nullptr);
        DriveWatcherTest::TearDown();
    }
    // The row of the volume with that serial, column by column; "" when
    // there is none.
    QString rowOf(const QString &serial)
    {
        // COALESCE turns a missing backup folder into "-", so that it can be told from an empty
        // one in the joined text.
        const auto rows = await(app.db()->query(
            QStringLiteral("SELECT label, type, root_path, scan_from, COALESCE(backup_path, '-') AS backup, ignored, "
                           "is_backup FROM volumes WHERE serial_number = ?"),
            {serial}));
        if (rows.isEmpty())
            return QString();
        EXPECT_EQ(rows.size(), 1) << serial.toStdString();
        const sql::Row &r = rows.first();
        return QStringList{r.stringOr(u"label"),     QString::number(r.intOr(u"type", -1)),
                           r.stringOr(u"root_path"), r.stringOr(u"scan_from"),
                           r.stringOr(u"backup"),    QString::number(r.intOr(u"ignored", -1)),
                           QString::number(r.intOr(u"is_backup", -1))}
            .join(QLatin1Char('|'));
    }
    // A new drive is plugged in and the dialog answered; waits for what the
    // answer started.
    void plugAndAnswer(const QString &serial)
    {
        await(app.driveWatcher().poll());
        // Three things must hold together: the dialog has ended, its serial is no longer on offer
        // and no scan runs. The serial must be given in the watcher's form, capitals without
        // dashes, or the text is never found. If the wait fails, the ASSERT leaves this helper but
        // not the test.
        ASSERT_TRUE(QTest::qWaitFor([&]() {
            return prompts.calls.contains(QStringLiteral("new %1 end").arg(serial))
                   && !app.driveWatcher().offeredSerials().contains(serial) && !app.scanProgress().running();
        }));
        settle();
    }
};

// Each choice of the drive dialog, as the volumes row it leaves (label,
// type, root, scan folder, backup folder, ignored, backup).
TEST_F(VolumeDialogsTest, EachDriveDialogChoiceLeavesItsVolumeRow)
{
    using A = UserPrompts::NewDriveAnswer;
    struct Case
    {
        A answer;
        const char *folder; // below the disk; "" none chosen; "~" one on another disk
        const char *row;    // {name} is "disk (its mount point)"
    };
    // An empty row means that the answer leaves no volume at all: cancelling, choosing no folder,
    // or choosing one on another disk. Ignoring and importing both store the disk as ignored, at
    // its root. Indexing gives a plain folder volume of type 0, though the disk is removable.
    const Case cases[] = {
        {A::Cancel, "", ""},
        {A::Ignore, "", "{name}|3|/|/|-|1|0"},
        {A::SafetyCopy, "Backup", "{name} (3GB)|3|/|/Backup|/Backup|0|1"},
        {A::SafetyCopy, "", ""},
        {A::SafetyCopy, "~", ""},
        {A::MainArchive, "Foto", "{name} (3GB) · Foto|3|/|/Foto|-|0|0"},
        {A::MainArchive, "", ""},
        {A::Index, "", "Foto|0|/|/Foto|-|0|0"},
        {A::ImportHere, "", "{name}|3|/|/|-|1|0"},
    };
    QSignalSpy imports(&app.driveWatcher(), &DriveWatcher::importFromVolumeRequested);
    QSignalSpy messages(&app, &Ombrisca::shortMessage);
    int n = 0;
    for (const Case &c : cases) {
        ++n;
        const QString serial = QStringLiteral("D%1").arg(n);
        const QString disk = QStringLiteral("disk%1").arg(n);
        // 3LL << 30 is 3 GiB, shown as 3GB in the labels. The shift needs the 64-bit literal, as
        // the result does not fit in an int.
        const QString root = mountDisk(disk, platform::DriveType::Removable, serial, 3LL << 30);
        // The size, 300 + n bytes, differs in each case, so no two disks hold the same content and
        // each scan records a file of its own.
        ASSERT_TRUE(test::writeFile(root + QStringLiteral("/Foto/a%1.jpg").arg(n), QByteArray(300 + n, 'f')));
        QDir().mkpath(root + QStringLiteral("/Backup"));
        const QString folder = QString::fromUtf8(c.folder);
        // "~" becomes the home folder, which is not on the disk; "Backup" becomes the disk's own
        // Backup folder; an empty text stays empty, for a folder not chosen.
        prompts.newDrive = {c.answer, folder == QLatin1String("~")   ? profile.homeDir()
                                      : folder.isEmpty()             ? QString()
                                                                     : root + QLatin1Char('/') + folder};
        prompts.folder = root + QStringLiteral("/Foto"); // what "Indicizza" picks
        plugAndAnswer(serial);
        const QString expected =
            QString::fromUtf8(c.row).replace(QStringLiteral("{name}"), QStringLiteral("%1 (%2)").arg(disk, root));
        EXPECT_EQ(rowOf(serial), expected) << "case " << n;
        // Of the three safety-copy cases just the one with a folder on the disk leaves a row, and
        // that one starts a countdown to its first backup.
        if (c.answer == A::SafetyCopy && !expected.isEmpty()) {
            EXPECT_TRUE(app.backup().countdownVisible) << "the first backup is on its way";
            app.backupSchedule().skipCountdown();
        }
        // The one photo in Foto must be catalogued by the answer itself; nothing in this test
        // starts a scan by hand.
        if (c.answer == A::MainArchive || c.answer == A::Index) {
            if (!expected.isEmpty())
                EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM copies c JOIN volumes v ON v.id = c.volume_id "
                                               "WHERE v.serial_number = '%1'").arg(serial)),
                          1)
                    << "scanned at once, case " << n;
        }
    }
    // disk8 is the eighth case, Index.
    EXPECT_TRUE(prompts.calls.contains(QStringLiteral("folder from %1").arg(profile.root() + "/media/disk8")))
        << "indexing starts at the drive root, without the introduction";
    EXPECT_FALSE(prompts.calls.contains(QStringLiteral("introduction")));
    // Case 9, ImportHere, sends the one request. It carries the disk's root and the id of its row,
    // so the row is written before the signal goes out.
    ASSERT_EQ(imports.size(), 1);
    EXPECT_EQ(imports.first().at(0).toString(), profile.root() + QStringLiteral("/media/disk9"));
    EXPECT_EQ(imports.first().at(1).toLongLong(),
              count(QStringLiteral("SELECT id FROM volumes WHERE serial_number = 'D9'")));
    EXPECT_TRUE(app.driveWatcher().offeredSerials().isEmpty());
    // Case 5 is the one that picked a folder elsewhere. Cases 4 and 7, with no folder chosen, say
    // nothing.
    ASSERT_EQ(messages.size(), 1) << "the folder on another disk is refused in words";
    EXPECT_TRUE(messages.first().at(0).toString().contains(QStringLiteral("disk5"))) << "named by its disk";
}

// A removable disk that comes back: each answer of the reconnect dialog
// goes to its own action; "Opzioni..." opens the drive dialog for the same
// disk, whose answer reuses the disk's row.
TEST_F(VolumeDialogsTest, EachReconnectAnswerStartsItsAction)
{
    QStringList actions;
    DriveWatcher &watcher = app.driveWatcher();
    // Both actions are replaced by recorders, so this test sees which one is chosen and with what,
    // and no real scan or backup runs.
    watcher.backupOnlyVolume = [&actions](catalogue::Volume v) -> QCoro::Task<> {
        actions << QStringLiteral("backup only %1").arg(v.id);
        co_return;
    };
    watcher.scanAndBackupVolume = [&actions](catalogue::Volume v, QString root) -> QCoro::Task<> {
        actions << QStringLiteral("scan and backup %1 %2").arg(QString::number(v.id), root);
        co_return;
    };
    // The sizes, 500 and 200, are deliberately unlike those of the mounted disk, so the Options
    // case can tell fresh figures from stored ones.
    await(app.db()->execute(QStringLiteral("INSERT INTO volumes (id, label, type, serial_number, scan_from, "
                                           "total_size, free_size) VALUES (7, 'Viaggi', 3, 'CAFE', '/Foto', 500, 200)")));
    using R = UserPrompts::ReconnectAnswer;
    // A dialog that runs out acts like BackupOnly. Options stands last because its scripted
    // answer, Ignore, rewrites the one row that all the cases share.
    const std::pair<R, const char *> cases[] = {
        {R::TimedOut, "backup only 7"}, {R::BackupOnly, "backup only 7"}, {R::ScanAndCopy, "scan and backup 7 {root}"},
        {R::Ignore, ""},               {R::Options, ""},
    };
    prompts.newDrive = {UserPrompts::NewDriveAnswer::Ignore, QString()};
    for (const auto &[answer, action] : cases) {
        actions.clear();
        prompts.calls.clear();
        prompts.reconnect = answer;
        // Each case pulls the disk out, lets a poll() notice it, then plugs it in again, since a
        // disk that stays in place is not asked about a second time.
        drives->mounted.clear();
        await(watcher.poll());
        const QString root = mountDisk(QStringLiteral("viaggi"), platform::DriveType::Removable, QStringLiteral("CAFE"));
        await(watcher.poll());
        ASSERT_TRUE(QTest::qWaitFor([&]() { return watcher.offeredSerials().isEmpty(); }));
        settle(100);
        // The reconnect dialog must come first in every case; with Options the drive dialog's
        // entries follow it.
        EXPECT_EQ(prompts.calls.value(0), QStringLiteral("reconnect Viaggi"));
        EXPECT_EQ(actions.join(QLatin1Char(';')), QString::fromUtf8(action).replace(QStringLiteral("{root}"), root));
        if (answer == R::Options) {
            ASSERT_FALSE(prompts.drivesAsked.isEmpty());
            const UserPrompts::NewDrive asked = prompts.drivesAsked.last();
            EXPECT_EQ(asked.root, root);
            EXPECT_EQ(asked.label, QStringLiteral("Viaggi"));
            EXPECT_EQ(asked.serial, QStringLiteral("CAFE"));
            // The sizes the disk was just seen with.
            EXPECT_EQ(asked.totalBytes, 1'000'000);
            EXPECT_EQ(asked.freeBytes, 500'000);
            EXPECT_EQ(asked.type, 3);
        }
    }
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM volumes")), 1) << "the drive dialog's answer reused the row";
}

// The program's own wiring: a backup disk that comes back and is left
// alone is backed up (backup only), the files it lacked copied and recorded.
TEST_F(VolumeDialogsTest, ABackupDiskLeftAloneInItsReconnectDialogIsBackedUp)
{
    const QString pictures = profile.homeDir() + QStringLiteral("/Pictures");
    ASSERT_TRUE(test::writeFile(pictures + QStringLiteral("/mare.jpg"), QByteArray(4000, 'm')));
    const qint64 home = await(registry.registerVolume(
        {.label = QStringLiteral("Pictures"), .rootPath = QStringLiteral("/"), .scanFrom = pictures, .type = 0}));
    // Gives the catalogue one file that has no copy on a backup disk, which is what the backup
    // then has to supply.
    await(scanner.scanVolumeFiles(home, pictures, 0, true, false, true));
    // Its scan folder was cleared in the volume editor: the disk is asked
    // about rather than counted down.
    await(app.db()->execute(QStringLiteral("INSERT INTO volumes (id, label, type, serial_number, scan_from, "
                                           "backup_path, is_backup) VALUES (9, 'Chiavetta', 3, 'B0B0', '', "
                                           "'/Backup', 1)")));
    prompts.reconnect = UserPrompts::ReconnectAnswer::TimedOut;
    const QString root = mountDisk(QStringLiteral("stick"), platform::DriveType::Removable, QStringLiteral("B0B0"));
    QDir().mkpath(root + QStringLiteral("/Backup"));
    await(app.driveWatcher().poll());
    // Status 0 is a copy on a backup volume. The wait covers the whole chain: the dialog, the
    // copying and the record.
    ASSERT_TRUE(QTest::qWaitFor(
        [&]() { return count(QStringLiteral("SELECT COUNT(*) FROM copies WHERE volume_id = 9 AND status = 0")) == 1; },
        10'000));
    EXPECT_EQ(prompts.calls, QStringList{QStringLiteral("reconnect Chiavetta")});
    EXPECT_FALSE(app.backup().countdownVisible);
    const QString stored = await(app.db()->query(QStringLiteral("SELECT path FROM copies WHERE volume_id = 9")))
                               .value(0)
                               .stringOr(u"path");
    // Without a scan folder the copy is recorded by its whole path.
    QFile copy(QFileInfo(stored).isAbsolute() ? stored : root + QLatin1Char('/') + stored);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly)) << stored.toStdString();
    // Reading the file back shows that the content arrived, not just that a row was written.
    EXPECT_EQ(copy.readAll(), QByteArray(4000, 'm'));
}

// Indexing from the Tools menu: the introduction, the picker, the name;
// the folder becomes a volume (stored without its mount point) and is
// catalogued at once. A blank name is the folder's last component.
TEST_F(VolumeDialogsTest, AnIndexedFolderIsRegisteredUnderItsNameAndScanned)
{
    const QString root = mountDisk(QStringLiteral("Archivio"), platform::DriveType::Fixed, QStringLiteral("A1"));
    ASSERT_TRUE(test::writeFile(root + QStringLiteral("/Foto/mare.jpg"), QByteArray(700, 'm')));
    ASSERT_TRUE(test::writeFile(root + QStringLiteral("/top.jpg"), QByteArray(900, 't')));
    struct Case
    {
        QString folder;
        std::optional<QString> typed;
        QString row; // label|type|root|scan folder|backup|ignored|backup volume
        QString defaultName;
        qint64 copies;
    };
    // The first name is two spaces, which counts as blank, so the volume is called Archivio after
    // its folder. The second loses its outer spaces and becomes Viaggi. The slash at the end of
    // /Foto/ is dropped in the stored folder and in the suggested name.
    const Case cases[] = {
        {root, QStringLiteral("  "), QStringLiteral("Archivio|0|/|/|-|0|0"), QStringLiteral("Archivio"), 2},
        {root + QStringLiteral("/Foto/"), QStringLiteral("  Viaggi "), QStringLiteral("Viaggi|0|/|/Foto|-|0|0"),
         QStringLiteral("Foto"), 1},
    };
    for (const Case &c : cases) {
        prompts.calls.clear();
        prompts.folder = c.folder;
        prompts.volumeName = c.typed;
        await(app.folderIndexer().indexFolder());
        EXPECT_EQ(prompts.calls, (QStringList{QStringLiteral("introduction"), QStringLiteral("folder from "),
                                              QStringLiteral("name %1").arg(c.defaultName)}));
        // The highest id is the volume this round registered; the row of the round before is still
        // there.
        const auto rows = await(app.db()->query(
            QStringLiteral("SELECT id, label || '|' || type || '|' || root_path || '|' || scan_from || '|' || "
                           "COALESCE(backup_path, '-') || '|' || ignored || '|' || is_backup AS r FROM volumes "
                           "ORDER BY id DESC LIMIT 1")));
        ASSERT_EQ(rows.size(), 1);
        EXPECT_EQ(rows.first().stringOr(u"r"), c.row);
        // The root holds top.jpg and Foto/mare.jpg, so 2 copies; Foto holds mare.jpg alone, so 1.
        // The photo seen through both volumes has a copy in each.
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM copies WHERE volume_id = %1")
                            .arg(rows.first().intOr(u"id", 0))),
                  c.copies);
    }
    // The disk's serial goes to its first volume only: the disk is found
    // again by it, and a second row with it could not be told apart.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM volumes WHERE serial_number = 'A1'")), 1);
    // The second volume's serial is stored as an empty text, not as null.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM volumes WHERE serial_number = ''")), 1);
}

TEST_F(VolumeDialogsTest, CancellingAnyStepOfIndexingChangesNothing)
{
    const QString root = mountDisk(QStringLiteral("disk"), platform::DriveType::Fixed, QStringLiteral("C1"));
    struct Case
    {
        bool introduction;
        std::optional<QString> folder;
        std::optional<QString> name;
        int questions;
    };
    // Each row stops one step later than the one before: at the introduction, at the picker, at
    // the name. The number of questions shows that nothing is asked after the cancel.
    const Case cases[] = {{false, root, QString(), 1}, {true, std::nullopt, QString(), 2}, {true, root, std::nullopt, 3}};
    for (const Case &c : cases) {
        prompts.calls.clear();
        prompts.introduction = c.introduction;
        prompts.folder = c.folder;
        prompts.volumeName = c.name;
        await(app.folderIndexer().indexFolder());
        EXPECT_EQ(prompts.calls.size(), c.questions) << prompts.calls.join(QLatin1Char(',')).toStdString();
    }
    // Checked once for all three rounds; a volume left by any of them would show here.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM volumes")), 0);
}

// A folder indexed before is recognised where its disk is mounted now and
// only scanned again when the user says so; the same stored folder on
// another disk is another folder.
TEST_F(VolumeDialogsTest, AFolderIndexedBeforeIsOfferedARescanInstead)
{
    // Two disks with a folder of the same name: both are stored as /Foto, so the stored folder
    // alone cannot tell them apart.
    const QString first = mountDisk(QStringLiteral("one"), platform::DriveType::Fixed, QStringLiteral("E1"));
    const QString second = mountDisk(QStringLiteral("two"), platform::DriveType::Fixed, QStringLiteral("E2"));
    ASSERT_TRUE(test::writeFile(first + QStringLiteral("/Foto/a.jpg"), QByteArray(500, 'a')));
    ASSERT_TRUE(test::writeFile(second + QStringLiteral("/Foto/b.jpg"), QByteArray(600, 'b')));
    prompts.folder = first + QStringLiteral("/Foto");
    prompts.volumeName = QStringLiteral("Viaggi");
    await(app.folderIndexer().indexFolder());
    ASSERT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM copies")), 1);

    // A file added after the first scan makes a rescan visible: the copies go from 1 to 2 when it
    // runs and stay at 1 when it is refused.
    ASSERT_TRUE(test::writeFile(first + QStringLiteral("/Foto/c.jpg"), QByteArray(800, 'c')));
    // Refusing comes first, because once a rescan has taken in c.jpg a refusal could no longer be
    // told from it by the count.
    for (const bool rescan : {false, true}) {
        prompts.calls.clear();
        prompts.rescan = rescan;
        // The trailing slash differs from the first time and must not make it a new folder.
        prompts.folder = first + QStringLiteral("/Foto/");
        await(app.folderIndexer().indexFolder());
        EXPECT_EQ(prompts.calls.last(), QStringLiteral("rescan Viaggi"));
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM copies")), rescan ? 2 : 1);
    }
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM volumes")), 1);

    prompts.calls.clear();
    prompts.folder = second + QStringLiteral("/Foto");
    // A blank name, so the second disk's folder is called Foto; the question about the name, in
    // place of the rescan one, shows it was taken as new.
    prompts.volumeName = QString();
    await(app.folderIndexer().indexFolder());
    EXPECT_EQ(prompts.calls.last(), QStringLiteral("name Foto"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM volumes WHERE scan_from = '/Foto'")), 2);
}

// "Sfoglia altra cartella…" instead of the standard folders: a folder of
// the user's own, indexed from the top of the system drive, without the
// drive's serial.
TEST_F(VolumeDialogsTest, TheSystemDriveCanIndexAnotherFolderInstead)
{
    const QString mine = profile.homeDir() + QStringLiteral("/Mie foto");
    ASSERT_TRUE(test::writeFile(mine + QStringLiteral("/a.jpg"), QByteArray(500, 'a')));
    // A standard folder is there to be offered, yet no volume comes of it: the single row at the
    // end is the folder the user picked.
    QDir().mkpath(profile.homeDir() + QStringLiteral("/Pictures"));
    drives->mounted << platform::Drive{QString(), platform::DriveType::Fixed, true};
    drives->details.insert(QString(), {500, 1000, QString(), QStringLiteral("f00d")});
    prompts.standardFolders = UserPrompts::StandardFoldersAnswer::BrowseOtherFolder;
    prompts.folder = mine;
    await(app.driveWatcher().firstPass());
    // firstPass() returns before the dialogs and the scan are done, so the one catalogued photo is
    // the sign that they are.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return count(QStringLiteral("SELECT COUNT(*) FROM copies")) == 1; }));
    EXPECT_EQ(prompts.calls, (QStringList{"standard", "folder from /", "name Mie foto"}));
    const auto rows = await(app.db()->query(QStringLiteral("SELECT label, serial_number, scan_from FROM volumes")));
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.first().stringOr(u"label"), QStringLiteral("Mie foto"));
    EXPECT_EQ(rows.first().stringOr(u"serial_number"), QString());
    EXPECT_EQ(rows.first().stringOr(u"scan_from"), mine);
}

// "Indicizza" on a new drive, but the folder picked lies on another one:
// it is registered without the offered drive's serial.
TEST_F(VolumeDialogsTest, AFolderPickedOnAnotherDriveDoesNotTakeTheOfferedSerial)
{
    const QString other = mountDisk(QStringLiteral("other"), platform::DriveType::Fixed, QStringLiteral("F1"));
    QDir().mkpath(other + QStringLiteral("/Foto"));
    // This pass also keeps the first disk out of the way: when the next one is plugged in, F2 is
    // the new one to offer.
    await(app.driveWatcher().poll()); // known from now on, offered and cancelled
    settle();
    mountDisk(QStringLiteral("new"), platform::DriveType::Removable, QStringLiteral("F2"));
    prompts.newDrive = {UserPrompts::NewDriveAnswer::Index, QString()};
    prompts.folder = other + QStringLiteral("/Foto");
    plugAndAnswer(QStringLiteral("F2"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM volumes WHERE serial_number = 'F2'")), 0);
    // F1 comes from the disk the folder lies on, found through its path, though that disk's own
    // dialog had been cancelled and left no row.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM volumes WHERE serial_number = 'F1' AND scan_from = '/Foto'")),
              1)
        << "the folder's own drive names it";
}

} // namespace
