#include "core/catalogue/catalogue.h"
#include "core/catalogue/search_index.h"
#include "core/search/search_queries.h"
#include "support/test_support.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

using namespace ombrisca;
using ombrisca::test::await;
using search::MatchedField;
using search::SearchHit;
using search::SearchMode;

namespace {

class SearchTest : public ::testing::Test
{
protected:
    void SetUp() override { db = catalogue::openCatalogue(dir.filePath(QStringLiteral("ombrisca.db"))); }

    void sql(const QString &text, const sql::Params &params = {}) { await(db->execute(text, params)); }
    qint64 addFile(const QString &name, const QVariant &createdAt = {}, const QVariant &description = {})
    {
        return await(db->execute(QStringLiteral("INSERT INTO files (hash, name, created_at, description) "
                                                "VALUES (?, ?, ?, ?)"),
                                 {QStringLiteral("h%1").arg(++m_files), name, createdAt, description}))
            .lastInsertId;
    }
    void addCopy(qint64 file, const QString &path, const QVariant &volume = 1, int status = 1,
                 const QString &device = QStringLiteral("1"))
    {
        sql(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, ?, ?, ?, ?)"),
            {file, device, path, status, volume});
    }
    QList<SearchHit> fast(const QString &text, SearchMode mode = SearchMode::Partial)
    {
        return await(db->run([&](sql::Connection &c) { return search::textSearch(c, text, mode, preference); }));
    }
    QList<SearchHit> plain(const QString &text, SearchMode mode = SearchMode::Partial)
    {
        return await(db->run([&](sql::Connection &c) { return search::plainTextSearch(c, text, mode, preference); }));
    }
    QStringList names(const QList<SearchHit> &hits)
    {
        QStringList out;
        for (const SearchHit &hit : hits)
            out << hit.name;
        return out;
    }

    QTemporaryDir dir;
    std::unique_ptr<Database> db;
    geo::DrivePreference preference;
    int m_files = 0;
};

// Where the two ways part, said as the user would see it.
std::string firstDifference(const QList<SearchHit> &fast, const QList<SearchHit> &plain)
{
    for (qsizetype i = 0; i < std::min(fast.size(), plain.size()); ++i) {
        if (!(fast[i] == plain[i]))
            return QStringLiteral("row %1: fast %2 (%3, path %4, tags %5, match %6) vs plain %7 (%8, path %9, tags "
                                  "%10, match %11)")
                .arg(i)
                .arg(fast[i].fileId)
                .arg(fast[i].name, fast[i].path, fast[i].tags, search::matchedFieldName(fast[i].matched))
                .arg(plain[i].fileId)
                .arg(plain[i].name, plain[i].path, plain[i].tags, search::matchedFieldName(plain[i].matched))
                .toStdString();
    }
    return QStringLiteral("fast has %1 hits, plain %2").arg(fast.size()).arg(plain.size()).toStdString();
}

// Texts made of the pieces that trip text searches up: letters whose case
// only Unicode folds, LIKE's wildcards and escape, both separators, blanks.
const char *const kPieces[] = {"a",   "A",  "b",   "é",   "É",  "ß", "SS", "ı",   "İ",  "K", "σ", "Σ", "ς",
                               "%",   "_",  "\\",  "/",   " ",  ".", "-",  "1",   "0",  "IMG", "img", "jpg",
                               "Ü",   "ü",  "😀",  "\"",  "*",  ":", "'",  "Roma", "ROMA", "x", "ab", "100"};

QString randomText(std::mt19937 &random, int most)
{
    QString text;
    const int count = 1 + int(random() % unsigned(most));
    for (int i = 0; i < count; ++i)
        text += QString::fromUtf8(kPieces[random() % std::size(kPieces)]);
    return text;
}

// Texts of one to four characters cut from the catalogue's own texts, so
// that most find something, across folder and name boundaries too.
QStringList queriesFrom(const QStringList &texts, std::mt19937 &random, int count)
{
    QStringList queries;
    while (queries.size() < count) {
        const QList<uint> chars = texts.at(qsizetype(random() % unsigned(texts.size()))).toUcs4();
        if (chars.isEmpty())
            continue;
        const qsizetype length = std::min<qsizetype>(1 + qsizetype(random() % 4), chars.size());
        const qsizetype at = qsizetype(random() % unsigned(chars.size() - length + 1));
        QString q = QString::fromUcs4(reinterpret_cast<const char32_t *>(chars.constData() + at), length);
        if (random() % 3 == 0)
            q = q.toUpper();
        queries << q;
    }
    return queries;
}

