/*
 * Runs the pin loader against a real catalogue in a temporary profile and checks what reaches the
 * map, the recent list and the side panel. The fixture's tests mostly insert rows through SQL,
 * await a reload, and compare the lists by content or by pointer, since unchanged pins and lists
 * are shared between reads. A scripted platform stands in for the disks and the file opener, so
 * drive roots and Windows paths can be tried on Linux. The remaining tests need no database: they
 * compare the page's JSON byte for byte, pin ids with their source text, and local dates with Qt's
 * own answers across clock changes.
 */
#include "core/base/file_names.h"
#include "core/base/json_text.h"
#include "core/base/log_service.h"
#include "core/catalogue/catalogue.h"
#include "core/geo/map_link.h"
#include "core/geo/map_records.h"
#include "core/geo/pin_loader.h"
#include "core/lifecycle/ombrisca.h"
#include "core/platform/app_paths.h"
#include "core/platform/linux/linux_platform.h"
#include "core/volumes/scan_progress.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <ctime>
#include <random>
#include <vector>
#include <tuple>

#include <gtest/gtest.h>

using namespace ombrisca;
using ombrisca::test::await;

namespace {

// The real platform with a scripted shell: the profile is a folder of the
// test, one other folder plays a second disk, opening a file is recorded,
// and the path style may be switched to Windows.
class FakePlatform : public platform::LinuxPlatform
{
public:
    // The flag is read at each call, so a test can change the platform's shape between two cases
    // without installing another platform.
    QString userProfileDir() const override { return windows ? QStringLiteral("C:\\Users\\anna") : home; }
    paths::PathStyle pathStyle() const override
    {
        if (windows)
            return paths::PathStyle::windows();
        // The POSIX style asks back through this object for a path's drive, so the answer follows
        // the present value of disk. The lambda holds this and is only good while the platform
        // lives.
        return paths::PathStyle::posix([this](const QString &path) { return driveRootOf(path); });
    }
    QString driveRootOf(const QString &path) const override
    {
        // The slash is added before the prefix test so that a sibling is not taken for the disk:
        // root/disk and root/disk/P1 give root/disk, while root/disk2/P1 gives an empty string.
        // Empty also stands for the drive of the profile, as the volume roots in the tests use it.
        return path == disk || path.startsWith(disk + QLatin1Char('/')) ? disk : QString();
    }
    bool openFile(const QString &file) override
    {
        // The order of calls is kept, so a test can ask which file was opened last. Answering true
        // makes each opening count as a success without starting a program.
        opened << file;
        return true;
    }

    bool windows = false;
    QString home;
    QString disk;
    QStringList opened;
};

class PinLoaderTest : public ::testing::Test
{
protected:
    // The order matters. The fake platform is current before the catalogue is opened, the database
    // is set before DbPrefs takes a reference to it, and the host is announced once all of these
    // are in place.
    void SetUp() override
    {
        LogService::resetForTesting();
        LogService::init(ensureAppDataDir);
        auto fake = std::make_unique<FakePlatform>();
        // The plain pointer is taken before the unique_ptr is moved away. Tests steer the platform
        // through it but never own it.
        os = fake.get();
        os->home = profile.homeDir();
        os->disk = profile.root() + QStringLiteral("/disk");
        platform::setCurrent(std::move(fake));
        core.setDb(catalogue::openCatalogue(catalogue::defaultCataloguePath()));
        core.setPrefs(std::make_unique<DbPrefs>(*core.db()));
        core.pins().showsPins = true;
        core.onHostCreated();
    }
    // The host goes down while the fake platform is still current, so whatever it does on the way
    // out still meets the scripted shell. The log is reset last.
    void TearDown() override
    {
        core.onHostDestroyed();
        platform::setCurrent(nullptr);
        LogService::resetForTesting();
    }

    void exec(const QString &sqlText, const sql::Params &params = {})
    {
        await(core.db()->execute(sqlText, params));
    }
    // A file with an optional position; returns its id.
    qint64 file(const QString &hash, std::optional<std::pair<double, double>> position = std::nullopt,
                qint64 createdAt = 0, int mediaType = 0)
    {
        // A createdAt of 0 is stored as NULL, so a file cannot be dated at the epoch through this
        // helper. The size is fixed at 100, which a later test relies on to write the same value
        // again as a change that changes nothing.
        const auto result = await(core.db()->execute(
            QStringLiteral("INSERT INTO files (hash, name, size, media_type, created_at, lat, lng) "
                           "VALUES (?, ?, 100, ?, ?, ?, ?)"),
            sql::params(hash, hash + QStringLiteral(".jpg"), mediaType, createdAt ? QVariant(createdAt) : QVariant(),
                        position ? QVariant(position->first) : QVariant(),
                        position ? QVariant(position->second) : QVariant())));
        return result.lastInsertId;
    }
    // The root path is '/' for each volume and the label comes from the id, so volume 2 is "vol2".
    // What tells volumes apart in these tests is the backup flag, the scan folder and the entry in
    // core.volumeRoots.
    void volume(qint64 id, bool backup, const QString &scanFrom = QStringLiteral("/Photos"))
    {
        exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from, is_backup) VALUES (?, ?, '/', ?, ?)"),
             sql::params(id, QStringLiteral("vol%1").arg(id), scanFrom, backup ? 1 : 0));
    }
    void copy(qint64 fileId, std::optional<qint64> volumeId, const QString &path, int status = 1,
              QString device = {})
    {
        // Without a device name the copy belongs to the PC: a copy on volume 3 gets device "3",
        // one without a volume gets "pc_local". Phone copies must therefore pass a name. Status 2
        // marks a missing copy; the tests treat 0 and 1 as present.
        if (device.isEmpty())
            device = volumeId ? QString::number(*volumeId) : QStringLiteral("pc_local");
        exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, ?, ?, ?, ?)"),
             sql::params(fileId, device, path, status, volumeId ? QVariant(*volumeId) : QVariant()));
    }
    // Returns the shared pin itself, not a copy, so callers can compare two results to learn
    // whether a pin was kept or made again. An absent id gives null, which the recent-list test
    // turns straight into a bool.
    static geo::PinRef find(const geo::Pins &pins, const QString &id)
    {
        for (const auto &pin : pins) {
            if (pin->id == id)
                return pin;
        }
        return nullptr;
    }
    // Keeps the order of the list, so comparing with a literal list checks the sorting as well as
    // the content.
    QStringList ids(const geo::Pins &pins) const
    {
        QStringList out;
        for (const auto &pin : pins)
            out << pin->id;
        return out;
    }

    // Declared before core, so it is built first and destroyed last: the folder outlives the
    // program state that works inside it.
    test::TempProfile profile;
    FakePlatform *os = nullptr;
    Ombrisca core;
};

