/*
 * Checks the catalogue's counting, lookup and clean-up operations against rows written by hand.
 * The fixture opens a new database, adds the startup tables and three volumes, and lets each test
 * choose its own file ids so that copies can refer to them directly. Operations that change
 * several tables run inside a transaction, and the tests then read the tables back with plain SQL
 * to see which rows are left.
 */
#include "core/catalogue/at_risk.h"
#include "core/catalogue/catalogue.h"
#include "core/catalogue/catalogue_ops.h"
#include "core/catalogue/schema.h"
#include "support/test_support.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace ombrisca;
using namespace ombrisca::catalogue;
using ombrisca::test::await;

namespace {

class CatalogueOpsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        db = openCatalogue(dir.filePath(QStringLiteral("data/ombrisca.db")));
        // Each statement is awaited before the next one is sent, so the tables exist before any
        // test writes to them.
        for (const QString &statement : startupTableStatements())
            sql(statement);
        // Volumes 2 and 3 stand for one disk entered twice, which the test that moves copies
        // needs.
        sql(QStringLiteral("INSERT INTO volumes (id, label, is_backup) VALUES (1, 'Backup', 1), (2, 'Disk', 0), "
                           "(3, 'Disk again', 0)"));
    }

    void sql(const QString &text, const sql::Params &params = {}) { await(db->execute(text, params)); }

    void file(qint64 id, const QString &hash, int mediaType = 0)
    {
        sql(QStringLiteral("INSERT INTO files (id, hash, name, media_type) VALUES (?, ?, ?, ?)"),
            sql::params(id, hash, hash + QStringLiteral(".jpg"), mediaType));
    }
    // Unless told otherwise a copy has status 1 and belongs to "pc_local", even when it lies on a
    // volume.
    void copy(qint64 fileId, const QVariant &volume, const QString &path, int status = 1,
              const QString &device = QStringLiteral("pc_local"))
    {
        sql(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, ?, ?, ?, ?)"),
            sql::params(fileId, device, path, status, volume));
    }
    // Returns the first column of each row in the order the query gives, so a query that yields
    // several rows needs an ORDER BY to be compared as a list.
    QStringList column(const QString &text)
    {
        QStringList out;
        for (const auto &row : await(db->query(text)))
            out << row.at(0).toString();
        return out;
    }

    // Must stay above the database member: members are destroyed in reverse order, so the
    // directory outlives the database that uses it.
    QTemporaryDir dir;
    std::unique_ptr<Database> db;
};

// The at-risk definition: media with a copy and none on a backup volume;
// a missing copy on the backup still makes its file safe (the definition is
// about where copies were recorded, not whether they were seen lately).
TEST_F(CatalogueOpsTest, AtRiskAndSafeFollowTheBackupVolume)
{
    file(1, QStringLiteral("on-backup"));
    copy(1, 1, QStringLiteral("a.jpg"), 0);
    copy(1, 2, QStringLiteral("disk/a.jpg"));
    file(2, QStringLiteral("on-disk-only"));
    copy(2, 2, QStringLiteral("b.jpg"));
    file(3, QStringLiteral("phone-only"), 1);
    copy(3, QVariant(), QStringLiteral("/DCIM/c.mp4"), 1, QStringLiteral("phone"));
    file(4, QStringLiteral("no-copy"));
    file(5, QStringLiteral("other-kind"), 4);
    copy(5, 2, QStringLiteral("e.bin"));
    file(6, QStringLiteral("missing-on-backup"));
    copy(6, 1, QStringLiteral("f.jpg"), 2);

    // "no-copy" and "other-kind" are left out, the first for having no copy and the second for its
    // media type.
    EXPECT_EQ(await(db->run([](sql::Connection &c) { return countAtRisk(c); })), 2); // on-disk-only, phone-only
    EXPECT_EQ(await(countFiles(*db)), 6);
    QStringList safe = await(safeHashes(*db));
    // The query's order is not part of what is checked, so the list is sorted before comparing.
    safe.sort();
    EXPECT_EQ(safe, (QStringList{QStringLiteral("missing-on-backup"), QStringLiteral("on-backup")}));
    // The totals take in everything: the file without copies is one of the 6 files, and the 6
    // copies include the missing one.
    const CatalogueSize size = await(catalogueSize(*db));
    EXPECT_EQ(size.files, 6);
    EXPECT_EQ(size.copies, 6);
    // Files 1, 2 and 5 have one copy each on volume 2, whatever their media type.
    const CatalogueSize onDisk = await(sizeOnVolume(*db, 2));
    EXPECT_EQ(onDisk.files, 3);
    EXPECT_EQ(onDisk.copies, 3);
}

// File 1 gets four copies, of which two must be dropped: one with status 2 and one with an empty
// path.
TEST_F(CatalogueOpsTest, LiveCopiesLeaveOutMissingAndPathlessCopies)
{
    file(1, QStringLiteral("h"));
    file(2, QStringLiteral("other"));
    copy(1, 2, QStringLiteral("live-disk.jpg"));
    copy(1, 1, QStringLiteral("gone.jpg"), 2);
    copy(1, QVariant(), QStringLiteral(""), 1, QStringLiteral("phone"));
    copy(1, 1, QStringLiteral("live-backup.jpg"), 0);
    copy(2, 2, QStringLiteral("not-this-file.jpg"));

    // Both kinds of key must lead to the same copies. The disk copy is expected before the backup
    // one, as they were recorded, so being on a backup does not move a copy forward.
    for (const FileKey &key : {FileKey::byHash(QStringLiteral("h")), FileKey::byId(1)}) {
        const QList<LiveCopy> copies = await(liveCopies(*db, key));
        ASSERT_EQ(copies.size(), 2);
        EXPECT_EQ(copies[0].path, QStringLiteral("live-disk.jpg"));
        EXPECT_FALSE(copies[0].onBackup);
        EXPECT_EQ(copies[0].volumeId, 2);
        EXPECT_EQ(copies[1].path, QStringLiteral("live-backup.jpg"));
        EXPECT_TRUE(copies[1].onBackup);
        EXPECT_EQ(copies[1].volumeLabel, QStringLiteral("Backup"));
        EXPECT_EQ(copies[1].fileId, 1);
    }
    // An unknown hash gives an empty list rather than a failure.
    EXPECT_TRUE(await(liveCopies(*db, FileKey::byHash(QStringLiteral("unknown")))).isEmpty());

    // Takes the file's id and changes that file's copies only, so file 2 keeps its live copy.
    await(markLiveCopiesMissing(*db, 1));
    EXPECT_TRUE(await(liveCopies(*db, FileKey::byId(1))).isEmpty());
    EXPECT_EQ(await(liveCopies(*db, FileKey::byId(2))).size(), 1);
}

