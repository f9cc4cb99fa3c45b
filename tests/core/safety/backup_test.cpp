/*
 * Tests the backup from its small parts up to whole runs. The plain tests check where a file goes,
 * how its key and numbered name are formed, how a copy takes its place, and how a backup folder is
 * listed. The fixture tests fill a catalogue, register a backup disk and run the backup, then
 * compare three things that must agree: the returned summary, the rows in copies and the files on
 * the disk. Several run it a second time, because a rerun has to find its own work and write
 * nothing. The last test drives the schedule that counts down, waits for other scans and then
 * starts the same runner.
 */
#include "core/base/log_service.h"
#include "core/catalogue/catalogue.h"
#include "core/lifecycle/ombrisca.h"
#include "core/platform/app_paths.h"
#include "core/safety/backup.h"
#include "core/safety/backup_files.h"
#include "core/safety/backup_queries.h"
#include "core/safety/backup_schedule.h"
#include "core/volumes/scan_progress.h"
#include "core/volumes/volume_registry.h"
#include "core/volumes/volume_scan.h"
#include "safety_fixture.h"
#include "support/test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <gtest/gtest.h>

using namespace ombrisca;
using namespace ombrisca::safety;
using ombrisca::test::await;

namespace {

// A file that can't be opened reads as empty, so a missing copy shows up as a content mismatch.
// The callers compare with non-empty content, since an empty expectation would also match a
// missing file.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Path styles are passed in as values, so both the Windows and the POSIX rules are checked on one
// system and no file is touched.
TEST(BackupPlaces, DestinationKeyAndNumberedNames)
{
    const auto win = paths::PathStyle::windows();
    const auto posix = paths::PathStyle::posix([](const QString &) { return QString(); });
    struct Case
    {
        paths::PathStyle style;
        const char *source;
        const char *name;
        // The media type arrives as a number, a word or nothing. In the table 0 and a null value
        // lead to Pictures, 1 and "video" to Videos, 2 to Music, and 3 and 4 to Documents.
        QVariant type;
        const char *expected;
    };
    const Case cases[] = {
        // Below the profile the folders are kept (any case on Windows).
        {win, "c:\\users\\anna\\Pictures\\Trip\\a.jpg", "a.jpg", 0, "E:\\Backup\\Pictures\\Trip\\a.jpg"},
        {posix, "/home/anna/Pictures/Trip/a.jpg", "a.jpg", 0, "/mnt/d/Backup/Pictures/Trip/a.jpg"},
        // Elsewhere, flat by media type, under the catalogue's name.
        {posix, "/media/disk/x/IMG_1.jpg", "IMG_1.jpg", 0, "/mnt/d/Backup/Pictures/IMG_1.jpg"},
        {posix, "/media/disk/x/v.mp4", "clip.mp4", 1, "/mnt/d/Backup/Videos/clip.mp4"},
        {posix, "/media/disk/x/s.mp3", "s.mp3", 2, "/mnt/d/Backup/Music/s.mp3"},
        {posix, "/media/disk/x/d.pdf", "d.pdf", 3, "/mnt/d/Backup/Documents/d.pdf"},
        {posix, "/media/disk/x/o.bin", "o.bin", 4, "/mnt/d/Backup/Documents/o.bin"},
        {posix, "/media/disk/x/w.mov", "w.mov", QStringLiteral("video"), "/mnt/d/Backup/Videos/w.mov"},
        {posix, "/media/disk/x/m.jpg", "m.jpg", QVariant(), "/mnt/d/Backup/Pictures/m.jpg"},
        // A folder that only begins like the profile is not inside it.
        {posix, "/home/anna2/b.jpg", "b.jpg", 0, "/mnt/d/Backup/Pictures/b.jpg"},
        // A catalogue name (the phone's word) never leads out of the folder.
        {posix, "/media/disk/x/e.jpg", "../../../etc/e.jpg", 0, "/mnt/d/Backup/Pictures/e.jpg"},
        {win, "D:\\x\\f.jpg", "..\\..\\f.jpg", 0, "E:\\Backup\\Pictures\\f.jpg"},
        {posix, "/media/disk/x/g", "..", 4, "/mnt/d/Backup/Documents/file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source);
        const bool windows = c.style.isWindows();
        EXPECT_EQ(backupDestination(c.style, windows ? QStringLiteral("E:\\Backup") : QStringLiteral("/mnt/d/Backup"),
                                    windows ? QStringLiteral("C:\\Users\\Anna") : QStringLiteral("/home/anna"),
                                    QString::fromUtf8(c.source), QString::fromUtf8(c.name), c.type),
                  QString::fromUtf8(c.expected));
    }
    // Keys: below the folder, "/"-separated, any case.
    EXPECT_EQ(backupKey(QStringLiteral("E:\\Backup"), QStringLiteral("E:\\Backup\\PICTURES\\2020\\A.JPG")),
              QStringLiteral("pictures/2020/a.jpg"));
    // The key ignores case for POSIX paths too. A file already on the disk is therefore found
    // under any spelling of its name, which the runs below rely on for SAME.JPG and for aaa.jpg.
    EXPECT_EQ(backupKey(QStringLiteral("/mnt/d/B"), QStringLiteral("/mnt/d/B/Pictures/a.jpg")),
              backupKey(QStringLiteral("/mnt/d/B"), QStringLiteral("/mnt/d/B/pictures/A.JPG")));
    // The number goes before the last dot only, so a.b.jpg becomes a.b (2).jpg. A leading dot
    // doesn't start an extension, and a name with no extension gets the number at its end.
    EXPECT_EQ(numberedName(QStringLiteral("/d/a.b.jpg"), 2), QStringLiteral("/d/a.b (2).jpg"));
    EXPECT_EQ(numberedName(QStringLiteral("/d/.hidden"), 1), QStringLiteral("/d/.hidden (1)"));
    EXPECT_EQ(numberedName(QStringLiteral("/d/noext"), 1), QStringLiteral("/d/noext (1)"));
}

// Goes through the outcomes of copyIntoPlace in an order that matters: the refused and stopped
// copies come first, while the destination is still free, so the check that nothing exists there
// means something.
TEST(BackupCopy, OnlyTheWholeCatalogedContentEverTakesTheName)
{
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("src.jpg"));
    // The content is 300,004 bytes with an ending unlike the rest, so a copy that lost its tail
    // would differ both in size and in content.
    const QByteArray content = QByteArray(300'000, 'x') + "tail";
    ASSERT_TRUE(test::writeFile(source, content));
    // This hash and the size stand for what the catalogue knows of the file. The calls below
    // change one of the two at a time.
    const QString hash = hashOrEmpty(source, content.size());
    ASSERT_FALSE(hash.isEmpty());
    const QString destination = dir.filePath(QStringLiteral("out/deep/a.jpg"));

    // A source edited since it was catalogued is refused before any byte.
    EXPECT_EQ(copyIntoPlace(source, destination, content.size(), QStringLiteral("00000000000000000000") + "1", nullptr)
                  .kind,
              CopyOutcome::Kind::SourceChanged);
    // The hash is right here and only the size is off by one byte, so agreement on one of the two
    // is not enough for a copy.
    EXPECT_EQ(copyIntoPlace(source, destination, content.size() + 1, hash, nullptr).kind,
              CopyOutcome::Kind::SourceChanged);
    EXPECT_FALSE(QFileInfo::exists(destination));

    // Stopped: nothing under the name, no partial file left.
    std::atomic<bool> stop{true};
    // Size and hash are correct and the flag is already set, so the stop alone accounts for this
    // outcome.
    EXPECT_EQ(copyIntoPlace(source, destination, content.size(), hash, &stop).kind, CopyOutcome::Kind::Cancelled);
    EXPECT_FALSE(QFileInfo::exists(destination));
    // Hidden entries are included because the partial name used further down begins with a dot; a
    // plain file listing would miss such a leftover.
    EXPECT_TRUE(QDir(dir.filePath(QStringLiteral("out/deep"))).entryList(QDir::Files | QDir::Hidden).isEmpty());

    // Copied whole; a second copy never replaces what is there.
    EXPECT_EQ(copyIntoPlace(source, destination, content.size(), hash, nullptr).kind, CopyOutcome::Kind::Copied);
    EXPECT_EQ(readAll(destination), content);
    // Taken is the answer even though the file there has exactly the same content. The function
    // doesn't treat an existing equal file as a success of its own.
    EXPECT_EQ(copyIntoPlace(source, destination, content.size(), hash, nullptr).kind, CopyOutcome::Kind::Taken);

    // A partial file a killed run left is never listed, and goes.
    ASSERT_TRUE(test::writeFile(dir.filePath(QStringLiteral("out/.b.jpg") + QLatin1String(kPartialSuffix)), "half"));
    // The listing starts at out, so keys are relative to that folder: the copied file appears as
    // deep/a.jpg.
    const BackupListing listing = listBackupFolder(dir.filePath(QStringLiteral("out")));
    EXPECT_TRUE(listing.complete);
    EXPECT_EQ(listing.files.keys(), QStringList{QStringLiteral("deep/a.jpg")});
    EXPECT_EQ(listing.files.value(QStringLiteral("deep/a.jpg")).size, content.size());
    // Listing also cleans up: the leftover was there before the call and is gone after it.
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("out/.b.jpg") + QLatin1String(kPartialSuffix))));
}