TEST_F(PinLoaderTest, ListsFollowTheCatalogue)
{
    volume(1, false);
    volume(2, true);
    volume(3, false);
    // Volume 3 is connected on the profile's drive, volume 1 on another disk.
    core.volumeRoots.insert(1, {os->disk, os->disk + QStringLiteral("/Photos")});
    // The empty drive root is what driveRootOf answers for a path outside the second disk, which
    // is how volume 3 comes to be on the profile's drive and volume 1 does not.
    core.volumeRoots.insert(3, {QString(), profile.homeDir() + QStringLiteral("/Photos")});

    const qint64 safe = file(QStringLiteral("safe"), std::pair{45.0, 12.0}, 5000);
    copy(safe, 1, QStringLiteral("a/safe.jpg"));
    // Status 0 still counts as a copy that is there: the file ends with 2 copies, and this one, on
    // the backup volume, gives the pin its path.
    copy(safe, 2, QStringLiteral("b/safe.jpg"), 0);
    exec(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (?, 'mare'), (?, 'estate')"), sql::params(safe, safe));

    const qint64 origin = file(QStringLiteral("origin"), std::pair{0.0, 0.0}, 4000);
    copy(origin, 1, QStringLiteral("origin.jpg"));

    // The folder name is in capitals and deep in the path, yet it still counts as a download
    // folder. That keeps the file out of the recent list only; its position still puts it on the
    // map.
    const qint64 downloaded = file(QStringLiteral("downloaded"), std::pair{44.0, 11.0}, 3000);
    copy(downloaded, 1, QStringLiteral("Users/x/DOWNLOADS/downloaded.jpg"));

    // Two phone copies and copies on two volumes: three places. The profile
    // drive's copy is the best one; a missing copy never is.
    const qint64 spread = file(QStringLiteral("spread"), std::pair{43.0, 10.0}, 2000);
    copy(spread, 1, QStringLiteral("spread.jpg"), 2);
    copy(spread, 1, QStringLiteral("other/spread.jpg"));
    copy(spread, 3, QStringLiteral("home/spread.jpg"));
    copy(spread, std::nullopt, QStringLiteral("/DCIM/spread.jpg"), 1, QStringLiteral("phone-a"));
    copy(spread, std::nullopt, QStringLiteral("/DCIM/spread2.jpg"), 1, QStringLiteral("phone-b"));

    const qint64 phoneOnly = file(QStringLiteral("phoneonly"), std::pair{42.0, 9.0}, 1000);
    copy(phoneOnly, std::nullopt, QStringLiteral("/DCIM/p.jpg"), 1, QStringLiteral("phone-a"));

    // Only a missing copy: in the recent list its best copy still counts.
    const qint64 gone = file(QStringLiteral("gone"), std::nullopt, 6000);
    copy(gone, 1, QStringLiteral("gone.jpg"), 2);
    // The date of 0 becomes NULL, which sorts after every dated file, so this one closes the
    // recent list.
    file(QStringLiteral("nocopy"), std::nullopt, 0);

    // One reload feeds the lists, the total and the at-risk count. Of the seven files, safe has a
    // copy on backup volume 2 and nocopy has no copy to lose, which leaves five at risk: origin,
    // downloaded, spread, phoneonly and gone.
    await(core.pins().refreshPinsFromDb());

    // Newest first: dates 5000, 3000, 2000, 1000. The file at (0, 0) and the two without a
    // position are left out.
    EXPECT_EQ(ids(*core.pins().gpsPins), (QStringList{"safe", "downloaded", "spread", "phoneonly"}));
    // Dates 6000, 5000, 4000, 2000, 1000, then none. A position is not needed here, but the file
    // dated 3000 is missing because its live copy lies in a download folder.
    EXPECT_EQ(ids(*core.pins().recentFiles), (QStringList{"gone", "safe", "origin", "spread", "phoneonly", "nocopy"}));
    EXPECT_EQ(core.view().filteredPins, core.pins().gpsPins) << "the panel shows the very list of the map";
    EXPECT_EQ(core.counts().totalFiles(), 7) << "the counter comes from the read that made the pins";

    struct Expect
    {
        const char *id;
        qint64 copies;
        bool isSafe;
        const char *path;
        std::optional<qint64> volume;
    };
    // The 3 for spread comes from five rows: the missing one on volume 1 is skipped, the live ones
    // on volumes 1 and 3 count one each, and the two phones together count one. A phone's path is
    // never shown, so phoneonly has a copy but an empty path and no volume.
    const Expect expected[] = {
        {"safe", 2, true, "b/safe.jpg", 2},
        {"downloaded", 1, false, "Users/x/DOWNLOADS/downloaded.jpg", 1},
        {"spread", 3, false, "home/spread.jpg", 3},
        {"phoneonly", 1, false, "", std::nullopt},
    };
    for (const Expect &e : expected) {
        SCOPED_TRACE(e.id);
        const auto pin = find(*core.pins().gpsPins, QString::fromLatin1(e.id));
        ASSERT_TRUE(pin);
        EXPECT_EQ(pin->copies, e.copies);
        EXPECT_EQ(pin->isSafe, e.isSafe);
        EXPECT_EQ(pin->path, QString::fromLatin1(e.path));
        EXPECT_EQ(pin->bestVolumeId, e.volume);
    }
    const auto safePin = find(*core.pins().gpsPins, QStringLiteral("safe"));
    EXPECT_EQ(safePin->tags.size(), 2);
    EXPECT_TRUE(safePin->tags.contains(QStringLiteral("mare")));
    EXPECT_EQ(safePin->scanFrom(), QStringLiteral("/Photos"));
    EXPECT_EQ(safePin->createdAt, 5000);
    EXPECT_EQ(safePin->mediaType, QStringLiteral("photo"));

    const auto originPin = find(*core.pins().recentFiles, QStringLiteral("origin"));
    EXPECT_FALSE(originPin->hasPosition()) << "(0, 0) is no position";
    EXPECT_EQ(find(*core.pins().recentFiles, QStringLiteral("gone"))->path, QStringLiteral("gone.jpg"));
    EXPECT_EQ(find(*core.pins().recentFiles, QStringLiteral("nocopy"))->copies, 0);

    // The at-risk count follows in the background.
    EXPECT_TRUE(QTest::qWaitFor([&]() { return core.counts().unsafeCount() == 5; }, 5000))
        << core.counts().unsafeCount();
}

TEST_F(PinLoaderTest, RecentListLeavesOutLiveCopiesInDownloadFolders)
{
    volume(1, false);
    struct Case
    {
        const char *path;
        int status;
        bool listed;
    };
    // The match is on a whole folder name, Download or Downloads, with either slash as separator
    // and in either case. MyDownloads and Downloaded are other folders, and in x/Downloads.jpg the
    // name is the file's own. Status 0 hides a file just as status 1 does.
    const Case cases[] = {
        {"Downloads/a.jpg", 1, false},
        {"download/a.jpg", 0, false},
        {"x/Download/a.jpg", 1, false},
        {"x\\Downloads\\a.jpg", 1, false},
        {"C:\\Users\\a\\Download\\a.jpg", 1, false},
        {"Downloads/a.jpg", 2, true}, // a missing copy does not count
        {"MyDownloads/a.jpg", 1, true},
        {"x/Downloads.jpg", 1, true},
        {"x/Downloaded/a.jpg", 1, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        const qint64 id = file(QStringLiteral("f%1").arg(n++));
        copy(id, 1, QString::fromLatin1(c.path), c.status);
    }
    await(core.pins().refreshPinsFromDb());
    // The counter starts again because both loops walk the table in the same order: row i was
    // stored as file "f" followed by i and is looked up under that name.
    n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(bool(find(*core.pins().recentFiles, QStringLiteral("f%1").arg(n++))), c.listed);
    }
}

TEST_F(PinLoaderTest, UnsafeCountFollowsTheDefinition)
{
    volume(1, false);
    volume(2, true);
    // At risk: a PC copy and a phone copy, none on a backup volume.
    const qint64 pcAndPhone = file(QStringLiteral("a"));
    copy(pcAndPhone, 1, QStringLiteral("a.jpg"));
    copy(pcAndPhone, std::nullopt, QStringLiteral("/DCIM/a.jpg"), 1, QStringLiteral("phone"));
    // A document counts too.
    copy(file(QStringLiteral("b"), std::nullopt, 0, 3), 1, QStringLiteral("b.pdf"));
    // Safe even though its backup copy is missing.
    copy(file(QStringLiteral("c")), 2, QStringLiteral("c.jpg"), 2);
    // Not counted: "other" files, and files without any copy.
    copy(file(QStringLiteral("d"), std::nullopt, 0, 4), 1, QStringLiteral("d.bin"));
    file(QStringLiteral("e"));
    await(core.pins().refreshPinsFromDb());
    // Files a and b make the 2; a counts once although it has two copies. The count is worked out
    // in the background after the reload returns, so it is polled for up to five seconds instead
    // of read at once.
    EXPECT_TRUE(QTest::qWaitFor([&]() { return core.counts().unsafeCount() == 2; }, 5000))
        << core.counts().unsafeCount();
}

TEST_F(PinLoaderTest, ReloadKeepsWhatAPassingEmptyAnswerWouldErase)
{
    volume(1, false);
    const qint64 id = file(QStringLiteral("a"), std::pair{45.0, 12.0});
    copy(id, 1, QStringLiteral("a.jpg"));
    const qint64 other = file(QStringLiteral("b"));
    copy(other, 1, QStringLiteral("b.jpg"));
    await(core.pins().refreshPinsFromDb());
    ASSERT_EQ(core.pins().gpsPins->size(), 1);
    // Holding the list lets the later checks compare pointers: they prove that the very same list
    // stayed in place, not that an equal one was built.
    const auto gps = core.pins().gpsPins;

    // A database import in the middle: no rows at all. Everything stays.
    exec(QStringLiteral("DELETE FROM files"));
    await(core.pins().refreshPinsFromDb());
    EXPECT_EQ(core.pins().gpsPins, gps);
    EXPECT_EQ(core.pins().recentFiles->size(), 2);

    // During a scan, positions gone but other files there: the pins stay,
    // the recent list follows.
    copy(file(QStringLiteral("c")), 1, QStringLiteral("c.jpg"));
    // From here a scan counts as running, and file c, which has no position, is in the catalogue.
    // The read is thus no longer empty as a whole, only its position list is, and that takes a
    // different branch from the one above.
    core.scanProgress().setRunning(true);
    await(core.pins().refreshPinsFromDb());
    EXPECT_EQ(core.pins().gpsPins, gps);
    EXPECT_EQ(ids(*core.pins().recentFiles), QStringList{"c"});

    // The last scan ended a minute ago: the empty position list is real.
    core.scanProgress().setRunning(false);
    // The catalogue is the same as for the reload before. Only the scan state differs, so the
    // empty position list that was refused a moment ago is now accepted and clears the map.
    core.scanProgress().setLastEnd(QDateTime::currentDateTime().addSecs(-60));
    await(core.pins().refreshPinsFromDb());
    EXPECT_TRUE(core.pins().gpsPins->isEmpty());

    // The log shows which of the two guards held the pins back, something the unchanged lists
    // alone could not tell.
    const QString log = LogService::tail();
    EXPECT_TRUE(log.contains(QStringLiteral("[refreshPins] DB restituisce vuoto totale con dati esistenti — skip transitorio")));
    EXPECT_TRUE(log.contains(QStringLiteral("[refreshPins] GPS vuoto (scanning=true postScan=false) — pin preservati")));
}

// Every value of a pin, for comparing pins of two reads.
QString describe(const geo::PhotoPin &p)
{
    // Writes an unset value as a word, so that a date of 0 and no date at all give different
    // texts.
    const auto opt = [](const auto &value) {
        return value ? QVariant(*value).toString() : QStringLiteral("none");
    };
    // The numbers go through QString::number with its default six significant digits: two
    // positions that differ only beyond that, such as 45.12341 and 45.12342, describe alike. The
    // positions used with this helper are whole degrees.
    return QStringList{p.id, p.path, p.name, QString::number(p.lat), QString::number(p.lng), opt(p.createdAt),
                       QString::number(p.copies), p.isSafe ? QStringLiteral("safe") : QStringLiteral("at risk"),
                       QString::number(p.size), p.description, p.tags.join(u'+'), p.mediaType, opt(p.bestVolumeId),
                       opt(p.scanFrom()), opt(p.rootPath())}
        .join(u'|');
}

TEST_F(PinLoaderTest, AReloadKeepsThePinsOfFilesThatDidNotChange)
{
    volume(1, false);
    volume(2, true);
    const qint64 a = file(QStringLiteral("a"), std::pair{45.0, 12.0}, 3000);
    copy(a, 1, QStringLiteral("a/a.jpg"));
    copy(a, 2, QStringLiteral("b/a.jpg"), 0);
    const qint64 b = file(QStringLiteral("b"), std::pair{44.0, 11.0}, 2000);
    copy(b, 1, QStringLiteral("a/b.jpg"));
    copy(file(QStringLiteral("c"), std::nullopt, 1000), 2, QStringLiteral("b/c.jpg"));
    await(core.pins().refreshPinsFromDb());

    struct Case
    {
        const char *change;
        // The files whose pins are made again, on the map and in the recent list.
        QStringList onMap;
        QStringList recent;
    };
    // The rows build on each other and their order counts. Once the backup copy of a is marked
    // missing, its map pin uses volume 1 while its recent pin stays on volume 2. The later change
    // to volume 2's scan folder therefore touches no map pin, only the recent pins of a and c. The
    // last row writes the size that is already there, so it must remake nothing.
    const Case cases[] = {
        {"UPDATE files SET name = 'a2.jpg' WHERE hash = 'a'", {"a"}, {"a"}},
        {"UPDATE files SET description = 'mare' WHERE hash = 'a'", {"a"}, {"a"}},
        {"UPDATE files SET lat = 46 WHERE hash = 'b'", {"b"}, {"b"}},
        {"UPDATE files SET created_at = NULL WHERE hash = 'c'", {}, {"c"}},
        {"INSERT INTO tags (file_id, tag) SELECT id, 'neve' FROM files WHERE hash = 'b'", {"b"}, {"b"}},
        // The backup copy missing: the map's pin of a takes the PC copy, its
        // recent pin keeps the backup copy.
        {"UPDATE copies SET status = 2 WHERE path = 'b/a.jpg'", {"a"}, {}},
        {"INSERT INTO copies (file_id, device_id, path, status, volume_id) "
         "SELECT id, 'phone', '/DCIM/b.jpg', 1, NULL FROM files WHERE hash = 'b'",
         {"b"},
         {"b"}},
        {"UPDATE volumes SET scan_from = '/Altro' WHERE id = 2", {}, {"a", "c"}},
        {"UPDATE files SET size = 100 WHERE hash = 'a'", {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.change);
        // These hold the old lists alive across the reload. Without them the old pins could be
        // freed and there would be nothing to compare pointers with.
        const geo::PinList mapBefore = core.pins().gpsPins;
        const geo::PinList recentBefore = core.pins().recentFiles;
        exec(QString::fromLatin1(c.change));
        await(core.pins().refreshPinsFromDb());

        // The lists hold what a read of its own would make.
        const auto fresh = await(core.db()->readOnly([](sql::Connection &connection) {
            return geo::loadPinLists(connection, geo::DrivePreference{});
        }));
        for (const auto &[loaded, made] : {std::pair{core.pins().gpsPins, &fresh.gps},
                                           std::pair{core.pins().recentFiles, &fresh.recent}}) {
            // Sizes are asserted first because the loop below indexes the loaded list by the
            // length of the fresh one.
            ASSERT_EQ(loaded->size(), made->size());
            for (qsizetype i = 0; i < made->size(); ++i)
                EXPECT_EQ(describe(*loaded->at(i)), describe(*made->at(i)));
        }
        for (const auto &[list, old, changed] : {std::tuple{core.pins().gpsPins, mapBefore, c.onMap},
                                                  std::tuple{core.pins().recentFiles, recentBefore, c.recent}}) {
            // Compares pointers in both directions: a pin must be the old object exactly when its
            // file is not in the changed list. For the first case, a must be a new object and b
            // the old one. A pin made again with equal values would fail here although its
            // description matches.
            for (const geo::PinRef &pin : *list)
                EXPECT_EQ(find(*old, pin->id) == pin, !changed.contains(pin->id)) << qPrintable(pin->id);
        }
    }
    // Where both lists come to the same copy they share the pin.
    EXPECT_EQ(find(*core.pins().gpsPins, QStringLiteral("b")), find(*core.pins().recentFiles, QStringLiteral("b")));
    // After the cases above, a has its PC copy on the map and its missing backup copy in the
    // recent list. Two different paths need two pins.
    EXPECT_NE(find(*core.pins().gpsPins, QStringLiteral("a")), find(*core.pins().recentFiles, QStringLiteral("a")));
}

TEST_F(PinLoaderTest, RequestedReloadsComeTogetherAndFollowChanges)
{
    // A backup volume: the program's start-up scan, which reloads the pins
    // of its own, has nothing to scan.
    volume(1, true);
    copy(file(QStringLiteral("a"), std::pair{45.0, 12.0}), 1, QStringLiteral("a.jpg"));
    await(core.pins().refreshPinsFromDb());
    // The spy is made after the first read, so that read is not counted and each later signal
    // stands for one reload that really happened.
    QSignalSpy reloads(&core.pins(), &geo::PinLoader::pinsChanged);
    const auto settle = [&]() {
        // The requests wait a second for others; give them two.
        QTest::qWait(2'000);
        // The total since the spy was made, not the reloads of this round: after the first real
        // reload, an expected 1 means that nothing more was read.
        return reloads.size();
    };

    // Nothing changed since the lists were read.
    for (int i = 0; i < 3; ++i)
        core.pins().requestReload();
    EXPECT_EQ(settle(), 0);
    EXPECT_TRUE(LogService::tail().contains(QStringLiteral("ricarica non necessaria")));

    // A new file (and a volume of no copies): three requests, one reload
    // that shows it.
    volume(2, false);
    copy(file(QStringLiteral("b"), std::pair{44.0, 11.0}), 1, QStringLiteral("b.jpg"));
    for (int i = 0; i < 3; ++i)
        core.pins().requestReload();
    EXPECT_EQ(settle(), 1);
    EXPECT_TRUE(find(*core.pins().gpsPins, QStringLiteral("b")));

    // A drive that holds none of the copies (a standard folder recognised
    // at start-up) changes no pin.
    core.volumeRoots.insert(2, {QString(), profile.homeDir() + QStringLiteral("/Pictures")});
    // The change of drives makes the program look again, but the total stays at 1: volume 2 holds
    // no copy, so its drive cannot alter the choice of a best copy.
    core.pins().requestReload();
    EXPECT_EQ(settle(), 1);

    // A drive connected on the profile's drive changes which copy is best.
    core.volumeRoots.insert(1, {QString(), profile.homeDir() + QStringLiteral("/Photos")});
    core.pins().requestReload();
    // Volume 1 holds both copies, so the same kind of change as the one before now has to bring a
    // second reload.
    EXPECT_EQ(settle(), 2);
}

TEST_F(PinLoaderTest, APageLoadedAgainGetsTheListsWithoutAReadWhileTheyAreCurrent)
{
    volume(1, true);
    copy(file(QStringLiteral("a"), std::pair{45.0, 12.0}), 1, QStringLiteral("a.jpg"));
    core.view().mapReady = true;
    QSignalSpy reads(&core.pins(), &geo::PinLoader::pinsChanged);
    QSignalSpy sent(&core.pins(), &geo::PinLoader::mapPinsReady);
    // Reads only the latest message, so it must not be called before something was sent; last() on
    // an empty spy is not allowed.
    const auto sentIds = [&]() {
        QStringList out;
        for (const auto value : QJsonDocument::fromJson(sent.last().first().toByteArray()).array())
            out << value.toObject().value(QLatin1String("id")).toString();
        return out;
    };

    // Nothing read yet: the page's load reads.
    await(core.pins().refreshUnlessCurrent(true));
    EXPECT_EQ(reads.size(), 1);
    ASSERT_EQ(sent.size(), 1);
    // Read since the last change: sent again as they are, or only kept.
    await(core.pins().refreshUnlessCurrent(true));
    await(core.pins().refreshUnlessCurrent(false));
    EXPECT_EQ(reads.size(), 1);
    // Three calls so far, one read and two messages: the first call read and sent, the second sent
    // the kept lists again, and the third, with false, did neither.
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sentIds(), QStringList{"a"});
    // A change since: read again.
    copy(file(QStringLiteral("b"), std::pair{44.0, 11.0}, 1'000), 1, QStringLiteral("b.jpg"));
    // False only holds back a repeated message. Here the lists are out of date, so the call reads
    // and sends all the same. File b comes first because it has a date and a has none.
    await(core.pins().refreshUnlessCurrent(false));
    EXPECT_EQ(reads.size(), 2);
    EXPECT_EQ(sentIds(), (QStringList{"b", "a"}));
}

TEST_F(PinLoaderTest, PanelListFollowsTheViewThatIsOn)
{
    volume(1, false);
    volume(2, true);
    const qint64 north = file(QStringLiteral("north"), std::pair{50.0, 10.0}, 2);
    copy(north, 1, QStringLiteral("n.jpg"));
    const qint64 south = file(QStringLiteral("south"), std::pair{40.0, 10.0}, 1);
    copy(south, 2, QStringLiteral("s.jpg"));

    // A list of its own (a panel view the user picked) is kept.
    const auto mine = geo::makePinList({std::make_shared<geo::PhotoPin>()});
    // Holds one blank pin that no read could produce, and is compared by pointer, so any
    // rebuilding of the panel list would show.
    core.view().filteredPins = mine;
    await(core.pins().refreshPinsFromDb());
    EXPECT_EQ(core.view().filteredPins, mine);

    core.view().textSearchActive = true;
    await(core.pins().refreshPinsFromDb());
    EXPECT_EQ(core.view().filteredPins, mine);
    core.view().textSearchActive = false;

    // With an area set, the reload rebuilds the panel list from it: latitude 45 to 55 and
    // longitude 0 to 20 take in north at (50, 10) and leave out south at (40, 10).
    core.view().mapFiltered = true;
    core.view().areaLatMin = 45;
    core.view().areaLatMax = 55;
    core.view().areaLngMin = 0;
    core.view().areaLngMax = 20;
    await(core.pins().refreshPinsFromDb());
    EXPECT_EQ(ids(*core.view().filteredPins), QStringList{"north"});
    core.view().mapFiltered = false;

    // North has its only copy on volume 1, which is no backup, while south lies on backup volume
    // 2, so north alone remains in the panel and on the map.
    core.view().showOnlyUnsafe = true;
    // Switched on only now, together with the spy, so that exactly one message is expected from
    // the reload that follows.
    core.view().mapReady = true;
    QSignalSpy sent(&core.pins(), &geo::PinLoader::mapPinsReady);
    await(core.pins().refreshPinsFromDb());
    EXPECT_EQ(ids(*core.view().filteredPins), QStringList{"north"});
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent.first().at(1).value<geo::PinLoader::MapUpdate>(), geo::PinLoader::MapUpdate::Replace)
        << "a reload keeps the map's view";
    const auto records = QJsonDocument::fromJson(sent.first().first().toByteArray()).array();
    ASSERT_EQ(records.size(), 1) << "the at-risk view maps only files at risk";
    EXPECT_EQ(records.first().toObject().value(QLatin1String("id")).toString(), QStringLiteral("north"));
}

TEST_F(PinLoaderTest, PinsTakenOnDoNotKeepMostlyUnusedBlocksAlive)
{
    volume(1, false);
    exec(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
                        "INSERT INTO files (id, hash, name, size, media_type, lat, lng) "
                        "SELECT i, printf('h%d', i), printf('f%d.jpg', i), 1, 0, 45, 12 FROM n"));
    exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) "
                        "SELECT id, '1', 'p/' || name, 1, 1 FROM files"));
    struct Case
    {
        const char *change; // run once for each number from 1 to `times`
        int times;
        std::size_t blocks; // the blocks the last read keeps alive
    };
    // The first read makes one block of 5000 pins. In the first case round 1 remakes files 2 to
    // 5000 and round 2 files 3 to 5000, so file 1 keeps the first block alive and file 2 the
    // second: 3 blocks. In the second case each of the 32 rounds remakes one file, and 1 + 32
    // gives 33.
    const Case cases[] = {
        // Every file but one changes each time: older blocks stay for a pin each.
        {"UPDATE files SET size = size + 1 WHERE id > ?", 2, 3},
        // One file changes each time: many blocks of one pin.
        {"UPDATE files SET size = size + 1 WHERE id = ?", 32, 33},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.change);
        std::shared_ptr<const geo::PinsByFile> previous;
        // Each read is given the result of the one before to take pins from. That result is
        // replaced only after the read has finished, so the plain pointer passed in stays valid
        // throughout. The first read of a case has none and makes every pin.
        const auto read = [&]() {
            geo::PinLists lists = await(core.db()->readOnly([&](sql::Connection &connection) {
                return geo::loadPinLists(connection, geo::DrivePreference{}, previous.get());
            }));
            previous = lists.byFile;
            return lists;
        };
        read();
        for (int k = 1; k <= c.times; ++k) {
            exec(QString::fromLatin1(c.change), sql::params(k));
            read();
        }
        EXPECT_EQ(previous->blocks.size(), c.blocks);
        // Sparse is the state in which the next read gives up sharing. It must hold here, or the
        // read below would take the old pins on and prove nothing about the remaking.
        ASSERT_TRUE(previous->sparse());
        // After this read a single block holds exactly the 5000 pins in use, so the older blocks
        // are no longer needed by the index.
        const geo::PinLists before = read(); // nothing changed; made again all the same
        EXPECT_EQ(before.byFile->blocks.size(), 1u);
        EXPECT_EQ(before.byFile->heldPins, 5000);
        EXPECT_EQ(before.byFile->usedPins, 5000);

        // From there on pins are taken on as before.
        const geo::PinLists after = read();
        EXPECT_EQ(after.byFile->blocks.size(), 1u);
        ASSERT_EQ(after.gps.size(), 5000);
        const auto fresh = await(core.db()->readOnly(
            [](sql::Connection &connection) { return geo::loadPinLists(connection, geo::DrivePreference{}); }));
        for (qsizetype i = 0; i < after.gps.size(); ++i) {
            // Pointer equality shows that the pin was taken on; the comparison with the fresh read
            // shows that its values are still right. Asserts stop at the first mismatch instead of
            // reporting up to 5000.
            ASSERT_EQ(after.gps[i], before.gps[i]);
            ASSERT_EQ(describe(*after.gps[i]), describe(*fresh.gps[i]));
        }
    }
}

