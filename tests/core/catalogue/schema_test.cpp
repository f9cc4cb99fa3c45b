/*
 * Opens real catalogue databases in a temporary folder and checks what is created, which keys,
 * defaults and limits the tables enforce, and how a damaged or emptied file is treated. Statements
 * run as tasks of the Database object, and await blocks until one has finished and lets its
 * SqlError through to the test. Tests that look at the file itself close and reset the database
 * first and then open the same path again, so only what is on disk carries over.
 */
#include "core/catalogue/app_database.h"
#include "core/catalogue/catalogue.h"
#include "core/catalogue/schema.h"
#include "support/test_support.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sqlite3.h>

using namespace ombrisca;
using ombrisca::test::await;

namespace {

class CatalogueTest : public ::testing::Test
{
protected:
    void SetUp() override { db = catalogue::openCatalogue(path()); }
    // The "data" folder is not made here, so opening the catalogue has to create it.
    QString path() const { return dir.filePath(QStringLiteral("data/ombrisca.db")); }
    // Gives the first column of the first row, or -1 when there is no row, which no count can
    // return.
    qint64 scalar(const QString &sqlText, const sql::Params &params = {})
    {
        const auto rows = await(db->query(sqlText, params));
        return rows.isEmpty() ? -1 : rows.first().at(0).toLongLong();
    }
    QStringList tables()
    {
        return await(db->run([](sql::Connection &c) { return catalogue::tableNames(c); }));
    }

