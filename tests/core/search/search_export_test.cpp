/*
 * Checks the export of a search as a JSON report on the Desktop, from rows in the catalogue to the
 * bytes of the file. The fixture opens a catalogue in a temporary profile, and its helpers insert
 * files and copies directly by SQL. A test awaits one or more exports, then looks at the outcome,
 * the files on disk and the log. The log service is shared by the whole process, so it is reset
 * before and after each test. The Desktop folder is only named by the fixture: each test decides
 * whether it is missing, present or blocked.
 */
#include "core/base/log_service.h"
#include "core/catalogue/catalogue.h"
#include "core/platform/app_paths.h"
#include "core/search/search_export.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

using namespace ombrisca;
using ombrisca::test::await;
using search::ExportRow;

namespace {

class SearchExportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LogService::resetForTesting();
        LogService::init(ensureAppDataDir);
        db = catalogue::openCatalogue(profile.dataDir() + QStringLiteral("/ombrisca.db"));
        desktop = profile.homeDir() + QStringLiteral("/Desktop");
    }
    void TearDown() override { LogService::resetForTesting(); }
    // Returns the row id that copies and tags refer to. The hash comes from the name, a.jpg giving
    // hash-a.jpg, and the expected report spells it out.
    qint64 addFile(const QString &name, const QVariant &createdAt, const QVariant &description = {})
    {
        return await(db->execute(
                         QStringLiteral("INSERT INTO files (hash, name, created_at, description) VALUES (?, ?, ?, ?)"),
                         {QStringLiteral("hash-%1").arg(name), name, createdAt, description}))
            .lastInsertId;
    }
    void addCopy(qint64 file, const QString &path)
    {
        await(db->execute(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) "
                                         "VALUES (?, '1', ?, 1, 1)"),
                          {file, path}));
    }
    QStringList logLines()
    {
        // The flush comes before the read, so that repeats still held back are in the file too.
        LogService::flushRepeats();
        QFile log(*LogService::logPath());
        EXPECT_TRUE(log.open(QIODevice::ReadOnly));
        return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'));
    }
    // EXPECT is used because ASSERT returns without a value and fits only void functions. After a
    // failed open the result is empty.
    QByteArray read(const QString &path)
    {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        return file.readAll();
    }

    // Declared before `db`, so the database is closed before the profile goes.
    test::TempProfile profile;
    std::unique_ptr<Database> db;
    QString desktop;
};

// Each file says what matched first (name, then a copy's path, then the
// description, then a tag) and with which value; the report lists them
// newest first under the counts, keys in their order, two blanks a level.
TEST_F(SearchExportTest, TheReportSaysWhyEachFileWasFound)
{
    // Name, description and copy path all match here; the name comes first, so the file is listed
    // once and counted under name alone.
    const qint64 byName = addFile(QStringLiteral("Roma 2023!.jpg"), 4000, QStringLiteral("roma 2023! di sera"));
    addCopy(byName, QStringLiteral("Roma 2023!/Roma 2023!.jpg"));
    addCopy(addFile(QStringLiteral("a.jpg"), 3000), QStringLiteral("Viaggi/ROMA 2023!/a.jpg"));
    // Without a creation time the report writes 0, which puts this file last.
    addFile(QStringLiteral("b.jpg"), QVariant(), QStringLiteral("In giro: Roma 2023!"));
    const qint64 byTag = addFile(QStringLiteral("c.jpg"), 1000);
    // Both tags match, yet the report shows the one inserted second: the value shown does not
    // follow the order of insertion.
    await(db->execute(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (?, 'zz Roma 2023!'), (?, 'Roma 2023!')"),
                      {byTag, byTag}));
    addFile(QStringLiteral("Roma 2023.jpg"), 5000); // without the "!": not found

    const search::SearchExportOutcome outcome =
        await(search::exportSearchResults(*db, QStringLiteral("  Roma 2023!  "), desktop));
    ASSERT_TRUE(outcome.report) << outcome.error.toStdString();
    // The outer blanks are cut first; then the inner blank and the "!" each become an underscore,
    // hence Roma_2023_.
    EXPECT_EQ(outcome.report->path, desktop + QStringLiteral("/ombrisca_search_Roma_2023_.json"));
    EXPECT_EQ(outcome.report->count, 4);
    EXPECT_EQ(outcome.report->breakdown, (search::ExportBreakdown{1, 1, 1, 1}));
    EXPECT_EQ(outcome.report->notice(),
              QStringLiteral("✅ Export: 4 righe → %1/ombrisca_search_Roma_2023_.json\n"
                             "breakdown: {name: 1, copies_path: 1, description: 1, tag: 1}")
                  .arg(desktop));
    EXPECT_EQ(outcome.report->logLine(), QStringLiteral("[EXPORT] %1 (4 righe, breakdown: {name: 1, copies_path: 1, "
                                                        "description: 1, tag: 1})")
                                             .arg(outcome.report->path));
    EXPECT_TRUE(logLines().join(QLatin1Char('\n')).contains(outcome.report->logLine()));

    const QString json = QString::fromUtf8(read(outcome.report->path));
    // The time is the one part of the report not known beforehand. It is captured here and put in
    // for AT below, so the rest can be compared character by character, spacing and key order
    // included.
    const QRegularExpression exportedAt(QStringLiteral("\"exported_at\": \"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3})\""));
    const QRegularExpressionMatch at = exportedAt.match(json);
    ASSERT_TRUE(at.hasMatch()) << json.toStdString();
    QString expected = QStringLiteral(R"({
  "version": 1,
  "platform": "pc",
  "query": "Roma 2023!",
  "exported_at": "AT",
  "total": 4,
  "breakdown": {
    "name": 1,
    "copies_path": 1,
    "description": 1,
    "tag": 1
  },
  "results": [
    {
      "hash": "hash-Roma 2023!.jpg",
      "name": "Roma 2023!.jpg",
      "created_at": 4000,
      "matched_field": "name",
      "matched_value": "Roma 2023!.jpg"
    },
    {
      "hash": "hash-a.jpg",
      "name": "a.jpg",
      "created_at": 3000,
      "matched_field": "copies_path",
      "matched_value": "Viaggi/ROMA 2023!/a.jpg"
    },
    {
      "hash": "hash-c.jpg",
      "name": "c.jpg",
      "created_at": 1000,
      "matched_field": "tag",
      "matched_value": "Roma 2023!"
    },
    {
      "hash": "hash-b.jpg",
      "name": "b.jpg",
      "created_at": 0,
      "matched_field": "description",
      "matched_value": "In giro: Roma 2023!"
    }
  ]
})");
    // replace() changes each capital "AT" in the text, so no other expected value may contain
    // those letters.
    EXPECT_EQ(json, expected.replace(QStringLiteral("AT"), at.captured(1)));
}