TEST(PinRecords, KeysAndValuesAsThePageReadsThem)
{
    auto pin = std::make_shared<geo::PhotoPin>();
    pin->id = QStringLiteral("abc");
    pin->name = QStringLiteral("a \"b\" \\ c.jpg");
    pin->lat = 45.5;
    pin->lng = 12;
    // Built from a local date and time, so the expected text is the same in whatever zone the test
    // runs.
    pin->createdAt = QDateTime(QDate(2021, 6, 5), QTime(7, 8, 9, 10)).toMSecsSinceEpoch();
    pin->copies = 2;
    pin->isSafe = true;
    // Copied before the path is set on the first pin below. The copy therefore has no path and is
    // written with hasPc false, while the first gets true.
    auto phone = std::make_shared<geo::PhotoPin>(*pin);
    phone->id = QStringLiteral("phone");
    phone->createdAt.reset();
    phone->isSafe = false;
    auto nowhere = std::make_shared<geo::PhotoPin>();
    nowhere->lng = 3; // no latitude: never sent
    pin->path = QStringLiteral("x.jpg");

    const QByteArray text = geo::pinRecordsJson({pin, nowhere, phone});
    EXPECT_EQ(text,
              QByteArray(R"([{"id":"abc","lat":45.5,"lng":12.0,"name":"a \"b\" \\ c.jpg","date":"2021-06-05 07:08:09.010",)"
                         R"("copies":2,"isSafe":true,"hasPc":true},{"id":"phone","lat":45.5,"lng":12.0,)"
                         R"("name":"a \"b\" \\ c.jpg","date":"","copies":2,"isSafe":false,"hasPc":false}])"));
    // With the flag set only files at risk are written. The first pin is safe and the second is
    // not, so one id is left of two.
    EXPECT_EQ(geo::pinRecordsJson({pin, phone}, true).count("\"id\""), 1);
}

