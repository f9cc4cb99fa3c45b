/*
 * Runs the catalogue's start-up repairs on real rows and checks what they leave in the tables, the
 * settings and the app data folder. The date parser for file names is tried on its own, without a
 * database. For most of the rest a fixture opens a new catalogue, deletes the settings that hold
 * the repairs back, and hands its own members to a new StartupRepairs at each repairs() call. A
 * test therefore inserts rows and sets volumes, profile or film date first, awaits the repair
 * next, and then reads back rows, guards and kept copies.
 */
#include "core/base/db_prefs.h"
#include "core/base/log_service.h"
#include "core/catalogue/catalogue.h"
#include "core/catalogue/startup_repairs.h"
#include "core/media/content_hash.h"
#include "core/platform/app_paths.h"
#include "core/platform/platform.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace ombrisca;
using ombrisca::test::await;

namespace {

// Given a date and a time only, QDateTime takes the machine's local zone. Expected milliseconds go
// through this helper because written-out numbers would hold in one zone alone.
QDateTime local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s));
}

TEST(StartupRepairDates, CaptureTimeFromName)
{
    // Held still so that the upper limit does not move with the calendar: midnight of 2 June 2024
    // in a name lies twelve hours after it and is refused.
    const QDateTime now = local(2024, 6, 1, 12);
    struct Case
    {
        const char *name;
        std::optional<QDateTime> expected;
    } cases[] = {
        {"IMG_20190704_181500.jpg", local(2019, 7, 4, 18, 15)},
        {"VID-20190704-181500.mp4", local(2019, 7, 4, 18, 15)},
        {"2019-07-04 18-15-00.png", local(2019, 7, 4, 18, 15)},
        {"Screenshot_2019-07-04-18-15-00.png", local(2019, 7, 4, 18, 15)},
        // Eight digits glued to more digits are not a date.
        {"123120190704_181500.jpg", std::nullopt},
        {"IMG_19990704_181500.jpg", std::nullopt},  // before 2000
        {"IMG_20240602_000000.jpg", std::nullopt},  // after now
        {"IMG_20191304_181500.jpg", std::nullopt},  // month 13
        // 31 February rolls over into March, as a calendar does.
        {"IMG_20190231_120000.jpg", local(2019, 3, 3, 12)},
        // The compact form that does not validate falls back to the dashed one.
        {"IMG_20191304_101010 2018-01-02 03-04-05.jpg", local(2018, 1, 2, 3, 4, 5)},
        {"holiday.jpg", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(catalogue::migrPcDateFromName(QString::fromUtf8(c.name), now), c.expected) << c.name;
}

class StartupRepairsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LogService::resetForTesting();
        LogService::init(ensureAppDataDir);
        // A new catalogue counts as needing no repair, as the guard test shows. The DELETE further
        // down takes that away but spares hash_v, which the hash test removes or rewrites itself.
        db = catalogue::openCatalogue(catalogue::defaultCataloguePath());
        prefs = std::make_unique<DbPrefs>(*db);
        // A catalogue of an earlier version: none of the repairs has run.
        exec(QStringLiteral("DELETE FROM settings WHERE key != 'hash_v'"));
    }
    void TearDown() override { LogService::resetForTesting(); }

    // Set the members first, then call this for each run. A second call builds a new object, so
    // what stops a repeated repair has to be stored on disk, not in memory.
    catalogue::StartupRepairs repairs()
    {
        // Designated initializers must keep the declaration order of RepairInputs. The lambdas
        // over this read mp4Time and now when a repair asks, and contentHash is the real
        // quickHash, so hashes a test computes agree with the repair's.
        return catalogue::StartupRepairs(catalogue::RepairInputs{
            .db = *db,
            .prefs = *prefs,
            .roots = roots,
            .appDataDir = getAppDataDir(),
            .mp4CreationTime = [this](const QString &) { return mp4Time; },
            .contentHash = [](const QString &path, qint64 size) { return media::quickHash(path, size); },
            .windowsProfile = windowsProfile,
            .now = [this] { return now; },
        });
    }
    void exec(const QString &sql, const sql::Params &params = {}) { await(db->execute(sql, params)); }
    // A missing row and a NULL column both come back as a null QVariant, so isNull() proves a NULL
    // only where the row is known to exist.
    QVariant value(const QString &sql, const sql::Params &params = {})
    {
        const auto rows = await(db->query(sql, params));
        return rows.isEmpty() ? QVariant() : rows.first().at(0);
    }
    // A volume on the folder's own filesystem, stored as a scan stores it,
    // and connected.
    void connectedVolume(qint64 id, const QString &folder)
    {
        const paths::PathStyle style = platform::current().pathStyle();
        const paths::VolumeRoot root = paths::volumeRootFor(style, folder);
        exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from) VALUES (?, 'v', ?, ?)"),
             {id, root.driveRoot, paths::stripDrive(style, folder)});
        // The row alone does not connect the volume: repairs reach its files through this map,
        // under the same id. The hash test clears it to cut them off.
        roots.insert(id, root);
    }
    qint64 count(const QString &table) { return value(QStringLiteral("SELECT COUNT(*) FROM ") + table).toLongLong(); }
    QStringList keptCopies() const
    {
        return QDir(getAppDataDir()).entryList({QStringLiteral("ombrisca.db.before-*")}, QDir::Files);
    }

    // Declared first, so that it exists before the database in it is opened and is destroyed after
    // db and prefs.
    test::TempProfile profile;
    std::unique_ptr<Database> db;
    std::unique_ptr<DbPrefs> prefs;
    paths::VolumeRoots roots;
    std::optional<QString> windowsProfile;
    std::optional<QDateTime> mp4Time;
    QDateTime now = local(2024, 6, 1, 12);
};