// A phone's deletions take only its own copies; a file goes with its last
// copy, in any number of hashes (more than one statement's parameters).
TEST_F(CatalogueOpsTest, RemovingDeviceCopiesDropsOnlyFilesLeftWithoutCopies)
{
    QStringList hashes;
    // The number serves as file id and in the hash, so h7 is file 7.
    for (int i = 1; i <= 1200; ++i) {
        const QString hash = QStringLiteral("h%1").arg(i);
        hashes << hash;
        file(i, hash);
        copy(i, QVariant(), QStringLiteral("/DCIM/%1.jpg").arg(i), 1, QStringLiteral("phone"));
    }
    // These second copies are what saves h7 and h1100. One lies early and one late in the list, so
    // a mistake in any later group of hashes shows up too.
    copy(7, 2, QStringLiteral("kept-on-disk.jpg"));
    copy(1100, QVariant(), QStringLiteral("/DCIM/x.jpg"), 1, QStringLiteral("other-phone"));

    // The lambda borrows the list of hashes by reference, which is sound because the transaction
    // is awaited before the list goes away.
    await(db->transaction([&](sql::Connection &c) { removeDeviceCopies(c, QStringLiteral("phone"), hashes); }));
    EXPECT_EQ(column(QStringLiteral("SELECT hash FROM files ORDER BY id")),
              (QStringList{QStringLiteral("h7"), QStringLiteral("h1100")}));
    EXPECT_EQ(column(QStringLiteral("SELECT device_id FROM copies ORDER BY id")),
              (QStringList{QStringLiteral("pc_local"), QStringLiteral("other-phone")}));
}

// Covers two ways for a file to go: "orphan" has no copies and is pruned, "deleted" is forgotten
// although it still has two.
TEST_F(CatalogueOpsTest, PruningAndForgettingFiles)
{
    file(1, QStringLiteral("kept"));
    copy(1, 2, QStringLiteral("a.jpg"));
    file(2, QStringLiteral("orphan"));
    file(3, QStringLiteral("deleted"));
    copy(3, 2, QStringLiteral("c.jpg"));
    copy(3, QVariant(), QStringLiteral("/DCIM/c.jpg"), 1, QStringLiteral("phone"));
    sql(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (3, 'mare'), (1, 'monti')"));

    // When pruning runs, "deleted" still has its copies and is passed over, so its removal below
    // is the work of forgetFile alone.
    await(db->transaction([](sql::Connection &c) {
        pruneFilesWithoutCopies(c, 1234);
        forgetFile(c, QStringLiteral("deleted"));
    }));
    EXPECT_EQ(column(QStringLiteral("SELECT hash FROM files")), QStringList{QStringLiteral("kept")});
    EXPECT_EQ(column(QStringLiteral("SELECT path FROM copies")), QStringList{QStringLiteral("a.jpg")});
    // The forgotten file takes its tag with it, while the tag of the kept file stays.
    EXPECT_EQ(column(QStringLiteral("SELECT tag FROM tags")), QStringList{QStringLiteral("monti")});
    // Pruning records the hash with the time it was given, 1234. The forgotten file leaves no such
    // record.
    EXPECT_EQ(column(QStringLiteral("SELECT hash || ' ' || vanished_at FROM vanished_file_hashes")),
              QStringList{QStringLiteral("orphan 1234")});
}

// Two rows for one disk: the copies of the newer move to the kept one, a
// copy both hold at the same path once, under the kept one's device name.
TEST_F(CatalogueOpsTest, MovingVolumeCopiesKeepsOneCopyPerPath)
{
    file(1, QStringLiteral("both"));
    file(2, QStringLiteral("only-on-3"));
    // File 1 has the same path on both volumes and file 2 exists only on volume 3, so one copy has
    // to be merged and the other moved.
    copy(1, 2, QStringLiteral("a.jpg"), 1, QStringLiteral("disk-2"));
    copy(1, 3, QStringLiteral("a.jpg"), 1, QStringLiteral("disk-3"));
    copy(2, 3, QStringLiteral("b.jpg"), 1, QStringLiteral("disk-3"));

    // The first number is the volume to empty, the second the one that keeps the copies.
    await(db->transaction([](sql::Connection &c) { moveVolumeCopies(c, 3, 2); }));
    // For a.jpg one row is left, and b.jpg changes both its volume and its device name, from
    // "disk-3" to "disk-2".
    EXPECT_EQ(column(QStringLiteral("SELECT volume_id || ' ' || device_id || ' ' || path FROM copies ORDER BY id")),
              (QStringList{QStringLiteral("2 disk-2 a.jpg"), QStringLiteral("2 disk-2 b.jpg")}));
}

} // namespace