// The records as a plain JsonText writer makes them, key by key: the page
// reads exactly this text.
QByteArray recordsByJsonText(const geo::Pins &pins)
{
    JsonText out(1024);
    out.open('[');
    for (const geo::PinRef &pin : pins) {
        if (!pin->hasPosition())
            continue;
        // The keys and their order must match pinRecordsJson, because the two outputs are compared
        // as bytes. The name passes through displayFileName first, so the stored name and the sent
        // one may differ.
        out.open('{')
            .key("id").string(pin->id)
            .key("lat").real(pin->lat)
            .key("lng").real(pin->lng)
            .key("name").string(displayFileName(pin->name))
            .key("date").string(pin->dateText())
            .key("copies").integer(pin->copies)
            .key("isSafe").boolean(pin->isSafe)
            .key("hasPc").boolean(pin->hasPc())
            .close('}');
    }
    out.close(']');
    return out.take();
}

TEST(PinRecords, TextOfEveryKindOfValueIsWhatJsonTextWrites)
{
    const QString hash = QStringLiteral("0123456789abcdef00ff10e0d9c8b7a6f5e4d3c2b1a0918273645546372819ff");
    const QString ids[] = {hash, hash.toUpper(), QStringLiteral("/home/a/\"x\".jpg"), QStringLiteral("città"), QString()};
    // Names that test the escaping and the encoding: quotes, a backslash, a tab, a control
    // character, a surrogate pair, half a pair on its own, a private-use character, DEL and a null
    // string.
    const QString names[] = {QStringLiteral("IMG_0001.jpg"),
                             QStringLiteral("a \"b\" \\ c\td\x01.jpg"),
                             QStringLiteral("Caffè 😀.jpg"),
                             QString(QChar(0xD800)) + QStringLiteral("lone.jpg"),
                             QString(QChar(0xEF41)) + QStringLiteral("kept.jpg"),
                             QStringLiteral("del\x7f.jpg"),
                             QString()};
    // No date, the epoch itself, an instant a day and a millisecond before it, an ordinary one,
    // and a year of five digits, which does not fit a fixed four-digit field.
    const std::optional<qint64> dates[] = {std::nullopt, 0, -86'400'001, 1'600'000'000'123,
                                           QDateTime(QDate(12000, 1, 1), QTime(0, 0)).toMSecsSinceEpoch()};
    // A plain place, one with small negative fractions, and one whose numbers are so small and so
    // large that they call for an exponent.
    const std::pair<double, double> places[] = {{45.5, 12}, {-0.000001, -179.999999}, {1e-300, 1e21}};
    geo::Pins pins;
    int n = 0;
    for (const QString &id : ids) {
        for (const QString &name : names) {
            auto pin = std::make_shared<geo::PhotoPin>();
            pin->id = id;
            pin->name = name;
            // The 5 ids and 7 names give 35 pins. Places repeat every 3 and dates every 5, so each
            // pairing of place and date turns up within 15 pins, and within 30 also with both
            // values of isSafe.
            std::tie(pin->lat, pin->lng) = places[n % std::size(places)];
            pin->createdAt = dates[n % std::size(dates)];
            pin->copies = n;
            pin->isSafe = n % 2;
            if (n % 3)
                pin->path = QStringLiteral("x.jpg");
            pins << pin;
            ++n;
        }
    }
    pins << std::make_shared<geo::PhotoPin>(); // no position: left out
    EXPECT_EQ(geo::pinRecordsJson(pins), recordsByJsonText(pins));
    EXPECT_EQ(geo::pinRecordsJson({}), QByteArray("[]"));
}