// Written without the fixture, whose SetUp deletes the very settings that hold the repairs back
// here.
TEST(StartupRepairGuards, ACatalogueOfThisVersionIsNeverRepaired)
{
    // Rows a user's own files may well have (a clock set wrong, a phone copy
    // known by its asset only): on a catalogue this version made, no repair
    // of an older one touches them.
    test::TempProfile profile;
    auto db = catalogue::openCatalogue(catalogue::defaultCataloguePath());
    DbPrefs prefs(*db);
    // Counted from the real clock, since no .now is passed below; three years keep it in the
    // future during the run.
    const qint64 future = QDateTime::currentDateTime().addYears(3).toMSecsSinceEpoch();
    await(db->execute(QStringLiteral("INSERT INTO files (id, hash, name, created_at, lat, lng) VALUES "
                                     "(1, 'h1', 'clock.jpg', ?, 0, 0)"),
                      {future}));
    await(db->execute(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status) VALUES (1, 'phone', '', 2)")));
    paths::VolumeRoots roots;
    catalogue::StartupRepairs repairs(catalogue::RepairInputs{.db = *db, .prefs = prefs, .roots = roots,
                                                              .appDataDir = getAppDataDir()});
    await(repairs.runBeforeMap());
    await(repairs.migrateStripDriveLetters());
    await(repairs.cleanupDuplicateVolumeCopies());
    await(repairs.migrateFixAbsoluteBackupPaths());
    await(repairs.migrateRemovePhantomPhoneCopies());
    // On a catalogue open to repair, such a row ends with a created_at of 1 January 2000 and a
    // NULL lat, as the next test shows.
    const auto row = await(db->query(QStringLiteral("SELECT created_at, lat, (SELECT COUNT(*) FROM copies WHERE "
                                                    "status = 2) AS missing FROM files")))
                         .first();
    EXPECT_EQ(row.intOr(u"created_at", 0), future);
    EXPECT_EQ(row.optDouble(u"lat"), 0.0);
    EXPECT_EQ(row.intOr(u"missing", 0), 1);
}

TEST_F(StartupRepairsTest, RepairsBeforeTheMapFixTheRowsOnceAndOnlyOnce)
{
    // Against a now of 1 June 2024, in2023 is plausible and stays unless the name or the film says
    // otherwise, future is impossible, and lastMonth, 22 days back, is doubted when the name looks
    // like a date but holds none.
    const qint64 in2023 = local(2023, 3, 1).toMSecsSinceEpoch();
    const qint64 future = local(2030, 1, 1).toMSecsSinceEpoch();
    const qint64 lastMonth = local(2024, 5, 10).toMSecsSinceEpoch();
    // SQLite keeps a word as text even in an integer column, so words and numbers can mix in
    // media_type. The repair writes photo as 0, video as 1 and a word it does not know as 4.
    exec(QStringLiteral("INSERT INTO files (id, hash, name, created_at, media_type, lat, lng) VALUES "
                        "(1, 'h1', 'IMG_20190704_181500.jpg', ?, 0, 45.5, 9.2), "
                        "(2, 'h2', 'party.jpg', ?, 'Image', 0, 0), "
                        "(3, 'h3', 'IMG_20191399_999999.jpg', ?, 'video', NULL, NULL), "
                        "(4, 'h4', 'old.jpg', ?, 'photo', NULL, NULL)"),
         {in2023, future, lastMonth, in2023});
    // File 1 has the phone copy and file 2 a PC copy, both with status 2, so the pair shows
    // whether the repair looks at the device. File 3 gets none.
    exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES "
                        "(1, 'phone1', '/sdcard/DCIM/a.jpg', 2, NULL), (2, 'pc', 'b.jpg', 2, 1), (4, 'pc', 'old.jpg', 1, 1)"));
    // A video on a connected volume whose file says when it was filmed.
    const QString videos = QDir(profile.homeDir()).filePath(QStringLiteral("Videos"));
    QDir().mkpath(videos);
    QFile(QDir(videos).filePath(QStringLiteral("clip.mp4"))).open(QIODevice::WriteOnly);
    connectedVolume(2, videos);
    exec(QStringLiteral("INSERT INTO files (id, hash, name, created_at, media_type) VALUES (6, 'h6', 'clip.mp4', ?, 1)"),
         {in2023});
    exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (6, 'pc', 'clip.mp4', 1, 2)"));
    // Has to be set before the run. Of these files clip.mp4 alone lies on a connected volume, so
    // it is the one that takes this date.
    mp4Time = local(2021, 8, 15, 10, 30);
    await(repairs().runBeforeMap());

    struct Expect
    {
        int id;
        qint64 createdAt;
        QVariant mediaType;
    } expected[] = {
        {1, local(2019, 7, 4, 18, 15).toMSecsSinceEpoch(), 0},
        {2, local(2000, 1, 1).toMSecsSinceEpoch(), 4}, // future date; 'Image' is not 'image'
        {3, local(2000, 1, 1).toMSecsSinceEpoch(), 1}, // a date-like name that is no date, dated last month
        {4, in2023, 0},                               // nothing to say against it
        {6, local(2021, 8, 15, 10, 30).toMSecsSinceEpoch(), 1},
    };
    for (const auto &e : expected) {
        const auto row = await(db->query(QStringLiteral("SELECT created_at, media_type, typeof(media_type) AS t "
                                                        "FROM files WHERE id = ?"),
                                         sql::params(e.id)))
                             .first();
        EXPECT_EQ(row.intOr(u"created_at", 0), e.createdAt) << e.id;
        EXPECT_EQ(row.value(u"media_type").toLongLong(), e.mediaType.toLongLong()) << e.id;
        // Needed beside the value check: toLongLong() turns the text 'photo' into 0, the number
        // expected for file 4, so an unrepaired row would pass without it.
        EXPECT_EQ(row.stringOr(u"t"), QStringLiteral("integer")) << e.id;
    }
    EXPECT_TRUE(value(QStringLiteral("SELECT lat FROM files WHERE id = 2")).isNull());
    EXPECT_EQ(value(QStringLiteral("SELECT lat FROM files WHERE id = 1")).toDouble(), 45.5);
    // The phone's copy is no longer missing; a PC copy keeps its status.
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM copies WHERE file_id = 1")).toInt(), 1);
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM copies WHERE file_id = 2")).toInt(), 2);
    // Geotagged files count as changed for the next exchange with the phone.
    EXPECT_EQ(value(QStringLiteral("SELECT uploaded_at FROM copies WHERE file_id = 1")).toLongLong(),
              now.toMSecsSinceEpoch());
    EXPECT_TRUE(value(QStringLiteral("SELECT uploaded_at FROM copies WHERE file_id = 4")).isNull());
    EXPECT_TRUE(keptCopies().isEmpty()) << "nothing was deleted";

    // Run again on new bad rows: every guard is set, nothing changes.
    exec(QStringLiteral("INSERT INTO files (id, hash, name, created_at, media_type, lat, lng) VALUES "
                        "(5, 'h5', 'IMG_20190704_181500.jpg', ?, 'photo', 0, 0)"),
         {future});
    // File 5 is wrong in three ways the first run repaired: its date, a word as media type and a
    // position of (0, 0).
    await(repairs().runBeforeMap());
    EXPECT_EQ(value(QStringLiteral("SELECT created_at FROM files WHERE id = 5")).toLongLong(), future);
    EXPECT_EQ(value(QStringLiteral("SELECT typeof(media_type) FROM files WHERE id = 5")).toString(),
              QStringLiteral("text"));
    EXPECT_EQ(value(QStringLiteral("SELECT lat FROM files WHERE id = 5")).toDouble(), 0.0);
}

