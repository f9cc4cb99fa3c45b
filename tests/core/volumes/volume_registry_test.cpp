/*
 * Checks how volumes are registered, recognised again by serial, merged, reconnected and edited,
 * using a temporary folder that poses as a separate drive. Two stores have to agree throughout:
 * the volumes table keeps folders without their drive root, while app.volumeRoots holds the full
 * folders of the volumes connected now. The fixture installs the fake platform first, then starts
 * a fresh log and opens the catalogue. Tests call the registry and compare rows, volumeRoots, the
 * marker file on the drive and the log text.
 */
#include "core/base/log_service.h"
#include "core/catalogue/catalogue.h"
#include "core/catalogue/paths.h"
#include "core/lifecycle/ombrisca.h"
#include "core/platform/app_paths.h"
#include "core/platform/linux/linux_platform.h"
#include "core/volumes/volume_registry.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace ombrisca;
using namespace ombrisca::volumes;
using ombrisca::test::await;

namespace {

// The Linux backend with a made-up mount table: "{tmp}/disk" is a drive of
// its own, everything else lies on the profile's filesystem.
class TwoDrivePlatform : public platform::LinuxPlatform
{
public:
    explicit TwoDrivePlatform(QString disk) : m_disk(std::move(disk)) {}
    QString driveRootOf(const QString &path) const override
    {
        // The slash after the disk's name keeps a sibling such as "{tmp}/disk2" from counting as
        // part of "{tmp}/disk". An empty result means the path has no drive root of its own.
        return path == m_disk || path.startsWith(m_disk + QLatin1Char('/')) ? m_disk : QString();
    }
    paths::PathStyle pathStyle() const override
    {
        // The lambda holds its own copy of the path, so the PathStyle stays valid without this
        // object. Its test must match driveRootOf(), or paths would be split differently from the
        // drive they are said to be on.
        const QString disk = m_disk;
        return paths::PathStyle::posix([disk](const QString &path) {
            return path == disk || path.startsWith(disk + QLatin1Char('/')) ? disk : QString();
        });
    }

private:
    QString m_disk;
};

// A file that is missing or is not JSON gives an empty object, so the comparisons that follow fail
// with a plain mismatch.
QJsonObject readJson(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
}

class VolumeRegistryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The path is settled before the platform is built, because the platform keeps a copy. The
        // folder has to exist on disk, as some tests look for "/Foto" there.
        disk = profile.root() + QStringLiteral("/disk");
        QDir().mkpath(disk + QStringLiteral("/Foto"));
        platform::setCurrent(std::make_unique<TwoDrivePlatform>(disk));
        // Tests search the log's tail for messages, so it is reset before and after each one to
        // keep out lines from another test.
        LogService::resetForTesting();
        LogService::init(ensureAppDataDir);
        app.setDb(catalogue::openCatalogue(catalogue::defaultCataloguePath()));
    }
    void TearDown() override
    {
        platform::setCurrent(nullptr);
        LogService::resetForTesting();
    }
    QString log() const { return LogService::tail(); }

    test::TempProfile profile;
    QString disk;
    Ombrisca app;
    // Built with the fixture, before SetUp() opens the catalogue, so its context is taken before
    // app receives the database. It stands after app, which has to outlive it.
    VolumeRegistry registry{app.volumeContext()};
};

