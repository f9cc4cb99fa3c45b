/*
 * Tests two housekeeping jobs against real files in temporary folders: bringing the status of
 * catalogued copies in line with what is on disk, and deleting what interrupted uploads left
 * behind. The fixture writes volumes and copies straight into the database, runs the reconcile and
 * reads the statuses back. Time is a field the test moves by hand, so the once-a-day limit is
 * checked without waiting. The cleanup test needs no database, just files of known name, content
 * and age.
 */
#include "core/base/log_service.h"
#include "core/catalogue/catalogue.h"
#include "core/lifecycle/ombrisca.h"
#include "core/platform/app_paths.h"
#include "core/platform/platform.h"
#include "core/volumes/copy_reconcile.h"
#include "core/volumes/temp_cleanup.h"
#include "support/test_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <utime.h>

#include <gtest/gtest.h>

using namespace ombrisca;
using ombrisca::test::await;

namespace {

// Creates the file with its parent folders and, when hoursOld is above zero, sets its times back
// by that many hours. The ASSERT macros leave just this helper when they fail; the calling test
// goes on.
void put(const QString &path, const QByteArray &content = QByteArrayLiteral("bytes"), int hoursOld = 0)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
    f.close();
    if (hoursOld > 0) {
        // Done after the close, since writing would set the modification time to now again. With
        // hoursOld 3 both times land 10800 seconds in the past.
        const time_t when = time(nullptr) - hoursOld * 3600;
        const utimbuf times{when, when};
        ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &times), 0);
    }
}

class CopyReconcileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LogService::resetForTesting();
        LogService::init(ensureAppDataDir);
        // The preferences are built on the open database, so it is set first. The host starts
        // last, with its start-up scan off, so that a scan does not change the rows the test
        // writes.
        core.setDb(catalogue::openCatalogue(catalogue::defaultCataloguePath()));
        core.setPrefs(std::make_unique<DbPrefs>(*core.db()));
        core.onHostCreated(Ombrisca::StartupScan::Off);
    }
    void TearDown() override
    {
        core.onHostDestroyed();
        LogService::resetForTesting();
    }
    // A volume stored as a scan stores it; connected when asked.
    qint64 volume(const QString &folder, bool backup, bool connected)
    {
        const paths::PathStyle style = platform::current().pathStyle();
        const paths::VolumeRoot root = paths::volumeRootFor(style, folder);
        await(core.db()->execute(QStringLiteral("INSERT INTO volumes (label, root_path, scan_from, is_backup) "
                                                "VALUES ('v', ?, ?, ?)"),
                                 {root.driveRoot, paths::stripDrive(style, folder), backup ? 1 : 0}));
        const qint64 id =
            await(core.db()->query(QStringLiteral("SELECT MAX(id) FROM volumes"))).first().at(0).toLongLong();
        // An entry in volumeRoots is what makes a volume count as connected; without one its
        // copies are reported as offline.
        if (connected)
            core.volumeRoots.insert(id, root);
        return id;
    }
    void copy(qint64 volumeId, const QString &path, int status)
    {
        // The path doubles as the file's hash, by which the second statement finds the file's id.
        // Keep paths distinct within a test, because status() looks a copy up by path alone.
        await(core.db()->execute(QStringLiteral("INSERT OR IGNORE INTO files (hash, name) VALUES (?, ?)"),
                                 {path, path}));
        await(core.db()->execute(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) "
                                                "SELECT id, 'pc', ?, ?, ? FROM files WHERE hash = ?"),
                                 {path, status, volumeId, path}));
    }
    int status(const QString &path)
    {
        const auto rows = await(core.db()->query(QStringLiteral("SELECT status FROM copies WHERE path = ?"),
                                                 sql::params(path)));
        return rows.isEmpty() ? -1 : int(rows.first().intOr(u"status", -1));
    }

    test::TempProfile profile;
    Ombrisca core;
    // The time the reconcile is told, in milliseconds; the test adds hours to it.
    qint64 clock = QDateTime::currentMSecsSinceEpoch();
};