    // Declared before db so that it is destroyed after it: the database lets go of its files
    // before the folder is deleted.
    QTemporaryDir dir;
    std::unique_ptr<Database> db;
};

TEST_F(CatalogueTest, NewCatalogueHasElevenTablesSeedsAndVersionOne)
{
    // The comparison is exact and in name order, so a table added to the schema must be added here
    // too.
    EXPECT_EQ(tables(), (QStringList{"copies", "files", "media_type", "otg_keys", "pending_deletions", "settings",
                                     "statustype", "tag_dictionary", "tags", "volume_type", "volumes"}));
    // SQLite starts a new database with user_version 0, so 1 shows that the schema code has set
    // it.
    EXPECT_EQ(scalar(QStringLiteral("PRAGMA user_version")), 1);
    // Glues a letter for the table, the id and the name into one text such as "m0photo", so a
    // single sorted list covers the three seed tables.
    const auto seeds = await(db->query(QStringLiteral(
        "SELECT 'm' || id || name AS s FROM media_type UNION ALL SELECT 's' || id || name FROM statustype "
        "UNION ALL SELECT 'v' || id || name FROM volume_type ORDER BY 1")));
    QStringList got;
    for (const auto &r : seeds)
        got << r.stringOr(u"s");
    EXPECT_EQ(got, (QStringList{"m0photo", "m1video", "m2audio", "m3document", "m4other", "s0ok", "s1local",
                                "s2missing", "v0archive", "v1backup", "v2mobile", "v3other"}));

    // These statements add the one table that opening alone does not create, which takes the count
    // from eleven to twelve.
    for (const auto &statement : catalogue::startupTableStatements())
        await(db->execute(statement));
    EXPECT_EQ(tables().size(), 12);
    EXPECT_TRUE(tables().contains(QStringLiteral("vanished_file_hashes")));

    // Scans find a copy by volume and path without reading the whole table.
    const auto plan = await(db->query(QStringLiteral(
        "EXPLAIN QUERY PLAN DELETE FROM copies WHERE path = ? AND volume_id = ? AND file_id != 1"),
        {QStringLiteral("a.jpg"), 1}));
    QStringList details;
    for (const auto &row : plan)
        details << row.stringOr(u"detail");
    // SQLite names the index it chose in the detail column. The rows are joined because a plan may
    // have several. The two equality terms can use the index, while the inequality on file_id
    // cannot narrow the search.
    EXPECT_TRUE(details.join(QLatin1Char(' ')).contains(QLatin1String("idx_copies_volume_path")))
        << details.join(QLatin1Char(' ')).toStdString();

    // Reopening an existing catalogue creates nothing and keeps the data.
    await(db->execute(QStringLiteral("INSERT INTO files (hash) VALUES ('aaaaaaaaaaaaaaaaaaaa')")));
    db->close();
    db = catalogue::openCatalogue(path());
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM files")), 1);
    // Five again and not ten: the seeds are not inserted a second time.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM media_type")), 5);
}

// Another account of the PC reads nothing: the file and its journal are the
// owner's alone.
TEST_F(CatalogueTest, TheCatalogueAndItsJournalAreTheOwnersAlone)
{
    ASSERT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM files")), 0);
    // The write leaves a journal beside the database, which the second name in the loop needs.
    await(db->execute(QStringLiteral("INSERT INTO files (hash, name) VALUES ('h', 'a.jpg')")));
    for (const QString &name : {path(), path() + QStringLiteral("-wal")}) {
        SCOPED_TRACE(name.toStdString());
        ASSERT_TRUE(QFile::exists(name));
        // The mask drops Qt's Owner bits, which lie above it, and keeps those of User, Group and
        // Other. A single permission for group or others makes the comparison fail.
        EXPECT_EQ(QFile::permissions(name) & 0x0FFF, QFileDevice::ReadUser | QFileDevice::WriteUser);
    }
}

// A catalogue damaged on disk is found out when it is opened; nothing more
// is written to it, and the file stays as it was for a restore.
TEST_F(CatalogueTest, ADamagedCatalogueIsNeverWrittenTo)
{
    // Enough rows to push the file past the 64 KiB demanded below.
    await(db->run([](sql::Connection &c) {
        for (int i = 0; i < 3000; ++i)
            c.execute(QStringLiteral("INSERT INTO files (hash, name) VALUES (?, ?)"),
                      {QStringLiteral("h%1").arg(i), QStringLiteral("photo-%1-with-a-long-name.jpg").arg(i)});
    }));
    // The connection has to be gone before the file is changed by hand; otherwise part of the data
    // could still sit in the journal.
    db->close();
    db.reset();
    QByteArray bytes;
    {
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        // With more than 64 KiB, the middle lies beyond 32 KiB, so the 16 KiB written there stay
        // inside the file: its length and its header remain intact and only inner pages are
        // damaged.
        ASSERT_GT(file.size(), 64 * 1024);
        file.seek(file.size() / 2);
        file.write(QByteArray(16 * 1024, '\x5a'));
        file.close();
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        bytes = file.readAll();
    }
    // SQLite would replay a journal with content over the damaged pages, which could hide the
    // damage or change the file.
    ASSERT_FALSE(QFile::exists(path() + QStringLiteral("-wal")) && QFileInfo(path() + QStringLiteral("-wal")).size() > 0);

    // Opening itself does not throw; the damage is reported by the statements that follow.
    db = catalogue::openCatalogue(path());
    // The second round shows that the refusal lasts and that one reported error does not clear it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            await(db->execute(QStringLiteral("INSERT INTO files (hash, name) VALUES ('new', 'new.jpg')")));
            ADD_FAILURE() << "a damaged catalogue took a write";
        } catch (const sql::SqlError &e) {
            EXPECT_EQ(e.code(), SQLITE_CORRUPT);
            // The message is in Italian, with the words for "is damaged", and names the file.
            EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QStringLiteral("è danneggiato"))) << e.what();
            EXPECT_TRUE(QString::fromUtf8(e.what()).contains(path())) << e.what();
        }
    }
    db->close();
    db.reset();
    QFile file(path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Compared inside EXPECT_TRUE so that a failure does not print two whole files.
    EXPECT_TRUE(file.readAll() == bytes) << "the damaged file is kept as it was";
}