// A report already on the Desktop stays as it was: the new one takes the
// time into its name, then a number. Nothing is left under a temporary name.
TEST_F(SearchExportTest, AnEarlierReportIsNeverReplaced)
{
    addFile(QStringLiteral("mare.jpg"), 1);
    ASSERT_TRUE(QDir().mkpath(desktop));
    const QString plain = desktop + QStringLiteral("/ombrisca_search_mare.json");
    // The content is no report, so an overwritten file would show at once.
    ASSERT_TRUE(test::writeFile(plain, "the user's own notes"));

    QStringList written;
    // Several rounds can fall within the same second, where the time alone does not make the names
    // differ.
    for (int i = 0; i < 3; ++i) {
        const search::SearchExportOutcome outcome = await(search::exportSearchResults(*db, QStringLiteral("mare"), desktop));
        ASSERT_TRUE(outcome.report) << outcome.error.toStdString();
        written << outcome.report->path;
    }
    EXPECT_EQ(read(plain), QByteArray("the user's own notes"));
    // Equal paths collapse in a set, so a size of 3 means three different files.
    EXPECT_EQ(QSet<QString>(written.cbegin(), written.cend()).size(), 3);
    const QRegularExpression stamped(QStringLiteral("/ombrisca_search_mare_\\d{8}_\\d{6}(_\\d+)?\\.json$"));
    for (const QString &path : written) {
        EXPECT_TRUE(stamped.match(path).hasMatch()) << path.toStdString();
        EXPECT_TRUE(read(path).contains("\"total\": 1"));
    }
    // One earlier file and three reports make four. Hidden files are counted so that a leftover
    // under a dotted name would show.
    EXPECT_EQ(QDir(desktop).entryList(QDir::Files | QDir::Hidden).size(), 4);
}

// Blanks export nothing; wildcards are characters; a Desktop that cannot be
// made is an error in the log, and nothing else.
TEST_F(SearchExportTest, BlanksWildcardsAndFailures)
{
    addFile(QStringLiteral("100%.jpg"), 2);
    addFile(QStringLiteral("1000.jpg"), 1);
    const search::SearchExportOutcome blank = await(search::exportSearchResults(*db, QStringLiteral("   "), desktop));
    // Neither a report nor an error: a blank query ends before even the folder is made.
    EXPECT_FALSE(blank.report);
    EXPECT_TRUE(blank.error.isEmpty());
    EXPECT_FALSE(QDir(desktop).exists());

    // As an SQL wildcard "100%" would find 1000.jpg as well; as plain characters it finds one
    // file.
    const QList<ExportRow> rows =
        await(db->run([](sql::Connection &c) { return search::searchExportRows(c, QStringLiteral("100%")); }));
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].name, QStringLiteral("100%.jpg"));
    // After trimming, "à", "_", the blank and the emoji give one underscore each, four in all,
    // although the emoji takes two UTF-16 units.
    EXPECT_EQ(search::sanitisedQuery(QStringLiteral(" Città_ 😀x ")), QStringLiteral("Citt____x"));

    // A file in the folder's place makes creating the folder fail. The query "100" matches both
    // files, so it is not for want of hits that no report comes.
    ASSERT_TRUE(test::writeFile(desktop, "a file where the folder should be"));
    const search::SearchExportOutcome failed = await(search::exportSearchResults(*db, QStringLiteral("100"), desktop));
    EXPECT_FALSE(failed.report);
    EXPECT_FALSE(failed.error.isEmpty());
    EXPECT_TRUE(logLines().join(QLatin1Char('\n')).contains(QStringLiteral("[EXPORT] errore: ") + failed.error));
}

} // namespace