// Plays three states of hash_v on the same rows: absent with a file to check, absent with none,
// and present with another number. That one comes last because it empties the tables.
TEST_F(StartupRepairsTest, HashVersionEmptiesOnlyCataloguesOfAnotherDefinitionAndKeepsACopy)
{
    // A picture on a volume, catalogued with today's hash.
    const QString folder = QDir(profile.homeDir()).filePath(QStringLiteral("Pictures"));
    QDir().mkpath(folder);
    const QString file = QDir(folder).filePath(QStringLiteral("a.jpg"));
    {
        // The braces close the file, which writes out its 5000 bytes, before quickHash() reads
        // them.
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(5000, 'x'));
    }
    const QString hash = media::quickHash(file, 5000);
    connectedVolume(1, folder);
    exec(QStringLiteral("INSERT INTO files (id, hash, name, size) VALUES (1, ?, 'a.jpg', 5000)"), {hash});
    exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (1, 'pc', 'a.jpg', 1, 1)"));
    exec(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (1, 'mare')"));

    // Written by an earlier build that kept no key: the hashes check out.
    await(prefs->remove(QStringLiteral("hash_v")));
    await(repairs().migrateHashVersionIfNeeded());
    EXPECT_EQ(count(QStringLiteral("files")), 1);
    EXPECT_EQ(count(QStringLiteral("tags")), 1);
    EXPECT_EQ(await(prefs->getString(QStringLiteral("hash_v"))), QStringLiteral("3"));

    // No file reachable to tell: nothing is deleted, and it asks again later.
    await(prefs->remove(QStringLiteral("hash_v")));
    roots.clear();
    QFile::remove(file);
    await(repairs().migrateHashVersionIfNeeded());
    EXPECT_EQ(count(QStringLiteral("files")), 1);
    // The absent key is what makes a later start ask again; writing 3 here would accept hashes
    // that were not checked.
    EXPECT_FALSE(await(prefs->getString(QStringLiteral("hash_v"))));

    // Another definition: emptied, volumes kept, a whole copy kept beside.
    await(prefs->setString(QStringLiteral("hash_v"), QStringLiteral("2")));
    // The picture is still gone, so no hash can be computed for this decision: a key other than 3
    // is enough.
    await(repairs().migrateHashVersionIfNeeded());
    EXPECT_EQ(count(QStringLiteral("files")), 0);
    EXPECT_EQ(count(QStringLiteral("copies")), 0);
    EXPECT_EQ(count(QStringLiteral("tags")), 0);
    EXPECT_EQ(count(QStringLiteral("volumes")), 1);
    EXPECT_EQ(await(prefs->getString(QStringLiteral("hash_v"))), QStringLiteral("3"));
    const QStringList kept = keptCopies();
    ASSERT_EQ(kept.size(), 1);
    // The name joins the repair's key, its new version and the fixture's clock: 2024-06-01
    // 12:00:00 becomes 20240601_120000.
    EXPECT_EQ(kept.first(), QStringLiteral("ombrisca.db.before-hash_v3-20240601_120000"));
    // Finding the tag here shows that the copy was taken before the tables were emptied.
    // Read-only, so the check cannot change it.
    auto copy = sql::Connection::open(QDir(getAppDataDir()).filePath(kept.first()), {.readOnly = true});
    EXPECT_EQ(copy->query(QStringLiteral("SELECT tag FROM tags")).first().stringOr(u"tag"), QStringLiteral("mare"));
}

