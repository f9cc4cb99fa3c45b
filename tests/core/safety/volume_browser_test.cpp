/*
 * Checks the browser that walks from the list of volumes down through folders to files, along with
 * the map records, geotagging, sorting and size texts around it. The fixture scans six small files
 * into a Pictures volume and then edits the catalogue, so that one file has a second copy on a
 * backup disk, a position and a later date. The browser must be opened first; navigate then goes
 * down a level and back returns, while entries always shows the current level. Sorting and size
 * texts are tested without the fixture.
 */
#include "core/base/format.h"
#include "core/geo/geotagger.h"
#include "core/safety/volume_browser.h"
#include "safety_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace ombrisca;
using ombrisca::test::await;

namespace {

class VolumeBrowserTest : public test::SafetyFixture
{
protected:
    // A real scan of Pictures, then one file also on the backup disk.
    void SetUp() override
    {
        SafetyFixture::SetUp();
        // The sizes are all different and add up to 7800, with 6000 of that below 2019, so a wrong
        // grouping shows in the sums. The folders a_b and axb differ only in the character that a
        // LIKE pattern would treat as a wildcard.
        pics = catalogue({{QStringLiteral("2019/trip/IMG_0001.JPG"), QByteArray(3000, 'a')},
                          {QStringLiteral("2019/trip/IMG_0002.JPG"), QByteArray(2000, 'b')},
                          {QStringLiteral("2019/a.jpg"), QByteArray(1000, 'c')},
                          {QStringLiteral("a_b/x.jpg"), QByteArray(500, 'd')},
                          {QStringLiteral("axb/y.jpg"), QByteArray(600, 'e')},
                          {QStringLiteral("top.jpg"), QByteArray(700, 'f')}});
        backup = backupDisk();
        // The new row reuses the file_id of the scanned photo, which makes it a second copy of the
        // same file and not a new file. Only the catalogue changes; nothing is written to the
        // backup disk here.
        await(app.db()->execute(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) "
                                               "SELECT file_id, ?, 'Backup/IMG_0001.JPG', 0, ? FROM copies "
                                               "WHERE path = '2019/trip/IMG_0001.JPG'"),
                                {QString::number(backup), backup}));
        // This has to run before the next statement, which gives IMG_0001.JPG its own date; the
        // other way round that date would be overwritten with 1000.
        await(app.db()->execute(QStringLiteral("UPDATE files SET created_at = 1000")));
        await(app.db()->execute(QStringLiteral("UPDATE files SET lat = 45.1, lng = 9.2, created_at = 1562257000000 "
                                               "WHERE name = 'IMG_0001.JPG'")));
    }
    QStringList names(const QList<safety::BrowserEntry> &entries)
    {
        QStringList out;
        // Volumes and folders get a slash after their label, so one list of strings shows both the
        // order and the kind of each entry.
        for (const auto &e : entries)
            out << (e.isFile() ? e.name : e.label + QLatin1Char('/'));
        return out;
    }
    const safety::BrowserEntry &entry(const QList<safety::BrowserEntry> &entries, const QString &label)
    {
        for (const auto &e : entries)
            if (e.label == label || e.name == label)
                return e;
        // The failure is recorded and the first entry returned just so that there is something to
        // refer to; the list must not be empty.
        ADD_FAILURE() << "no entry " << label.toStdString();
        return entries.first();
    }

    qint64 pics = 0;
    qint64 backup = 0;
};