TEST(PinIds, KeepTheirTextWhateverItIs)
{
    const QString hash = QStringLiteral("0123456789abcdef00ff10e0d9c8b7a6f5e4d3c2b1a0918273645546372819ff");
    QString upper = hash;
    upper[5] = QLatin1Char('F');
    // The same length as the hash but ending in a letter that is no hex digit. Together with the
    // version holding one capital and the one cut to 63 characters, it sits just outside the form
    // of a lower-case hash of 64 digits.
    const QString almost = hash.left(63) + QLatin1Char('g');
    for (const QString &text : {hash, upper, almost, hash.left(63), QStringLiteral("north"), QString(), QString(u""_qs)}) {
        SCOPED_TRACE(text.toStdString());
        const geo::PinId id(text);
        EXPECT_EQ(id.toString(), text);
        // Equal strings are not enough here: Qt treats a null and an empty QString as equal, so
        // whether the text was null is checked apart.
        EXPECT_EQ(id.toString().isNull(), text.isNull());
        EXPECT_EQ(id.isEmpty(), text.isEmpty());
        EXPECT_TRUE(id == text);
        EXPECT_TRUE(id == geo::PinId(text));
        EXPECT_TRUE(id.equalsUtf8(text.isNull() ? QByteArrayView() : QByteArrayView(text.toUtf8())));
        // Near misses must not compare equal in any of the three ways of comparing. The text
        // itself is skipped when it comes up in the list.
        for (const QString &other : {hash, upper, almost, QStringLiteral("north")}) {
            if (other != text) {
                EXPECT_FALSE(id == other) << other.toStdString();
                EXPECT_FALSE(id == geo::PinId(other)) << other.toStdString();
                EXPECT_FALSE(id.equalsUtf8(other.toUtf8())) << other.toStdString();
            }
        }
    }
}