// An empty file is a new catalogue only where none was made before.
TEST_F(CatalogueTest, AnEmptyFileWhereACatalogueWasIsNotANewOne)
{
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM files")), 0);
    db->close();
    db.reset();
    // This marker outlives the database files removed below, so it can tell a lost catalogue from
    // a first start.
    EXPECT_TRUE(QFile::exists(path() + QStringLiteral(".exists")));
    for (const QString &name : {path(), path() + QStringLiteral("-wal"), path() + QStringLiteral("-shm")})
        QFile::remove(name);
    {
        // Opening for writing creates a file of zero bytes. SQLite takes such a file for a new
        // database, so the refusal has to come from the catalogue code.
        QFile truncated(path());
        ASSERT_TRUE(truncated.open(QIODevice::WriteOnly));
    }
    db = catalogue::openCatalogue(path());
    EXPECT_THROW(await(db->query(QStringLiteral("SELECT COUNT(*) FROM files"))), sql::SqlError);
    db->close();
    db.reset();
    // The refusal must not write either: a schema put into the file would make it larger than
    // zero.
    EXPECT_EQ(QFileInfo(path()).size(), 0);

    // Without the mark that a catalogue was made, it is a new one.
    QFile::remove(path() + QStringLiteral(".exists"));
    db = catalogue::openCatalogue(path());
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM files")), 0);
}

TEST_F(CatalogueTest, KeysAndDefaultsHold)
{
    await(db->execute(QStringLiteral("INSERT INTO files (hash) VALUES ('h1')")));
    EXPECT_THROW(await(db->execute(QStringLiteral("INSERT INTO files (hash) VALUES ('h1')"))), sql::SqlError);
    const auto file = await(db->query(QStringLiteral("SELECT name, is_safe, size FROM files WHERE hash = 'h1'")));
    // The fallback "?" would show up if the column were NULL, so an empty text proves that the
    // default is ''. The fallback -1 on the next line does the same for is_safe.
    EXPECT_EQ(file.first().stringOr(u"name", QStringLiteral("?")), QString());
    EXPECT_EQ(file.first().intOr(u"is_safe", -1), 0);
    EXPECT_TRUE(file.first().isNull(u"size"));

    await(db->execute(QStringLiteral("INSERT INTO copies (file_id, device_id, path) VALUES (1, '3', 'a/b.jpg')")));
    EXPECT_THROW(await(db->execute(QStringLiteral(
                     "INSERT INTO copies (file_id, device_id, path) VALUES (1, '3', 'a/b.jpg')"))),
                 sql::SqlError);
    // The writers' upsert form works on that key.
    await(db->execute(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status) VALUES (1, '3', 'a/b.jpg', 2) "
                                     "ON CONFLICT(file_id, device_id, path) DO UPDATE SET status = excluded.status")));
    // A single row with status 2 shows that the conflict took the update branch.
    EXPECT_EQ(scalar(QStringLiteral("SELECT status FROM copies")), 2);

    // Ids are never reused, even after the highest row is deleted.
    await(db->execute(QStringLiteral("INSERT INTO files (hash) VALUES ('h2')")));
    await(db->execute(QStringLiteral("DELETE FROM files WHERE hash = 'h2'")));
    const auto inserted = await(db->execute(QStringLiteral("INSERT INTO files (hash) VALUES ('h3')")));
    // h1 had id 1 and the deleted h2 had id 2. A plain rowid would hand out 2 again.
    EXPECT_EQ(inserted.lastInsertId, 3);

    // No cascades: deleting a file leaves its copies and tags.
    await(db->execute(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (1, 'mare')")));
    await(db->execute(QStringLiteral("DELETE FROM files WHERE id = 1")));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM copies WHERE file_id = 1")), 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM tags WHERE file_id = 1")), 1);
}

TEST_F(CatalogueTest, BooleanColumnsAcceptOnlyZeroAndOne)
{
    const struct
    {
        const char *insert;
    } columns[] = {
        {"INSERT INTO files (hash, is_safe) VALUES (?, ?)"},
        {"INSERT INTO volumes (label, ignored) VALUES (?, ?)"},
        {"INSERT INTO volumes (label, is_backup) VALUES (?, ?)"},
        {"INSERT INTO volumes (label, is_read_only) VALUES (?, ?)"},
    };
    // Runs on across all columns so that each insert has its own hash or label. A repeated hash
    // would throw because of its key and hide what the boolean column does.
    int n = 0;
    for (const auto &column : columns) {
        const QString sqlText = QString::fromUtf8(column.insert);
        for (int good : {0, 1})
            EXPECT_NO_THROW(await(db->execute(sqlText, {QStringLiteral("k%1").arg(n++), good}))) << column.insert;
        // SQLite accepts 2 and -1 in an ordinary integer column, so only a constraint on the
        // column can refuse them.
        for (const QVariant &bad : {QVariant(2), QVariant(-1), QVariant(QStringLiteral("yes"))})
            EXPECT_THROW(await(db->execute(sqlText, {QStringLiteral("k%1").arg(n++), bad})), sql::SqlError)
                << column.insert << " " << bad.toString().toStdString();
    }
}