TEST_F(VolumeBrowserTest, LevelsFromTheVolumesDownToAFolder)
{
    safety::VolumeBrowser browser(app.stores(), app.volumeRoots);
    await(browser.open());
    EXPECT_EQ(browser.breadcrumb(), QStringLiteral("Volumi"));
    EXPECT_EQ(names(browser.entries()), (QStringList{QStringLiteral("Backup/"), QStringLiteral("Pictures/")}));
    const auto volume = entry(browser.entries(), QStringLiteral("Pictures"));
    EXPECT_EQ(volume.total, 6);
    EXPECT_EQ(volume.size, 7800);
    EXPECT_TRUE(entry(browser.entries(), QStringLiteral("Backup")).isBackup);

    // The second argument is the scroll offset of the list being left. It is stored with that
    // level and comes back through savedOffset.
    await(browser.navigate(volume, 40));
    EXPECT_EQ(names(browser.entries()), (QStringList{QStringLiteral("2019/"), QStringLiteral("a_b/"),
                                                     QStringLiteral("axb/"), QStringLiteral("top.jpg")}));
    // A copy rather than a reference, because it is used again below after the browser has been
    // into a_b and back.
    const auto year = entry(browser.entries(), QStringLiteral("2019"));
    // Folder figures cover everything beneath, not just direct children: a.jpg and the two photos
    // in trip give 3 files and 1000 + 3000 + 2000 bytes.
    EXPECT_EQ(year.total, 3);
    EXPECT_EQ(year.size, 6000);
    // The green one is IMG_0001.JPG, which also has a copy on the backup disk; the blue two have a
    // single copy. The three colours add up to the total.
    EXPECT_EQ(year.green, 1);
    EXPECT_EQ(year.blue, 2);
    EXPECT_EQ(year.red, 0);
    // The date comes from IMG_0001.JPG, one level further down, and not from the two files dated
    // 1000.
    EXPECT_EQ(year.createdAt, 1562257000000);
    EXPECT_EQ(year.relPath, QStringLiteral("2019"));

    // A folder whose name holds a LIKE wildcard lists its own files only.
    await(browser.navigate(entry(browser.entries(), QStringLiteral("a_b")), 0));
    // Taken as a wildcard, the underscore would match the x in axb too and bring y.jpg into this
    // list.
    EXPECT_EQ(names(browser.entries()), QStringList{QStringLiteral("x.jpg")});
    ASSERT_TRUE(await(browser.back()));

    await(browser.navigate(year, 12));
    EXPECT_EQ(names(browser.entries()), (QStringList{QStringLiteral("trip/"), QStringLiteral("a.jpg")}));
    await(browser.navigate(entry(browser.entries(), QStringLiteral("trip")), 0));
    EXPECT_EQ(browser.breadcrumb(), QStringLiteral("Volumi › Pictures › 2019 › trip"));
    const auto &files = browser.entries();
    ASSERT_EQ(names(files), (QStringList{QStringLiteral("IMG_0001.JPG"), QStringLiteral("IMG_0002.JPG")}));
    EXPECT_TRUE(files[0].isSafe);
    EXPECT_EQ(files[0].copies, 2);
    EXPECT_FALSE(files[1].isSafe);
    EXPECT_EQ(files[1].copies, 1);
    EXPECT_EQ(files[1].path, pictures() + QStringLiteral("/2019/trip/IMG_0002.JPG"));
    EXPECT_EQ(files[0].mediaType, QStringLiteral("photo"));
    EXPECT_TRUE(browser.hasFiles());
    EXPECT_TRUE(browser.hasFileWithoutPosition());

    // Only the placed file goes to the map.
    const auto records = QJsonDocument::fromJson(safety::browserMapRecords(browser.entries()).toUtf8()).array();
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].toObject().value(QStringLiteral("name")).toString(), QStringLiteral("IMG_0001.JPG"));
    EXPECT_EQ(records[0].toObject().value(QStringLiteral("copies")).toInt(), 2);
    EXPECT_TRUE(records[0].toObject().value(QStringLiteral("hasPc")).toBool());

    // Back up the way: each level's offset is where its list was left.
    ASSERT_TRUE(await(browser.back()));
    // The offsets return in reverse order: trip was entered at 0, 2019 at 12 and the volume at 40.
    // The detour into a_b was undone by its own back and leaves no trace.
    EXPECT_EQ(browser.savedOffset(), 0);
    ASSERT_TRUE(await(browser.back()));
    EXPECT_EQ(browser.savedOffset(), 12);
    ASSERT_TRUE(await(browser.back()));
    EXPECT_EQ(browser.savedOffset(), 40);
    EXPECT_EQ(names(browser.entries()).size(), 2);
    EXPECT_FALSE(await(browser.back())) << "at the volume list, back leaves the browser";
    EXPECT_TRUE(safety::browserMapRecords(browser.entries()).isEmpty());
}

