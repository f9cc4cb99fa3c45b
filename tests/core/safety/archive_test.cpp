/*
 * Runs catalogue exports and imports, and the smaller tags and descriptions archive, against real
 * SQLite files and ZIP archives in a temporary profile. ArchiveTest seeds three files and wraps
 * the app's coroutines in blocking helpers, so a test reads as export, change, import, compare.
 * The comparison rests on a text dump of the catalogue's rows, taken from the running app or from
 * a database file. Refusals go through one helper that also checks that nothing changed and
 * nothing was left on disk. TagsArchiveTest builds on the same seeded catalogue, and the flow
 * tests replace the user's dialogs with scripted answers.
 */
#include "core/catalogue/catalogue.h"
#include "core/geo/pin_loader.h"
#include "core/safety/archive_flows.h"
#include "core/safety/catalogue_archive.h"
#include "core/safety/password_strength.h"
#include "core/safety/tags_archive.h"
#include "core/safety/zip_archive.h"
#include "safety_fixture.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtEndian>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace ombrisca;
using namespace ombrisca::safety;
using ombrisca::test::await;

namespace {

// A file that is missing or cannot be opened gives an empty array, the same as an empty file, so a
// result is only telling when it is compared with content known not to be empty.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every row the user's catalogue is made of, as text.
QString rowsOf(sql::Connection &c)
{
    // Two catalogues count as equal in these tests when this text is equal. Settings are part of
    // it, so an import has to bring those back as well as files and tags.
    QStringList lines;
    for (const char *table : {"files", "copies", "volumes", "tags", "settings"}) {
        // Sorting by the first two columns keeps the text from depending on the order in which
        // SQLite happens to store the rows, which may differ between a catalogue and its copy. The
        // table name is put into the statement because SQL cannot bind one as a parameter.
        for (const sql::Row &row : c.query(QStringLiteral("SELECT * FROM %1 ORDER BY 1, 2").arg(QLatin1String(table)))) {
            QStringList values;
            for (int i = 0; i < row.size(); ++i)
                values << row.at(i).toString();
            // The table name leads each line, as in "tags:…|…", so equal values in two tables
            // still give different lines.
            lines << QLatin1String(table) + QLatin1Char(':') + values.join(QLatin1Char('|'));
        }
    }
    return lines.join(QLatin1Char('\n'));
}

// Opens the file read-only, so looking at a kept copy or an extracted catalogue does not alter it
// before a later check.
QString rowsOfFile(const QString &path)
{
    auto c = sql::Connection::open(path, {.readOnly = true});
    return rowsOf(*c);
}

// Looks along the PATH. Tests that start 7-Zip ask this first and either skip or leave out the
// 7-Zip part.
bool have7z()
{
    return !QStandardPaths::findExecutable(QStringLiteral("7z")).isEmpty();
}

// Returns the tool's exit code, or -1 when it crashed, so a comparison with 0 catches both kinds
// of failure. The output, when asked for, holds standard output and standard error together.
int run7z(const QStringList &args, QByteArray *output = nullptr)
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(QStringLiteral("7z"), args);
    tool.waitForFinished(60'000);
    if (output)
        *output = tool.readAll();
    return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
}

// 7-Zip's own ZIP archive of `file`, encrypted the way `method` says
// ("AES256", "ZipCrypto").
bool sevenZipArchive(const QString &zip, const QString &file, const QString &method, const QString &password)
{
    QByteArray said;
    // 7-Zip wants a switch and its value in one argument: a password passed on its own would be
    // taken for a file name. The entry is named after the last part of the file's path, so callers
    // name the file ombrisca.db when the archive is to be imported.
    const int status = run7z({QStringLiteral("a"), QStringLiteral("-tzip"), QStringLiteral("-mem=") + method,
                              QStringLiteral("-p") + password, zip, file},
                             &said);
    if (status != 0)
        ADD_FAILURE() << said.toStdString();
    return status == 0;
}

// Answers as a test says, and remembers what it was told.
class ScriptedArchivePrompts : public ArchivePrompts
{
public:
    // No value means the user cancelled, while an empty string means going on without a password.
    // The flows treat the two differently: the first ends an export before anything is written.
    std::optional<QString> password;
    bool confirm = true;
    std::optional<QString> file;
    // Questions in the order they came. It is never cleared here, so a test that checks a later
    // flow clears it first.
    QStringList asked;
    QStringList shown; // "name: text"

    QCoro::Task<std::optional<QString>> askBackupPassword(bool forExport) override
    {
        asked << (forExport ? QStringLiteral("password export") : QStringLiteral("password import"));
        // The scripted answer stays in place, so the same prompts object can answer several flows
        // in a row.
        co_return std::optional<QString>(password); // a copy: the task takes what it returns
    }
    QCoro::Task<bool> confirmReplaceCatalogue() override
    {
        asked << QStringLiteral("confirm");
        co_return confirm;
    }
    QCoro::Task<std::optional<QString>> pickArchive(ArchiveKind kind) override
    {
        asked << (kind == ArchiveKind::Catalogue ? QStringLiteral("pick zip") : QStringLiteral("pick tags"));
        co_return std::optional<QString>(file);
    }
    QCoro::Task<> showMessage(QString name, QString, QString text) override
    {
        // The second string is dropped, so the tests hold the flows to the message's name and text
        // alone.
        shown << name + QStringLiteral(": ") + text;
        co_return;
    }
};

// Gives each test a catalogue of three files and the helpers to export, import and compare it.
// Since exports and kept copies land in the profile's data folder, the helpers judge an import by
// the database rows and by the files found there.
class ArchiveTest : public test::SafetyFixture
{
protected:
    void SetUp() override
    {
        SafetyFixture::SetUp();
        // The files are equally long but filled with different letters, so their hashes differ.
        // The tags archive refers to files by hash and could not tell them apart otherwise.
        catalogue({{QStringLiteral("a.jpg"), QByteArray(3000, 'a')},
                   {QStringLiteral("b.jpg"), QByteArray(3000, 'b')},
                   {QStringLiteral("c.jpg"), QByteArray(3000, 'c')}});
        exec("INSERT INTO tags (file_id, tag) SELECT id, 'mare' FROM files");
        // Only a.jpg has a description and a position, so a fresh catalogue has one pin on the map
        // and one description to export.
        exec("UPDATE files SET description = 'al mare', lat = 45.5, lng = 9.2 WHERE name = 'a.jpg'");
    }