TEST_F(PinLoaderTest, ResolvedPathOfAPin)
{
    struct Case
    {
        bool windows;
        const char *path;
        std::optional<qint64> volume;
        std::optional<QString> scanFrom;
        std::optional<QString> rootPath;
        QList<std::pair<qint64, paths::VolumeRoot>> roots;
        QStringList existing;
        const char *expected;
    };
    const QString w = QStringLiteral("C:\\");
    // In the first case nothing is on disk, so the path is composed: drive F: from the root path,
    // \Foto from the scan folder without its own drive E:, then the catalogue's path with its
    // slashes turned, giving F:\Foto\DCIM\a.jpg. A connected volume supplies the drive in the same
    // way, so \Foto on G: gives G:\Foto\x\y.jpg although the volume's folder is G:\Media. That
    // folder is used when there is no scan folder, or when the file is found in it.
    const Case cases[] = {
        // Windows-shaped catalogues: drive from the root, folder from the
        // scan folder, when nothing is found on disk.
        {true, "DCIM/a.jpg", 4, QStringLiteral("E:\\Foto"), QStringLiteral("F:\\"), {}, {}, "F:\\Foto\\DCIM\\a.jpg"},
        {true, "a.jpg", 4, QStringLiteral("Foto/"), std::nullopt, {}, {}, "Foto/a.jpg"},
        {true, "x\\y.jpg", 7, std::nullopt, std::nullopt, {{7, {QStringLiteral("G:"), QStringLiteral("G:\\Media")}}}, {},
         "G:\\Media\\x\\y.jpg"},
        {true, "x\\y.jpg", 7, QStringLiteral("\\Foto"), std::nullopt,
         {{7, {QStringLiteral("G:"), QStringLiteral("G:\\Media")}}}, {}, "G:\\Foto\\x\\y.jpg"},
        {true, "D:/old/a.jpg", std::nullopt, std::nullopt, std::nullopt, {}, {}, "D:\\old\\a.jpg"},
        // Found on disk: the best volume's folder first, then any other.
        {true, "DCIM/a.jpg", 7, QStringLiteral("\\Foto"), std::nullopt,
         {{7, {QStringLiteral("G:"), QStringLiteral("G:\\Media\\")}}, {8, {QStringLiteral("H:"), QStringLiteral("H:\\B")}}},
         {QStringLiteral("G:\\Media\\DCIM\\a.jpg"), QStringLiteral("H:\\B\\DCIM\\a.jpg")}, "G:\\Media\\DCIM\\a.jpg"},
        {true, "DCIM/a.jpg", 7, QStringLiteral("\\Foto"), std::nullopt,
         {{7, {QStringLiteral("G:"), QStringLiteral("G:\\Media")}}, {8, {QStringLiteral("H:"), QStringLiteral("H:\\B")}}},
         {QStringLiteral("H:\\B\\DCIM\\a.jpg")}, "H:\\B\\DCIM\\a.jpg"},
        // POSIX catalogues.
        {false, "DCIM/a.jpg", 7, QStringLiteral("/Foto"), QStringLiteral("/"),
         {{7, {QStringLiteral("/media/d"), QStringLiteral("/media/d/Foto")}}}, {}, "/media/d/Foto/DCIM/a.jpg"},
        {false, "DCIM/a.jpg", 7, QStringLiteral("/Foto"), QStringLiteral("/"),
         {{7, {QStringLiteral("/media/d"), QStringLiteral("/media/d/Foto")}},
          {9, {QStringLiteral("/media/e"), QStringLiteral("/media/e/Copia")}}},
         {QStringLiteral("/media/e/Copia/DCIM/a.jpg")}, "/media/e/Copia/DCIM/a.jpg"},
        {false, "/home/anna/Pictures/a.jpg", std::nullopt, std::nullopt, std::nullopt, {}, {},
         "/home/anna/Pictures/a.jpg"},
        {false, "", 7, QStringLiteral("/Foto"), std::nullopt, {}, {}, ""},
        {false, "a.jpg", std::nullopt, std::nullopt, std::nullopt, {}, {}, "a.jpg"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        os->windows = c.windows;
        core.volumeRoots.clear();
        for (const auto &[id, root] : c.roots)
            core.volumeRoots.insert(id, root);
        QStringList probed;
        // Stands in for the disk and notes each path asked about. It refers to variables of this
        // round, so each round installs its own.
        core.pins().fileExists = [&](const QString &p) {
            probed << p;
            return c.existing.contains(p);
        };
        geo::PhotoPin pin;
        // Each case gets an id of its own, because found paths are remembered and an answer kept
        // from one case must not serve another.
        pin.id = QStringLiteral("h%1").arg(n++);
        pin.path = QString::fromLatin1(c.path);
        pin.bestVolumeId = c.volume;
        pin.setFolders(c.scanFrom, c.rootPath);
        EXPECT_EQ(core.pins().resolvedPinPath(pin), QString::fromLatin1(c.expected));
        // What was found is remembered: no second look at the disk.
        if (!c.existing.isEmpty()) {
            probed.clear();
            EXPECT_EQ(core.pins().resolvedPinPath(pin), QString::fromLatin1(c.expected));
            EXPECT_TRUE(probed.isEmpty());
        }
    }
    Q_UNUSED(w);
}

TEST_F(PinLoaderTest, MapMessages)
{
    volume(1, false, QStringLiteral("/P1"));
    volume(2, true, QStringLiteral("/P2"));
    const QString folder1 = os->disk + QStringLiteral("/P1");
    const QString folder2 = os->disk + QStringLiteral("/P2");
    core.volumeRoots.insert(1, {os->disk, folder1});
    core.volumeRoots.insert(2, {os->disk, folder2});
    QDir().mkpath(folder1);
    QDir().mkpath(folder2);
    // An assert can only be used in a function that returns void, and it leaves just this lambda:
    // if a file cannot be made, the failure is recorded and the test goes on.
    auto touch = [](const QString &path) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    };
    const qint64 a = file(QStringLiteral("a"), std::pair{45.0, 12.0});
    // Four copies of one file. The phone's path also exists in the profile folder, so opening it
    // by mistake would succeed and be noticed. On backup volume 2 the first copy, gone.jpg, is not
    // on disk, so the click has to go on to the next one there before falling back to volume 1.
    copy(a, std::nullopt, profile.homeDir() + QStringLiteral("/phone-says.jpg"), 1, QStringLiteral("phone"));
    copy(a, 1, QStringLiteral("a.jpg"));
    copy(a, 2, QStringLiteral("gone.jpg"));
    copy(a, 2, QStringLiteral("a.jpg"));
    touch(folder1 + QStringLiteral("/a.jpg"));
    touch(folder2 + QStringLiteral("/a.jpg"));
    QDir().mkpath(profile.homeDir());
    touch(profile.homeDir() + QStringLiteral("/phone-says.jpg"));
    // Known to no list, yet on disk.
    const qint64 b = file(QStringLiteral("b"));
    copy(b, 1, QStringLiteral("b.jpg"));
    touch(folder1 + QStringLiteral("/b.jpg"));
    await(core.pins().refreshPinsFromDb());
    // File b has no position and so is not on the map. With the recent list emptied as well, only
    // the catalogue still knows it.
    core.pins().recentFiles = geo::makePinList();

    QStringList areas;
    core.mapLink().onArea = [&](const QString &type, double latMin, double latMax, double lngMin, double lngMax) {
        areas << QStringLiteral("%1 %2 %3 %4 %5").arg(type).arg(latMin).arg(latMax).arg(lngMin).arg(lngMax);
    };
    geo::MapLink &link = core.mapLink();

    // An empty id: nothing happens.
    await(link.onPinClicked(QString()));
    EXPECT_TRUE(os->opened.isEmpty());
    EXPECT_FALSE(core.view().selectedPin);

    // A drawn area counts at once; the first move is the initial view.
    link.onViewReported(QStringLiteral("select"), -90, 90, -180, 180);
    EXPECT_FALSE(core.view().mapEventsArmed);
    link.onViewReported(QStringLiteral("move"), 1, 2, 3, 4);
    link.onViewReported(QStringLiteral("zoom"), 1.5, 2, 3, 4);
    link.onViewReported(QStringLiteral("select"), 5, 6, 7, 8);
    // Four reports give three areas: the first move is swallowed, though it arms the events, so
    // the zoom after it gets through. The drawn selection passes before the arming as well as
    // after it.
    EXPECT_EQ(areas, (QStringList{"select -90 90 -180 180", "zoom 1.5 2 3 4", "select 5 6 7 8"}));
    EXPECT_TRUE(core.view().mapEventsArmed);

    // A pin: its detail opens, and its file opens from the backup volume
    // first; a phone's path is never taken for a PC file.
    await(link.onPinClicked(QStringLiteral("a")));
    ASSERT_TRUE(core.view().selectedPin);
    EXPECT_EQ(core.view().selectedPin->id, QStringLiteral("a"));
    EXPECT_TRUE(core.view().suppressNextMapMove);
    EXPECT_EQ(os->opened, QStringList{folder2 + QStringLiteral("/a.jpg")});

    await(link.onPinClicked(QStringLiteral("b")));
    EXPECT_EQ(core.view().selectedPin->id, QStringLiteral("a")) << "b is in no list";
    // The file still opens although b has no pin to select, so its path comes from the catalogue
    // and not from the lists.
    EXPECT_EQ(os->opened.last(), folder1 + QStringLiteral("/b.jpg"));

    // Nothing on disk: nothing opens.
    QFile::remove(folder1 + QStringLiteral("/b.jpg"));
    const auto before = os->opened.size();
    await(link.onPinClicked(QStringLiteral("b")));
    EXPECT_EQ(os->opened.size(), before);

    double placed[2] = {0, 0};
    // Replaces the handler that would place a file, so the test sees just the coordinates passed
    // on. The co_return is needed to make the lambda a coroutine, as the declared return type
    // demands.
    core.mapLink().applyGeotag = [&](double lat, double lng) -> QCoro::Task<> {
        placed[0] = lat;
        placed[1] = lng;
        co_return;
    };
    await(link.onGeotagClicked(44.5, 11));
    EXPECT_EQ(placed[0], 44.5);
    EXPECT_EQ(placed[1], 11);
}

} // namespace