TEST(NormalizeSerial, KeepsOnlyUpperCaseLettersAndDigits)
{
    // Letters are raised to upper case, and whatever is not A to Z or 0 to 9 is dropped: "ab cà"
    // loses the space and the accented letter and becomes "ABC". A serial made of dashes alone
    // ends up empty.
    const std::pair<const char *, const char *> cases[] = {
        {"1a2b-3c4d", "1A2B3C4D"}, {"", ""}, {"--", ""}, {"ab c\u00e0", "ABC"}, {"0F3C-11AA", "0F3C11AA"}};
    for (const auto &[in, out] : cases)
        EXPECT_EQ(normalizeSerial(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
}

TEST_F(VolumeRegistryTest, RegistersStoresDriveLessPathsAndWritesTheMarker)
{
    const qint64 id = await(registry.registerVolume({.label = QStringLiteral("Foto"),
                                                     .rootPath = disk,
                                                     .scanFrom = disk + QStringLiteral("/Foto"),
                                                     .serial = QStringLiteral("1A2B3C4D"),
                                                     .type = 3,
                                                     .totalSize = 1000,
                                                     .freeSize = 400}));
    const auto rows = await(app.db()->query(QStringLiteral("SELECT * FROM volumes WHERE id = ?"), {id}));
    ASSERT_EQ(rows.size(), 1);
    // The drive root is cut off before storing: the disk itself becomes "/" and its "/Foto" folder
    // stays "/Foto". The row therefore holds good when the disk is mounted somewhere else.
    EXPECT_EQ(rows[0].stringOr(u"root_path"), QStringLiteral("/"));
    EXPECT_EQ(rows[0].stringOr(u"scan_from"), QStringLiteral("/Foto"));
    EXPECT_TRUE(rows[0].isNull(u"backup_path"));
    EXPECT_EQ(rows[0].intOr(u"type", -1), 3);
    EXPECT_EQ(rows[0].intOr(u"is_read_only", -1), 0);
    ASSERT_TRUE(app.volumeRoots.contains(id));
    // The full folder lives in volumeRoots, not in the row. resolvePinPath() needs this entry to
    // turn "2019/a.jpg" back into a path below the disk's present place.
    EXPECT_EQ(app.volumeRoots[id].folder, disk + QStringLiteral("/Foto"));
    EXPECT_EQ(paths::resolvePinPath(app.volumeRoots, QStringLiteral("2019/a.jpg"), QStringLiteral("/Foto"), QStringLiteral("/"), id),
              disk + QStringLiteral("/Foto/2019/a.jpg"));

    const QJsonObject marker = readJson(disk + QStringLiteral("/.ombrisca"));
    EXPECT_EQ(marker.value(QStringLiteral("app")).toString(), QStringLiteral("ombrisca"));
    EXPECT_EQ(marker.value(QStringLiteral("serial")).toString(), QStringLiteral("1A2B3C4D"));
    EXPECT_EQ(readMarkerSerial(disk), QStringLiteral("1A2B3C4D"));
    EXPECT_TRUE(log().contains(QStringLiteral("Volume registrato: Foto (3) su %1 id=%2 isBackup=false").arg(disk).arg(id)));

    // The same serial again is the same volume, refreshed.
    const qint64 again = await(registry.registerVolume({.label = QStringLiteral("Foto"),
                                                        .rootPath = disk,
                                                        .scanFrom = disk,
                                                        .serial = QStringLiteral("1A2B3C4D"),
                                                        .totalSize = 2000,
                                                        .freeSize = 100}));
    // The second call names the disk's top as scan folder instead of "/Foto" and still gets the
    // first id, so a different folder does not make a new volume when the serial is known.
    EXPECT_EQ(again, id);
    EXPECT_EQ(await(app.db()->query(QStringLiteral("SELECT total_size FROM volumes WHERE id = ?"), {id}))
                  .first()
                  .intOr(u"total_size", 0),
              2000);
    EXPECT_TRUE(log().contains(QStringLiteral("Volume già noto (dedup): Foto")));

    // Two volumes with one serial: the caller is told, nothing is guessed.
    await(app.db()->execute(QStringLiteral("INSERT INTO volumes (label, serial_number) VALUES ('copy', '1A2B3C4D')")));
    // Both the registered row and 'copy' now carry this serial. The failure happens inside the
    // awaited task, and await() passes the exception on to the test.
    EXPECT_THROW(await(registry.registerVolume({.label = QStringLiteral("x"), .rootPath = disk, .scanFrom = disk,
                                                .serial = QStringLiteral("1A2B3C4D")})),
                 std::runtime_error);
}

TEST_F(VolumeRegistryTest, NoMarkerOnTheProfileFilesystemOrForIgnoredDrives)
{
    // The home folder lies outside the made-up disk, so driveRootOf() gives an empty root for it.
    const QString pictures = profile.homeDir() + QStringLiteral("/Pictures");
    QDir().mkpath(pictures);
    const qint64 id = await(registry.registerVolume({.label = QStringLiteral("Pictures"),
                                                     .rootPath = QStringLiteral("/"),
                                                     .scanFrom = pictures,
                                                     .serial = QStringLiteral("ABC-Pictures")}));
    EXPECT_EQ(app.volumeRoots.value(id).folder, pictures);
    EXPECT_EQ(app.volumeRoots.value(id).driveRoot, QString());
    // The machine running the tests may have a marker at its own root already. Existence alone is
    // therefore no failure; it must also carry the serial used here.
    EXPECT_FALSE(QFile::exists(QStringLiteral("/.ombrisca")) && readMarkerSerial(QString()) == QStringLiteral("ABC-Pictures"));

    // This is the same disk that receives a marker in the registration test, so the ignored flag
    // makes the difference.
    await(registry.registerVolume({.label = QStringLiteral("skip"), .rootPath = disk, .scanFrom = disk,
                                   .serial = QStringLiteral("FFFF"), .ignored = true}));
    EXPECT_FALSE(QFile::exists(disk + QStringLiteral("/.ombrisca")));
}

TEST_F(VolumeRegistryTest, MarkerRules)
{
    const QString path = disk + QStringLiteral("/.ombrisca");
    // A failed ASSERT_TRUE leaves the lambda but not the test around it. The file is closed when
    // the lambda returns, so the content is on disk before the registry reads it.
    auto write = [&path](const QByteArray &content) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
    };

    // Ours with the same serial: left exactly as it is.
    const QByteArray ours = R"({"app":"ombrisca","serial":"S1","label":"old","created_at":5,"extra":true})";
    write(ours);
    VolumeRegistry::writeVolumeMarker(disk, QStringLiteral("S1"), QStringLiteral("new"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Raw bytes are compared, not parsed values: saving the same JSON again with other spacing or
    // key order would fail here. The unknown "extra" key and the label "old" must survive too.
    EXPECT_EQ(f.readAll(), ours);
    f.close();

    // Another serial: rewritten, keeping its serial, label and creation time.
    write(R"({"serial":"OTHER","label":"Vecchio","created_at":7})");
    VolumeRegistry::writeVolumeMarker(disk, QStringLiteral("S1"), QStringLiteral("new"));
    QJsonObject marker = readJson(path);
    // The file written above had no "app" key and gains one. "S1" and "new" from the call are not
    // used, because the stored serial and label take precedence.
    EXPECT_EQ(marker.value(QStringLiteral("app")).toString(), QStringLiteral("ombrisca"));
    EXPECT_EQ(marker.value(QStringLiteral("serial")).toString(), QStringLiteral("OTHER"));
    EXPECT_EQ(marker.value(QStringLiteral("label")).toString(), QStringLiteral("Vecchio"));
    EXPECT_EQ(marker.value(QStringLiteral("created_at")).toInteger(), 7);

    // Garbage: replaced by a fresh marker.
    write("not json");
    VolumeRegistry::writeVolumeMarker(disk, QStringLiteral("S2"), QStringLiteral("Disco"));
    marker = readJson(path);
    // Nothing could be kept from unreadable content, so the serial comes from the call and the
    // creation time is set anew.
    EXPECT_EQ(marker.value(QStringLiteral("serial")).toString(), QStringLiteral("S2"));
    EXPECT_GT(marker.value(QStringLiteral("created_at")).toInteger(), 0);

    // Another program's marker names no serial of ours.
    write(R"({"app":"other","serial":"S3"})");
    EXPECT_FALSE(readMarkerSerial(disk).has_value());

    // A drive that cannot be written: logged, nothing thrown.
    VolumeRegistry::writeVolumeMarker(disk + QStringLiteral("/missing/folder"), QStringLiteral("S4"), QStringLiteral("x"));
    EXPECT_TRUE(log().contains(QStringLiteral("[Volume] Impossibile scrivere .ombrisca su %1/missing/folder").arg(disk)));
}

TEST_F(VolumeRegistryTest, VolumeOfAPathIsTheLongestScanFolderHoldingIt)
{
    // For "/Foto/2019/mare/a.jpg" row 3 has the longest matching folder but is ignored, so row 2
    // wins over the shorter "/Foto" of row 1. Row 4 has a NULL folder and must match nothing.
    const char *volumes[] = {
        "INSERT INTO volumes (id, label, scan_from) VALUES (1, 'all', '/Foto')",
        "INSERT INTO volumes (id, label, scan_from) VALUES (2, 'trip', '/Foto/2019')",
        "INSERT INTO volumes (id, label, scan_from, ignored) VALUES (3, 'ignored', '/Foto/2019/mare', 1)",
        "INSERT INTO volumes (id, label) VALUES (4, 'no folder')",
    };
    for (const char *v : volumes)
        await(app.db()->execute(QString::fromUtf8(v)));
    // The path is passed with its drive root while scan_from is stored without it, so the lookup
    // has to strip the root before comparing.
    EXPECT_EQ(await(registry.volumeIdForPath(disk + QStringLiteral("/Foto/2019/mare/a.jpg"))), 2);
    EXPECT_EQ(await(registry.volumeIdForPath(disk + QStringLiteral("/Foto/2020/a.jpg"))), 1);
    EXPECT_FALSE(await(registry.volumeIdForPath(disk + QStringLiteral("/Altro/a.jpg"))).has_value());
}

} // namespace

namespace {

TEST_F(VolumeRegistryTest, DuplicateVolumesMergeIntoTheLastScannedOne)
{
    // Rows 1, 2 and 3 share both serial and folder and form one group. Row 2 is kept because 200
    // is the latest scan, and a NULL scan ranks below any date. Row 4 has the same serial but
    // another folder, so it remains a volume of its own.
    const char *setup[] = {
        "INSERT INTO volumes (id, label, serial_number, scan_from, last_scanned) VALUES (1, 'old', 'S', '/Foto', 100)",
        "INSERT INTO volumes (id, label, serial_number, scan_from, last_scanned) VALUES (2, 'new', 'S', '/Foto', 200)",
        "INSERT INTO volumes (id, label, serial_number, scan_from) VALUES (3, 'never', 'S', '/Foto')",
        "INSERT INTO volumes (id, label, serial_number, scan_from) VALUES (4, 'other folder', 'S', '/Video')",
        "INSERT INTO copies (file_id, device_id, path, volume_id) VALUES (10, 'S', 'a.jpg', 2)",
        "INSERT INTO copies (file_id, device_id, path, volume_id) VALUES (10, '1', 'a.jpg', 1)", // already on 2
        "INSERT INTO copies (file_id, device_id, path, volume_id) VALUES (11, '1', 'b.jpg', 1)",
        "INSERT INTO copies (file_id, device_id, path, volume_id) VALUES (12, '3', 'c.jpg', 3)",
        "INSERT INTO copies (file_id, device_id, path, volume_id) VALUES (13, '4', 'd.mp4', 4)",
    };
    for (const char *statement : setup)
        await(app.db()->execute(QString::fromUtf8(statement)));
    // Volume 1 is connected but will be merged away, so its entry here must go along with its row.
    app.volumeRoots.insert(1, {disk, disk + QStringLiteral("/Foto")});

    await(registry.deduplicateVolumes());

    const auto volumes = await(app.db()->query(QStringLiteral("SELECT id FROM volumes ORDER BY id")));
    ASSERT_EQ(volumes.size(), 2);
    EXPECT_EQ(volumes[0].intOr(u"id", 0), 2);
    EXPECT_EQ(volumes[1].intOr(u"id", 0), 4);
    const auto copies = await(app.db()->query(
        QStringLiteral("SELECT file_id, device_id, volume_id FROM copies ORDER BY file_id")));
    // Five copies become four: file 10 has "a.jpg" on both volume 1 and volume 2, and moving the
    // first would repeat the second. Files 11 and 12 move to volume 2, and file 13 stays on volume
    // 4.
    ASSERT_EQ(copies.size(), 4);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(copies[i].intOr(u"volume_id", 0), 2) << i;
        // Copies from volumes 1 and 3 named their device by volume id, "1" and "3". After the
        // merge they carry the serial, like the copy that was already on volume 2.
        EXPECT_EQ(copies[i].stringOr(u"device_id"), QStringLiteral("S")) << i;
    }
    EXPECT_EQ(copies[3].intOr(u"volume_id", 0), 4);
    EXPECT_FALSE(app.volumeRoots.contains(1));
    EXPECT_TRUE(log().contains(QStringLiteral("Dedup volumi: rimosso old (1)")));
}

TEST_F(VolumeRegistryTest, OrphanVolumesAreFoundOnAConnectedDrive)
{
    // Row 1 has no serial and a folder that exists on the disk. Row 2 has the same folder but is
    // left alone for having a serial, and the folder of row 3 is on neither drive.
    const char *setup[] = {
        "INSERT INTO volumes (id, label, scan_from) VALUES (1, 'orphan', '/Foto')",
        "INSERT INTO volumes (id, label, scan_from, serial_number) VALUES (2, 'has serial', '/Foto', 'S')",
        "INSERT INTO volumes (id, label, scan_from) VALUES (3, 'nowhere', '/Missing')",
    };
    for (const char *statement : setup)
        await(app.db()->execute(QString::fromUtf8(statement)));

    // The first candidate holds no "/Foto", so the search has to go on to the second one instead
    // of stopping there.
    await(registry.reconcileOrphanVolumes({profile.root() + QStringLiteral("/elsewhere"), disk}));
    EXPECT_EQ(app.volumeRoots.value(1).folder, disk + QStringLiteral("/Foto"));
    EXPECT_EQ(app.volumeRoots.value(1).driveRoot, disk);
    EXPECT_FALSE(app.volumeRoots.contains(2));
    EXPECT_FALSE(app.volumeRoots.contains(3));
    EXPECT_TRUE(log().contains(QStringLiteral("[Volume] Orfano riagganciato: orphan → %1/Foto").arg(disk)));
}

// A disk known by its serial is connected only where that disk is: its
// drive-less folders ("/" for its top) are no folders of this PC's own
// filesystem, or a scan would catalogue the whole system as its files.
TEST_F(VolumeRegistryTest, ADiskThatIsNotThereIsNotFoundOnThisFilesystem)
{
    // This folder really exists, as does "/", so a check that the folder exists would wrongly
    // accept rows 1 and 2. Row 3 has the same folder as row 2 but no serial, and for it existence
    // is enough.
    const QString here = profile.root();
    const char *setup[] = {
        "INSERT INTO volumes (id, label, scan_from, serial_number) VALUES (1, 'disk top', '/', 'GONE1')",
        "INSERT INTO volumes (id, label, scan_from, serial_number) VALUES (2, 'disk folder', ?, 'GONE2')",
        "INSERT INTO volumes (id, label, scan_from) VALUES (3, 'folder here', ?)",
    };
    await(app.db()->execute(QString::fromUtf8(setup[0])));
    await(app.db()->execute(QString::fromUtf8(setup[1]), {here}));
    await(app.db()->execute(QString::fromUtf8(setup[2]), {here}));
    await(registry.findConnectedVolumes());
    EXPECT_FALSE(app.volumeRoots.contains(1));
    EXPECT_FALSE(app.volumeRoots.contains(2));
    EXPECT_EQ(app.volumeRoots.value(3).folder, here);
}

// An edit changes what it names and nothing else, all or nothing. A backup
// folder must lie on the disk the volume is connected on now, is created
// when missing and is stored without the drive root, like every volume path.
TEST_F(VolumeRegistryTest, EditKeepsTheBackupFolderOnTheVolumesDisk)
{
    // Registering also puts the volume in volumeRoots, which a backup folder needs. Row 99 is
    // inserted directly and has no entry there, so it counts as not connected.
    const qint64 id = await(registry.registerVolume({.label = QStringLiteral("Foto"),
                                                     .rootPath = disk,
                                                     .scanFrom = disk + QStringLiteral("/Foto"),
                                                     .serial = QStringLiteral("1A2B3C4D")}));
    await(app.db()->execute(QStringLiteral("INSERT INTO volumes (id, label, scan_from) VALUES (99, 'away', '/Foto')")));
    // The temporary QFile creates an empty file and closes it at once. A plain file of that name
    // later makes it impossible to create the folder "a-file".
    ASSERT_TRUE(QFile(disk + QStringLiteral("/a-file")).open(QIODevice::WriteOnly));
    // A NULL backup_path is shown as "null", which tells it apart from an empty string. A volume
    // that does not exist gives an empty list.
    const auto row = [this](qint64 volumeId) {
        const auto rows = await(app.db()->query(
            QStringLiteral("SELECT label, ignored, is_backup, backup_path FROM volumes WHERE id = ?"), {volumeId}));
        return rows.isEmpty() ? QStringList() : QStringList{rows[0].stringOr(u"label"), rows[0].stringOr(u"ignored"),
                                                            rows[0].stringOr(u"is_backup"),
                                                            rows[0].stringOr(u"backup_path", QStringLiteral("null"))};
    };

    const QString elsewhere = profile.root() + QStringLiteral("/elsewhere/Backup");
    struct Refused
    {
        qint64 id;
        VolumeEdit edit;
        VolumeEditError error;
    };
    // The third edit joins a valid label to a relative folder: the label must not be saved when
    // the folder is refused. The folder with ".." begins with the disk's path but resolves to the
    // same place as elsewhere.
    const Refused refused[] = {
        {12345, {.ignored = true}, VolumeEditError::UnknownVolume},
        {id, {.label = QStringLiteral("  ")}, VolumeEditError::EmptyLabel},
        {id, {.label = QStringLiteral("x"), .backupFolder = QStringLiteral("Backup")}, VolumeEditError::NotAbsolute},
        {id, {.backupFolder = elsewhere}, VolumeEditError::OtherDisk},
        // Text that only starts like the disk's folder.
        {id, {.backupFolder = disk + QStringLiteral("/../elsewhere/Backup")}, VolumeEditError::OtherDisk},
        {99, {.backupFolder = disk + QStringLiteral("/Backup")}, VolumeEditError::NotConnected},
        {id, {.backupFolder = disk + QStringLiteral("/a-file")}, VolumeEditError::CannotCreate},
    };
    const QStringList before = row(id);
    for (const Refused &r : refused) {
        const VolumeEditResult result = await(registry.editVolume(r.id, r.edit));
        EXPECT_EQ(result.error, r.error) << result.message.toStdString();
        EXPECT_FALSE(result.message.isEmpty());
    }
    // Comparing after the whole series shows that no refusal left part of its edit behind. The
    // folder checks below do the same for the disk: a refused edit must not create its folder
    // first.
    EXPECT_EQ(row(id), before);
    EXPECT_EQ(row(99), (QStringList{QStringLiteral("away"), QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("null")}));
    EXPECT_FALSE(QFileInfo::exists(elsewhere));
    EXPECT_FALSE(QFileInfo::exists(disk + QStringLiteral("/Backup")));

    VolumeEditResult result = await(registry.editVolume(
        id, {.label = QStringLiteral(" Archivio "), .backupFolder = disk + QStringLiteral("/Backup/2024/../new")}));
    ASSERT_TRUE(result.ok()) << result.message.toStdString();
    // The label is trimmed, "/Backup/2024/../new" is reduced to "/Backup/new" and the disk's root
    // is cut off. Giving a folder also turns is_backup to 1, though the edit does not name that
    // flag.
    EXPECT_EQ(row(id), (QStringList{QStringLiteral("Archivio"), QStringLiteral("0"), QStringLiteral("1"),
                                    QStringLiteral("/Backup/new")}));
    EXPECT_TRUE(QFileInfo(disk + QStringLiteral("/Backup/new")).isDir());

    // Label and backup folder are left out of this edit, so they keep their values from the one
    // before.
    ASSERT_TRUE(await(registry.editVolume(id, {.ignored = true})).ok());
    EXPECT_EQ(row(id), (QStringList{QStringLiteral("Archivio"), QStringLiteral("1"), QStringLiteral("1"),
                                    QStringLiteral("/Backup/new")}));
    // clearBackup sets is_backup to 0 and the path to NULL together, so the flag never outlives
    // its folder. An explicit false for ignored is written as a change, from 1 back to 0.
    ASSERT_TRUE(await(registry.editVolume(id, {.ignored = false, .clearBackup = true})).ok());
    EXPECT_EQ(row(id), (QStringList{QStringLiteral("Archivio"), QStringLiteral("0"), QStringLiteral("0"),
                                    QStringLiteral("null")}));
}

} // namespace
