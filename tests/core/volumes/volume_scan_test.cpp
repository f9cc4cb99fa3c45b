/*
 * Runs the volume scanner against a real catalogue database and real files in a temporary profile,
 * where one folder plays a mounted disk. The fixture installs a scripted platform, opens the
 * catalogue and builds the scanner on top of both. A typical test writes files, registers their
 * folder as a volume, scans it by id and then reads the resulting rows back with SQL, so it checks
 * what was stored as well as what the scan reported. Platform and log service are process-wide
 * state, set up before each test and reset after it. Walk order and report texts are checked
 * without the fixture.
 */
#include "core/base/file_names.h"
#include "core/base/log_service.h"
#include "core/catalogue/catalogue.h"
#include "core/lifecycle/ombrisca.h"
#include "core/platform/app_paths.h"
#include "core/platform/linux/linux_platform.h"
#include "core/volumes/copy_reconcile.h"
#include "core/volumes/volume_registry.h"
#include "core/volumes/volume_scan.h"
#include "support/test_support.h"

#include <fcntl.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QMap>
#include <QProcess>
#include <QSysInfo>
#include <QTest>

#include <gtest/gtest.h>

using namespace ombrisca;
using ombrisca::test::await;
using ombrisca::volumes::ScanResult;
using ombrisca::volumes::VolumeScanner;

namespace {

// The real platform, except that one folder of the test plays a mounted
// disk: it is the drive root of every path below it. Idle time is scripted.
class FakeDiskPlatform : public platform::LinuxPlatform
{
public:
    FakeDiskPlatform(QString disk, QString temp) : m_disk(std::move(disk)), m_temp(std::move(temp)) {}

    // A path outside the disk gives an empty string, which addVolume below turns into the root
    // "/".
    QString driveRootOf(const QString &path) const override { return rootOf(m_disk, path); }
    paths::PathStyle pathStyle() const override
    {
        // The lambda holds its own copy of the disk path and calls a static function, so the
        // returned style does not depend on this object staying alive.
        return paths::PathStyle::posix([disk = m_disk](const QString &path) { return rootOf(disk, path); });
    }
    QString tempDir() const override { return m_temp; }
    // The member is read when the coroutine body runs, so a test can change it between two scans.
    QCoro::Task<std::optional<qint64>> idleTimeMs() override { co_return idleMs; }

    // An empty value means that the idle time is unknown, which is not the same as 0, a user
    // active right now.
    std::optional<qint64> idleMs;

private:
    static QString rootOf(const QString &disk, const QString &path)
    {
        // The added slash keeps a sibling out: with the disk "/t/disk", the path "/t/disk/a" is on
        // it and "/t/disk2/a" is not.
        return path == disk || path.startsWith(disk + QLatin1Char('/')) ? disk : QString();
    }
    QString m_disk;
    QString m_temp;
};

// One copies row joined with the hash of its files row. The default status -1 is none of the
// values the tests expect (0, 1, 2), so looking up a path that is not there cannot pass for a real
// row.
struct CopyRow
{
    QString hash;
    QString deviceId;
    int status = -1;
};

// Owns one complete program instance per test: profile, platform, catalogue, preferences and
// scanner. The helpers wait for each asynchronous call to finish, so test bodies read as plain
// sequential steps.
class VolumeScanTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Drops whatever an earlier test in the same process left in the log service before it is
        // set up for this profile.
        LogService::resetForTesting();
        LogService::init(ensureAppDataDir);
        disk = profile.root() + QStringLiteral("/disk");
        photos = disk + QStringLiteral("/Photos");
        temp = profile.root() + QStringLiteral("/tmp");
        // Creates the disk folder too, as it is the parent of the photos folder.
        QDir().mkpath(photos);
        QDir().mkpath(temp);
        auto fake = std::make_unique<FakeDiskPlatform>(disk, temp);
        // The plain pointer has to be taken before ownership moves to the platform registry on the
        // next line. It serves to script the idle time and may be used until TearDown replaces the
        // platform.
        os = fake.get();
        platform::setCurrent(std::move(fake));
        core.setDb(catalogue::openCatalogue(catalogue::defaultCataloguePath()));
        // The preferences are built on a reference to the database, so the database must be set
        // first.
        core.setPrefs(std::make_unique<DbPrefs>(*core.db()));
        core.onHostCreated();
        // Built last, once the database and preferences that its context belongs to are in place.
        scanner = std::make_unique<VolumeScanner>(core.volumeContext());
    }
    void TearDown() override
    {
        // Teardown runs against the order of setup: the scanner goes first, while the core whose
        // context it was given is still up, and the platform goes after the host.
        scanner.reset();
        core.onHostDestroyed();
        platform::setCurrent(nullptr);
        LogService::resetForTesting();
    }

    // Writes a small file with content of its own below `base`.
    QString put(const QString &rel, const QByteArray &content = {}, const QString &base = {})
    {
        // An empty base means the photos folder. The relative path may name folders that do not
        // exist yet; the next line creates them.
        const QString path = (base.isEmpty() ? photos : base) + QLatin1Char('/') + rel;
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
        // By default the content is derived from the relative path, so different names get
        // different bytes and different hashes, while the same name written again gets the same
        // bytes. Empty content selects this default, so a zero-byte file cannot be made with this
        // helper.
        file.write(content.isEmpty() ? QByteArray("bytes of ") + rel.toUtf8() : content);
        return path;
    }

    // A catalogued copy "old.jpg" on the volume whose file is not on disk:
    // only a complete full scan may drop it.
    void addStrayCopy(qint64 volumeId)
    {
        // The hash 'h0' is the key by which the next statement finds this row again; the file id
        // is not known here.
        await(core.db()->execute(QStringLiteral("INSERT INTO files (hash, name, size) VALUES ('h0', 'old.jpg', 3)")));
        await(core.db()->execute(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) "
                                                "SELECT id, ?, 'old.jpg', 1, ? FROM files WHERE hash = 'h0'"),
                                 sql::params(QString::number(volumeId), volumeId)));
    }

    // Registers the folder and returns the volume id that every scan and query needs. Several
    // tests register the same folder repeatedly and count on each call giving a volume without
    // copies of its own.
    qint64 addVolume(const QString &folder, int type = 1, bool isBackup = false)
    {
        volumes::VolumeRegistry registry(core.volumeContext());
        const QString root = os->driveRootOf(folder);
        return await(registry.registerVolume({.label = QStringLiteral("Disco"),
                                              .rootPath = root.isEmpty() ? QStringLiteral("/") : root,
                                              .scanFrom = folder,
                                              .type = type,
                                              .isBackup = isBackup}));
    }

    // By default the run is forced and the daily rule is ignored, so the rules for internal disks
    // do not hold back a test that is about something else.
    ScanResult scan(qint64 id, const QString &folder, int type = 1, bool force = true, bool full = false,
                    bool ignoreDaily = true)
    {
        return await(scanner->scanVolumeFiles(id, folder, type, force, full, ignoreDaily));
    }

    // The map is keyed by path, so keys() comes out sorted and can be compared with a sorted list.
    // Two rows with the same path would collapse into one entry; a test that must exclude
    // duplicates has to count in SQL.
    QMap<QString, CopyRow> copies(qint64 id)
    {
        QMap<QString, CopyRow> out;
        const auto rows = await(core.db()->query(
            QStringLiteral("SELECT c.path, f.hash, c.device_id, c.status FROM copies c JOIN files f ON f.id = "
                           "c.file_id WHERE c.volume_id = ?"),
            sql::params(id)));
        for (const auto &row : rows)
            out.insert(row.stringOr(u"path"),
                       {row.stringOr(u"hash"), row.stringOr(u"device_id"), int(row.intOr(u"status", -1))});
        return out;
    }

    // Gives -1 when there is no row at all, which a COUNT query cannot return, so a failed lookup
    // differs from a count of 0.
    qint64 scalar(const QString &sqlText, const sql::Params &params = {})
    {
        const auto rows = await(core.db()->query(sqlText, params));
        return rows.isEmpty() ? -1 : rows.first().at(0).toLongLong();
    }

    // An empty result stands for a volume with no scan time. The volume row itself must exist,
    // since first() is called without a check.
    std::optional<qint64> lastScanned(qint64 id)
    {
        return await(core.db()->query(QStringLiteral("SELECT last_scanned FROM volumes WHERE id = ?"),
                                      sql::params(id)))
            .first()
            .optInt(u"last_scanned");
    }

    // Members are destroyed in reverse order, so the profile, declared first, outlives the core
    // and the scanner that work on files below it.
    test::TempProfile profile;
    QString disk;
    QString photos;
    QString temp;
    // Borrowed from the platform registry, which owns the object.
    FakeDiskPlatform *os = nullptr;
    Ombrisca core;
    std::unique_ptr<VolumeScanner> scanner;
};