// The index and the plain query agree on every hit, field by field and in
// order: on rows written since the index last caught up and after it did,
// after edits of every kind, and on a catalogue whose index was built
// afterwards from rows written without it.
TEST_F(SearchTest, TheIndexedSearchFindsWhatThePlainQueryFinds)
{
    std::mt19937 random(20250301);
    sql(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from, is_backup) VALUES "
                       "(1, 'PC', '/', '/home/anna', 0), (2, 'Backup', '/media/b', '/media/b/Ombrisca', 1), "
                       "(3, 'Disco', 'C:\\', 'C:\\Foto', 0)"));
    preference.volumeIds = {1};
    preference.rootPattern = QStringLiteral("C%");
    QStringList texts;
    const auto fill = [&](int files) {
        for (int i = 0; i < files; ++i) {
            const QString name = randomText(random, 4) + (random() % 2 ? QStringLiteral(".jpg") : QString());
            const QVariant description = random() % 3 == 0 ? QVariant(randomText(random, 5)) : QVariant();
            // Some share a creation time, some have none.
            const QVariant created = random() % 8 == 0 ? QVariant() : QVariant(qint64(random() % 50) * 1000);
            const qint64 id = addFile(name, created, description);
            texts << name;
            if (description.isValid())
                texts << description.toString();
            for (int t = int(random() % 3); t > 0; --t) {
                const QString tag = randomText(random, 2);
                texts << tag;
                sql(QStringLiteral("INSERT OR IGNORE INTO tags (file_id, tag) VALUES (?, ?)"), {id, tag});
            }
            for (int k = int(random() % 4); k > 0; --k) {
                QString path;
                for (int folders = int(random() % 3); folders > 0; --folders)
                    path += randomText(random, 2) + QLatin1String(random() % 4 ? "/" : "\\");
                path += name;
                const int volume = int(random() % 4);
                addCopy(id, volume == 0 ? QString() : path, volume == 0 ? QVariant() : QVariant(volume),
                        int(random() % 3), QStringLiteral("d%1").arg(k));
                texts << path;
            }
        }
    };
    const auto compare = [&](const char *phase) {
        QStringList queries = queriesFrom(texts, random, 100);
        queries << QStringLiteral("100%") << QStringLiteral("IMG_1") << QStringLiteral("\\") << QStringLiteral("%")
                << QStringLiteral("_") << QStringLiteral("ROMA/") << QStringLiteral("a/IMG") << QStringLiteral("É")
                << QStringLiteral("SS") << QStringLiteral(" ") << QStringLiteral("nothing like it")
                << QStringLiteral("FERRAGOSTO") << QStringLiteral("qua ");
        for (const QString &q : queries) {
            SCOPED_TRACE(std::string(phase) + ": \"" + q.toStdString() + "\"");
            const QList<SearchHit> expected = plain(q);
            const QList<SearchHit> got = fast(q);
            ASSERT_TRUE(got == expected) << firstDifference(got, expected);
        }
        for (int n = 0; n < 40; ++n) {
            const QString name = texts.at(qsizetype(random() % unsigned(texts.size())));
            const QString q = n % 2 ? name.toUpper() : name;
            SCOPED_TRACE(std::string(phase) + " exact: \"" + q.toStdString() + "\"");
            const QList<SearchHit> expected = plain(q, SearchMode::Exact);
            ASSERT_TRUE(fast(q, SearchMode::Exact) == expected) << firstDifference(fast(q, SearchMode::Exact), expected);
        }
    };

    const auto catchUp = [&]() { await(db->run([](sql::Connection &c) { catalogue::catchUpSearchIndex(c); })); };
    fill(300);
    compare("new, written after the index");
    const qint64 found = plain(QStringLiteral("a")).size();
    EXPECT_GT(found, 30);
    EXPECT_LT(found, 300);
    catchUp();
    compare("new");

    // Edits of every kind, and a file written again under an id of its own.
    sql(QStringLiteral("UPDATE files SET name = 'Roma ' || name WHERE id % 7 = 0"));
    sql(QStringLiteral("UPDATE files SET description = NULL WHERE id % 5 = 0"));
    sql(QStringLiteral("UPDATE copies SET path = 'moved/' || path WHERE id % 6 = 0"));
    // A copy taken over by another file is found under that file.
    sql(QStringLiteral("UPDATE OR IGNORE copies SET file_id = file_id + 1 WHERE id % 8 = 0"));
    sql(QStringLiteral("DELETE FROM copies WHERE id % 9 = 0"));
    sql(QStringLiteral("UPDATE tags SET tag = upper(tag) WHERE file_id % 4 = 0"));
    sql(QStringLiteral("UPDATE OR IGNORE tags SET tag = 'Pasqua ' || tag WHERE file_id % 4 = 1"));
    sql(QStringLiteral(
        "INSERT OR IGNORE INTO tags (file_id, tag) SELECT id, 'Ferragosto' FROM files WHERE id % 10 = 3"));
    sql(QStringLiteral("DELETE FROM tags WHERE file_id % 3 = 0"));
    sql(QStringLiteral("DELETE FROM files WHERE id % 11 = 0"));
    sql(QStringLiteral("INSERT INTO files (id, hash, name) VALUES (11, 'again', 'Roma again.jpg')"));
    addCopy(11, QStringLiteral("moved/Roma again.jpg"));
    texts << QStringLiteral("Roma ") << QStringLiteral("moved/") << QStringLiteral("again") << QStringLiteral("Pasqua ")
          << QStringLiteral("Ferragosto");
    compare("edited");
    catchUp();
    compare("edited, caught up");

    // A catalogue of a program without the index: rows written meanwhile
    // are in the index once it is built, and the search works without it.
    await(db->run([](sql::Connection &c) {
        c.exec(QStringLiteral("DROP TRIGGER search_files_insert; DROP TRIGGER search_files_update; "
                              "DROP TRIGGER search_copies_insert; DROP TRIGGER search_copies_update; "
                              "DROP TRIGGER search_tags_insert; DROP TRIGGER search_tags_update; "
                              "DROP TABLE search_file_text; DROP TABLE search_file_paths; DROP TABLE search_file_tags; "
                              "DROP TABLE search_index_marks; DROP TABLE search_pending_files; "
                              "DROP TABLE search_pending_copies; DROP TABLE search_pending_tags"));
    }));
    fill(100);
    EXPECT_FALSE(await(db->run([](sql::Connection &c) { return catalogue::hasSearchIndex(c); })));
    compare("without index");
    await(db->run([](sql::Connection &c) { catalogue::ensureSearchIndex(c); }));
    EXPECT_TRUE(await(db->run([](sql::Connection &c) { return catalogue::hasSearchIndex(c); })));
    compare("index built later");
}