TEST_F(CopyReconcileTest, WholeCatalogueFlipsBothWaysLeavesUnpluggedDisksAndRunsOnceADay)
{
    const QString backupDir = QDir(profile.root()).filePath(QStringLiteral("backup"));
    const QString photosDir = QDir(profile.root()).filePath(QStringLiteral("photos"));
    put(backupDir + QStringLiteral("/kept.jpg"));
    put(photosDir + QStringLiteral("/back.jpg"));
    const qint64 backup = volume(backupDir, true, true);
    const qint64 photos = volume(photosDir, false, true);
    // Its files would resolve to a folder that is really there, empty.
    QDir().mkpath(QDir(profile.root()).filePath(QStringLiteral("mountpoint")));
    const qint64 unplugged = volume(QDir(profile.root()).filePath(QStringLiteral("mountpoint")), false, false);
    // Status 2 marks a copy not found. A file that is there gets 0 on a backup volume and 1 on
    // another, so of these four rows the first stays 0, the second goes from 0 to 2, the third
    // from 2 to 1, and the fourth stays 1 because its disk is away.
    copy(backup, QStringLiteral("kept.jpg"), 0);
    copy(backup, QStringLiteral("deleted-by-hand.jpg"), 0);
    copy(photos, QStringLiteral("back.jpg"), 2);
    copy(unplugged, QStringLiteral("on-the-shelf.jpg"), 1);

    const auto now = [this] { return clock; };
    const auto counts = await(volumes::reconcileStaleCopies(core.volumeContext(), now));
    ASSERT_TRUE(counts);
    // The fourth copy is counted under offline instead of checked.
    EXPECT_EQ(counts->checked, 3);
    EXPECT_EQ(counts->marked, 1);
    EXPECT_EQ(counts->restored, 1);
    EXPECT_EQ(counts->offline, 1);
    EXPECT_EQ(status(QStringLiteral("kept.jpg")), 0);
    EXPECT_EQ(status(QStringLiteral("deleted-by-hand.jpg")), 2);
    EXPECT_EQ(status(QStringLiteral("back.jpg")), 1);
    EXPECT_EQ(status(QStringLiteral("on-the-shelf.jpg")), 1) << "a disk not connected is not a disk without files";
    const QString log = LogService::tail();
    EXPECT_TRUE(log.contains(QStringLiteral("[ReconcileCopies] verifico 4 copie...")));
    EXPECT_TRUE(log.contains(QStringLiteral("[ReconcileCopies][DIAGNOSI] files=4 copies=4 volumes=3 "
                                            "copie_con_volume_id_orfano=0 righe_duplicate_stesso_file+path+volume=0 "
                                            "file_con_più_di_5_copie=0")));
    EXPECT_TRUE(log.contains(QStringLiteral("[ReconcileCopies][DIAGNOSI] device_id=\"pc\" → 4 copie")));

    // The file copied back onto the backup disk: not before a day has passed.
    put(backupDir + QStringLiteral("/deleted-by-hand.jpg"));
    // At 23 hours after the first run the call gives an empty result and the row stays at 2,
    // though the file is back. Two more hours make 25, and it runs.
    clock += 23 * 3'600'000;
    EXPECT_FALSE(await(volumes::reconcileStaleCopies(core.volumeContext(), now)));
    EXPECT_EQ(status(QStringLiteral("deleted-by-hand.jpg")), 2);
    clock += 2 * 3'600'000;
    const auto later = await(volumes::reconcileStaleCopies(core.volumeContext(), now));
    ASSERT_TRUE(later);
    EXPECT_EQ(later->restored, 1);
    EXPECT_EQ(status(QStringLiteral("deleted-by-hand.jpg")), 0) << "back on a backup volume";
}

TEST(TempCleanup, RemovesOnlyOurOldUploadLeftovers)
{
    QTemporaryDir home;
    const QByteArray record = QByteArrayLiteral("ombrisca-chunk 0 4194304\n");
    struct Case
    {
        const char *path;
        QByteArray content;
        int hoursOld;
        bool removed;
    } cases[] = {
        {"Pictures/DCIM/Camera/2024/.IMG_1.jpg.ombrisca-part", "partial", 3, true},
        {"Pictures/DCIM/Camera/2024/.IMG_2.jpg.ombrisca-part", "partial", 1, false}, // an upload still going
        {"Music/.ombrisca_a1B2c3.part", "partial", 3, true},
        {"Pictures/DCIM/Camera/2024/IMG_1.jpg.c3", record, 3, true},   // its file never arrived
        {"Pictures/DCIM/Camera/2024/IMG_3.jpg.c3", record, 3, false},  // IMG_3.jpg is there
        {"Pictures/DCIM/Camera/2024/IMG_3.jpg", "photo", 3, false},
        {"Documents/notes.c2", "the user's own file", 3, false},       // not a record of ours
        {"Music/mix.TMP", "someone else's", 3, false},
        {"Videos/render.part", "someone else's", 3, false},
        {"Downloads/.IMG_4.jpg.ombrisca-part", "partial", 3, false},   // not a folder uploads write to
    };
    // All files are written before the cleanup runs, because whether IMG_3.jpg.c3 stays depends on
    // IMG_3.jpg being beside it.
    for (const auto &c : cases)
        put(home.filePath(QString::fromLatin1(c.path)), c.content, c.hoursOld);

    // The cutoff lies two hours back: files aged three hours are old enough to go, the one aged
    // one hour is not.
    const auto result = volumes::removeUploadLeftovers(home.path(), QDateTime::currentMSecsSinceEpoch() - 2 * 3'600'000);
    for (const auto &c : cases)
        EXPECT_EQ(QFile::exists(home.filePath(QString::fromLatin1(c.path))), !c.removed) << c.path;
    EXPECT_EQ(result.removedTemporaries.size(), 2);
    EXPECT_EQ(result.removedChunks.size(), 1);
}

} // namespace