TEST_F(VolumeScanTest, FirstScanCataloguesAndRescanOfUnchangedFolderWritesNothing)
{
    put(QStringLiteral("a.jpg"));
    put(QStringLiteral("sub/b.mp4"));
    put(QStringLiteral("sub/deeper/c.pdf"));
    {
        // Opened by hand because put() would fill it with bytes. The block closes the file before
        // the scan starts.
        QFile empty(photos + QStringLiteral("/empty.jpg"));
        ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    }
    const qint64 id = addVolume(photos);

    const ScanResult first = scan(id, photos);
    EXPECT_FALSE(first.skipped);
    EXPECT_EQ(first.handled, 4); // the empty file counts but is not catalogued
    EXPECT_EQ(first.written, 3);
    EXPECT_EQ(first.errors, 0);
    const auto rows = copies(id);
    EXPECT_EQ(rows.keys(), (QStringList{"a.jpg", "sub/b.mp4", "sub/deeper/c.pdf"}));
    for (const auto &row : rows) {
        // Without a marker the volume id in decimal stands in as the device id: volume 7 would
        // give "7".
        EXPECT_EQ(row.deviceId, QString::number(id)); // no marker on the disk
        EXPECT_EQ(row.status, 1);
    }
    EXPECT_EQ(scalar(QStringLiteral("SELECT media_type FROM files WHERE name = 'b.mp4'")), 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT media_type FROM files WHERE name = 'c.pdf'")), 3);
    EXPECT_EQ(scanner->progress().filesWritten(), 3);
    const auto firstScanned = lastScanned(id);
    ASSERT_TRUE(firstScanned.has_value());
    // A run that reaches its end removes its checkpoint, so the next one starts from the beginning
    // of the walk.
    EXPECT_FALSE(QFile::exists(VolumeScanner::checkpointPath(id)));

    const ScanResult again = scan(id, photos);
    // All four files are visited again, but none gets written, because nothing about them has
    // changed.
    EXPECT_EQ(again.written, 0);
    EXPECT_EQ(again.handled, 4);
    EXPECT_EQ(copies(id).size(), 3);
    // Not strictly greater: both runs can end within the same millisecond.
    EXPECT_GE(*lastScanned(id), *firstScanned);
}

TEST_F(VolumeScanTest, MarkerSerialBecomesTheDeviceIdOfTheCopies)
{
    // The marker lies at the root of the disk, one level above the scanned folder, so the serial
    // is found through the drive root and not through the walk.
    QFile marker(disk + QStringLiteral("/.ombrisca"));
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.write(R"({"app":"ombrisca","serial":"SER-1","label":"x"})");
    // Closing flushes the buffered JSON to the file before the scan reads it.
    marker.close();
    put(QStringLiteral("a.jpg"));
    const qint64 id = addVolume(photos);
    scan(id, photos);
    EXPECT_EQ(copies(id).value(QStringLiteral("a.jpg")).deviceId, QStringLiteral("SER-1"));
}

TEST_F(VolumeScanTest, RenamedAndReplacedFilesUpdateTheCopies)
{
    put(QStringLiteral("a.jpg"));
    put(QStringLiteral("c.jpg"), "old content");
    const qint64 id = addVolume(photos);
    scan(id, photos);
    const QString oldC = copies(id).value(QStringLiteral("c.jpg")).hash;

    // A rename leaves the bytes alone, so the hash stays the same and both names can point to one
    // files row.
    ASSERT_TRUE(QFile::rename(photos + QStringLiteral("/a.jpg"), photos + QStringLiteral("/renamed.jpg")));
    // The content grows from 11 to 22 bytes, so the change shows in the size even if both writes
    // carry the same modification time.
    put(QStringLiteral("c.jpg"), "new and longer content");
    const ScanResult rescan = scan(id, photos);
    // The two writes are renamed.jpg, a path not seen before, and c.jpg with its new content.
    EXPECT_EQ(rescan.written, 2);
    auto rows = copies(id);
    // The rename is a new copy of the same file; the old copy stays until a
    // full scan. The replaced content takes the place of the old one.
    EXPECT_EQ(rows.keys(), (QStringList{"a.jpg", "c.jpg", "renamed.jpg"}));
    EXPECT_EQ(rows.value(QStringLiteral("renamed.jpg")).hash, rows.value(QStringLiteral("a.jpg")).hash);
    EXPECT_NE(rows.value(QStringLiteral("c.jpg")).hash, oldC);
    // Counted in SQL because the map above would hide a second row for the same path.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM copies WHERE path = 'c.jpg'")), 1);

    // A full scan rereads every file and drops the copy of the vanished name;
    // files rows are never dropped by a scan.
    const ScanResult full = scan(id, photos, 1, true, true);
    // Both files present count as written although neither has changed since the last scan: a full
    // run does not pass over known files.
    EXPECT_EQ(full.written, 2);
    EXPECT_EQ(copies(id).keys(), (QStringList{"c.jpg", "renamed.jpg"}));
    // The three rows are the content shared by a.jpg and renamed.jpg, the old content of c.jpg and
    // its new content.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM files")), 3);
}

TEST_F(VolumeScanTest, FiltersDecideWhatIsCatalogued)
{
    // Folder names are compared whole and without regard to case, at any depth: "DOWNLOAD" and
    // "x/download" are left out, "Downloadsish" is kept. The WhatsApp path appears twice to show
    // that the switch alone decides about it.
    const struct
    {
        const char *rel;
        bool skipWhatsApp;
        bool catalogued;
    } cases[] = {
        {"keep/a.jpg", true, true},
        {"Downloads/a.jpg", true, false},
        {"x/download/a.jpg", true, false},
        {"DOWNLOAD/a.jpg", true, false},
        {"Downloadsish/a.jpg", true, true},
        {".hidden/a.jpg", true, false},
        {"~tmp/a.jpg", true, false},
        {".a.jpg", true, false},
        {"~a.jpg", true, false},
        {"WhatsApp/Media/a.jpg", true, false},
        {"WhatsApp/Media/a.jpg", false, true},
        {"noextension", true, false},
        {"notes.xyz", true, false},
        {"song.MP3", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rel);
        // The folder is emptied for each case, so that the handled count speaks of this one file
        // only.
        QDir(photos).removeRecursively();
        QDir().mkpath(photos);
        put(QString::fromLatin1(c.rel));
        const qint64 id = addVolume(photos);
        // The scanner is shared by all cases, so the switch must be set each time or it would
        // carry over from the case before.
        scanner->skipWhatsAppFolders = c.skipWhatsApp;
        const ScanResult result = scan(id, photos);
        EXPECT_EQ(copies(id).contains(QString::fromLatin1(c.rel)), c.catalogued);
        // A filtered file is not even counted as handled, unlike the empty file of the first test,
        // which counts but gets no row.
        EXPECT_EQ(result.handled, c.catalogued ? 1 : 0);
    }
}

TEST_F(VolumeScanTest, BackupVolumeSkipsRawMirrorFoldersAndMarksCopiesOk)
{
    // The third lands where the user said, not in a folder of its own name:
    // its mirrored files are not catalogued as backup copies either (the
    // mirror would otherwise never replace them again).
    await(core.prefs()->setString(
        QStringLiteral("mirror_raw_folders_json"),
        QStringLiteral(R"(["/home/anna/RawMirror/", "C:\\Lavoro\\Scans", "/home/anna/RAW"])")));
    // The key repeats one of the raw folders above, and the value is a path relative to the
    // scanned folder. Its trailing slash must not matter, nor must the one in the list above.
    await(core.prefs()->setString(QStringLiteral("mirror_dest_override_json"),
                                  QStringLiteral(R"({"/home/anna/RAW": "Archivio/Negativi/"})")));
    // The folders are matched by the last part of the configured path, ignoring case and depth:
    // the entry ending in "RawMirror/" covers "rawmirror", and the one with backslashes ending in
    // "Scans" covers "deep/SCANS". Archivio/e.jpg shows that an override shuts out its own folder
    // but not the parent.
    put(QStringLiteral("rawmirror/a.jpg"));
    put(QStringLiteral("deep/SCANS/b.jpg"));
    put(QStringLiteral("other/c.jpg"));
    put(QStringLiteral("Archivio/Negativi/d.jpg"));
    put(QStringLiteral("Archivio/e.jpg"));

    const qint64 backup = addVolume(photos, 1, true);
    scan(backup, photos);
    const auto backupRows = copies(backup);
    EXPECT_EQ(backupRows.keys(), (QStringList{"Archivio/e.jpg", "other/c.jpg"}));
    // Copies found on a backup volume get status 0, where those on an ordinary volume get 1.
    EXPECT_EQ(backupRows.first().status, 0);

    // The same names on an ordinary volume are ordinary folders.
    const qint64 plain = addVolume(photos, 1, false);
    scan(plain, photos);
    // All five files come in, so the exclusions hang on the backup flag and not on the preferences
    // alone.
    EXPECT_EQ(copies(plain).size(), 5);
}

TEST_F(VolumeScanTest, ProfileFolderWalksOnlyItsMediaFolders)
{
    const QString home = profile.homeDir();
    // The first four folders are the ones walked for type 3. Desktop, any other folder and files
    // directly in the home folder stay out, which leaves 4 of the 7 files.
    for (const char *rel : {"Pictures/p.jpg", "Videos/v.mp4", "Music/m.mp3", "Documents/d.pdf", "Desktop/x.jpg",
                            "Other/o.jpg", "top.jpg"})
        put(QString::fromLatin1(rel), {}, home);
    const qint64 id = addVolume(home, 3);
    const ScanResult result = scan(id, home + QLatin1Char('/'), 3); // a trailing separator is the same folder
    EXPECT_EQ(result.handled, 4);
    const auto names = copies(id).keys();
    EXPECT_EQ(names.size(), 4);
    // Only the end of each path is compared, so the test does not depend on which folder the
    // stored paths are relative to.
    for (const char *name : {"p.jpg", "v.mp4", "m.mp3", "d.pdf"})
        EXPECT_TRUE(std::any_of(names.begin(), names.end(), [name](const QString &p) { return p.endsWith(QLatin1String(name)); }))
            << name;
}

TEST_F(VolumeScanTest, InternalDiskRulesDecideWhetherTheRunStarts)
{
    put(QStringLiteral("a.jpg"));
    const qint64 hour = 3600 * 1000;
    // Two separate rules hold back type 0. The daily rule refuses a volume scanned 2 hours ago and
    // lets one through after 4; force does not lift it, but ignoreDaily does. The idle rule
    // applies to runs that are not forced: 60 seconds or an unknown idle time is too little,
    // 300,000 ms (5 minutes) is enough. Type 1 is subject to neither.
    const struct
    {
        const char *what;
        int type;
        std::optional<qint64> scannedAgo;
        bool force;
        bool ignoreDaily;
        std::optional<qint64> idleMs;
        bool runs;
    } cases[] = {
        {"internal, scanned 2h ago", 0, 2 * hour, true, false, std::nullopt, false},
        {"internal, 2h ago, daily rule ignored", 0, 2 * hour, true, true, std::nullopt, true},
        {"internal, scanned 4h ago", 0, 4 * hour, true, false, std::nullopt, true},
        {"internal, never scanned", 0, std::nullopt, true, false, std::nullopt, true},
        {"archive type 1, 2h ago", 1, 2 * hour, true, false, std::nullopt, true},
        {"internal, user busy, not forced", 0, std::nullopt, false, true, 60'000, false},
        {"internal, idle unknown, not forced", 0, std::nullopt, false, true, std::nullopt, false},
        {"internal, user idle 5 min", 0, std::nullopt, false, true, 300'000, true},
        {"archive type 1, user busy", 1, std::nullopt, false, false, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const qint64 id = addVolume(photos, c.type);
        // Without this update the volume keeps no scan time, which is the "never scanned" case.
        if (c.scannedAgo)
            await(core.db()->execute(QStringLiteral("UPDATE volumes SET last_scanned = ? WHERE id = ?"),
                                     sql::params(QDateTime::currentMSecsSinceEpoch() - *c.scannedAgo, id)));
        os->idleMs = c.idleMs;
        const ScanResult result = scan(id, photos, c.type, c.force, false, c.ignoreDaily);
        EXPECT_EQ(!result.skipped, c.runs) << result.skipReason.toStdString();
        // A refused run must leave no rows behind, so the catalogue is checked as well as the
        // flag.
        EXPECT_EQ(copies(id).size(), c.runs ? 1 : 0);
    }
}

TEST_F(VolumeScanTest, CaptureTimeAndPositionFollowTheirSources)
{
    // A real JPEG tagged by the tool photographers use.
    const QString future = photos + QStringLiteral("/future.jpg");
    const QString zero = photos + QStringLiteral("/zero.jpg");
    const QString tagged = photos + QStringLiteral("/tagged.jpg");
    QImage image(16, 16, QImage::Format_RGB32);
    for (const QString &path : {future, zero, tagged}) {
        // The colour depends on the path length, so future.jpg and tagged.jpg, both ten characters
        // long, start out as the same picture. The different tags written below set their bytes
        // apart, which matters because equal content would share one files row.
        image.fill(QColor::fromRgb(path.size() * 7 % 255, 10, 20));
        ASSERT_TRUE(image.save(path, "JPG"));
    }
    // Gives false when the tool cannot be started, runs longer than 60 seconds or reports an
    // error. The option added here keeps exiftool from leaving a "_original" copy next to each
    // photo.
    auto exiftool = [](const QStringList &args) {
        QProcess tool;
        tool.start(QStringLiteral("exiftool"), QStringList{QStringLiteral("-overwrite_original")} + args);
        return tool.waitForFinished(60'000) && tool.exitCode() == 0;
    };
    ASSERT_TRUE(exiftool({QStringLiteral("-DateTimeOriginal=2031:05:01 10:00:00"), future}));
    // Latitude 0 and longitude 0 are valid numbers but are to be read as no position, as the
    // expected table shows for zero.jpg.
    ASSERT_TRUE(exiftool({QStringLiteral("-DateTimeOriginal=2019:07:04 18:15:00"), QStringLiteral("-GPSLatitude=0"),
                          QStringLiteral("-GPSLatitudeRef=N"), QStringLiteral("-GPSLongitude=0"),
                          QStringLiteral("-GPSLongitudeRef=E"), zero}));
    // EXIF stores the degrees without a sign and the hemisphere separately: 45.5 with S must come
    // out as -45.5, and 9.25 with W as -9.25.
    ASSERT_TRUE(exiftool({QStringLiteral("-DateTimeOriginal=2019:07:04 18:15:00"), QStringLiteral("-GPSLatitude=45.5"),
                          QStringLiteral("-GPSLatitudeRef=S"), QStringLiteral("-GPSLongitude=9.25"),
                          QStringLiteral("-GPSLongitudeRef=W"), tagged}));
    // No EXIF: the name, then the modification time.
    put(QStringLiteral("IMG_20180102_030405.jpg"));
    const QString plain = put(QStringLiteral("plain.jpg"));
    const QDateTime mtime(QDate(2015, 6, 7), QTime(8, 9, 10));
    {
        // Qt sets a file time only on an open file. Nothing is written to it, so closing it does
        // not bring the current time back.
        QFile file(plain);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(mtime, QFileDevice::FileModificationTime));
    }

    const qint64 id = addVolume(photos);
    ASSERT_EQ(scan(id, photos).written, 5);
    // A capture date in the future gives way to the fixed date 2000-01-01, not to the modification
    // time. From a file name only the day is used: 20180102_030405 becomes 2 January 2018 at
    // midnight.
    const struct
    {
        const char *name;
        QDateTime created;
        std::optional<double> lat;
        std::optional<double> lng;
    } expected[] = {
        {"future.jpg", QDateTime(QDate(2000, 1, 1), QTime(0, 0)), std::nullopt, std::nullopt},
        {"zero.jpg", QDateTime(QDate(2019, 7, 4), QTime(18, 15)), std::nullopt, std::nullopt},
        {"tagged.jpg", QDateTime(QDate(2019, 7, 4), QTime(18, 15)), -45.5, -9.25},
        {"IMG_20180102_030405.jpg", QDateTime(QDate(2018, 1, 2), QTime(0, 0)), std::nullopt, std::nullopt},
        {"plain.jpg", mtime, std::nullopt, std::nullopt},
    };
    for (const auto &e : expected) {
        SCOPED_TRACE(e.name);
        const auto rows = await(core.db()->query(QStringLiteral("SELECT created_at, lat, lng FROM files WHERE name = ?"),
                                                 sql::params(QString::fromLatin1(e.name))));
        ASSERT_EQ(rows.size(), 1);
        // Both sides are milliseconds since the epoch; the expected value is built as local time,
        // just as EXIF times without a zone are read.
        EXPECT_EQ(rows.first().optInt(u"created_at"), e.created.toMSecsSinceEpoch());
        EXPECT_EQ(rows.first().optDouble(u"lat"), e.lat);
        EXPECT_EQ(rows.first().optDouble(u"lng"), e.lng);
    }
}

TEST_F(VolumeScanTest, ResumesAfterTheCheckpointWithoutCountingTwice)
{
    for (const char *name : {"a.jpg", "b.jpg"})
        put(QString::fromLatin1(name));
    const qint64 id = addVolume(photos);
    scan(id, photos); // the volume has catalogued copies: a checkpoint counts
    for (const char *name : {"c.jpg", "d.jpg", "e.jpg"})
        put(QString::fromLatin1(name));

    // What a run that died with the process leaves behind.
    auto leaveCheckpoint = [id]() {
        // Written to the same path the scanner reads. The block of the lambda closes the file, so
        // the JSON is complete when the next scan starts.
        QFile file(VolumeScanner::checkpointPath(id));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(R"({"lastPath":"d.jpg","count":4})");
    };
    leaveCheckpoint();
    // Not forced, because a forced run ignores the checkpoint. Type 1 is exempt from the idle
    // rule, so the run still starts.
    const ScanResult resumed = scan(id, photos, 1, /*force=*/false);
    // Only e.jpg comes after d.jpg. The 4 stored in the checkpoint is not added to the result, and
    // c.jpg and d.jpg stay uncatalogued because the walk is taken to have passed them.
    EXPECT_EQ(resumed.handled, 1);
    EXPECT_EQ(resumed.written, 1);
    EXPECT_EQ(copies(id).keys(), (QStringList{"a.jpg", "b.jpg", "e.jpg"}));
    EXPECT_FALSE(QFile::exists(VolumeScanner::checkpointPath(id)));

    // The file of the checkpoint has gone since: the run goes on from where
    // it stood in the walk, and d.jpg is found.
    {
        QFile file(VolumeScanner::checkpointPath(id));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // No file has this name, but it sorts between c.jpg and d.jpg. The run therefore handles
        // d.jpg and e.jpg and writes only d.jpg, since e.jpg is already known.
        file.write(R"({"lastPath":"c5.jpg","count":3})");
    }
    const ScanResult afterGone = scan(id, photos, 1, /*force=*/false);
    EXPECT_EQ(afterGone.handled, 2);
    EXPECT_EQ(afterGone.written, 1);
    EXPECT_EQ(copies(id).keys(), (QStringList{"a.jpg", "b.jpg", "d.jpg", "e.jpg"}));

    // A forced run starts over: c.jpg is found now.
    leaveCheckpoint();
    const ScanResult forced = scan(id, photos, 1, /*force=*/true);
    // All five files are walked again, and just c.jpg is still without a copy.
    EXPECT_EQ(forced.handled, 5);
    EXPECT_EQ(forced.written, 1);
    EXPECT_EQ(copies(id).size(), 5);

    // A checkpoint planted under the old name in the shared temporary
    // folder, by anyone, is not read: only the program's own folder holds
    // state, and the checkpoint lies there.
    EXPECT_TRUE(VolumeScanner::checkpointPath(id).startsWith(getAppDataDir() + QLatin1Char('/')));
    for (const char *name : {"f.jpg", "g.jpg"})
        put(QString::fromLatin1(name));
    QFile planted(QDir(platform::current().tempDir()).filePath(QStringLiteral("ombrisca_scan_%1.ckpt").arg(id)));
    ASSERT_TRUE(planted.open(QIODevice::WriteOnly));
    // This path sorts after every file in the folder, so a run that took it as its checkpoint
    // would write nothing; the 2 expected below are f.jpg and g.jpg.
    planted.write(R"({"lastPath":"zzz.jpg","count":99})");
    planted.close();
    const ScanResult afterPlanted = scan(id, photos, 1, /*force=*/false);
    planted.remove();
    EXPECT_EQ(afterPlanted.written, 2);
    EXPECT_EQ(copies(id).size(), 7);
}

// Another process scanning the volume holds its lock: this one leaves the
// volume alone; a lock whose holder died is taken over.
TEST_F(VolumeScanTest, AVolumeIsScannedByOneProcessAtATime)
{
    put(QStringLiteral("a.jpg"));
    const qint64 id = addVolume(photos);
    {
        QLockFile held(VolumeScanner::scanLockPath(id));
        // A timeout of 0 tries once without waiting. The lock is released when the block ends, so
        // the next part starts without a holder.
        ASSERT_TRUE(held.tryLock(0));
        const ScanResult refused = scan(id, photos);
        EXPECT_TRUE(refused.skipped);
        EXPECT_EQ(refused.skipReason, QStringLiteral("already scanning"));
        EXPECT_TRUE(copies(id).isEmpty());
    }
    {
        QFile dead(VolumeScanner::scanLockPath(id));
        ASSERT_TRUE(dead.open(QIODevice::WriteOnly));
        // A QLockFile holds the process id, the application name and the host name, one per line.
        // The id is far above what Linux hands out, so no such process runs, and the host must be
        // this one because a process id can be checked only on its own machine.
        dead.write("2147483646\nombrisca\n" + QSysInfo::machineHostName().toUtf8() + "\n");
    }
    EXPECT_FALSE(scan(id, photos).skipped);
    EXPECT_EQ(copies(id).size(), 1);
    EXPECT_FALSE(QFile::exists(VolumeScanner::scanLockPath(id))) << "released at the end of the run";
}

// The catalogue's disk fills up: the files that could not be written are
// errors, the run stops there and says why, and nothing is taken for done
// (no removal of unseen copies, no scan time).
TEST_F(VolumeScanTest, AFullCatalogueDiskStopsTheRunAsAFailure)
{
    test::LoopDisk data(8);
    // The small disk may not be available where the tests run; the test is then skipped with the
    // reason instead of failing.
    if (!data.ok())
        GTEST_SKIP() << data.why().toStdString();
    // A program of its own whose catalogue lies on the small disk.
    Ombrisca other;
    // Only the database lies on the small disk. The photos stay in the profile, so reading them
    // works and the failure can come from the writes alone.
    other.setDb(catalogue::openCatalogue(data.root() + QStringLiteral("/ombrisca.db")));
    other.setPrefs(std::make_unique<DbPrefs>(*other.db()));
    other.onHostCreated(Ombrisca::StartupScan::Off);
    VolumeScanner fullScanner(other.volumeContext());
    volumes::VolumeRegistry registry(other.volumeContext());
    const qint64 id = await(registry.registerVolume(
        {.label = QStringLiteral("Disco"), .rootPath = QStringLiteral("/"), .scanFrom = photos, .type = 1}));
    // The same stray copy that addStrayCopy makes, inserted by hand because that helper writes to
    // the fixture's catalogue.
    await(other.db()->execute(QStringLiteral("INSERT INTO files (hash, name, size) VALUES ('h0', 'old.jpg', 3)")));
    await(other.db()->execute(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) "
                                             "SELECT id, '1', 'old.jpg', 1, ? FROM files WHERE hash = 'h0'"),
                              sql::params(id)));
    for (int i = 0; i < 40; ++i)
        put(QStringLiteral("p%1.jpg").arg(i));
    // Every later write must grow the journal, and the disk has no byte left.
    await(other.db()->execute(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")));
    {
        QFile filler(data.root() + QStringLiteral("/filler"));
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
        // Flushing after each block is needed to notice the end: QFile buffers, so a write can
        // succeed in memory when the disk has no room for it.
        const QByteArray block(4096, 'f');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
    }

    // A full run, since that is the kind that would remove old.jpg if the scan counted as
    // complete.
    const ScanResult result = await(fullScanner.scanVolumeFiles(id, photos, 1, true, /*full=*/true, true));
    EXPECT_TRUE(result.writeFailed);
    EXPECT_TRUE(result.diskFull);
    // Every file of the failed run is counted, not just the first one that could not be written.
    EXPECT_EQ(result.errors, 40);
    EXPECT_TRUE(result.firstError.startsWith(QStringLiteral("Disco pieno"))) << result.firstError.toStdString();

    // Gives the disk room again before the catalogue is queried.
    QFile::remove(data.root() + QStringLiteral("/filler"));
    const auto kept = await(other.db()->query(QStringLiteral("SELECT path FROM copies WHERE volume_id = ?"),
                                              sql::params(id)));
    ASSERT_EQ(kept.size(), 1) << "the unseen copy stays, nothing else came in";
    EXPECT_EQ(kept.first().stringOr(u"path"), QStringLiteral("old.jpg"));
    const auto scanned = await(other.db()->query(QStringLiteral("SELECT last_scanned FROM volumes WHERE id = ?"),
                                                 sql::params(id)));
    ASSERT_EQ(scanned.size(), 1);
    // A failed write leaves the scan time unset, in contrast to a cancelled or disconnected run,
    // which does set it.
    EXPECT_TRUE(scanned.first().isNull(u"last_scanned"));
    other.onHostDestroyed();
}

// A link is followed only to what lies inside the volume's folder: one to
// elsewhere would catalogue the whole filesystem as the volume's, or make a
// backup volume "hold" files that are not on it.
TEST_F(VolumeScanTest, LinksThatLeaveTheVolumeAreNotFollowed)
{
    const QString outside = profile.root() + QStringLiteral("/outside");
    put(QStringLiteral("in.jpg"));
    put(QStringLiteral("sub/s.jpg"));
    put(QStringLiteral("o.jpg"), {}, outside);
    // The arguments are the target first and the name of the link second.
    ASSERT_TRUE(QFile::link(outside, photos + QStringLiteral("/toOutside")));
    // This link stays inside the volume, yet its file must appear once, as sub/s.jpg, and not a
    // second time as toSub/s.jpg.
    ASSERT_TRUE(QFile::link(photos + QStringLiteral("/sub"), photos + QStringLiteral("/toSub")));
    const qint64 id = addVolume(photos);
    scan(id, photos);
    EXPECT_EQ(copies(id).keys(), (QStringList{QStringLiteral("in.jpg"), QStringLiteral("sub/s.jpg")}));

    // A "backup" that is only a link to the photos holds no backup.
    const QString backup = disk + QStringLiteral("/Backup");
    ASSERT_TRUE(QDir().mkpath(backup));
    ASSERT_TRUE(QFile::link(photos, backup + QStringLiteral("/Photos")));
    // The link's target is on the same disk, so what rules it out is that it lies outside the
    // registered folder.
    const qint64 backupId = addVolume(backup, 1, /*isBackup=*/true);
    scan(backupId, backup);
    EXPECT_TRUE(copies(backupId).isEmpty());
}

// Another disk mounted inside a backup volume's folder is not the backup
// disk: its files make nothing safe.
TEST_F(VolumeScanTest, ABackupCountsOnlyItsOwnFilesystem)
{
    test::LoopDisk other;
    if (!other.ok())
        GTEST_SKIP() << other.why().toStdString();
    // The parent folder is registered so that the walk meets the mount point as an ordinary
    // looking subfolder.
    const QString backup = QFileInfo(other.root()).path(); // holds the mount point
    put(QStringLiteral("p.jpg"), {}, other.root());
    put(QStringLiteral("own.jpg"), {}, backup);
    const qint64 id = addVolume(backup, 1, /*isBackup=*/true);
    scan(id, backup);
    // own.jpg lies beside the mount point and counts; p.jpg lies on the mounted filesystem and
    // does not.
    EXPECT_EQ(copies(id).keys(), QStringList{QStringLiteral("own.jpg")});
}

TEST(WalkOrder, FoldersSortWhereTheirNameSorts)
{
    // The function tells whether the first path comes before the second in the walk or equals it.
    // Names are compared folder by folder: as plain text "sub.jpg" precedes "sub/x.jpg", because
    // "." is 0x2E and "/" is 0x2F, but "sub" against "sub.jpg" puts the folder first. A folder
    // precedes its own contents, and upper case precedes lower case.
    const struct
    {
        const char *a;
        const char *b;
        bool notAfter;
    } cases[] = {
        {"a.jpg", "a.jpg", true},
        {"a.jpg", "b.jpg", true},
        {"b.jpg", "a.jpg", false},
        // "sub/" sorts after "sub." as text, but the folder "sub" is walked
        // before the file "sub.jpg".
        {"sub/x.jpg", "sub.jpg", true},
        {"sub.jpg", "sub/x.jpg", false},
        {"sub", "sub/x.jpg", true},
        {"sub/x.jpg", "sub", false},
        {"A/z.jpg", "a.jpg", true},
        {"x/y/z.jpg", "x/y2/a.jpg", true},
        {"x/y2/a.jpg", "x/y/z.jpg", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(volumes::walkOrderNotAfter(QString::fromLatin1(c.a), QString::fromLatin1(c.b)), c.notAfter);
    }
}

// Keeps the scan reports it is shown.
class ReportPrompts : public AutomaticPrompts
{
public:
    QList<ScanErrors> reports;
    // Finishes without suspending, so the caller is not kept waiting for an answer.
    QCoro::Task<> showScanErrors(ScanErrors report) override
    {
        reports << report;
        co_return;
    }
};

TEST_F(VolumeScanTest, BatchesOf500LeaveACheckpointAndAPulledDiskKeepsWhatWasWritten)
{
    ReportPrompts prompts;
    // The scanner gets a pointer to a local object and lives on until TearDown, so the pointer is
    // taken back at the end of the test.
    scanner->setPrompts(&prompts);
    // The walk runs at most one batch ahead of the catalogue, so the disk is
    // pulled with files still to read whatever the timing.
    constexpr int kFiles = 1620;
    // The number is padded to four digits, f0000 to f1619, so the files sort in the order of their
    // numbers. That makes three batches of 500 and a remainder of 120.
    for (int i = 0; i < kFiles; ++i)
        put(QStringLiteral("f%1.jpg").arg(i, 4, 10, QLatin1Char('0')));
    const qint64 id = addVolume(photos);
    addStrayCopy(id);

    QJsonObject checkpointSeen;
    // Called after a batch is written, with the number of batches so far. The checkpoint has to be
    // read in here, because it is gone once the run has ended.
    scanner->afterBatch = [&](int batches) {
        if (batches != 1)
            return;
        QFile file(VolumeScanner::checkpointPath(id));
        if (file.open(QIODevice::ReadOnly))
            checkpointSeen = QJsonDocument::fromJson(file.readAll()).object();
        // Removing the whole folder plays the pulled disk; the files not yet read can no longer be
        // opened.
        QDir(disk).removeRecursively();
    };
    const ScanResult result = scan(id, photos, 1, true, /*full=*/true);
    EXPECT_TRUE(result.disconnected);
    EXPECT_FALSE(result.cancelled);
    EXPECT_GE(result.errors, 1);
    // Ranges instead of exact numbers: the first batch is certain, but how much more had been read
    // when the disk went depends on timing.
    EXPECT_GE(result.written, 500);
    EXPECT_LT(result.written, kFiles);
    // The extra row is old.jpg. The run was a full one, but it did not see the whole disk and so
    // must not remove copies it did not meet.
    EXPECT_EQ(copies(id).size(), result.written + 1);
    EXPECT_TRUE(copies(id).contains(QStringLiteral("old.jpg")));
    EXPECT_EQ(checkpointSeen.value(QStringLiteral("count")).toInt(), 500);
    // The checkpoint may not run ahead of the catalogue: the path it names must already have its
    // row, or a resumed run would pass over a file that was not stored.
    EXPECT_TRUE(copies(id).contains(checkpointSeen.value(QStringLiteral("lastPath")).toString()));
    EXPECT_TRUE(lastScanned(id).has_value());
    EXPECT_FALSE(QFile::exists(VolumeScanner::checkpointPath(id)));

    // The user hears of it once the run is over.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return !prompts.reports.isEmpty(); }, 2000));
    // The report comes after the scan's own result, so the wait above has to run the event loop,
    // for at most two seconds, before it can be read.
    const UserPrompts::ScanErrors &report = prompts.reports.first();
    EXPECT_TRUE(report.disconnected);
    EXPECT_EQ(report.errors, result.errors);
    EXPECT_EQ(report.title(), QStringLiteral("Disco disconnesso — scansione interrotta"));
    // Only the beginning is compared, because the number of errors that follows varies with
    // timing.
    EXPECT_TRUE(report.text().startsWith(QStringLiteral("Il disco \"Disco\" si è disconnesso durante la scansione (")))
        << report.text().toStdString();
    scanner->setPrompts(nullptr);
}

TEST_F(VolumeScanTest, ReconnectedVolumeCopiesAreCheckedAgainstTheDisk)
{
    for (const char *name : {"kept.jpg", "gone.jpg", "back.jpg"})
        put(QString::fromLatin1(name));
    // A name that is not UTF-8 is on the disk just as much.
    {
        QFile odd;
        // Created through the system call with raw bytes, as 0xFF does not occur in valid UTF-8.
        // The dot after it also ends the hex escape, which would otherwise take in further hex
        // digits.
        const int fd = ::open(QByteArray(QFile::encodeName(photos) + "/odd\xff.jpg").constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // The flag hands the descriptor over to the QFile, which closes it at the end of the block
        // and so flushes the content before the scan.
        ASSERT_TRUE(odd.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle));
        odd.write("odd bytes");
    }
    const qint64 id = addVolume(photos);
    scan(id, photos);
    ASSERT_EQ(copies(id).size(), 4);
    // Entered by hand before the reconcile, which is given nothing but the context and the volume
    // id. The drive root comes first, the volume's folder second.
    core.volumeRoots.insert(id, paths::VolumeRoot{disk, photos});
    QFile::remove(photos + QStringLiteral("/gone.jpg"));
    // Status 2 marks a missing file. back.jpg is on the disk all the same, so it has to be
    // restored, while gone.jpg has just been deleted with its row still at 1.
    await(core.db()->execute(QStringLiteral("UPDATE copies SET status = 2 WHERE path = 'back.jpg'")));

    const auto counts = await(volumes::reconcileStaleCopiesForVolume(core.volumeContext(), id));
    // All four copies are looked at: gone.jpg is marked, back.jpg is restored, and kept.jpg and
    // the oddly named file stay as they are.
    EXPECT_EQ(counts.checked, 4);
    EXPECT_EQ(counts.marked, 1);
    EXPECT_EQ(counts.restored, 1);
    const auto status = [&](const char *path) {
        const auto rows = await(core.db()->query(QStringLiteral("SELECT status FROM copies WHERE path = ?"),
                                                 sql::params(QString::fromLatin1(path))));
        return rows.isEmpty() ? -1 : rows.first().intOr(u"status", -1);
    };
    EXPECT_EQ(status("kept.jpg"), 1);
    EXPECT_EQ(status("gone.jpg"), 2) << "marked missing, never deleted";
    EXPECT_EQ(status("back.jpg"), 1);
    // The query must use the same decoding the catalogue stores for names that are not UTF-8, or
    // it would find no row.
    const auto oddRows = await(core.db()->query(QStringLiteral("SELECT status FROM copies WHERE path = ?"),
                                                sql::params(decodeFileName("odd\xff.jpg"))));
    ASSERT_EQ(oddRows.size(), 1);
    EXPECT_EQ(oddRows.first().intOr(u"status", -1), 1);

    // Nothing changes on a second pass.
    const auto again = await(volumes::reconcileStaleCopiesForVolume(core.volumeContext(), id));
    EXPECT_EQ(again.marked + again.restored, 0);
}

TEST(ScanErrorsText, CountsAndCauses)
{
    // The third value tells whether the disk was disconnected, and it picks between the two
    // messages. The count decides the wording: 1 gives "non leggibile", 7 gives "non leggibili".
    UserPrompts::ScanErrors one{QStringLiteral("Vacanze"), 1, false, QString()};
    EXPECT_EQ(one.title(), QStringLiteral("Errori di lettura durante la scansione"));
    EXPECT_EQ(one.text(), QStringLiteral("Scansione \"Vacanze\" completata con 1 file non leggibile (dispositivo non "
                                         "disponibile durante la lettura di alcuni file).\n\n"
                                         "I file rimanenti sono stati indicizzati correttamente.\n"
                                         "Riavvia la scansione se vuoi ritentare i file saltati."));
    UserPrompts::ScanErrors many{QStringLiteral("USB"), 7, true, QString()};
    EXPECT_EQ(many.text(), QStringLiteral("Il disco \"USB\" si è disconnesso durante la scansione (7 file non "
                                          "leggibili).\n\nI file già letti sono stati indicizzati.\n"
                                          "Riconnetti il disco e riavvia la scansione per completare "
                                          "l'indicizzazione."));
}

TEST_F(VolumeScanTest, CancellationStopsAtTheNextFileAndSkipsTheRemoval)
{
    constexpr int kFiles = 1620;
    for (int i = 0; i < kFiles; ++i)
        put(QStringLiteral("f%1.jpg").arg(i, 4, 10, QLatin1Char('0')));
    const qint64 id = addVolume(photos);
    addStrayCopy(id);
    int pinReloads = 0;
    // Counts the requests to reload the pins. A cancelled run that removed nothing must not send
    // one, as the 0 below checks.
    QObject::connect(scanner.get(), &VolumeScanner::pinsReloadRequested, [&pinReloads]() { ++pinReloads; });
    // Asks for the cancel from within the run, right after the first batch has been written, so
    // the point at which it stops does not depend on timing.
    scanner->afterBatch = [this](int) { scanner->progress().requestCancel(); };
    const ScanResult result = scan(id, photos, 1, true, /*full=*/true);
    EXPECT_TRUE(result.cancelled);
    // The second batch was hashed while the first was written; it is
    // dropped, and the walk goes no further.
    EXPECT_EQ(result.written, 500);
    // At most the written batch and the one hashed alongside it, 500 each.
    EXPECT_LE(result.handled, 1000);
    // No removal of deleted files after a cancel: old.jpg stays.
    EXPECT_EQ(copies(id).size(), 501);
    EXPECT_TRUE(copies(id).contains(QStringLiteral("old.jpg")));
    EXPECT_EQ(pinReloads, 0);
    EXPECT_TRUE(lastScanned(id).has_value());

    // Set before the run: nothing is walked, but the run still ends properly.
    const qint64 other = addVolume(photos);
    // The cancel request of the first run is still set on the shared progress object, and starting
    // a new run does not clear it.
    const ScanResult none = scan(other, photos);
    EXPECT_TRUE(none.cancelled);
    EXPECT_EQ(none.handled, 0);
    EXPECT_TRUE(lastScanned(other).has_value());
}

} // namespace