TEST_F(StartupRepairsTest, VolumeRepairsOfWindowsCataloguesAsATable)
{
    // A doubled backslash here is a single one in the database, as SQL strings give it no special
    // meaning. Volume 1 carries its letter in three columns, 2 and 3 only in root_path, and 4 has
    // none to strip.
    exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from, backup_path, is_backup) VALUES "
                        "(1, 'Backup', 'E:\\', 'E:\\Photos', 'E:\\Photos\\Ombrisca', 1), "
                        "(2, 'Immagini', 'C:\\', '\\Users\\anna\\Pictures', NULL, 0), "
                        "(3, 'Video', 'C:\\', '\\Users\\anna\\Videos', NULL, 0), "
                        "(4, 'Linux', '/media/anna/DISK', '/', NULL, 0)"));
    exec(QStringLiteral("INSERT INTO files (id, hash, name) VALUES (1, 'h1', 'a.jpg'), (2, 'h2', 'b.jpg')"));
    exec(QStringLiteral("INSERT INTO copies (id, file_id, device_id, path, status, volume_id) VALUES "
                        "(1, 1, 'pc', 'E:\\Photos\\a.jpg', 0, 1), "
                        "(2, 2, 'pc', 'E:\\Photos\\b.jpg', 0, 1), (3, 2, 'pc', 'b.jpg', 0, 1), "
                        "(4, 1, 'pc', 'x/a.jpg', 1, 2), (5, 1, 'pc2', 'x/a.jpg', 1, 2), "
                        "(6, 1, 'android-abc', '', 1, NULL), (7, 1, '1234-phone', '', 1, NULL), "
                        "(8, 1, 'pc_local', '', 1, NULL), (9, 2, 'pc', 'v.mp4', 1, 3)"));
    windowsProfile = QStringLiteral("\\Users\\anna");
    auto r = repairs();
    // The order decides the outcome: this turns the root 'C:\' into '\', so the unification after
    // it finds no internal volumes.
    await(r.migrateStripDriveLetters());
    await(r.migrateUnifyInternalVolumes());
    await(r.cleanupDuplicateVolumeCopies());
    await(r.migrateFixAbsoluteBackupPaths());
    await(r.migrateRemovePhantomPhoneCopies());

    const auto stripped =
        await(db->query(QStringLiteral("SELECT root_path, scan_from, backup_path FROM volumes WHERE id = 1"))).first();
    EXPECT_EQ(stripped.stringOr(u"root_path"), QStringLiteral("\\"));
    EXPECT_EQ(stripped.stringOr(u"scan_from"), QStringLiteral("\\Photos"));
    EXPECT_EQ(stripped.stringOr(u"backup_path"), QStringLiteral("\\Photos\\Ombrisca"));
    EXPECT_EQ(value(QStringLiteral("SELECT root_path FROM volumes WHERE id = 4")).toString(),
              QStringLiteral("/media/anna/DISK"));
    // Stripped before the unification looked for "C:\": nothing to merge.
    EXPECT_EQ(count(QStringLiteral("volumes")), 4);
    // The unification records itself in a file, not in the settings, and does so even when it
    // merged nothing.
    EXPECT_TRUE(QFile::exists(QDir(getAppDataDir()).filePath(QStringLiteral("unified_c_volumes.flag"))));

    // Taking volume 1's scan folder off 'E:\Photos\a.jpg' leaves 'a.jpg'. Copy 2 would become
    // 'b.jpg', which copy 3 already is on that volume, so it goes.
    const auto copies = await(db->query(QStringLiteral("SELECT id, path FROM copies ORDER BY id")));
    QStringList left;
    for (const auto &row : copies)
        left << QStringLiteral("%1:%2").arg(row.intOr(u"id", 0)).arg(row.stringOr(u"path"));
    // 1 made relative; 2 deleted (its relative form 3 was there); 5 repeats 4's
    // file, path and volume; 6 is a phone copy without a path of no phone.
    EXPECT_EQ(left, (QStringList{QStringLiteral("1:a.jpg"), QStringLiteral("3:b.jpg"), QStringLiteral("4:x/a.jpg"),
                                 QStringLiteral("7:"), QStringLiteral("8:"), QStringLiteral("9:v.mp4")}));
    EXPECT_EQ(keptCopies().size(), 2) << "one copy before each repair that deleted rows";
    for (const char *guard : {"cleanup_dup_vol_copies_v1", "fix_abs_backup_paths_v1", "rm_phantom_phone_copies_v1"})
        EXPECT_EQ(await(prefs->getBool(QString::fromLatin1(guard))), true) << guard;
    EXPECT_EQ(await(prefs->getString(QStringLiteral("strip_dl_v1"))), QStringLiteral("1"));
}