TEST_F(VolumeBrowserTest, GeotagOfAVolumeFolderPlacesOnlyThatVolumesFiles)
{
    // A file on the backup disk only, in a folder of the same name.
    await(app.db()->execute(QStringLiteral("INSERT INTO files (hash, name) VALUES ('bbbbbbbbbbbbbbbbbbbb', 'other.jpg')")));
    await(app.db()->execute(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) "
                                           "SELECT id, 'bk', '2019/other.jpg', 0, ? FROM files WHERE name = 'other.jpg'"),
                            {backup}));
    const auto unplaced = [this]() {
        return count(QStringLiteral("SELECT COUNT(*) FROM files WHERE lat IS NULL"));
    };
    // Five of the six scanned files have no position, and other.jpg makes six.
    ASSERT_EQ(unplaced(), 6);
    // Starting only sets the target, given as path, label and volume; applyGeotag then writes the
    // position. The volume id is what keeps the two folders named 2019 apart.
    app.geotagger().startGeotagFolder(QStringLiteral("2019"), QStringLiteral("2019"), pics);
    await(app.geotagger().applyGeotag(44.5, 11.3));
    EXPECT_EQ(unplaced(), 4) << "2019/a.jpg and 2019/trip/IMG_0002.JPG; not the backup disk's 2019/other.jpg";
    // The volume's top: everything on it.
    app.geotagger().startGeotagFolder(QString(), QStringLiteral("Pictures"), pics);
    await(app.geotagger().applyGeotag(44.5, 11.3));
    // The empty path takes in the whole volume, which places x.jpg, y.jpg and top.jpg, so 4
    // becomes 1.
    EXPECT_EQ(unplaced(), 1);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM files WHERE name = 'other.jpg' AND lat IS NULL")), 1);
}

TEST(VolumeBrowserSort, FoldersFirstThenByTheKey)
{
    using safety::BrowserEntry;
    auto folder = [](const char *label, qint64 size, qint64 date, qint64 total) {
        BrowserEntry e;
        e.type = BrowserEntry::Type::Folder;
        e.label = QString::fromLatin1(label);
        e.size = size;
        e.createdAt = date;
        e.total = total;
        return e;
    };
    // The type is left at its default, which must be the file type, since isFile() decides below
    // which text is compared.
    auto file = [](const char *name, qint64 size, std::optional<qint64> date, qint64 copies) {
        BrowserEntry e;
        e.name = QString::fromLatin1(name);
        e.size = size;
        e.createdAt = date;
        e.copies = copies;
        return e;
    };
    // The entries are mixed on purpose, and each key gives its own order: by size the files run b
    // (10), a (20), A (30), while by date, newest first, they run a (7), b (5), A (none).
    const QList<BrowserEntry> entries{file("b.jpg", 10, 5, 1), folder("Zeta", 1, 9, 7), file("A.jpg", 30, std::nullopt, 3),
                                      folder("alpha", 50, 1, 2), file("a.jpg", 20, 7, 2)};
    struct Case
    {
        safety::BrowserSort key;
        bool ascending;
        QStringList order;
    } cases[] = {
        // Character codes: capitals before small letters.
        {safety::BrowserSort::Name, true, {"Zeta", "alpha", "A.jpg", "a.jpg", "b.jpg"}},
        {safety::BrowserSort::Name, false, {"alpha", "Zeta", "b.jpg", "a.jpg", "A.jpg"}},
        {safety::BrowserSort::Size, true, {"Zeta", "alpha", "b.jpg", "a.jpg", "A.jpg"}},
        {safety::BrowserSort::Date, false, {"Zeta", "alpha", "a.jpg", "b.jpg", "A.jpg"}}, // no date counts as 0
        {safety::BrowserSort::Copies, true, {"alpha", "Zeta", "b.jpg", "a.jpg", "A.jpg"}}, // folders by total
    };
    for (const auto &c : cases) {
        // The sort works in place, so each case starts from a fresh copy of the mixed list.
        QList<BrowserEntry> sorted = entries;
        safety::sortBrowserEntries(sorted, c.key, c.ascending);
        QStringList got;
        for (const auto &e : sorted)
            got << (e.isFile() ? e.name : e.label);
        EXPECT_EQ(got, c.order) << int(c.key) << c.ascending;
    }
}

TEST(WindowSizeText, Boundaries)
{
    // The unit is chosen from the byte count before rounding: 1'048'575 is one byte short of a
    // megabyte, so it stays in KB and rounds up to "1024 KB". KB shows no decimals, MB one and GB
    // two, and zero bytes give an empty text.
    const std::pair<qint64, const char *> cases[] = {
        {0, ""},           {1, "1 B"},           {1023, "1023 B"},         {1024, "1 KB"},
        {1'048'575, "1024 KB"}, {1'048'576, "1.0 MB"}, {1'073'741'823, "1024.0 MB"}, {1'073'741'824, "1.00 GB"},
        {5'368'709'120, "5.00 GB"},
    };
    for (const auto &[bytes, text] : cases)
        EXPECT_EQ(fmtSize(bytes), QString::fromLatin1(text)) << bytes;
}

} // namespace