TEST_F(CatalogueTest, DirFunctionOnWorkerAndReadOnlyConnections)
{
    // The same rule as for dirOf: the last separator of either kind counts, and NULL gives an
    // empty text.
    const struct
    {
        QVariant in;
        const char *out;
    } cases[] = {
        {QVariant(), ""},
        {QStringLiteral(""), ""},
        {QStringLiteral("a.jpg"), ""},
        {QStringLiteral("\\a.jpg"), ""},
        {QStringLiteral("/a.jpg"), ""},
        {QStringLiteral("2019/trip/a.jpg"), "2019/trip"},
        {QStringLiteral("C:\\x\\y.jpg"), "C:\\x"},
        {QStringLiteral("a\\b/c\\d.jpg"), "a\\b/c"},
        {QStringLiteral("a/b\\c.jpg"), "a/b"},
    };
    for (const auto &c : cases) {
        const auto rows = await(db->query(QStringLiteral("SELECT dir(?) AS d"), {c.in}));
        EXPECT_EQ(rows.first().value(u"d").toString(), QString::fromUtf8(c.out)) << c.in.toString().toStdString();
        // A NULL also turns into an empty string in the comparison above, so it needs its own
        // check.
        EXPECT_FALSE(rows.first().isNull(u"d"));
    }
    await(db->execute(QStringLiteral("INSERT INTO copies (file_id, path) VALUES (1, '2019/a.jpg')")));
    // SQLite registers functions per connection, so the read-only one needs dir() as well as the
    // worker.
    const auto viaReadOnly = await(db->readOnly([](sql::Connection &c) {
        return c.query(QStringLiteral("SELECT dir(path) AS d FROM copies")).first().stringOr(u"d");
    }));
    EXPECT_EQ(viaReadOnly, QStringLiteral("2019"));
    EXPECT_EQ(catalogue::cataloguePath(), db->path());
}

TEST_F(CatalogueTest, DeleteFileCopyRemovesTheFileRowOnlyWithTheLastCopy)
{
    QTemporaryDir disk;
    const QString first = disk.filePath(QStringLiteral("a.jpg"));
    const QString second = disk.filePath(QStringLiteral("b.jpg"));
    for (const QString &p : {first, second}) {
        QFile f(p);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("jpeg");
    }
    await(db->execute(QStringLiteral("INSERT INTO files (hash) VALUES ('h')")));
    await(db->execute(QStringLiteral("INSERT INTO copies (file_id, device_id, path) VALUES (1, '1', 'a.jpg'), "
                                     "(1, '1', 'b.jpg')")));
    await(db->execute(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (1, 'mare')")));
    EXPECT_EQ(await(catalogue::AppDatabase::copyCount(*db, 1)), 2);
    EXPECT_EQ(await(catalogue::AppDatabase::copyCount(*db, 99)), 0);

    // The arguments are the copy's id, its path on disk and the file's id. The file row and its
    // tag stay because b.jpg is still a copy.
    await(catalogue::AppDatabase::deleteFileCopy(*db, 1, first, 1));
    EXPECT_FALSE(QFile::exists(first));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM files")), 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM tags")), 1);

    // The file is already gone (moved to the trash by the caller): fine.
    QFile::remove(second);
    // No copy is left after this one, so the file row and its tags go too. The deletion has to do
    // that itself, since the tables have no cascades.
    await(catalogue::AppDatabase::deleteFileCopy(*db, 2, second, 1));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM copies")), 0);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM files")), 0);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM tags")), 0);
}

} // namespace