// Two-letter texts are found through the index (whole short names,
// descriptions and paths, and the pair at the very end of a longer text
// too), and results of thousands of files, read on several connections at
// once, come back as the plain query gives them: before and after the index
// catches up, and on a catalogue whose index lacks the short texts' lists.
TEST_F(SearchTest, TwoLetterTextsAndLargeResultsMatchThePlainQuery)
{
    sql(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from, is_backup) VALUES "
                       "(1, 'PC', '/', '/home/anna', 0), (2, 'Backup', '/media/b', '/media/b/Ombrisca', 1), "
                       "(3, 'Disco', 'C:\\', 'C:\\Foto', 0)"));
    preference.volumeIds = {1};
    preference.rootPattern = QStringLiteral("C%");
    // 9,000 files, with shared and missing creation times, one to four
    // copies on every kind of volume and state, a phone's among them, and
    // some tags.
    sql(QStringLiteral(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9000) "
        "INSERT INTO files (hash, name, created_at, description) SELECT 'g' || i, "
        "'IMG_' || i || CASE i % 5 WHEN 0 THEN '.MP4' ELSE '.jpg' END, "
        "CASE WHEN i % 13 = 0 THEN NULL ELSE (i * 7919) % 3000 END, "
        "CASE WHEN i % 17 = 0 THEN 'Cena di Natale' END FROM n"));
    sql(QStringLiteral(
        "INSERT INTO copies (file_id, device_id, path, status, volume_id) "
        "SELECT id, 'pc', (2010 + id % 12) || '/' || name, id % 3, 1 FROM files "
        "UNION ALL SELECT id, 'bk', 'Ombrisca/' || (2010 + id % 12) || '/' || name, (id / 3) % 3, 2 FROM files "
        "WHERE id % 2 = 0 "
        "UNION ALL SELECT id, 'disco', 'Foto\\' || name, 1, 3 FROM files WHERE id % 7 < 2 "
        "UNION ALL SELECT id, 'phone', '/DCIM/Camera/' || name, 1, NULL FROM files WHERE id % 3 = 0"));
    sql(QStringLiteral("INSERT INTO tags (file_id, tag) SELECT id, CASE id % 4 WHEN 0 THEN 'neve' "
                       "WHEN 1 THEN 'Mare' ELSE 'compleanno' END FROM files WHERE id % 6 = 0"));
    // The pair as a whole short text, in any case, and at the end of longer
    // ones only.
    addCopy(addFile(QStringLiteral("ne"), 10), QStringLiteral("x/ne"));
    addFile(QStringLiteral("Ne"), 20);
    addFile(QStringLiteral("xne"), 30);
    addFile(QStringLiteral("n"), 40, QStringLiteral("NE"));
    addCopy(addFile(QStringLiteral("z.jpg"), 50), QStringLiteral("ne"));
    addCopy(addFile(QStringLiteral("y.jpg"), 60), QStringLiteral("a/b/zNE"));
    addFile(QStringLiteral("σς.jpg"), 70);

    const QStringList partial = {"ne", "NE", "mp", "jp", "G_", "/2", "\\f", "zq", "ς.", "img", "camera", "2019"};
    const auto compare = [&](const char *phase) {
        for (const QString &q : partial) {
            SCOPED_TRACE(std::string(phase) + ": \"" + q.toStdString() + "\"");
            const QList<SearchHit> expected = plain(q);
            const QList<SearchHit> got = fast(q);
            ASSERT_TRUE(got == expected) << firstDifference(got, expected);
        }
        for (const QString &q : {QStringLiteral("NE"), QStringLiteral("n"), QStringLiteral("img_10.jpg")}) {
            SCOPED_TRACE(std::string(phase) + " exact: \"" + q.toStdString() + "\"");
            const QList<SearchHit> expected = plain(q, SearchMode::Exact);
            const QList<SearchHit> got = fast(q, SearchMode::Exact);
            ASSERT_TRUE(got == expected) << firstDifference(got, expected);
        }
    };
    compare("written after the index");
    await(db->run([](sql::Connection &c) { catalogue::catchUpSearchIndex(c); }));
    compare("caught up");
    // What the comparison stands on: the pair found in each place, and a
    // result far larger than one connection reads alone.
    const QStringList pairHits = names(fast(QStringLiteral("nE")));
    for (const char *name : {"ne", "Ne", "xne", "n", "z.jpg", "y.jpg"})
        EXPECT_TRUE(pairHits.contains(QString::fromUtf8(name))) << name;
    EXPECT_EQ(names(fast(QStringLiteral("ne"), SearchMode::Exact)), (QStringList{"Ne", "ne"}));
    EXPECT_GT(fast(QStringLiteral("img")).size(), 8000);
    // As the window runs it: on a read-only connection of its own.
    for (const QString &q : {QStringLiteral("nE"), QStringLiteral("img")})
        EXPECT_EQ(await(search::runTextSearch(*db, q, SearchMode::Partial, preference)), fast(q)) << q.toStdString();

    // The indexes of older programs, without the short texts' lists or
    // with the paths indexed by copy, are made again whole, the old table
    // gone.
    const auto tableExists = [&](const QString &name) {
        return await(db->run([name](sql::Connection &c) {
            return !c.query(QStringLiteral("SELECT 1 FROM sqlite_master WHERE name = ?"), {name}).isEmpty();
        }));
    };
    for (const char *older : {"DROP TABLE search_short_files; DROP TABLE search_short_copies",
                              "DROP TABLE search_file_paths; CREATE VIRTUAL TABLE search_path_text USING fts5(path, "
                              "content='copies', content_rowid='id', tokenize='trigram', detail=none); "
                              "INSERT INTO search_path_text (search_path_text) VALUES ('rebuild')"}) {
        SCOPED_TRACE(older);
        await(db->run([older](sql::Connection &c) { c.exec(QString::fromUtf8(older)); }));
        EXPECT_FALSE(await(db->run([](sql::Connection &c) { return catalogue::hasSearchIndex(c); })));
        await(db->run([](sql::Connection &c) { catalogue::ensureSearchIndex(c); }));
        EXPECT_TRUE(await(db->run([](sql::Connection &c) { return catalogue::hasSearchIndex(c); })));
        EXPECT_FALSE(tableExists(QStringLiteral("search_path_text")));
        compare("index made again");
    }

    // Names in a script of thousands of letters: past a few hundred first
    // characters the search reads every text instead, and finds the same.
    for (int i = 0; i < 450; ++i)
        addFile(QString(QChar(0x4E00 + i)) + QStringLiteral("qk"), 100 + i);
    await(db->run([](sql::Connection &c) { catalogue::catchUpSearchIndex(c); }));
    const QList<SearchHit> manyLetters = fast(QStringLiteral("QK"));
    EXPECT_EQ(manyLetters.size(), 450);
    const QList<SearchHit> expected = plain(QStringLiteral("QK"));
    EXPECT_TRUE(manyLetters == expected) << firstDifference(manyLetters, expected);
}

