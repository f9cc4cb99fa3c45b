#include "core/catalogue/catalogue.h"
#include "core/catalogue/catalogue_writer.h"
#include "support/test_support.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace ombrisca;
using namespace ombrisca::catalogue;
using ombrisca::test::await;

namespace {

class CatalogueWriterTest : public ::testing::Test
{
protected:
    void SetUp() override { db = openCatalogue(dir.filePath(QStringLiteral("data/ombrisca.db"))); }

    template<typename F>
    void write(F f)
    {
        await(db->transaction([&f](sql::Connection &c) {
            CatalogueWriter writer(c);
            f(writer);
        }));
    }
    QString fileRow(const QString &hash)
    {
        const auto rows = await(db->query(
            QStringLiteral("SELECT name, size, created_at, lat, lng, media_type, description FROM files WHERE hash = ?"),
            sql::params(hash)));
        if (rows.isEmpty())
            return QStringLiteral("(none)");
        QStringList values;
        for (int i = 0; i < 7; ++i)
            values << (rows.first().at(i).isNull() ? QStringLiteral("null") : rows.first().at(i).toString());
        return values.join(QLatin1Char(' '));
    }
    QStringList copies()
    {
        QStringList out;
        for (const auto &row : await(db->query(QStringLiteral(
                 "SELECT f.hash, c.device_id, c.path, c.status, c.volume_id, c.uploaded_at FROM copies c "
                 "JOIN files f ON f.id = c.file_id ORDER BY c.id")))) {
            QStringList values;
            for (int i = 0; i < 6; ++i)
                values << (row.at(i).isNull() ? QStringLiteral("null") : row.at(i).toString());
            out << values.join(QLatin1Char(' '));
        }
        return out;
    }

    QTemporaryDir dir;
    std::unique_ptr<Database> db;
};

// What each rule keeps of a row that already holds the hash: the first write
// knows everything, the second only a new name, no size, no date, no
// position, another media type and no description.
TEST_F(CatalogueWriterTest, EachKeepRuleKeepsWhatItNames)
{
    const FileRecord full{QStringLiteral("h"), QStringLiteral("a.jpg"), 100, 1000, 45.5, 9.25, 0,
                          QStringLiteral("mare")};
    const FileRecord sparse{QStringLiteral("h"), QStringLiteral("b.jpg"), 0, QVariant(), std::nullopt,
                            std::nullopt, 1, QString()};
    const struct
    {
        KeepRule rule;
        const char *after;
    } cases[] = {
        {KeepRule::DiskWins, "b.jpg 100 1000 45.5 9.25 0 mare"},
        {KeepRule::PhoneWins, "b.jpg 100 1000 45.5 9.25 1 mare"},
        {KeepRule::KeepExisting, "a.jpg 100 1000 45.5 9.25 0 mare"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.after);
        await(db->execute(QStringLiteral("DELETE FROM files")));
        write([&](CatalogueWriter &w) { w.upsertFile(full, KeepRule::DiskWins); });
        write([&](CatalogueWriter &w) { w.upsertFile(sparse, c.rule); });
        EXPECT_EQ(fileRow(QStringLiteral("h")), QString::fromLatin1(c.after));
    }

    // A known position replaces the stored one under every rule; a known
    // size and description only under the disk's and the phone's.
    FileRecord moved = full;
    moved.lat = 1;
    moved.lng = 2;
    moved.size = 7;
    moved.description = QStringLiteral("lago");
    write([&](CatalogueWriter &w) { w.upsertFile(moved, KeepRule::KeepExisting); });
    EXPECT_EQ(fileRow(QStringLiteral("h")), QStringLiteral("a.jpg 100 1000 1 2 0 mare"));
    moved.lat = 3;
    write([&](CatalogueWriter &w) { w.upsertFile(moved, KeepRule::PhoneWins); });
    EXPECT_EQ(fileRow(QStringLiteral("h")), QStringLiteral("a.jpg 7 1000 3 2 0 lago"));
}

TEST_F(CatalogueWriterTest, CopiesFindTheirFileAndTakeTheNewState)
{
    write([](CatalogueWriter &w) {
        w.upsertFile({QStringLiteral("h1"), QStringLiteral("a.jpg"), 10, 0, {}, {}, 0, {}}, KeepRule::DiskWins);
        w.upsertFile({QStringLiteral("h2"), QStringLiteral("b.jpg"), 20, 0, {}, {}, 0, {}}, KeepRule::DiskWins);
    });
    const qint64 first = await(db->query(QStringLiteral("SELECT id FROM files WHERE hash = 'h1'"))).first().at(0).toLongLong();

    write([&](CatalogueWriter &w) {
        w.upsertLocalCopy(FileKey::byHash(QStringLiteral("h1")), QStringLiteral("disk"), QStringLiteral("a.jpg"), 1, 3);
        // The same path seen again on a backup volume: status and volume follow.
        w.upsertLocalCopy(FileKey::byId(first), QStringLiteral("disk"), QStringLiteral("a.jpg"), 0, 4);
        w.upsertLocalCopy(FileKey::byHash(QStringLiteral("h2")), QStringLiteral("pc_local"), QStringLiteral("/x/b.jpg"),
                          1, std::nullopt);
        // A file the catalogue does not hold gets no copy.
        w.upsertLocalCopy(FileKey::byHash(QStringLiteral("nope")), QStringLiteral("disk"), QStringLiteral("c.jpg"), 1, 3);
        w.upsertPhoneCopy(FileKey::byHash(QStringLiteral("nope")), QStringLiteral("phone"), QStringLiteral("/c.jpg"), 5);
    });
    await(db->execute(QStringLiteral("UPDATE copies SET status = 2")));
    write([](CatalogueWriter &w) {
        w.upsertPhoneCopy(FileKey::byHash(QStringLiteral("h1")), QStringLiteral("phone"), QStringLiteral("/DCIM/a.jpg"), 5);
        // Seen again later: live again, with the new time.
        w.upsertPhoneCopy(FileKey::byHash(QStringLiteral("h1")), QStringLiteral("phone"), QStringLiteral("/DCIM/a.jpg"), 9);
        // No row has the hash: the namesake of the same size takes the copy;
        // of another size, nothing does.
        w.upsertPhoneCopy(FileKey::byHashOrNamesake(QStringLiteral("h9"), QStringLiteral("b.jpg"), 20),
                          QStringLiteral("phone"), QStringLiteral("/DCIM/b.jpg"), 6);
        w.upsertPhoneCopy(FileKey::byHashOrNamesake(QStringLiteral("h8"), QStringLiteral("b.jpg"), 21),
                          QStringLiteral("phone"), QStringLiteral("/DCIM/b2.jpg"), 6);
    });
    EXPECT_EQ(copies(), (QStringList{"h1 disk a.jpg 2 4 null", "h2 pc_local /x/b.jpg 2 null null",
                                     "h1 phone /DCIM/a.jpg 1 null 9", "h2 phone /DCIM/b.jpg 1 null 6"}));
}

} // namespace