// The drive letters are still in place here, so the unification finds its 'C:\' volumes. As text,
// 'C:\Users\annabel' begins with 'C:\Users\anna'; only a comparison of whole folder names keeps
// volume 7 out of the merge.
TEST_F(StartupRepairsTest, UnifyMergesTheInternalVolumesOfAWindowsProfile)
{
    exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from, is_backup) VALUES "
                        "(5, 'Immagini', 'C:\\', 'C:\\Users\\anna\\Pictures', 0), "
                        "(6, 'Video', 'C:\\', 'C:\\Users\\anna\\Videos', 0), "
                        "(7, 'Other user', 'C:\\', 'C:\\Users\\annabel\\Pictures', 0)"));
    exec(QStringLiteral("INSERT INTO files (id, hash, name) VALUES (1, 'h1', 'a.mp4')"));
    exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (1, 'pc', 'a.mp4', 1, 6)"));
    const QString flag = QDir(getAppDataDir()).filePath(QStringLiteral("unified_c_volumes.flag"));

    // Without a Windows profile the repair does not apply at all.
    await(repairs().migrateUnifyInternalVolumes());
    // With no flag written the repair stays open, and the next run, with a profile, carries it
    // out.
    EXPECT_FALSE(QFile::exists(flag));
    EXPECT_EQ(count(QStringLiteral("volumes")), 3);

    windowsProfile = QStringLiteral("C:\\Users\\anna");
    await(repairs().migrateUnifyInternalVolumes());
    EXPECT_TRUE(QFile::exists(flag));
    EXPECT_EQ(value(QStringLiteral("SELECT volume_id FROM copies")).toLongLong(), 5);
    const auto master = await(db->query(QStringLiteral("SELECT label, scan_from FROM volumes WHERE id = 5"))).first();
    EXPECT_EQ(master.stringOr(u"label"), QStringLiteral("C: (Immagini, Video, Musica, Documenti)"));
    EXPECT_EQ(master.stringOr(u"scan_from"), QStringLiteral("C:\\Users\\anna"));
    EXPECT_EQ(count(QStringLiteral("volumes")), 2) << "another user's folder is not this profile's";
}

