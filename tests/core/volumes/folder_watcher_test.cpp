/*
 * Runs a folder watcher inside a real application core, with a temporary home folder and
 * catalogue, and checks how real file changes reach the map's pins. Sample media are made once per
 * suite by the external programs exiftool and ffmpeg, then copied into watched folders while the
 * tests spin the event loop and look at the pins, signals, log and database. A second fixture
 * builds on the first to test the timed work: rescans of connected volumes and the reload of pins
 * from the catalogue. Many checks depend on elapsed time, so their limits go together with the
 * watcher's half-second pause and with the periods the tests shorten.
 */
#include "core/volumes/folder_watcher.h"

#include "core/base/log_service.h"
#include "core/catalogue/catalogue.h"
#include "core/geo/pin_loader.h"
#include "core/lifecycle/ombrisca.h"
#include "core/platform/app_paths.h"
#include "core/platform/linux/linux_platform.h"
#include "core/volumes/scan_progress.h"
#include "core/volumes/volume_scan.h"
#include "support/test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>

using namespace ombrisca;
using ombrisca::test::await;

namespace {

// Blocks for up to a minute. A program that is not installed, runs too long, crashes or exits with
// a code other than zero gives false. The exit status is tested before the code, because the code
// means nothing after a crash.
bool run(const QString &program, const QStringList &args)
{
    QProcess tool;
    tool.start(program, args);
    return tool.waitForFinished(60'000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

// A small JPEG, with a capture time and (unless none) a position.
bool makePhoto(const QString &path, std::optional<std::pair<double, double>> position)
{
    QImage image(32, 24, QImage::Format_RGB32);
    // The red value comes from the length of the path alone and stays within 0 to 254: a path of
    // 20 characters gives 260 % 255 = 5. Paths of equal length therefore give identical pictures
    // that differ only in their tags.
    image.fill(QColor::fromRgb(int(path.size() * 13 % 255), 90, 40));
    // Saving an image does not create missing folders, so the parent has to be made first.
    if (!QDir().mkpath(QFileInfo(path).absolutePath()) || !image.save(path, "JPG"))
        return false;
    // Without -overwrite_original, exiftool would leave a second file, the untouched original,
    // beside each photo.
    QStringList args{QStringLiteral("-overwrite_original"), QStringLiteral("-DateTimeOriginal=2021:08:14 09:30:00")};
    if (position) {
        // EXIF keeps a coordinate as an unsigned number plus a hemisphere letter, so -33.8688 is
        // written as 33.8688 with S. Zero counts as N or E, which means the position (0, 0) does
        // get tags and differs from a photo without a position.
        args << QStringLiteral("-GPSLatitude=%1").arg(std::abs(position->first))
             << QStringLiteral("-GPSLatitudeRef=%1").arg(position->first < 0 ? 'S' : 'N')
             << QStringLiteral("-GPSLongitude=%1").arg(std::abs(position->second))
             << QStringLiteral("-GPSLongitudeRef=%1").arg(position->second < 0 ? 'W' : 'E');
    }
    return run(QStringLiteral("exiftool"), args << path);
}

// A one-second video that records where it was filmed, as phones do.
bool makeVideo(const QString &path, const QString &location)
{
    // The picture comes from ffmpeg's own colour generator, so no input file is needed. -y stops
    // ffmpeg from asking before it replaces a file. The location is one signed string:
    // +41.8902+012.4922/ is latitude 41.8902, longitude 12.4922.
    return run(QStringLiteral("ffmpeg"),
               {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
                QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("color=c=blue:s=64x48:d=1"),
                QStringLiteral("-metadata"), QStringLiteral("location=%1").arg(location), path});
}

// Copies the way a file manager does: the file appears, then fills.
bool copyIn(const QString &from, const QString &to)
{
    // QFile::copy refuses to overwrite, so an earlier target has to go first. The result is
    // ignored because there is usually nothing to remove.
    QFile::remove(to);
    return QFile::copy(from, to);
}

// GoogleTest builds a new object for each test, so profile, core and pins start afresh, while the
// sample media are shared by the suite. Tests copy the samples and leave the originals as they
// are.
class FolderWatcherTest : public ::testing::Test
{
protected:
    // Runs once per suite, and again for the derived fixture's suite, which inherits it.
    static void SetUpTestSuite()
    {
        fixtures = new QTemporaryDir();
        const QString dir = fixtures->path();
        ASSERT_TRUE(makePhoto(dir + QStringLiteral("/milano.jpg"), std::pair{45.4642, 9.19}));
        ASSERT_TRUE(makePhoto(dir + QStringLiteral("/sydney.jpg"), std::pair{-33.8688, 151.2093}));
        // This photo has position tags that are both zero, while plain.jpg has none: two different
        // ways of having no usable place.
        ASSERT_TRUE(makePhoto(dir + QStringLiteral("/nofix.jpg"), std::pair{0.0, 0.0}));
        ASSERT_TRUE(makePhoto(dir + QStringLiteral("/plain.jpg"), std::nullopt));
        ASSERT_TRUE(makeVideo(dir + QStringLiteral("/gita.mp4"), QStringLiteral("+41.8902+012.4922/")));
    }
    static void TearDownTestSuite()
    {
        // Deleting the QTemporaryDir also deletes the sample files on disk.
        delete fixtures;
        fixtures = nullptr;
    }
    static QString fixture(const QString &name) { return fixtures->filePath(name); }

    void SetUp() override
    {
        LogService::resetForTesting();
        LogService::init(ensureAppDataDir);
        core.setDb(catalogue::openCatalogue(catalogue::defaultCataloguePath()));
        // The preferences hold on to the database they are given here, so the catalogue must be
        // set on the core first.
        core.setPrefs(std::make_unique<DbPrefs>(*core.db()));
        core.pins().showsPins = true;
        core.view().mapReady = true;
        core.onHostCreated(Ombrisca::StartupScan::Off);
        // Short enough for several restart attempts to fit into the 600 ms that the removed-folder
        // test waits.
        watcher().restartDelay = std::chrono::milliseconds(100);
    }
    void TearDown() override
    {
        core.onHostDestroyed();
        LogService::resetForTesting();
    }

    volumes::FolderWatcher &watcher() { return core.folderWatcher(); }
    QString folder(const char *name) const { return profile.homeDir() + QLatin1Char('/') + QLatin1String(name); }

    // Starts the live half and waits until the three folders are watched.
    void startLive()
    {
        // The spy is attached before the start so that no early signal is missed. Each wait ends
        // at a signal or after 100 ms, which gives the three folders at most about 5 seconds.
        QSignalSpy started(&watcher(), &volumes::FolderWatcher::watchStarted);
        watcher().startFileWatcher(true);
        for (int i = 0; i < 50 && started.size() < 3; ++i)
            started.wait(100);
        ASSERT_EQ(started.size(), 3);
    }
    geo::PinRef pinAt(const QString &path) const
    {
        // The list is fetched again at each call, so a list replaced in the meantime is seen. The
        // path must match exactly; no match gives a null pin.
        for (const geo::PinRef &pin : *core.pins().gpsPins) {
            if (pin->path == path)
                return pin;
        }
        return nullptr;
    }
    // Waits up to `ms` for a pin of that path.
    geo::PinRef waitForPin(const QString &path, int ms = 3'000)
    {
        // qWait keeps the event loop turning, which a plain sleep would not, so timers and file
        // events on this thread still arrive. The last lookup decides the result, even when time
        // has run out.
        QElapsedTimer clock;
        clock.start();
        while (!pinAt(path) && clock.elapsed() < ms)
            QTest::qWait(20);
        return pinAt(path);
    }
    qint64 catalogueFiles()
    {
        // COUNT(*) always yields one row, so first() is valid; the fallback of -1 cannot be
        // mistaken for an empty table.
        return await(core.db()->query(QStringLiteral("SELECT COUNT(*) AS n FROM files"))).first().intOr(u"n", -1);
    }

    static inline QTemporaryDir *fixtures = nullptr;
    // Declared before the core, the profile is built first and destroyed last, so its folders
    // outlive the core that uses them.
    test::TempProfile profile;
    Ombrisca core;
};

TEST_F(FolderWatcherTest, MissingFoldersAreCreatedAndWatched)
{
    // Makes sure that the folder seen later was really created by the start.
    ASSERT_FALSE(QFileInfo::exists(folder("Documents")));
    startLive();
    for (const char *name : {"Pictures", "Videos", "Documents"})
        EXPECT_TRUE(QFileInfo(folder(name)).isDir()) << name;
    EXPECT_EQ(watcher().watchedNow().size(), 3);
    EXPECT_TRUE(LogService::tail().contains(QStringLiteral("FileWatcher avviato")));
}

// What each kind of change in a watched folder does to the pins: only a
// photo or video with a usable position, created in the folder itself,
// becomes a pin, half a second later, with the catalogue untouched.
TEST_F(FolderWatcherTest, CreatedFilesBecomePinsOnlyWithAPositionInTheFolderItself)
{
    startLive();
    struct Case
    {
        const char *fixture;
        const char *target; // relative to the profile
        bool pinned;
        double lat, lng;
    };
    // The rows that give a pin also cover an upper-case extension, a southern latitude, a photo
    // outside Pictures and a video. Coordinates are read only for those rows.
    const Case cases[] = {
        {"milano.jpg", "Pictures/milano.jpg", true, 45.4642, 9.19},
        {"sydney.jpg", "Documents/scan.JPG", true, -33.8688, 151.2093},
        {"gita.mp4", "Videos/gita.mp4", true, 41.8902, 12.4922},
        {"milano.jpg", "Pictures/Viaggi/milano2.jpg", false, 0, 0}, // a subfolder
        {"nofix.jpg", "Pictures/nofix.jpg", false, 0, 0},           // (0, 0): no fix
        {"plain.jpg", "Pictures/plain.jpg", false, 0, 0},           // no position
        {"milano.jpg", "Pictures/milano.txt2", false, 0, 0},        // not a supported type
    };
    QDir().mkpath(folder("Pictures/Viaggi"));
    for (const Case &c : cases) {
        const QString target = profile.homeDir() + QLatin1Char('/') + QLatin1String(c.target);
        QElapsedTimer clock;
        clock.start();
        ASSERT_TRUE(copyIn(fixture(QLatin1String(c.fixture)), target)) << c.target;
        // A wait of 1.2 seconds is well over the half-second pause, so a pin still absent by then
        // was refused and is not merely late.
        const geo::PinRef pin = waitForPin(target, c.pinned ? 3'000 : 1'200);
        if (!c.pinned) {
            EXPECT_FALSE(pin) << c.target;
            continue;
        }
        ASSERT_TRUE(pin) << c.target;
        // The writer is given half a second before the file is read.
        EXPECT_GE(clock.elapsed(), 450) << c.target;
        // A live pin has no catalogue row behind it: its id is the path itself, and copies, size
        // and tags stay empty.
        EXPECT_EQ(pin->id.toString(), target);
        EXPECT_EQ(pin->name, QFileInfo(target).fileName());
        // A thousandth of a degree is about 110 metres of latitude, enough to absorb rounding in
        // the tags.
        EXPECT_NEAR(pin->lat, c.lat, 1e-3) << c.target;
        EXPECT_NEAR(pin->lng, c.lng, 1e-3) << c.target;
        // This holds for the video as well: gita.mp4 is expected to be typed "photo".
        EXPECT_EQ(pin->mediaType, QStringLiteral("photo")) << c.target;
        EXPECT_EQ(pin->copies, 0);
        EXPECT_FALSE(pin->isSafe);
        EXPECT_TRUE(pin->path == target && pin->tags.isEmpty() && pin->size == 0);
        EXPECT_TRUE(LogService::tail().contains(QStringLiteral("Nuovo pin aggiunto: %1").arg(pin->name)));
    }
    const geo::PinRef photo = pinAt(folder("Pictures/milano.jpg"));
    ASSERT_TRUE(photo);
    // The tag carries no time zone, so 09:30 is expected back as local time.
    EXPECT_EQ(photo->date(), QDateTime(QDate(2021, 8, 14), QTime(9, 30)));
    // The panel showing every pin shows the new ones too.
    EXPECT_EQ(core.view().filteredPins, core.pins().gpsPins);
    EXPECT_EQ(catalogueFiles(), 0);
}

TEST_F(FolderWatcherTest, DeletionsTakePinsOffAndResendThePins)
{
    startLive();
    const QString photo = folder("Pictures/milano.jpg");
    ASSERT_TRUE(copyIn(fixture(QStringLiteral("milano.jpg")), photo));
    ASSERT_TRUE(waitForPin(photo));
    QSignalSpy sent(&core.pins(), &geo::PinLoader::mapPinsReady);

    // A file without a pin: nothing removed, the map is given its pins again.
    const QString other = folder("Documents/lettera.pdf");
    ASSERT_TRUE(test::writeFile(other, "%PDF-1.4"));
    // Lets the half-second handling of the new file finish, so that after the clear the first
    // recorded signal belongs to the deletion.
    QTest::qWait(700);
    sent.clear();
    ASSERT_TRUE(QFile::remove(other));
    ASSERT_TRUE(sent.wait(2'000));
    EXPECT_EQ(sent.first().at(1).value<geo::PinLoader::MapUpdate>(), geo::PinLoader::MapUpdate::ReplaceAndFit);
    EXPECT_TRUE(pinAt(photo));
    EXPECT_TRUE(LogService::tail().contains(QStringLiteral("Pin rimosso: %1").arg(other)));

    // A database's side files come and go all the time: not even a re-send.
    const QString wal = folder("Documents/notes.db-wal");
    ASSERT_TRUE(test::writeFile(wal, "x"));
    QTest::qWait(200);
    sent.clear();
    ASSERT_TRUE(QFile::remove(wal));
    EXPECT_FALSE(sent.wait(700));
    EXPECT_FALSE(LogService::tail().contains(QStringLiteral("Pin rimosso: %1").arg(wal)));

    // The photo's own pin goes.
    ASSERT_TRUE(QFile::remove(photo));
    // Polls for up to about 2 seconds until the pin is gone.
    for (int i = 0; i < 100 && pinAt(photo); ++i)
        QTest::qWait(20);
    EXPECT_FALSE(pinAt(photo));
    EXPECT_EQ(core.view().filteredPins, core.pins().gpsPins);
}

// A card copied into one folder: its photos reach the map in turn, each
// after its own pause; another folder's photo does not wait for them.
TEST_F(FolderWatcherTest, EventsOfOneFolderAreHandledInTurn)
{
    startLive();
    QElapsedTimer clock;
    clock.start();
    const QString first = folder("Pictures/one.jpg"), second = folder("Pictures/two.jpg");
    const QString other = folder("Documents/three.jpg");
    ASSERT_TRUE(copyIn(fixture(QStringLiteral("milano.jpg")), first));
    ASSERT_TRUE(copyIn(fixture(QStringLiteral("sydney.jpg")), second));
    ASSERT_TRUE(copyIn(fixture(QStringLiteral("milano.jpg")), other));
    // The other folder's photo has to be awaited first; after waiting for the second photo, its
    // measured time could not be the earlier one.
    ASSERT_TRUE(waitForPin(other));
    const qint64 otherShown = clock.elapsed();
    ASSERT_TRUE(waitForPin(second));
    const qint64 secondShown = clock.elapsed();
    // Two pauses of 500 ms in a row make about 1000 ms, less a margin. The other folder needs only
    // one, about 500 ms, so a gap of 300 ms tells separate queues from a shared one.
    EXPECT_GE(secondShown, 900);
    EXPECT_LT(otherShown + 300, secondShown);
    // No wait is needed: handled in turn, the first photo must already be there once the second
    // is.
    ASSERT_TRUE(pinAt(first));
    const geo::Pins &pins = *core.pins().gpsPins;
    EXPECT_LT(pins.indexOf(pinAt(first)), pins.indexOf(pinAt(second)));
}

TEST_F(FolderWatcherTest, AFolderRemovedAndMadeAgainIsWatchedAgain)
{
    startLive();
    const QString pictures = folder("Pictures");
    // Attached after the first start, this spy counts restarts only.
    QSignalSpy started(&watcher(), &volumes::FolderWatcher::watchStarted);
    ASSERT_TRUE(QDir(pictures).removeRecursively());
    // The watch ends with the folder; the restarts fail while it is missing.
    QTest::qWait(600);
    const QString log = LogService::tail();
    // The expected text says 5s although the delay is set to 100 ms, so the message does not
    // follow that field.
    EXPECT_TRUE(log.contains(QStringLiteral("FileWatcher chiuso su %1 — riavvio in 5s").arg(pictures)));
    EXPECT_TRUE(log.contains(QStringLiteral("FileWatcher error %1: ").arg(pictures)));
    EXPECT_EQ(started.size(), 0);
    ASSERT_TRUE(QDir().mkpath(pictures));
    // The photo is copied only once the watch is back, so its creation falls within the new watch.
    ASSERT_TRUE(started.wait(2'000));
    EXPECT_EQ(started.first().at(0).toString(), pictures);
    const QString photo = pictures + QStringLiteral("/milano.jpg");
    ASSERT_TRUE(copyIn(fixture(QStringLiteral("milano.jpg")), photo));
    EXPECT_TRUE(waitForPin(photo));
}

TEST_F(FolderWatcherTest, TheProgramWithoutPinsWatchesNoFolder)
{
    core.pins().showsPins = false;
    watcher().startFileWatcher(false);
    EXPECT_TRUE(watcher().watchedNow().isEmpty());
    ASSERT_TRUE(QDir().mkpath(folder("Pictures")));
    ASSERT_TRUE(copyIn(fixture(QStringLiteral("milano.jpg")), folder("Pictures/milano.jpg")));
    // Longer than the half-second pause, so a pin on its way would have shown by now.
    QTest::qWait(800);
    EXPECT_TRUE(core.pins().gpsPins->isEmpty());
}

TEST(UsablePosition, RejectsWhatCannotBeAPlace)
{
    const double nan = std::nan("");
    struct Case
    {
        std::optional<double> lat, lng;
        bool usable;
    };
    // The limits themselves are valid, and a single zero is a real place on the equator or the
    // meridian; only both zeros together are refused. NaN needs its own row because comparisons
    // such as nan < -90 and nan > 90 are both false.
    const Case cases[] = {
        {45.0, 9.0, true},   {-90.0, 180.0, true}, {0.0, 12.0, true},   {0.0, 0.0, false},
        {90.5, 9.0, false},  {45.0, -180.5, false}, {nan, 9.0, false},  {45.0, std::nullopt, false},
        {std::nullopt, std::nullopt, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(volumes::usablePosition(c.lat, c.lng), c.usable)
            << c.lat.value_or(-999) << "," << c.lng.value_or(-999);
}

// The two-hour rescan: ordinary volumes that are connected, one after the
// other; nothing while a scan or a backup runs; a disconnected disk is
// passed over without a word.
class PeriodicRescanTest : public FolderWatcherTest
{
protected:
    // Adds only the database row, with an empty root path and no scan time. What makes a volume
    // connected in these tests is a separate entry in core.volumeRoots.
    void volume(qint64 id, const QString &label, int type, bool backup, bool ignored, const QString &scanFrom)
    {
        await(core.db()->execute(QStringLiteral("INSERT INTO volumes (id, label, type, root_path, scan_from, is_backup, "
                                                "ignored) VALUES (?, ?, ?, '', ?, ?, ?)"),
                                 sql::params(id, label, type, scanFrom, backup ? 1 : 0, ignored ? 1 : 0)));
    }
    // Takes a filled last_scanned as the sign of a scan. The ids come back in numeric order, not
    // in the order of scanning.
    QList<qint64> scanned()
    {
        QList<qint64> ids;
        for (const sql::Row &row : await(core.db()->query(
                 QStringLiteral("SELECT id FROM volumes WHERE last_scanned IS NOT NULL ORDER BY id"))))
            ids << row.intOr(u"id", 0);
        return ids;
    }
};

TEST_F(PeriodicRescanTest, ScansOrdinaryConnectedVolumesUnlessOtherWorkRuns)
{
    const QString photos = profile.root() + QStringLiteral("/disk/Foto");
    // The comma expression makes the folder and then yields the file's path, so the folder exists
    // before copyIn runs.
    ASSERT_TRUE(copyIn(fixture(QStringLiteral("milano.jpg")), (QDir().mkpath(photos), photos + "/a.jpg")));
    const QString others = profile.root() + QStringLiteral("/other");
    ASSERT_TRUE(copyIn(fixture(QStringLiteral("sydney.jpg")), (QDir().mkpath(others), others + "/b.jpg")));
    // Type 3 ("other") is not held back by the daily rule of archives.
    volume(1, QStringLiteral("Foto"), 3, false, false, photos);
    // Volumes 2, 3 and 5 point at the same folder, so only the scan times can tell which of them
    // was scanned.
    volume(2, QStringLiteral("Backup"), 1, true, false, others);
    volume(3, QStringLiteral("Ignorato"), 3, false, true, others);
    volume(4, QStringLiteral("Staccato"), 3, false, false, QStringLiteral("/Foto"));
    volume(5, QStringLiteral("Altro"), 3, false, false, others);
    // Volume 4 gets no entry, which makes it the disconnected one.
    core.volumeRoots.insert(1, {QString(), photos});
    core.volumeRoots.insert(2, {QString(), others});
    core.volumeRoots.insert(3, {QString(), others});
    core.volumeRoots.insert(5, {QString(), others});
    // An archive disk scanned an hour ago waits for its three hours.
    const QString archive = profile.root() + QStringLiteral("/archive");
    ASSERT_TRUE(copyIn(fixture(QStringLiteral("plain.jpg")), (QDir().mkpath(archive), archive + "/c.jpg")));
    volume(6, QStringLiteral("Archivio"), 0, false, false, archive);
    // 3,600,000 ms is one hour. This stamp also puts 6 into scanned() from the beginning, without
    // any scan having run.
    await(core.db()->execute(QStringLiteral("UPDATE volumes SET last_scanned = ? WHERE id = 6"),
                             sql::params(QDateTime::currentMSecsSinceEpoch() - 3'600'000)));
    core.volumeRoots.insert(6, {QString(), archive});

    // A backup running: the turn passes.
    core.backup().running = true;
    await(watcher().rescanOrdinaryVolumes());
    EXPECT_EQ(scanned(), QList<qint64>{6});
    core.backup().running = false;

    await(watcher().rescanOrdinaryVolumes());
    EXPECT_EQ(scanned(), (QList<qint64>{1, 5, 6}));
    // Two files are a.jpg and b.jpg; a third would mean that the archive's c.jpg had been scanned
    // too early.
    EXPECT_EQ(catalogueFiles(), 2);
    EXPECT_FALSE(LogService::tail().contains(QStringLiteral("Staccato")));
}

TEST_F(PeriodicRescanTest, NotWhileAScanRuns)
{
    const QString photos = profile.root() + QStringLiteral("/disk/Foto");
    ASSERT_TRUE(copyIn(fixture(QStringLiteral("milano.jpg")), (QDir().mkpath(photos), photos + "/a.jpg")));
    volume(1, QStringLiteral("Foto"), 3, false, false, photos);
    core.volumeRoots.insert(1, {QString(), photos});
    // Opens the scanning state by hand, with no volume being scanned, and closes it again before
    // the result is checked.
    await(core.volumeScanner().beginScans());
    ASSERT_TRUE(core.scanProgress().running());
    await(watcher().rescanOrdinaryVolumes());
    await(core.volumeScanner().endScans({}));
    EXPECT_TRUE(scanned().isEmpty());
}

// The periods are the watcher's own timers: shortened, the turns come by
// themselves.
TEST_F(PeriodicRescanTest, TheRescanTimerScans)
{
    const QString photos = profile.root() + QStringLiteral("/disk/Foto");
    ASSERT_TRUE(copyIn(fixture(QStringLiteral("milano.jpg")), (QDir().mkpath(photos), photos + "/a.jpg")));
    volume(1, QStringLiteral("Foto"), 3, false, false, photos);
    core.volumeRoots.insert(1, {QString(), photos});
    // Set before the start, so that the first turn already uses the short period.
    watcher().rescanPeriod = std::chrono::milliseconds(300);
    watcher().startFileWatcher(false);
    QElapsedTimer clock;
    clock.start();
    while (scanned().isEmpty() && clock.elapsed() < 10'000)
        QTest::qWait(50);
    EXPECT_EQ(scanned(), QList<qint64>{1});
    // Shows that the scan waited for the timer and did not run at the start. The margin under 300
    // ms is there because the clock starts after the timer.
    EXPECT_GE(clock.elapsed(), 250);
}

// The daily reload puts the catalogue's pins back in place of the live ones.
TEST_F(PeriodicRescanTest, TheDailyReloadReplacesLivePins)
{
    await(core.db()->execute(QStringLiteral("INSERT INTO files (hash, name, media_type, lat, lng) "
                                            "VALUES ('h1', 'catalogo.jpg', 0, 44.5, 11.3)")));
    // No such file exists; the live pin is put straight into the list, with neither a watcher
    // event nor a date.
    core.pins().addLivePin(QStringLiteral("/nowhere/x.jpg"), 1, 2, std::nullopt);
    watcher().reloadPeriod = std::chrono::milliseconds(200);
    watcher().startFileWatcher(false);
    const auto names = [this]() {
        QStringList list;
        for (const geo::PinRef &pin : *core.pins().gpsPins)
            list << pin->name;
        return list;
    };
    QElapsedTimer clock;
    clock.start();
    // Comparing the whole list waits for both halves of the change: the catalogue's pin present
    // and the live one gone.
    while (names() != QStringList{QStringLiteral("catalogo.jpg")} && clock.elapsed() < 10'000)
        QTest::qWait(50);
    EXPECT_EQ(names(), QStringList{QStringLiteral("catalogo.jpg")});
}

} // namespace