// The user's text means what was typed: "%", "_" and "\" are characters.
TEST_F(SearchTest, WildcardsInTheTextAreCharacters)
{
    for (const char *name : {"100%.jpg", "1000.jpg", "IMG_1.jpg", "IMGX1.jpg", "a\\b.jpg", "ab.jpg", "img_0001.jpg"})
        addCopy(addFile(QString::fromUtf8(name)), QStringLiteral("2019/") + QString::fromUtf8(name));
    const struct
    {
        const char *text;
        SearchMode mode;
        QStringList names;
    } cases[] = {
        {"100%", SearchMode::Partial, {"100%.jpg"}},
        {"IMG_1", SearchMode::Partial, {"IMG_1.jpg"}},
        {"G_", SearchMode::Partial, {"IMG_1.jpg", "img_0001.jpg"}},
        {"\\", SearchMode::Partial, {"a\\b.jpg"}},
        {"%", SearchMode::Partial, {"100%.jpg"}},
        {"IMG_0001.JPG", SearchMode::Exact, {"img_0001.jpg"}},
        {"IMG_0001", SearchMode::Exact, {}},
        {"img_%", SearchMode::Exact, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(names(fast(QString::fromUtf8(c.text), c.mode)), c.names);
        EXPECT_EQ(names(plain(QString::fromUtf8(c.text), c.mode)), c.names);
    }
}

// A hit's columns: the best copy (backup disk, then the profile's drive,
// then any, never a phone copy or a missing one), copies counted by volume
// with all phone copies once, safety, tags, what matched first; and the pin
// made of it, run as the window runs it.
TEST_F(SearchTest, AHitCarriesItsBestCopyCountsAndTags)
{
    sql(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from, is_backup) VALUES "
                       "(1, 'PC', '/', '/home/anna', 0), (2, 'Backup', '/media/b', '/media/b/Ombrisca', 1), "
                       "(3, 'Disco', '/media/d', '/Foto', 0)"));
    preference.volumeIds = {3};
    const qint64 a = addFile(QStringLiteral("mare.jpg"), 5000, QStringLiteral("Gita al mare"));
    addCopy(a, QStringLiteral("2019/mare.jpg"), 1, 1, QStringLiteral("1"));
    addCopy(a, QStringLiteral("2019/mare.jpg"), 3, 1, QStringLiteral("3"));
    addCopy(a, QStringLiteral("Ombrisca/2019/mare.jpg"), 2, 2, QStringLiteral("2")); // missing: not the best
    addCopy(a, QString(), QVariant(), 1, QStringLiteral("phone-1"));
    addCopy(a, QString(), QVariant(), 1, QStringLiteral("phone-2"));
    sql(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (?, 'viaggio'), (?, 'estate')"), {a, a});
    const qint64 b = addFile(QStringLiteral("b.jpg"), 9000);
    addCopy(b, QStringLiteral("Mare/b.jpg"), 1);
    addCopy(b, QStringLiteral("Ombrisca/Mare/b.jpg"), 2, 0, QStringLiteral("2"));
    const qint64 c = addFile(QStringLiteral("c.jpg"));
    sql(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (?, 'MARE')"), {c});
    const qint64 d = addFile(QStringLiteral("d.jpg"), 0, QStringLiteral("al mare"));
    addCopy(d, QString(), QVariant(), 1, QStringLiteral("phone-1"));

    const QList<SearchHit> hits = fast(QStringLiteral("MARE"));
    ASSERT_EQ(hits, plain(QStringLiteral("MARE"))) << firstDifference(hits, plain(QStringLiteral("MARE")));
    ASSERT_EQ(names(hits), (QStringList{"b.jpg", "mare.jpg", "d.jpg", "c.jpg"}));
    EXPECT_EQ(hits[0].matched, MatchedField::CopiesPath);
    EXPECT_EQ(hits[0].path, QStringLiteral("Ombrisca/Mare/b.jpg"));
    EXPECT_TRUE(hits[0].isSafe);
    EXPECT_EQ(hits[1].matched, MatchedField::Name);
    EXPECT_EQ(hits[1].path, QStringLiteral("2019/mare.jpg"));
    EXPECT_EQ(hits[1].bestVolumeId, 3);
    EXPECT_EQ(hits[1].scanFrom, QStringLiteral("/Foto"));
    EXPECT_EQ(hits[1].copies, 4); // three volumes and the phones once
    EXPECT_TRUE(hits[1].isSafe);  // a missing copy on the backup disk still counts
    EXPECT_EQ(hits[1].tags, QStringLiteral("estate|viaggio"));
    EXPECT_EQ(hits[2].matched, MatchedField::Description);
    EXPECT_EQ(hits[2].path, QString());
    EXPECT_EQ(hits[2].copies, 1);
    EXPECT_FALSE(hits[2].isSafe);
    EXPECT_EQ(hits[3].matched, MatchedField::Tag);
    EXPECT_EQ(hits[3].copies, 0);

    const QList<SearchHit> viaReader = await(search::runTextSearch(*db, QStringLiteral("MARE"), SearchMode::Partial,
                                                                   preference));
    EXPECT_EQ(viaReader, hits);
    paths::VolumeRoots roots;
    roots.insert(3, paths::VolumeRoot{QStringLiteral("/run/media/disco"), QStringLiteral("/run/media/disco/Foto")});
    const geo::Pins pins = search::searchPins(hits, roots);
    ASSERT_EQ(pins.size(), 4);
    EXPECT_EQ(pins[1]->path, QStringLiteral("/run/media/disco/Foto/2019/mare.jpg"));
    EXPECT_EQ(pins[1]->id, QStringLiteral("h1"));
    EXPECT_EQ(pins[1]->tags, (QStringList{"estate", "viaggio"}));
    EXPECT_EQ(pins[1]->createdAt, 5000);
    EXPECT_EQ(pins[1]->lat, 0);
    EXPECT_EQ(pins[1]->lng, 0);
    EXPECT_EQ(pins[2]->createdAt, std::nullopt); // created at 0: no date
    EXPECT_EQ(pins[2]->description, QStringLiteral("al mare"));
    EXPECT_EQ(pins[3]->tags, (QStringList{"MARE"}));
    EXPECT_EQ(pins[3]->mediaType, QStringLiteral("other"));
}

TEST(SearchText, CommandsAreNoSearches)
{
    for (const char *text : {"#nosafe", " #NoSafe ", "#log1", "#log7"})
        EXPECT_TRUE(search::isSearchCommand(QString::fromUtf8(text))) << text;
    for (const char *text : {"#log", "#logx", "nosafe", "#nosafe please"})
        EXPECT_FALSE(search::isSearchCommand(QString::fromUtf8(text))) << text;
}

} // namespace