TEST_F(StartupRepairsTest, FailuresEndTheStartUpOrAreLoggedAsEachRepairSays)
{
    exec(QStringLiteral("DROP TABLE files"));
    // Zero GPS does not catch: the start-up ends there, its guard unset, and
    // the geotag bump before it (which catches) is done with.
    EXPECT_THROW(await(repairs().runBeforeMap()), std::exception);
    EXPECT_EQ(await(prefs->getBool(QStringLiteral("geotag_sync_bump_v1"))), true);
    // Unset means that no value is stored, so the next start tries this repair again.
    EXPECT_FALSE(await(prefs->getBool(QStringLiteral("zero_gps_to_null_v1"))));
    EXPECT_TRUE(LogService::tail().contains(QStringLiteral("[MIGRATION] geotag_sync_bump_v1: skip (")));

    exec(QStringLiteral("DROP TABLE copies"));
    // Returns normally although its table is gone: the error is logged and start-up can go on,
    // with the clean-up still due next time.
    await(repairs().cleanupDuplicateVolumeCopies());
    EXPECT_FALSE(await(prefs->getBool(QStringLiteral("cleanup_dup_vol_copies_v1"))));
    EXPECT_TRUE(LogService::tail().contains(QStringLiteral("[MIGRATION] cleanup_dup_vol_copies_v1 error: ")));
}

} // namespace