    void exec(const char *sqlText) { await(app.db()->execute(QString::fromUtf8(sqlText))); }
    // Reads through the app's own database, so it sees what the running app sees, including
    // commits still in the journal and the catalogue put in place by an import.
    QString rows() { return await(app.db()->run([](sql::Connection &c) { return rowsOf(c); })); }
    QString dataDir() const { return profile.dataDir(); }
    QStringList dataFiles(const QString &pattern) const
    {
        // Hidden files have to be asked for: the import's working files start with a dot, and
        // without this flag the ".ombrisca*" pattern would find nothing even when some were left
        // behind.
        return QDir(dataDir()).entryList({pattern}, QDir::Files | QDir::Hidden);
    }
    // Everything an import could leave behind besides the catalogue itself.
    QStringList leftovers() const
    {
        return dataFiles(QStringLiteral(".ombrisca*")) + dataFiles(QStringLiteral("*.before-import-*"));
    }
    QString exportWith(const QString &password)
    {
        return await(app.catalogueArchive().exportDatabase(ArchivePassword(password)));
    }
    CatalogueImport importWith(const QString &path, const QString &password)
    {
        return await(app.catalogueArchive().importDatabase(path, ArchivePassword(password)));
    }
    // An import that must fail and change nothing: returns its message.
    QString refusedImport(const QString &path, const QString &password)
    {
        // The rows are read before and after, and the folder must hold no working file and no kept
        // copy. A kept copy from an earlier successful import would fail that check, so in any
        // test the refusals come before the first import that succeeds.
        const QString before = rows();
        QString message;
        try {
            importWith(path, password);
            // An accepted import is reported here and the method still returns, with an empty
            // message, so the caller's check on the text fails too. An exception of another type
            // is not caught and ends the test.
            ADD_FAILURE() << "import of " << path.toStdString() << " was accepted";
        } catch (const ArchiveError &e) {
            message = QString::fromUtf8(e.what());
        }
        EXPECT_EQ(rows(), before);
        EXPECT_EQ(leftovers(), QStringList());
        return message;
    }
    QString makeZip(const QString &name, const QString &entry, const QByteArray &content, const QString &password = {})
    {
        // Entry name and content are chosen freely, so a test can pair the right name with wrong
        // content or the other way round. The archive goes to the profile's root, and the path to
        // use is the one returned.
        return zip_archive::writeNewArchive(profile.root() + QLatin1Char('/') + name, entry, {.file = {}, .bytes = content},
                                            ArchivePassword(password));
    }
};

TEST(PasswordStrengthTest, FollowsTheTableInOrder)
{
    // The cases sit close to the steps of the scale. "Ab1!x" with five characters scores 0 and
    // "Ab1!xy" with six scores 1; "Abcdefgh1" with nine scores 2 and "Abcdefgh12" with ten scores
    // 3. Fourteen capitals alone stay at 1, so length does not make up for using one kind of
    // character.
    const struct
    {
        const char *password;
        int score;
        const char *label;
        PasswordStrength::Colour colour;
    } cases[] = {
        {"", 0, "Nessuna protezione — il file sarà leggibile da chiunque", PasswordStrength::Colour::Red},
        {"abc", 0, "Troppo corta (min. 8 caratteri)", PasswordStrength::Colour::Red},
        {"Ab1!x", 0, "Troppo corta (min. 8 caratteri)", PasswordStrength::Colour::Red},
        {"Ab1!xy", 1, "Debole — aggiungi cifre, maiuscole o simboli", PasswordStrength::Colour::Orange},
        {"Ab1!xyz", 1, "Debole — aggiungi cifre, maiuscole o simboli", PasswordStrength::Colour::Orange},
        {"abcdefgh", 1, "Debole — aggiungi cifre, maiuscole o simboli", PasswordStrength::Colour::Orange},
        {"ABCDEFGHIJKLMN", 1, "Debole — aggiungi cifre, maiuscole o simboli", PasswordStrength::Colour::Orange},
        {"Abcdefg1", 2, "Sufficiente", PasswordStrength::Colour::Yellow},
        {"abcdefghijk9", 2, "Sufficiente", PasswordStrength::Colour::Yellow},
        {"Abcdefgh1", 2, "Sufficiente", PasswordStrength::Colour::Yellow},
        {"Abcdefgh12", 3, "Robusta ✓", PasswordStrength::Colour::Green},
        {"Abcdefg1!x", 3, "Robusta ✓", PasswordStrength::Colour::Green},
        {"ab cd ef 9!", 3, "Robusta ✓", PasswordStrength::Colour::Green},
    };
    for (const auto &c : cases) {
        const PasswordStrength strength = passwordStrength(QString::fromUtf8(c.password));
        EXPECT_EQ(strength.score, c.score) << c.password;
        EXPECT_EQ(strength.label, QString::fromUtf8(c.label)) << c.password;
        EXPECT_EQ(strength.colour, c.colour) << c.password;
    }
}

TEST_F(ArchiveTest, RoundTripWithAndWithoutPasswordRestoresEveryRow)
{
    // Pins are switched on because this test also checks that the map's list follows the import
    // without being refreshed by hand.
    app.pins().showsPins = true;
    // The second round starts from the catalogue the first one restored, so it also shows that an
    // import leaves something that can be exported again.
    for (const QString &password : {QStringLiteral("Segreto-123"), QString()}) {
        const QString original = rows();
        const QString path = exportWith(password);
        EXPECT_TRUE(QFileInfo(path).fileName().startsWith(QStringLiteral("ombrisca_db_")));
        // The made-up name "x" gives both sides the same form: absolutePath drops the last part,
        // leaving the data folder in each case.
        EXPECT_EQ(QFileInfo(path).absolutePath(), QFileInfo(dataDir() + QStringLiteral("/x")).absolutePath());
        {
            // One entry, encrypted exactly when there is a password.
            zip_archive::Reader reader(path, ArchivePassword(password));
            EXPECT_TRUE(reader.entrySize(QStringLiteral("ombrisca.db")));
            // The bound of 1 << 30 bytes, 1 GiB, is far above the size of this small catalogue, so
            // the refusal comes from the missing password and not from the size.
            if (!password.isEmpty())
                EXPECT_THROW(zip_archive::Reader(path, ArchivePassword()).readEntry(QStringLiteral("ombrisca.db"), 1 << 30),
                             ArchiveError);
        }
        // Rows are deleted, added and altered, so the import has to undo each kind of change. An
        // import that merged instead of replacing would leave the 'dopo' tags behind.
        exec("DELETE FROM copies WHERE id = (SELECT min(id) FROM copies)");
        exec("DELETE FROM files WHERE name = 'b.jpg'");
        exec("INSERT INTO tags (file_id, tag) SELECT id, 'dopo' FROM files");
        exec("UPDATE files SET lat = 41.9, lng = 12.5 WHERE name = 'c.jpg'");
        const QString changed = rows();
        // Without a real difference the comparison after the import would pass even if the import
        // did nothing.
        ASSERT_NE(changed, original);
        await(app.pins().refreshPinsFromDb());
        // a.jpg has its position from SetUp and c.jpg has just been given one, which makes two.
        // After the import c.jpg loses it again and one pin is left.
        ASSERT_EQ(app.pins().gpsPins->size(), 2);

        const CatalogueImport done = importWith(path, password);
        EXPECT_EQ(rows(), original);
        // The replaced catalogue is kept whole under its second name.
        EXPECT_TRUE(QFileInfo(done.keptCopy).fileName().startsWith(QStringLiteral("ombrisca.db.before-import-")));
        EXPECT_EQ(rowsOfFile(done.keptCopy), changed);
        // The lists follow at once.
        EXPECT_EQ(app.pins().gpsPins->size(), 1);
        // Only the working files are looked for here, because the kept copy is meant to be in the
        // folder at this point.
        EXPECT_EQ(dataFiles(QStringLiteral(".ombrisca*")), QStringList());
        QFile::remove(done.keptCopy);
    }
    // The catalogue goes on working after the swap.
    exec("INSERT INTO tags (file_id, tag) SELECT id, 'ancora' FROM files");
    // One tag for each of the three files, b.jpg included, which had been deleted before the
    // import.
    EXPECT_EQ(count(QStringLiteral("SELECT count(*) FROM tags WHERE tag = 'ancora'")), 3);
}

TEST_F(ArchiveTest, ExportsInTheSameSecondKeepBothAndWritesDuringExportDoNotTearIt)
{
    // A QCoro task starts running when it is called, so the export has already reached its first
    // wait when the loop below begins. It is awaited only after all fifty inserts have been
    // launched.
    auto first = app.catalogueArchive().exportDatabase(ArchivePassword());
    // Queued behind the export's checkpoint: they land in the journal while
    // the file is read.
    for (int i = 0; i < 50; ++i)
        async::launch(
            [](Database *db, int n) -> QCoro::Task<> {
                // The lambda gets the database and the number as parameters, not captures. A
                // coroutine keeps its parameters in its own frame, while captures would disappear
                // with the temporary lambda while the insert is still waiting.
                co_await db->execute(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (?, ?)"),
                                     sql::params(1, QStringLiteral("t%1").arg(n)));
            }(app.db(), i),
            QStringLiteral("test"));
    const QString a = await(std::move(first));
    const QString b = exportWith(QString());
    // The two exports can fall within the same second, so the second must find another name and
    // not write over the first.
    EXPECT_NE(a, b);
    EXPECT_TRUE(QFileInfo::exists(a));
    EXPECT_TRUE(QFileInfo::exists(b));
    QTemporaryDir out;
    const QString db = out.filePath(QStringLiteral("x.db"));
    QFile file(db);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(zip_archive::Reader(a, ArchivePassword()).readEntry(QStringLiteral("ombrisca.db"), 1 << 30));
    // Closing writes out what QFile still holds in its buffer. SQLite opens the file by name right
    // after and would otherwise see it cut short.
    file.close();
    auto c = sql::Connection::open(db, {.readOnly = true});
    // A sound database answers with the single row "ok". A file read while its pages were being
    // changed would mix old and new pages and give a list of problems here.
    EXPECT_EQ(c->query(QStringLiteral("PRAGMA integrity_check")).first().at(0).toString(), QStringLiteral("ok"));
}

// Another program reading the catalogue keeps the journal from being
// emptied: the export then takes a copy of its snapshot, with every commit.
TEST_F(ArchiveTest, ExportHoldsEveryCommitWhileAnotherProgramReads)
{
    exec("INSERT INTO tags (file_id, tag) VALUES (1, 'prima')");
    auto reader = sql::Connection::open(app.db()->path(), {.readOnly = true});
    reader->exec(QStringLiteral("BEGIN"));
    // In SQLite a plain BEGIN takes no snapshot yet; the first read does. This query is therefore
    // what pins the reader to the state before 'dopo' and keeps the journal from being emptied.
    reader->query(QStringLiteral("SELECT count(*) FROM tags"));
    // Committed after the reader's snapshot, so this row stays in the journal for as long as the
    // reader holds on. An export of the main database file alone would lack it.
    exec("INSERT INTO tags (file_id, tag) VALUES (1, 'dopo')");
    const QString path = exportWith(QString());
    // The reader lets go only after the export has finished. Ending its transaction sooner would
    // let the journal be emptied and the test would miss the case it is about.
    reader->exec(QStringLiteral("COMMIT"));
    QTemporaryDir out;
    const QString db = out.filePath(QStringLiteral("x.db"));
    ASSERT_TRUE(test::writeFile(db, zip_archive::Reader(path, ArchivePassword()).readEntry(QStringLiteral("ombrisca.db"), 1 << 30)));
    EXPECT_EQ(rowsOfFile(db), rows());
    EXPECT_EQ(dataFiles(QStringLiteral(".ombrisca*")), QStringList());
}

TEST_F(ArchiveTest, RefusedArchivesChangeNothing)
{
    const QString encrypted = exportWith(QStringLiteral("Segreto-123"));
    const QString notZip = profile.root() + QStringLiteral("/notes.zip");
    test::writeFile(notZip, "just some text, no archive at all");
    // The "short" case holds 13 bytes that match the start of SQLite's 16-byte header, so a check
    // has to look at the length as well as the text. The "other" case is a real catalogue whose
    // entry sits in a folder, which shows that the entry name must match whole.
    const struct
    {
        QString path;
        QString password;
        const char *message;
    } cases[] = {
        {encrypted, QStringLiteral("sbagliata"), "password errata"},
        {encrypted, QString(), "protetto da una password"},
        {makeZip(QStringLiteral("text.zip"), QStringLiteral("ombrisca.db"), QByteArray("hello, this is no database at all")),
         QString(), "Il file non è un database SQLite valido"},
        {makeZip(QStringLiteral("short.zip"), QStringLiteral("ombrisca.db"), QByteArray("SQLite format")), QString(),
         "Il file non è un database SQLite valido"},
        {makeZip(QStringLiteral("other.zip"), QStringLiteral("photos/ombrisca.db"), readAll(app.db()->path())),
         QString(), "File ombrisca.db non trovato nel backup"},
        {notZip, QString(), "non è un archivio ZIP"},
    };
    // A part of the message is enough, since the rest of the wording may vary. The second import
    // in the failure text runs only when the check has failed.
    for (const auto &c : cases)
        EXPECT_TRUE(refusedImport(c.path, c.password).contains(QString::fromUtf8(c.message)))
            << c.path.toStdString() << ": " << refusedImport(c.path, c.password).toStdString();
}

TEST_F(ArchiveTest, RefusesCataloguesThatAreNewerForeignOrDamaged)
{
    QTemporaryDir work;
    // Makes an archive of the current catalogue after one change to it. The change is made on a
    // copy, so the running catalogue stays good and refusedImport can compare it before and after.
    const auto catalogueCopy = [&](const QString &name, const std::function<void(sql::Connection &)> &change) {
        const QString path = work.filePath(QStringLiteral("ombrisca.db"));
        // VACUUM INTO refuses to write over a database that is already there, and every call uses
        // the same path.
        QFile::remove(path);
        await(app.db()->run([path](sql::Connection &c) { c.exec(QStringLiteral("VACUUM INTO '%1'").arg(path)); }));
        {
            // The inner block closes the connection before the file is read. Until then the change
            // could still be on its way into the file, and the archive would hold the unchanged
            // catalogue.
            auto c = sql::Connection::open(path, {});
            change(*c);
        }
        return makeZip(name, QStringLiteral("ombrisca.db"), readAll(path));
    };
    // The number has to lie above the newest catalogue version the program accepts. When that
    // version reaches 7, this one must go up too.
    const QString newer = catalogueCopy(QStringLiteral("newer.zip"), [](sql::Connection &c) { c.setUserVersion(7); });
    EXPECT_TRUE(refusedImport(newer, {}).contains(QStringLiteral("versione più recente")));

    const QString foreign = catalogueCopy(QStringLiteral("foreign.zip"), [](sql::Connection &c) {
        // The rest of the database stays valid, so the refusal has to come from the check on the
        // tables, and its message names the missing one.
        c.exec(QStringLiteral("DROP TABLE copies"));
    });
    EXPECT_TRUE(refusedImport(foreign, {}).contains(QStringLiteral("mancano: copies")));

    // An index that no longer matches its table: only the full check sees it.
    const QString damaged = catalogueCopy(QStringLiteral("damaged.zip"), [](sql::Connection &c) {
        c.exec(QStringLiteral("PRAGMA writable_schema=ON"));
        // The index is filled with names first, and only then is its stored definition changed to
        // the size column. On the next opening SQLite takes the entries for sizes, and they match
        // no row. The order matters: an index created on size from the start would be correct.
        c.exec(QStringLiteral("CREATE INDEX idx_files_name_test ON files (name)"));
        c.exec(QStringLiteral("UPDATE sqlite_schema SET sql = 'CREATE INDEX idx_files_name_test ON files (size)' "
                              "WHERE name = 'idx_files_name_test'"));
    });
    {
        // Without the index rewrite the copy would be fine: make sure the
        // quick check alone passes, so the test is about the full check.
        QTemporaryDir probe;
        const QString path = probe.filePath(QStringLiteral("p.db"));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(zip_archive::Reader(damaged, ArchivePassword()).readEntry(QStringLiteral("ombrisca.db"), 1 << 30));
        f.close();
        // Opened as immutable, so SQLite takes no locks and looks for no journal: the probe judges
        // only the bytes that came out of the archive.
        auto c = sql::Connection::open(path, {.immutable = true});
        // In SQLite quick_check leaves out the comparison of index entries with their table, and
        // integrity_check makes it. These are assertions because the refusal below would prove
        // little if the damage were of another kind.
        ASSERT_EQ(c->query(QStringLiteral("PRAGMA quick_check")).first().at(0).toString(), QStringLiteral("ok"));
        ASSERT_NE(c->query(QStringLiteral("PRAGMA integrity_check")).first().at(0).toString(), QStringLiteral("ok"));
    }
    EXPECT_TRUE(refusedImport(damaged, {}).contains(QStringLiteral("danneggiato")));
}

// The way out the damaged-catalogue message names: an import puts a good
// catalogue in the place of one that no longer opens, and keeps that one.
TEST_F(ArchiveTest, AnImportReplacesACatalogueThatNoLongerOpens)
{
    const QString original = rows();
    const QString archive = exportWith(QStringLiteral("Segreto-123"));
    // This profile has to exist before the default catalogue path is asked for below, as that path
    // must lead to the broken file written here.
    test::TempProfile other;
    QDir().mkpath(other.dataDir());
    QByteArray broken = readAll(app.db()->path());
    // Bytes 4096 to 12287 are overwritten and the file keeps its length. The first 4096 bytes,
    // with SQLite's header, stay as they were, so the file still looks like a database but its
    // content cannot be read.
    broken.replace(4096, 8192, QByteArray(8192, '\x5a'));
    ASSERT_TRUE(test::writeFile(other.dataDir() + QStringLiteral("/ombrisca.db"), broken));
    Ombrisca damaged;
    damaged.setDb(catalogue::openCatalogue(catalogue::defaultCataloguePath()));
    damaged.setPrefs(std::make_unique<DbPrefs>(*damaged.db()));
    damaged.onHostCreated(Ombrisca::StartupScan::Off);
    // Shows that the catalogue really is unusable before the import; otherwise the test would only
    // repeat an ordinary replacement.
    EXPECT_THROW(await(damaged.db()->query(QStringLiteral("SELECT count(*) FROM files"))), sql::SqlError);

    const CatalogueImport done =
        await(damaged.catalogueArchive().importDatabase(archive, ArchivePassword(QStringLiteral("Segreto-123"))));
    EXPECT_EQ(await(damaged.db()->run([](sql::Connection &c) { return rowsOf(c); })), original);
    // Compared byte by byte, because a broken catalogue cannot be queried for its rows.
    EXPECT_EQ(readAll(done.keptCopy), broken);
    damaged.onHostDestroyed();
}

TEST_F(ArchiveTest, RefusesEntriesLargerThanTheBound)
{
    for (const QString &password : {QString(), QStringLiteral("Segreto-123")}) {
        const QString path = exportWith(password);
        const ArchivePassword key(password);
        zip_archive::Reader reader(path, key);
        const qint64 size = *reader.entrySize(QStringLiteral("ombrisca.db"));
        // The bound is inclusive: an entry of exactly that size is read, and one byte less is
        // refused.
        EXPECT_THROW(reader.readEntry(QStringLiteral("ombrisca.db"), size - 1), ArchiveError);
        const QByteArray streamed = reader.readEntry(QStringLiteral("ombrisca.db"), size);
        EXPECT_EQ(streamed, readAll(app.db()->path()));
        // Written whole into a file: the same bytes, the same bound.
        QTemporaryFile file;
        ASSERT_TRUE(file.open());
        EXPECT_THROW(reader.extractEntry(QStringLiteral("ombrisca.db"), size - 1, file.handle()), ArchiveError);
        // Extracted into the same file after the refused attempt, so the comparison that follows
        // also shows that the failed try left no stray bytes in it.
        EXPECT_EQ(reader.extractEntry(QStringLiteral("ombrisca.db"), size, file.handle()), size);
        EXPECT_EQ(readAll(file.fileName()), streamed);
        QFile::remove(path);
    }
}

// The archive's data and its directory are outside input: a changed byte, or
// a size that is not the content's, is refused whether the entry is
// encrypted or not, and the catalogue stays as it was.
TEST_F(ArchiveTest, RefusesDamagedDataAndSizesThatDoNotMatch)
{
    // The entry's uncompressed size, in its local header and in the
    // directory alike (so the ZIP library finds them consistent).
    const auto withSize = [](QByteArray zip, qint64 change) {
        // Adds the change to the 32-bit little-endian size stored at the given offset. The sum is
        // made in 64 bits, so -1 works on the unsigned value: a size of 3000 becomes 2999.
        const auto patch = [&zip, change](qsizetype at) {
            quint32 size = qFromLittleEndian<quint32>(zip.constData() + at);
            qToLittleEndian<quint32>(quint32(qint64(size) + change), zip.data() + at);
        };
        // In the ZIP format the uncompressed size is 22 bytes into the local header, which starts
        // the archive, and 24 bytes into the directory header, which is found by its signature.
        // With one entry there is one of each to change.
        patch(22);
        patch(zip.indexOf(QByteArray("PK\x01\x02", 4)) + 24);
        return zip;
    };
    // Ours without and with a password, and 7-Zip's, whose entries carry
    // no CRC (the authentication code covers the data, not the size).
    QList<std::pair<QString, QByteArray>> archives;
    for (const QString &password : {QString(), QStringLiteral("Segreto-123")}) {
        const QString path = exportWith(password);
        archives.append({password, readAll(path)});
        QFile::remove(path);
    }
    QTemporaryDir work;
    // Without 7-Zip the test still runs on our own two archives and does not skip.
    if (have7z()) {
        const QString copy = work.filePath(QStringLiteral("ombrisca.db"));
        ASSERT_TRUE(QFile::copy(app.db()->path(), copy));
        const QString theirs = work.filePath(QStringLiteral("theirs.zip"));
        ASSERT_TRUE(sevenZipArchive(theirs, copy, QStringLiteral("AES256"), QStringLiteral("Altra-456")));
        archives.append({QStringLiteral("Altra-456"), readAll(theirs)});
    }
    for (const auto &[password, good] : archives) {
        QByteArray flipped = good;
        // With a single entry, the middle of the archive falls in the entry's data, away from the
        // headers at both ends. The exclusive or turns one bit over, so the byte is sure to change
        // whatever it was, for example 0x41 to 0x61.
        flipped[good.size() / 2] = char(flipped[good.size() / 2] ^ 0x20);
        const QList<std::pair<const char *, QByteArray>> cases = {
            {"a changed byte", flipped},
            {"a smaller size", withSize(good, -1)},
            {"a larger size", withSize(good, +1)},
        };
        for (const auto &[what, bytes] : cases) {
            const QString bad = profile.root() + QStringLiteral("/bad.zip");
            ASSERT_TRUE(test::writeFile(bad, bytes));
            // The password is the right one in each case, so the message has to speak of damaged
            // data and not of a wrong password.
            EXPECT_TRUE(refusedImport(bad, password).contains(QStringLiteral("dati dell'archivio sono danneggiati")))
                << what << ", password " << password.toStdString() << ": "
                << refusedImport(bad, password).toStdString();
        }
    }
}

TEST_F(ArchiveTest, SevenZipOpensOurArchivesAndWeImportItsOwn)
{
    if (!have7z())
        GTEST_SKIP() << "7z is not installed";
    const QString original = rows();
    const QString ours = exportWith(QStringLiteral("Segreto-123"));
    QTemporaryDir out;
    QByteArray said;
    ASSERT_EQ(run7z({QStringLiteral("x"), QStringLiteral("-y"), QStringLiteral("-pSegreto-123"),
                     QStringLiteral("-o") + out.path(), ours},
                    &said),
              0)
        << said.toStdString();
    EXPECT_EQ(rowsOfFile(out.filePath(QStringLiteral("ombrisca.db"))), original);
    EXPECT_NE(run7z({QStringLiteral("t"), QStringLiteral("-pwrong"), ours}), 0);

    // 7-Zip's own AES-256 archive of a catalogue named as ours.
    const QString theirs = out.filePath(QStringLiteral("theirs.zip"));
    ASSERT_TRUE(sevenZipArchive(theirs, out.filePath(QStringLiteral("ombrisca.db")), QStringLiteral("AES256"),
                                QStringLiteral("Altra-456")));
    // Emptying the catalogue first means the final comparison can only succeed if the import
    // really brought the rows back.
    exec("DELETE FROM files");
    // The wrong password is tried before the right one, because refusedImport expects no kept copy
    // in the data folder.
    EXPECT_TRUE(refusedImport(theirs, QStringLiteral("Segreto-123")).contains(QStringLiteral("password errata")));
    importWith(theirs, QStringLiteral("Altra-456"));
    EXPECT_EQ(rows(), original);

    // The older ZIP encryption, which the ZIP library reads piece by piece.
    const QString older = out.filePath(QStringLiteral("older.zip"));
    ASSERT_TRUE(sevenZipArchive(older, out.filePath(QStringLiteral("ombrisca.db")), QStringLiteral("ZipCrypto"),
                                QStringLiteral("Altra-456")));
    exec("DELETE FROM files");
    importWith(older, QStringLiteral("Altra-456"));
    EXPECT_EQ(rows(), original);
}

// The import harness, killed at each step of an import: the program starts
// afterwards on a whole catalogue, the old one before the swap and the new
// one after it.
TEST_F(ArchiveTest, AKillAtAnyStepOfTheImportLeavesAWholeCatalogue)
{
    const QString original = rows();
    const QString archive = exportWith(QStringLiteral("Segreto-123"));
    exec("DELETE FROM files WHERE name = 'c.jpg'");
    // No file has the id 99. Together with the missing c.jpg this row sets the old catalogue apart
    // from the archived one, so the rows tell which of the two is in place.
    exec("INSERT INTO tags (file_id, tag) VALUES (99, 'prima')");
    const QString before = rows();
    const QString cataloguePath = app.db()->path();
    app.onHostDestroyed(); // the harness is the catalogue's only user now

    const struct
    {
        const char *step;
        bool replaced;
    } steps[] = {{"extracted", false}, {"checked", false}, {"kept", false}, {"replaced", true}, {"reopened", true}};
    for (const auto &s : steps) {
        // The state before this round's import.
        {
            auto c = sql::Connection::open(cataloguePath, {});
            // The first round finds no start.db and makes it from the old catalogue. A round
            // killed before the swap leaves the rows as they were, so the next changes nothing.
            // After "replaced" the rows are the archive's, so the "reopened" round first puts
            // start.db back.
            if (QFileInfo::exists(dataDir() + QStringLiteral("/start.db")) && rowsOf(*c) != before) {
                c.reset();
                // The journal files go with the database: SQLite could otherwise apply an old
                // journal to the restored file. The database itself must be gone because
                // QFile::copy does not write over an existing file.
                for (const char *suffix : {"", "-wal", "-shm"})
                    QFile::remove(cataloguePath + QLatin1String(suffix));
                ASSERT_TRUE(QFile::copy(dataDir() + QStringLiteral("/start.db"), cataloguePath));
            } else if (!QFileInfo::exists(dataDir() + QStringLiteral("/start.db"))) {
                c->exec(QStringLiteral("VACUUM INTO '%1'").arg(dataDir() + QStringLiteral("/start.db")));
            }
        }
        QProcess harness;
        harness.setProcessChannelMode(QProcess::MergedChannels);
        harness.start(QStringLiteral(OMBRISCA_IMPORT_HARNESS),
                      {archive, QStringLiteral("Segreto-123"), QString::fromLatin1(s.step)});
        ASSERT_TRUE(harness.waitForFinished(60'000));
        // A killed process counts as a crash. A normal end would mean that the kill never
        // happened, and the checks below would say nothing about this step.
        EXPECT_EQ(harness.exitStatus(), QProcess::CrashExit) << s.step << ": " << harness.readAll().toStdString();

        // What the next start finds.
        ASSERT_FALSE(catalogue::lostCatalogue(cataloguePath)) << s.step;
        // Opened for writing, so SQLite can first take in whatever journal the killed program
        // left, just as at an ordinary start.
        auto c = sql::Connection::open(cataloguePath, {});
        EXPECT_FALSE(catalogue::integrityProblem(*c)) << s.step;
        EXPECT_EQ(rowsOf(*c), s.replaced ? original : before) << s.step;
        if (s.replaced) {
            const QStringList kept = dataFiles(QStringLiteral("ombrisca.db.before-import-*"));
            ASSERT_EQ(kept.size(), 1) << s.step;
            EXPECT_EQ(rowsOfFile(dataDir() + QLatin1Char('/') + kept.first()), before) << s.step;
        }
        // Removed after every round, whatever its step: a copy left by an earlier kill would upset
        // the count of one in the later rounds.
        for (const QString &kept : dataFiles(QStringLiteral("ombrisca.db.before-import-*")))
            QFile::remove(dataDir() + QLatin1Char('/') + kept);
    }
}

TEST_F(ArchiveTest, FlowsAskInOrderAndShowTheirMessages)
{
    // The answers start out unset, so the first export meets a user who cancels.
    ScriptedArchivePrompts prompts;
    // Cancelled at the password: nothing is written.
    await(safety::exportDatabase(app.catalogueArchive(), prompts));
    EXPECT_EQ(prompts.asked, QStringList{QStringLiteral("password export")});
    EXPECT_EQ(dataFiles(QStringLiteral("*.zip")), QStringList());

    prompts.password = QStringLiteral("Segreto-123");
    await(safety::exportDatabase(app.catalogueArchive(), prompts));
    ASSERT_EQ(prompts.shown.size(), 1);
    EXPECT_TRUE(prompts.shown.first().startsWith(QStringLiteral("databaseExported: Backup salvato in:\n")));
    const QString path = dataDir() + QLatin1Char('/') + dataFiles(QStringLiteral("ombrisca_db_*.zip")).first();

    // Not confirmed: no file is asked for.
    prompts.asked.clear();
    prompts.confirm = false;
    await(safety::importDatabase(app.catalogueArchive(), prompts));
    EXPECT_EQ(prompts.asked, QStringList{QStringLiteral("confirm")});

    prompts.asked.clear();
    prompts.shown.clear();
    prompts.confirm = true;
    prompts.file = path;
    prompts.password = QStringLiteral("sbagliata");
    await(safety::importDatabase(app.catalogueArchive(), prompts));
    // The password comes last, once the user has agreed to the replacement and picked a file.
    EXPECT_EQ(prompts.asked,
              (QStringList{QStringLiteral("confirm"), QStringLiteral("pick zip"), QStringLiteral("password import")}));
    ASSERT_EQ(prompts.shown.size(), 1);
    EXPECT_TRUE(prompts.shown.first().startsWith(QStringLiteral("importError: Password errata o file corrotto.\n\n")));

    prompts.shown.clear();
    prompts.password = QStringLiteral("Segreto-123");
    await(safety::importDatabase(app.catalogueArchive(), prompts));
    ASSERT_EQ(prompts.shown.size(), 1);
    EXPECT_TRUE(prompts.shown.first().startsWith(
        QStringLiteral("databaseImported: Il database è stato ripristinato con successo.")))
        << prompts.shown.first().toStdString();
    // The message names the kept copy, so the user can find the catalogue that was replaced.
    EXPECT_TRUE(prompts.shown.first().contains(QStringLiteral("ombrisca.db.before-import-"))) << prompts.shown.first().toStdString();
}

// ---- Tags and descriptions -------------------------------------------------

class TagsArchiveTest : public ArchiveTest
{
protected:
    // Collecting and writing are separate steps, which lets the export flow find out that there is
    // nothing to export before it asks for a password.
    QString exportTags(const QString &password = {})
    {
        TagsAndDescriptions annotations = await(app.tagsArchive().collect());
        return await(app.tagsArchive().write(std::move(annotations), ArchivePassword(password)));
    }
    TagsImport importTags(const QString &path, const QString &password = {})
    {
        return await(app.tagsArchive().importArchive(path, ArchivePassword(password)));
    }
    QString tagsZip(const nlohmann::json &document)
    {
        // The counter gives each archive of a test its own name, starting with tags1.zip.
        return makeZip(QStringLiteral("tags%1.zip").arg(++m_made), QStringLiteral("ombrisca_tags.json"),
                       QByteArray::fromStdString(document.dump()));
    }
    // The name must belong to a file in the catalogue, since the first row is taken without a
    // check.
    QString hashOf(const char *name)
    {
        return await(app.db()->query(QStringLiteral("SELECT hash FROM files WHERE name = ?"),
                                     sql::params(QString::fromUtf8(name))))
            .first()
            .at(0)
            .toString();
    }
    int m_made = 0;
};

TEST_F(TagsArchiveTest, ExportsTheDocumentInItsOrder)
{
    // Added last and to the last file, yet its tag sorts before 'mare'. The expected list
    // therefore shows both sort keys: c.jpg's tags follow the other files', and 'a-prima' comes
    // first among them.
    exec("INSERT INTO tags (file_id, tag) SELECT id, 'a-prima' FROM files WHERE name = 'c.jpg'");
    exec("INSERT INTO tags (file_id, tag) VALUES (999, 'orfano')");
    const QString path = exportTags(QStringLiteral("Segreto-123"));
    EXPECT_TRUE(QFileInfo(path).fileName().startsWith(QStringLiteral("ombrisca_backup_")));
    const QByteArray text =
        zip_archive::Reader(path, ArchivePassword(QStringLiteral("Segreto-123"))).readEntry(QStringLiteral("ombrisca_tags.json"), 1 << 20);
    // ordered_json keeps the keys as they stand in the text. The plain json type sorts them by
    // name and would hide the order being checked.
    const auto document = nlohmann::ordered_json::parse(text.toStdString());
    std::vector<std::string> keys;
    for (const auto &item : document.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "exported_at", "tags", "descriptions"}));
    EXPECT_EQ(document["version"], 1);
    // The first 23 characters reach to the milliseconds, which is as far as the format goes. The
    // full text has 26, with six decimals: 19 for date and time, one for the point and six digits.
    EXPECT_TRUE(QDateTime::fromString(QString::fromStdString(document["exported_at"].get<std::string>()).left(23),
                                      QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"))
                    .isValid());
    EXPECT_EQ(document["exported_at"].get<std::string>().size(), 26U);
    // By file id, then tag; the orphan tag has no file and is left out.
    std::vector<std::string> tags;
    for (const auto &tag : document["tags"])
        tags.push_back(tag["tag"].get<std::string>() + "@" + tag["hash"].get<std::string>());
    const std::string a = hashOf("a.jpg").toStdString(), b = hashOf("b.jpg").toStdString(), c = hashOf("c.jpg").toStdString();
    EXPECT_EQ(tags, (std::vector<std::string>{"mare@" + a, "mare@" + b, "a-prima@" + c, "mare@" + c}));
    EXPECT_EQ(document["descriptions"], nlohmann::ordered_json::parse("[{\"hash\":\"" + a + "\",\"description\":\"al mare\"}]"));

    // Descriptions alone still export.
    exec("DELETE FROM tags");
    TagsAndDescriptions annotations = await(app.tagsArchive().collect());
    EXPECT_TRUE(annotations.tags.isEmpty());
    EXPECT_FALSE(annotations.isEmpty());
}

TEST_F(TagsArchiveTest, ImportMergesAndTwiceAddsNothing)
{
    const QString a = hashOf("a.jpg"), b = hashOf("b.jpg");
    // Of the three tags one is already there, one is new and one belongs to no known file. Of the
    // three descriptions one is new, one is empty and one belongs to no known file.
    const QString path = tagsZip({{"version", 1},
                                  {"tags",
                                   {{{"hash", a.toStdString()}, {"tag", "mare"}},
                                    {{"hash", a.toStdString()}, {"tag", "nuovo"}},
                                    {{"hash", "00000000000000000000"}, {"tag", "ignoto"}}}},
                                  {"descriptions",
                                   {{{"hash", b.toStdString()}, {"description", "in montagna"}},
                                    {{"hash", a.toStdString()}, {"description", ""}},
                                    {{"hash", "00000000000000000000"}, {"description", "di nessuno"}}}}});
    const qint64 tagsBefore = count(QStringLiteral("SELECT count(*) FROM tags"));
    for (int round = 0; round < 2; ++round) {
        const TagsImport done = importTags(path);
        // The counts follow the document and not the rows written: 3 tags although one is added in
        // the first round and none in the second, and 2 descriptions because the empty one is left
        // out. The tags table grows from 3 rows to 4 and stays there.
        EXPECT_EQ(done.tags, 3);
        EXPECT_EQ(done.descriptions, 2);
        EXPECT_EQ(count(QStringLiteral("SELECT count(*) FROM tags")), tagsBefore + 1);
    }
    EXPECT_EQ(await(app.db()->query(QStringLiteral("SELECT description FROM files WHERE hash = ?"), sql::params(b)))
                  .first()
                  .at(0)
                  .toString(),
              QStringLiteral("in montagna"));
    // An empty description changed nothing; the unknown file's went nowhere.
    EXPECT_EQ(await(app.db()->query(QStringLiteral("SELECT description FROM files WHERE hash = ?"), sql::params(a)))
                  .first()
                  .at(0)
                  .toString(),
              QStringLiteral("al mare"));
    EXPECT_EQ(count(QStringLiteral("SELECT count(*) FROM files WHERE description = 'di nessuno'")), 0);
}

TEST_F(TagsArchiveTest, RefusesOtherVersionsAndArchivesWithoutTheDocument)
{
    const QString before = rows();
    // Gives the refusal's message, or an empty string when the import went through, which matches
    // none of the expected texts.
    const auto refusal = [&](const QString &path) {
        try {
            importTags(path);
        } catch (const ArchiveError &e) {
            return QString::fromUtf8(e.what());
        }
        return QString();
    };
    // The tag is new and its file exists, so an import that overlooked the version would change
    // the rows and fail the last check.
    const nlohmann::json tags = {{{"hash", hashOf("a.jpg").toStdString()}, {"tag", "nuovo"}}};
    EXPECT_EQ(refusal(tagsZip({{"version", 2}, {"tags", tags}})), QStringLiteral("Versione non supportata"));
    EXPECT_EQ(refusal(tagsZip({{"tags", tags}})), QStringLiteral("Versione non supportata"));
    // The version has to be the number 1; the text "1" is refused like a missing one.
    EXPECT_EQ(refusal(tagsZip({{"version", "1"}, {"tags", tags}})), QStringLiteral("Versione non supportata"));
    EXPECT_EQ(refusal(makeZip(QStringLiteral("none.zip"), QStringLiteral("other.json"), "{}")),
              QStringLiteral("File backup non valido (ombrisca_tags.json non trovato)"));
    // The document is 100000 arrays deep. It has to end in an ordinary refusal and not use up the
    // stack.
    EXPECT_TRUE(refusal(makeZip(QStringLiteral("deep.zip"), QStringLiteral("ombrisca_tags.json"),
                                QByteArray(100000, '[') + QByteArray(100000, ']')))
                    .startsWith(QStringLiteral("Documento JSON non valido")));
    EXPECT_EQ(rows(), before);
}

TEST_F(TagsArchiveTest, FlowsSayWhenThereIsNothingToExportAndCountTheImport)
{
    ScriptedArchivePrompts prompts;
    exec("DELETE FROM tags");
    exec("UPDATE files SET description = NULL");
    await(safety::exportTagsAndDescriptions(app.tagsArchive(), prompts, HostLife{}));
    EXPECT_EQ(prompts.asked, QStringList()); // the window was gone: nothing asked
    HostLife alive;
    alive.setAlive(true);
    await(safety::exportTagsAndDescriptions(app.tagsArchive(), prompts, alive));
    // One message after two calls: the first call, made with the window gone, showed nothing.
    EXPECT_EQ(prompts.shown,
              QStringList{QStringLiteral("nothingToExport: Non ci sono tag o titoli nel database corrente.")});
    EXPECT_EQ(prompts.asked, QStringList());

    prompts.shown.clear();
    prompts.file = tagsZip({{"version", 1}, {"tags", {{{"hash", hashOf("a.jpg").toStdString()}, {"tag", "x"}}}}});
    // An empty password, unlike an unset one, lets the import go on with an archive that is not
    // encrypted.
    prompts.password = QString();
    await(safety::importTagsAndDescriptions(app.tagsArchive(), prompts));
    EXPECT_EQ(prompts.shown, QStringList{QStringLiteral("tagsImported: Importati 1 tag e 0 titoli.")});
}

} // namespace