TEST(BackupListing, EveryFolderIsReadOnceAndAStopLeavesItIncomplete)
{
    // Enough folders, at several depths, for them to be read side by side.
    QTemporaryDir dir;
    // Collects the lower-cased relative paths, which is the form the listing uses for its keys.
    QStringList expected;
    for (int day = 0; day < 12; ++day) {
        for (int i = 0; i < 3; ++i) {
            const QString rel = QStringLiteral("Pictures/%1/Day%2/IMG_%3.jpg").arg(2020 + day % 3).arg(day).arg(i);
            // Each file gets its own size, day * 10 + i, so a size attached to the wrong key would
            // show. Day 0 with i 0 gives an empty file, which must be listed like the others.
            ASSERT_TRUE(test::writeFile(dir.filePath(rel), QByteArray(day * 10 + i, 'p')));
            expected << rel.toLower();
        }
        // Left by a killed run at every depth: never listed, and gone.
        ASSERT_TRUE(test::writeFile(
            dir.filePath(QStringLiteral("Pictures/%1/Day%2/.x.jpg").arg(2020 + day % 3).arg(day) + QLatin1String(kPartialSuffix)),
            "half"));
    }
    // Folders without files add no key and must not make the listing count as incomplete.
    QDir().mkpath(dir.filePath(QStringLiteral("Empty/Deeper")));

    const BackupListing listing = listBackupFolder(dir.path());
    EXPECT_TRUE(listing.complete) << listing.error.toStdString();
    QStringList keys = listing.files.keys();
    // Both lists are sorted before the comparison, so the order in which folders were read doesn't
    // matter.
    keys.sort();
    expected.sort();
    EXPECT_EQ(keys, expected);
    // Day 4 falls in 2020 + 4 % 3 = 2021, and its image 2 was written with 4 * 10 + 2 = 42 bytes.
    EXPECT_EQ(listing.files.value(QStringLiteral("pictures/2021/day4/img_2.jpg")).size, 42);
    // The path keeps the spelling found on the disk while the key is lower case. On a
    // case-sensitive file system the file couldn't be opened through its key.
    EXPECT_EQ(listing.files.value(QStringLiteral("pictures/2021/day4/img_2.jpg")).path,
              dir.filePath(QStringLiteral("Pictures/2021/Day4/IMG_2.jpg")));
    QStringList left;
    // Searches the disk itself, hidden files included, since the listing would not mention a
    // partial file it had failed to remove.
    QDirIterator it(dir.path(), {QStringLiteral("*") + QLatin1String(kPartialSuffix)}, QDir::Files | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        left << it.next();
    EXPECT_TRUE(left.isEmpty()) << left.join(QLatin1Char(' ')).toStdString();

    // Stopped before it began: nothing it says is the whole disk.
    const std::atomic<bool> stop{true};
    // With an incomplete listing a missing key proves nothing, so the flag has to tell a stopped
    // reading from a folder that really lacks the file.
    EXPECT_FALSE(listBackupFolder(dir.path(), &stop).complete);
}

// Adds a runner and its progress to the shared fixture. The runner is built together with the
// fixture object, before SetUp, so the hook that needs the profile is set afterwards.
class BackupRunTest : public test::SafetyFixture
{
protected:
    void SetUp() override
    {
        SafetyFixture::SetUp();
        // Points the runner at the temporary home folder. Sources below it keep their folders in
        // the backup, so Pictures/Trip/b.jpg in the profile ends up as Backup/Pictures/Trip/b.jpg.
        runner.profileDir = [this]() { return profile.homeDir(); };
    }

    // Blocks until the run has ended, so the tests can read the database and the disk straight
    // afterwards.
    BackupSummary backup(qint64 id) { return await(runner.backupToVolume(id, disk + QStringLiteral("/Backup"), true)); }

    // Must stay declared before the runner, which is constructed with it. Members are built in
    // this order and destroyed in reverse, so the progress outlives the runner.
    BackupProgress progress;
    BackupRunner runner{app.volumeContext(), progress};
};

// Runs the same backup twice. The first run has to copy and record everything; the second has to
// recognise all of it without touching the catalogue.
TEST_F(BackupRunTest, CopiesEveryFileOnceRecordsItAndARerunWritesNothing)
{
    catalogue({{QStringLiteral("a.jpg"), QByteArray(200'000, 'a')},
               {QStringLiteral("Trip/b.jpg"), QByteArray(5'000, 'b')},
               {QStringLiteral("c.pdf"), QByteArray("a document")}});
    const qint64 id = backupDisk();
    ASSERT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM files")), 3);
    int pinReloads = 0;
    // The co_return makes the lambda a coroutine that finishes at once, as the hook's return type
    // requires. The counter shows how often the hook ran.
    runner.afterRun = [&pinReloads]() -> QCoro::Task<> {
        ++pinReloads;
        co_return;
    };

    const BackupSummary first = backup(id);
    EXPECT_EQ(first.outcome, BackupSummary::Outcome::Done);
    EXPECT_EQ(first.total, 3);
    EXPECT_EQ(first.copied, 3);
    EXPECT_EQ(first.present, 0);
    EXPECT_EQ(first.errors, 0);
    // Before the run each of the three files is at risk; once the backup holds and records them,
    // none is.
    EXPECT_EQ(first.atRiskBefore, 3);
    EXPECT_EQ(first.atRiskAfter, 0);
    EXPECT_EQ(readAll(disk + QStringLiteral("/Backup/Pictures/Trip/b.jpg")), QByteArray(5'000, 'b'));
    EXPECT_EQ(readAll(disk + QStringLiteral("/Backup/Pictures/a.jpg")), QByteArray(200'000, 'a'));
    // Stored below the volume's folder, as its scan would store them.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM copies WHERE volume_id = %1 AND status = 0 AND "
                                   "path = 'Backup/Pictures/Trip/b.jpg'")
                        .arg(id)),
              1);
    EXPECT_FALSE(progress.running);
    EXPECT_EQ(progress.processed, 3);

    const BackupSummary again = backup(id);
    EXPECT_EQ(again.copied, 0);
    EXPECT_EQ(again.present, 3);
    EXPECT_EQ(again.rowsWritten, 0) << "present and recorded: no catalogue write";
    EXPECT_EQ(again.atRiskAfter, 0);
    // Still three rows: the second run neither repeated nor replaced the records of the first.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM copies WHERE volume_id = %1").arg(id)), 3);
    EXPECT_EQ(pinReloads, 1) << "the pins are reloaded after a run that wrote rows, only";
}

// Places files by hand at the three destinations before the run: one equal to its source, one with
// other content of the same size, and one of another size.
TEST_F(BackupRunTest, WhatLiesAtTheDestinationCountsOnlyWhenItIsTheCataloguedFile)
{
    // All three sources have 4,000 bytes. Size alone therefore can't tell the equal file from the
    // stranger named other.jpg, and the content has to be compared.
    catalogue({{QStringLiteral("same.jpg"), QByteArray(4'000, 's')},
               {QStringLiteral("other.jpg"), QByteArray(4'000, 'o')},
               {QStringLiteral("short.jpg"), QByteArray(4'000, 'h')}});
    const qint64 id = backupDisk();
    const QString pictures = disk + QStringLiteral("/Backup/Pictures/");
    // The same file put there by hand, in other case: present, recorded.
    ASSERT_TRUE(test::writeFile(pictures + QStringLiteral("SAME.JPG"), QByteArray(4'000, 's')));
    // Other content of the same size, and of another size, under the names.
    ASSERT_TRUE(test::writeFile(pictures + QStringLiteral("other.jpg"), QByteArray(4'000, 'X')));
    ASSERT_TRUE(test::writeFile(pictures + QStringLiteral("short.jpg"), QByteArray(10, 'X')));

    const BackupSummary run = backup(id);
    EXPECT_EQ(run.present, 1);
    EXPECT_EQ(run.copied, 2);
    // Two copied files and the one found in place make three rows: a file the run didn't write
    // itself is still recorded when it proves to be the catalogued one.
    EXPECT_EQ(run.rowsWritten, 3);
    // The strangers are kept; the files arrive beside them.
    EXPECT_EQ(readAll(pictures + QStringLiteral("other.jpg")), QByteArray(4'000, 'X'));
    EXPECT_EQ(readAll(pictures + QStringLiteral("other (1).jpg")), QByteArray(4'000, 'o'));
    EXPECT_EQ(readAll(pictures + QStringLiteral("short (1).jpg")), QByteArray(4'000, 'h'));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM copies WHERE volume_id = %1 AND path LIKE '%other (1).jpg'")
                        .arg(id)),
              1);
    // No row may name the stranger's path, or the catalogue would claim a backup that holds other
    // content.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM copies WHERE volume_id = %1 AND path LIKE '%/other.jpg'").arg(id)),
              0);

    // A rerun finds its own numbered copies: nothing more.
    const BackupSummary again = backup(id);
    // The plain names are still held by strangers, so the rerun has to look on to the numbered
    // names and recognise its files there. Otherwise each run would add another copy, such as
    // other (2).jpg.
    EXPECT_EQ(again.copied, 0);
    EXPECT_EQ(again.present, 3);
    EXPECT_EQ(again.rowsWritten, 0);
    EXPECT_FALSE(QFileInfo::exists(pictures + QStringLiteral("other (2).jpg")));
}

TEST_F(BackupRunTest, ChunksCopiedWhileTheOneBeforeIsPutInPlaceEachArriveOnceRecorded)
{
    // Two chunks' worth of rows, with one file under two names that differ
    // by case only (one file, two copies): the first name fills the first
    // chunk, the second, scanned later, begins the next one and meets the
    // first while that chunk may still be going into place.
    const int fillers = BackupRunner::kChunkRows - 1;
    // AAA.jpg and the kChunkRows - 1 fillers fill one chunk exactly, so one more row falls into
    // the next chunk.
    QList<std::pair<QString, QByteArray>> files;
    files << std::pair{QStringLiteral("AAA.jpg"), QByteArray("the same photo twice")};
    // Each filler has its own content and a number padded to four digits, such as B0007.jpg, so a
    // file put under the wrong name is noticed when all are read back.
    for (int i = 0; i < fillers; ++i)
        files << std::pair{QStringLiteral("B%1.jpg").arg(i, 4, 10, QLatin1Char('0')), "filler " + QByteArray::number(i)};
    const qint64 pictures = catalogue(files);
    // Written only after the first scan, so that its row comes after those of the fillers. It
    // needs a case-sensitive file system, where AAA.jpg and aaa.jpg can both exist.
    ASSERT_TRUE(test::writeFile(profile.homeDir() + QStringLiteral("/Pictures/aaa.jpg"), "the same photo twice"));
    await(app.volumeScanner().scanVolumeFiles(pictures, profile.homeDir() + QStringLiteral("/Pictures"), 0, true,
                                              false, true));
    const qint64 id = backupDisk();
    // Reads the backup's source rows to confirm the layout this test depends on. If another order
    // or chunking placed aaa.jpg elsewhere, the meeting of the two chunks would not be exercised,
    // so the test stops here.
    const QList<backup_queries::Source> rows =
        await(app.db()->readOnly([id](sql::Connection &c) { return backup_queries::sources(c, id); }));
    ASSERT_EQ(rows.size(), fillers + 2);
    ASSERT_EQ(rows.last().name, QStringLiteral("aaa.jpg")) << "the second name must begin the second chunk";

    const BackupSummary first = backup(id);
    EXPECT_EQ(first.errors, 0);
    EXPECT_EQ(first.copied, fillers + 1);
    EXPECT_EQ(first.present, 1) << "the second name is the file the first chunk put in place";
    // There are fillers + 2 source rows but one row fewer is written, because both spellings lead
    // to one destination and one file there needs only one record.
    EXPECT_EQ(first.rowsWritten, fillers + 1);
    EXPECT_EQ(first.atRiskAfter, 0);
    const QString onDisk = disk + QStringLiteral("/Backup/Pictures/");
    // Were the second name copied as well, it would show up here as one more entry, so the exact
    // count catches it along with any hidden partial file.
    const QStringList there = QDir(onDisk).entryList(QDir::Files | QDir::Hidden);
    EXPECT_EQ(there.size(), fillers + 1) << "no second copy, no temporary file left";
    for (int i = 0; i < fillers; ++i)
        EXPECT_EQ(readAll(onDisk + QStringLiteral("B%1.jpg").arg(i, 4, 10, QLatin1Char('0'))),
                  "filler " + QByteArray::number(i));
    EXPECT_EQ(readAll(onDisk + QStringLiteral("AAA.jpg")), QByteArray("the same photo twice"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM copies WHERE volume_id = %1 AND status = 0").arg(id)),
              fillers + 1);

    const BackupSummary again = backup(id);
    EXPECT_EQ(again.copied, 0);
    // Both spellings are found this time, AAA.jpg and aaa.jpg each counting as present, which
    // gives fillers + 2.
    EXPECT_EQ(again.present, fillers + 2);
    EXPECT_EQ(again.rowsWritten, 0);
}

TEST_F(BackupRunTest, AnEditedSourceIsNotCopiedAndAStopKeepsWhatWasDone)
{
    QList<std::pair<QString, QByteArray>> files;
    // Contents and sizes differ from file to file, from 1,000 bytes for f0.jpg to 1,005 for
    // f5.jpg.
    for (int i = 0; i < 6; ++i)
        files << std::pair{QStringLiteral("f%1.jpg").arg(i), QByteArray(1'000 + i, char('a' + i))};
    catalogue(files);
    const qint64 id = backupDisk();
    // Edited after the scan, same size: not the catalogued file any more.
    ASSERT_TRUE(test::writeFile(profile.homeDir() + QStringLiteral("/Pictures/f0.jpg"), QByteArray(1'000, 'Z')));
    // Asks for the stop from inside the run once three is reported, so the cancellation comes at a
    // known point and not after some delay.
    runner.afterRow = [this](qint64 processed) {
        if (processed == 3)
            progress.cancelRequested = true;
    };
    const BackupSummary run = backup(id);
    EXPECT_TRUE(run.cancelled);
    EXPECT_EQ(run.processed, 3);
    EXPECT_EQ(run.errors, 1);
    // The edited file was refused by its content, since its size of 1,000 bytes is unchanged;
    // nothing may lie under its name.
    EXPECT_FALSE(QFileInfo::exists(disk + QStringLiteral("/Backup/Pictures/f0.jpg")));
    // The rows of the files copied before the stop are written.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM copies WHERE volume_id = %1").arg(id)), 3);
    // The count matches the three rows above: the stop leaves no file without a record, and no
    // hidden partial file either.
    EXPECT_EQ(QDir(disk + QStringLiteral("/Backup/Pictures")).entryList(QDir::Files | QDir::Hidden).size(), 3);
}

// Removes the folder first and the connection second, so each cause is seen on its own.
TEST_F(BackupRunTest, ADiskThatIsNotThereOrHasNoFolderStartsNothing)
{
    catalogue({{QStringLiteral("a.jpg"), QByteArray(100, 'a')}});
    const qint64 id = backupDisk();
    QDir(disk + QStringLiteral("/Backup")).removeRecursively();
    EXPECT_EQ(backup(id).outcome, BackupSummary::Outcome::FolderMissing);
    app.volumeRoots.remove(id);
    // The folder is still missing at this point, yet the answer is NotConnected: a disk that isn't
    // there takes precedence over its folder.
    EXPECT_EQ(backup(id).outcome, BackupSummary::Outcome::NotConnected);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM copies WHERE volume_id = %1").arg(id)), 0);
}

TEST_F(BackupRunTest, AFullDiskEndsTheRunOnce)
{
    // A small disk of its own is needed, because the test has to fill it. Where such a disk can't
    // be made, the test is skipped and doesn't fail.
    test::LoopDisk small(16);
    if (!small.ok())
        GTEST_SKIP() << small.why().toStdString();
    QList<std::pair<QString, QByteArray>> files;
    for (int i = 0; i < 5; ++i)
        files << std::pair{QStringLiteral("big%1.jpg").arg(i), QByteArray(3'000'000, char('a' + i))};
    catalogue(files);
    QDir().mkpath(small.root() + QStringLiteral("/Backup"));
    // Room for two of the files and half of a third: copies side by side
    // must not share out the last space so that none fits.
    const std::optional<qint64> room = freeBytes(small.root());
    ASSERT_TRUE(room);
    // Guards the subtraction below: with less room than this the ballast would get a negative
    // size.
    ASSERT_GT(*room, 7'500'000);
    // Leaves 7,500,000 bytes free. Two files of 3,000,000 bytes fit and 1,500,000 remain, which is
    // half of a third.
    ASSERT_TRUE(test::writeFile(small.root() + QStringLiteral("/ballast"), QByteArray(*room - 7'500'000, 'z')));
    const qint64 id = await(app.volumeRegistry().registerVolume({.label = QStringLiteral("Small"),
                                                                 .rootPath = small.root(),
                                                                 .scanFrom = small.root(),
                                                                 .serial = QStringLiteral("SMALL"),
                                                                 .type = 1,
                                                                 .backupPath = small.root() + QStringLiteral("/Backup"),
                                                                 .isBackup = true}));
    QStringList messages;
    QObject::connect(&runner, &BackupRunner::message, [&](const QString &text) { messages << text; });
    // Takes the folder from the volume's row and not from the string above, so the run gets the
    // path as the catalogue stored it.
    const auto backupPath = await(app.db()->query(QStringLiteral("SELECT backup_path FROM volumes WHERE id = ?"),
                                                  sql::params(id)))
                                .first()
                                .stringOr(u"backup_path");
    const BackupSummary run = await(runner.backupToVolume(id, backupPath, true));
    EXPECT_TRUE(run.diskFull);
    EXPECT_EQ(run.copied, 2);
    // Three files didn't fit, but the user is told once, with the number still to be backed up: 5
    // - 2 = 3.
    ASSERT_EQ(messages.size(), 1) << messages.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(messages.first().contains(QString::number(5 - run.copied))) << messages.first().toStdString();
    // What was copied is whole and recorded; nothing else is there.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM copies WHERE volume_id = %1").arg(id)), run.copied);
    // Hidden files are counted too, so the partial file of a copy that ran out of space would make
    // this fail.
    const QStringList there = QDir(small.root() + QStringLiteral("/Backup/Pictures")).entryList(QDir::Files | QDir::Hidden);
    EXPECT_EQ(there.size(), run.copied) << there.join(QLatin1Char(' ')).toStdString();
    for (const QString &name : there)
        EXPECT_EQ(QFileInfo(small.root() + QStringLiteral("/Backup/Pictures/") + name).size(), 3'000'000);
}

// Follows one schedule through two connections of the same disk: the first is skipped during the
// countdown, the second runs out while another scan is active.
TEST_F(BackupRunTest, AConnectedDiskCountsDownWaitsForTheScanThenBacksUp)
{
    catalogue({{QStringLiteral("a.jpg"), QByteArray(3'000, 'a')}, {QStringLiteral("b.jpg"), QByteArray(3'000, 'b')}});
    const qint64 id = backupDisk();
    const auto copiesOnDisk = [&]() { return count(QStringLiteral("SELECT COUNT(*) FROM copies WHERE volume_id = %1").arg(id)); };
    safety::BackupSchedule schedule{app.volumeContext(), progress, app.volumeScanner(), runner};
    // Short ticks keep the test quick: five steps of 20 ms take about 100 ms, well inside the
    // waits of 300 and 400 ms below.
    schedule.countdownTickMs = 20;
    schedule.waitTickMs = 50;
    QList<int> shown;
    // The signal can arrive several times for one value, so a number is noted only when it differs
    // from the last one shown.
    QObject::connect(&progress, &BackupProgress::changed, [&]() {
        if (progress.countdownVisible && (shown.isEmpty() || shown.last() != progress.countdownSeconds))
            shown << progress.countdownSeconds;
    });

    // Skipped: nothing follows this connection.
    schedule.scheduleBackupScan(id, disk, 1);
    EXPECT_TRUE(progress.countdownVisible);
    schedule.skipCountdown();
    // Long enough for the whole countdown to have run out, so finding no copies means that the
    // skip really held.
    QTest::qWait(300);
    EXPECT_FALSE(progress.countdownVisible);
    EXPECT_EQ(copiesOnDisk(), 0);

    // While another scan runs, the backup waits for it to end.
    await(app.volumeScanner().beginScans());
    // Drops what the skipped countdown had shown, leaving only the numbers of the second one.
    shown.clear();
    schedule.scheduleBackupScan(id, disk, 1);
    QTest::qWait(400);
    // Runs from five to one; zero is never shown, as the countdown is hidden when it ends.
    EXPECT_EQ(shown, (QList<int>{5, 4, 3, 2, 1}));
    EXPECT_FALSE(progress.countdownVisible);
    EXPECT_EQ(copiesOnDisk(), 0) << "started while a scan was running";
    await(app.volumeScanner().endScans({}));
    // Returns as soon as both rows exist and gives up after five seconds. The schedule has to
    // notice by itself that the scan ended, since nothing here starts the backup.
    EXPECT_TRUE(QTest::qWaitFor([&]() { return copiesOnDisk() == 2; }, 5000));
    // The log line, in Italian, says that the main scan is running and the backup waits for it. It
    // is matched word for word, so rewording the message breaks this test.
    EXPECT_TRUE(LogService::tail().contains(QStringLiteral("[Backup] Scan principale in corso — attendo fine prima di avviare backup")));
}

} // namespace