namespace {

TEST(PinDates, TextIsLocalTimeAcrossClockChanges)
{
    test::ScopedEnv zone("TZ", QStringLiteral("Europe/Rome"));
    // Changing TZ in the environment is not enough: the C library reads it again when tzset is
    // called, and local times would otherwise keep the zone of the machine.
    tzset();
    // Around both clock changes of 2021, before 1970, and an ordinary day.
    const qint64 instants[] = {1616893199999, 1616893200000, 1616896800000, 1635641999999, 1635642000000,
                               1635645600000, -86'400'001,   0,             1622876889010, 4102444799999};
    for (const qint64 ms : instants) {
        geo::PhotoPin pin;
        pin.createdAt = ms;
        EXPECT_EQ(pin.dateText(), QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")))
            << ms;
    }
    EXPECT_EQ(geo::PhotoPin().dateText(), QString());
}

// One clock for a whole batch remembers whole days: the days the clocks
// change (by an hour, by half an hour, on either side of UTC) must still give
// each instant its own offset, whatever order the instants come in.
TEST(PinDates, OneClockGivesEachInstantOfABatchItsOwnOffset)
{
    // Rome is east of UTC and changes by an hour, Lord Howe changes by half an hour, and St.
    // John's lies west of UTC with an offset that is not a whole hour.
    for (const char *zoneName : {"Europe/Rome", "Australia/Lord_Howe", "America/St_Johns"}) {
        test::ScopedEnv zone("TZ", QString::fromLatin1(zoneName));
        tzset();
        std::vector<qint64> instants;
        // Every 37 minutes through 2021, then again in an order of its own.
        for (qint64 ms = 1609459200000; ms < 1640995200000; ms += 37 * 60'000)
            instants.push_back(ms);
        std::vector<qint64> shuffled = instants;
        // A fixed seed repeats the same order from run to run, so a failure can be reproduced.
        std::mt19937 random(7);
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        for (const std::vector<qint64> *order : {&shuffled, &instants}) {
            // A new clock for each order: days remembered from the shuffled pass must not help the
            // sorted one.
            geo::LocalClock clock;
            int wrong = 0;
            for (const qint64 ms : *order) {
                const long expected = QDateTime::fromMSecsSinceEpoch(ms).offsetFromUtc();
                // The right-hand side runs only on a mismatch, so every wrong offset is counted
                // but only the first three are printed. Each zone has about 14,000 instants, and a
                // broken clock would otherwise flood the report.
                if (clock.offsetSeconds(ms) != expected && ++wrong <= 3)
                    ADD_FAILURE() << zoneName << " " << ms << ": " << clock.offsetSeconds(ms) << " vs " << expected;
            }
            EXPECT_EQ(wrong, 0) << zoneName;
        }
    }
}

} // namespace
