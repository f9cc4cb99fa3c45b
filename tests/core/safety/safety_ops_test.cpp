/*
 * Runs the safety operations (making files safe, deleting, applying pending deletions, backing up)
 * against real files in a temporary profile and an open catalogue. Each operation is checked
 * through what it leaves behind, mostly row counts read with SQL and files or bytes found on disk.
 * Questions to the user go to a scripted object that is installed after the base fixture is up and
 * taken out before it goes down. Tests that need the backup disk create it before writing below
 * it, since that step fills in the path the later lines build on.
 */
#include "core/base/log_service.h"
#include "core/catalogue/at_risk.h"
#include "core/catalogue/catalogue.h"
#include "core/geo/at_risk_view.h"
#include "core/geo/pin_loader.h"
#include "core/lifecycle/ombrisca.h"
#include "core/lifecycle/window_actions.h"
#include "core/platform/app_paths.h"
#include "core/platform/platform.h"
#include "core/safety/backup.h"
#include "core/safety/backup_files.h"
#include "core/safety/backup_schedule.h"
#include "core/safety/deletions.h"
#include "core/safety/make_safe.h"
#include "core/thumbs/thumb_cache.h"
#include "core/volumes/scan_progress.h"
#include "core/volumes/user_prompts.h"
#include "core/volumes/volume_queries.h"
#include "core/volumes/volume_registry.h"
#include "core/volumes/volume_scan.h"
#include "safety_fixture.h"
#include "support/test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <gtest/gtest.h>

using namespace ombrisca;
using namespace ombrisca::safety;
using ombrisca::test::await;

namespace {

// A missing or unreadable file gives an empty array, the same as an empty file. The comparisons
// below expect non-empty content, so they also prove that the file exists.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Answers as a test says, and remembers what it was asked.
class ScriptedPrompts : public AutomaticPrompts
{
public:
    // The default answers refuse, so a test must opt in before a prompted operation may change
    // anything.
    DeleteAnswer deleteAnswer = DeleteAnswer::Cancel;
    bool yes = false;
    // Grows over the whole test and is never cleared, so comparing it with a one-entry list also
    // proves that no other question came earlier.
    QStringList asked;
    // Holds the last result text only; a later result overwrites it.
    QString result;

    QCoro::Task<DeleteAnswer> askDeleteSelection(int count) override
    {
        asked << QStringLiteral("selection %1").arg(count);
        co_return deleteAnswer;
    }
    QCoro::Task<bool> askDeleteFromPc(QString name) override
    {
        asked << QStringLiteral("pc %1").arg(name);
        co_return yes;
    }
    // Both counts go into the entry in parameter order: four candidates and one phone-only file
    // read as "make-safe 4 1".
    QCoro::Task<bool> askMakeSafe(qint64 candidates, qint64 phoneOnly) override
    {
        asked << QStringLiteral("make-safe %1 %2").arg(candidates).arg(phoneOnly);
        co_return yes;
    }
    QCoro::Task<> showNothingToVerify() override
    {
        asked << QStringLiteral("nothing");
        co_return;
    }
    QCoro::Task<> showMakeSafeResult(QString text) override
    {
        result = text;
        co_return;
    }
};

class SafetyOpsTest : public test::SafetyFixture
{
protected:
    void SetUp() override
    {
        // The base comes first because it opens the catalogue and creates the host that the
        // prompts are then attached to.
        SafetyFixture::SetUp();
        app.setPrompts(&prompts);
    }
    void TearDown() override
    {
        // The prompts belong to this class and the app to its base, so the prompts are destroyed
        // first. Clearing the pointer here keeps the app from holding a dangling one through its
        // own shutdown.
        app.setPrompts(nullptr);
        SafetyFixture::TearDown();
    }

    // Asks the catalogue's own counting function over a read-only connection instead of repeating
    // its rule in SQL, so the tests follow the definition of "at risk" that the program uses.
    qint64 atRisk()
    {
        return await(app.db()->readOnly([](sql::Connection &c) { return catalogue::countAtRisk(c); }));
    }
    // Takes the first row of that name, so a name should stand for one content within a test. An
    // unknown name gives an empty string, not a failure.
    QString hashOf(const QString &name)
    {
        const auto rows = await(app.db()->query(QStringLiteral("SELECT hash FROM files WHERE name = ?"), {name}));
        return rows.isEmpty() ? QString() : rows.first().stringOr(u"hash");
    }
    // A copy on a phone (no volume, no path), with a tag, for a file that
    // may have no other copy.
    void phoneCopy(const QString &hash, const QString &name = {})
    {
        // With a name, the file row is created first, for content known from the phone alone.
        // Without one, the hash must already be catalogued: the two INSERT ... SELECT statements
        // below add nothing for an unknown hash, and raise no error.
        if (!name.isEmpty())
            await(app.db()->execute(
                QStringLiteral("INSERT INTO files (hash, name, size, media_type) VALUES (?, ?, 10, 0)"), {hash, name}));
        await(app.db()->execute(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status) SELECT id, "
                                               "'phone1', '', 1 FROM files WHERE hash = ?"),
                                {hash}));
        await(app.db()->execute(
            QStringLiteral("INSERT INTO tags (file_id, tag) SELECT id, 'mare' FROM files WHERE hash = ?"), {hash}));
    }
    // Plants 600 filler bytes where the cache would keep this hash's thumbnail. They are no real
    // image, which is enough because the tests only ask whether the file still exists.
    QString thumbnailOf(const QString &hash)
    {
        const QString path = app.thumbCache().cachePath(hash);
        EXPECT_TRUE(test::writeFile(path, QByteArray(600, 'j')));
        return path;
    }

    ScriptedPrompts prompts;
};

// Four catalogued files each take a different way: found.jpg is recognised on the backup disk, the
// camera photo meets a namesake, holiday.jpg is copied around a name clash and single.jpg is
// simply copied. A fifth file, known from the phone alone, is removed from the catalogue.
TEST_F(SafetyOpsTest, MakeSafeRecordsOnlyTheCataloguedContentAndCopiesSingleFiles)
{
    // As long as the namesake written to the disk below, 3,000 bytes each, so name and size agree
    // and only the content tells the two apart.
    const QByteArray camera(3'000, 'c');
    catalogue({{QStringLiteral("found.jpg"), QByteArray(2'000, 'f')},
               {QStringLiteral("IMG_20240101_0001.jpg"), camera},
               {QStringLiteral("holiday.jpg"), QByteArray(2'500, 'h')},
               {QStringLiteral("single.jpg"), QByteArray(1'500, 's')}});
    // Registering the disk does not scan it, which is why the files written there next stay
    // unknown to the catalogue. The call also sets the disk path those writes need.
    const qint64 backupId = backupDisk();
    // Already on the backup disk under another folder, and not recorded.
    ASSERT_TRUE(test::writeFile(disk + QStringLiteral("/old/found.jpg"), QByteArray(2'000, 'f')));
    // Another photo under the camera's name: it says nothing of this one.
    ASSERT_TRUE(test::writeFile(disk + QStringLiteral("/cam/IMG_20240101_0001.jpg"), QByteArray(3'000, 'X')));
    // Another file under the name a copy would take.
    ASSERT_TRUE(test::writeFile(disk + QStringLiteral("/Backup/holiday.jpg"), QByteArray(10, 'o')));
    // The camera photo is also on the phone: two places, so never copied.
    phoneCopy(hashOf(QStringLiteral("IMG_20240101_0001.jpg")));
    // Known only from a phone: forgotten with its tag and thumbnail.
    phoneCopy(QStringLiteral("aaaaaaaaaaaaaaaaaaaa"), QStringLiteral("phone.jpg"));
    const QString thumb = thumbnailOf(QStringLiteral("aaaaaaaaaaaaaaaaaaaa"));
    // The four catalogued files plus the phone-only one. The camera photo counts although it has a
    // PC and a phone copy, because neither of them is a backup.
    ASSERT_EQ(atRisk(), 5);

    // Declined: nothing changes.
    prompts.yes = false;
    // Declining gives an empty optional, which keeps "the user said no" apart from a run that
    // found nothing to do.
    EXPECT_FALSE(await(app.makeSafe().makeUnsafeFilesSecure()).has_value());
    EXPECT_EQ(prompts.asked, QStringList{QStringLiteral("make-safe 4 1")});
    EXPECT_EQ(atRisk(), 5);
    EXPECT_TRUE(QFileInfo::exists(thumb));

    prompts.yes = true;
    const auto result = await(app.makeSafe().makeUnsafeFilesSecure());
    ASSERT_TRUE(result.has_value());
    // The four candidates split up completely: one found, one mismatch, two copied. The phone-only
    // file is no candidate and shows up under removed.
    EXPECT_EQ(result->candidates, 4);
    EXPECT_EQ(result->foundOnBackup, 1);
    EXPECT_EQ(result->nameMismatches, 1);
    EXPECT_EQ(result->copies, 2);
    EXPECT_EQ(result->removed, 1);
    EXPECT_EQ(result->errors, 0);
    EXPECT_EQ(prompts.result, result->text());
    // Three is the two copies plus the one found on the disk. The mismatch is among the four
    // verified but not among the three made safe.
    EXPECT_TRUE(prompts.result.startsWith(QStringLiteral("3 file messi al sicuro su 4 verificati.")));

    // Found: recorded where it lies, below the disk's folder, status ok.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM copies WHERE volume_id = %1 AND path = 'old/found.jpg' AND "
                                   "status = 0")
                        .arg(backupId)),
              1);
    // The stranger is kept, the copy lies beside it, recorded there.
    EXPECT_EQ(readAll(disk + QStringLiteral("/Backup/holiday.jpg")), QByteArray(10, 'o'));
    // The numbered name leaves the 10-byte stranger untouched, and the row must carry the name
    // really written, or the catalogue would take the stranger for the backup copy.
    EXPECT_EQ(readAll(disk + QStringLiteral("/Backup/holiday (1).jpg")), QByteArray(2'500, 'h'));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM copies WHERE path = 'Backup/holiday (1).jpg'")), 1);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM copies WHERE path LIKE '%/holiday.jpg' AND volume_id = %1")
                        .arg(backupId)),
              0);
    EXPECT_EQ(readAll(disk + QStringLiteral("/Backup/single.jpg")), QByteArray(1'500, 's'));
    // The camera namesake is not this photo's copy: it stays at risk.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM copies WHERE path LIKE '%cam/IMG_20240101_0001.jpg'")), 0);
    EXPECT_FALSE(QFileInfo::exists(disk + QStringLiteral("/Backup/IMG_20240101_0001.jpg")));
    // Five at the start, less one found, two copied and one forgotten, leaves the camera photo.
    EXPECT_EQ(atRisk(), 1);
    // The phone-only file is gone from the catalogue.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM files WHERE hash = 'aaaaaaaaaaaaaaaaaaaa'")), 0);
    // The camera photo received the same tag from its phone copy and keeps it, so this looks for
    // tags whose file is gone rather than expecting no tags at all.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM tags WHERE tag = 'mare' AND file_id NOT IN (SELECT id FROM "
                                   "files)")),
              0);
    EXPECT_FALSE(QFileInfo::exists(thumb));

    // Run again: the found and copied files are safe, nothing is copied.
    const MakeSafeResult again = await(app.makeSafe().run(await(app.makeSafe().plan())));
    // The plan is run directly, without a question. The camera photo is still a candidate because
    // nothing made it safe, yet its two places again keep it from being copied.
    EXPECT_EQ(again.candidates, 1);
    EXPECT_EQ(again.copies, 0);
    // With "holiday.jpg" and "holiday (1).jpg" taken, a needless second copy would land under this
    // name.
    EXPECT_FALSE(QFileInfo::exists(disk + QStringLiteral("/Backup/holiday (2).jpg")));
}

// On an empty catalogue the user gets the "nothing" notice instead of the make-safe question. The
// texts are then checked on hand-filled results, without running the operation.
TEST_F(SafetyOpsTest, MakeSafeWithNothingToDoSaysSoAndTheResultTexts)
{
    ASSERT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM files")), 0);
    EXPECT_FALSE(await(app.makeSafe().makeUnsafeFilesSecure()).has_value());
    EXPECT_EQ(prompts.asked, QStringList{QStringLiteral("nothing")});

    struct Case
    {
        MakeSafeResult result;
        QString expected;
    };
    // Only the candidates are set, so copies plus found comes to 0 and the text turns into the
    // hint to connect missing disks.
    MakeSafeResult none;
    none.candidates = 2;
    // Two copies and one found give the "3 su 5" of the first sentence. The mismatch and the three
    // removals each add a paragraph of their own after a blank line.
    MakeSafeResult mixed;
    mixed.candidates = 5;
    mixed.copies = 2;
    mixed.foundOnBackup = 1;
    mixed.nameMismatches = 1;
    mixed.removed = 3;
    const Case cases[] = {
        {none, QStringLiteral("Nessun file trovato sui volumi collegati.\nProva a collegare eventuali dischi esterni "
                              "mancanti.")},
        {mixed, QStringLiteral("3 file messi al sicuro su 5 verificati.\n\n1 trovati per nome, contenuto diverso — non "
                               "contati come al sicuro.\n\n3 file \"solo dispositivo\" rimossi dal database: il "
                               "telefono li reinvierà al prossimo sync.")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.result.text(), c.expected);
    for (const char *name : {"IMG_20240101_0001.jpg", "VID_123456.mp4", "DSC_0000001.JPG"})
        EXPECT_TRUE(isCameraStyleName(QString::fromLatin1(name))) << name;
    // Each name misses in its own way: no prefix, five digits where six pass above, a lower-case
    // prefix, and a letter ahead of the prefix.
    for (const char *name : {"holiday.jpg", "IMG_12345.jpg", "img_20240101.jpg", "xIMG_20240101.jpg"})
        EXPECT_FALSE(isCameraStyleName(QString::fromLatin1(name))) << name;
}

TEST_F(SafetyOpsTest, DeletingTheSelectionRemovesRowsFilesAndThumbnailsButNeverAnotherFile)
{
    catalogue({{QStringLiteral("a.jpg"), QByteArray(1'000, 'a')},
               {QStringLiteral("b.jpg"), QByteArray(1'100, 'b')},
               {QStringLiteral("c.jpg"), QByteArray(1'200, 'c')},
               {QStringLiteral("d.jpg"), QByteArray(1'300, 'd')}});
    // The hashes are read now because the lookup goes by name through rows that the deletions
    // below remove.
    const QString a = hashOf(QStringLiteral("a.jpg"));
    const QString b = hashOf(QStringLiteral("b.jpg"));
    const QString c = hashOf(QStringLiteral("c.jpg"));
    const QString d = hashOf(QStringLiteral("d.jpg"));
    // Only a.jpg gets a thumbnail, so deleting b.jpg along with it also covers a file that has
    // none.
    const QString thumbA = thumbnailOf(a);

    // Cancelled: nothing changes.
    prompts.deleteAnswer = UserPrompts::DeleteAnswer::Cancel;
    EXPECT_FALSE(await(app.deletions().deleteSelectedPins({a, b})).has_value());
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM files")), 4);
    EXPECT_TRUE(QFileInfo::exists(pictures() + QStringLiteral("/a.jpg")));

    // PC only: rows, files and thumbnails go; no pending deletion.
    prompts.deleteAnswer = UserPrompts::DeleteAnswer::PcOnly;
    const auto pcOnly = await(app.deletions().deleteSelectedPins({a, b}));
    ASSERT_TRUE(pcOnly.has_value());
    EXPECT_EQ(pcOnly->files, 2);
    EXPECT_EQ(pcOnly->removedFromDisk, 2);
    EXPECT_FALSE(QFileInfo::exists(pictures() + QStringLiteral("/a.jpg")));
    EXPECT_FALSE(QFileInfo::exists(pictures() + QStringLiteral("/b.jpg")));
    EXPECT_FALSE(QFileInfo::exists(thumbA));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM files")), 2);
    // A pending row is what carries a deletion to other places later, so a PC-only deletion must
    // leave none.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM pending_deletions")), 0);

    // Everywhere: a pending row per hash, and a second request keeps the
    // first time. A file replaced at its path since it was catalogued is
    // kept, though the catalogue forgets it.
    ASSERT_TRUE(test::writeFile(pictures() + QStringLiteral("/d.jpg"), QByteArray(1'300, 'Z')));
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    // Called with its scope directly, so no question is asked. The replaced d.jpg still has its
    // 1,300 bytes; only its content shows that it is no longer the catalogued file.
    const DeletionReport everywhere = await(app.deletions().deleteFiles({c, d}, Deletions::Scope::Everywhere));
    EXPECT_EQ(everywhere.files, 2);
    EXPECT_EQ(everywhere.removedFromDisk, 1);
    EXPECT_EQ(everywhere.keptDifferent, 1);
    EXPECT_FALSE(QFileInfo::exists(pictures() + QStringLiteral("/c.jpg")));
    EXPECT_EQ(readAll(pictures() + QStringLiteral("/d.jpg")), QByteArray(1'300, 'Z'));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM files")), 0);
    // d.jpg has a pending row too: keeping the stranger at its path does not cancel the request
    // for the catalogued content.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM pending_deletions")), 2);
    const qint64 firstTime =
        count(QStringLiteral("SELECT requested_at FROM pending_deletions WHERE hash = '%1'").arg(c));
    EXPECT_GE(firstTime, before);
    // Times are in milliseconds, so the short wait makes sure that a rewritten request time would
    // differ from the first one.
    QTest::qWait(5);
    // By now c has no file row left, only its pending one, so this also covers a repeated request
    // for content the catalogue has already forgotten.
    await(app.deletions().deleteFiles({c}, Deletions::Scope::Everywhere));
    EXPECT_EQ(count(QStringLiteral("SELECT requested_at FROM pending_deletions WHERE hash = '%1'").arg(c)), firstTime);
}

TEST_F(SafetyOpsTest, DeletingOneFileFromThePcForgetsItAndRemovesOnlyThatPath)
{
    catalogue(
        {{QStringLiteral("a.jpg"), QByteArray(1'000, 'a')}, {QStringLiteral("Trip/a.jpg"), QByteArray(1'000, 'a')}});
    const QString a = hashOf(QStringLiteral("a.jpg"));
    // Both paths hold the same bytes, so they share one file row with two copies.
    ASSERT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM copies")), 2);
    prompts.yes = false;
    EXPECT_FALSE(
        await(app.deletions().deleteFileFromPc(a, pictures() + QStringLiteral("/a.jpg"), QStringLiteral("a.jpg"))));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM copies")), 2);

    prompts.yes = true;
    EXPECT_TRUE(
        await(app.deletions().deleteFileFromPc(a, pictures() + QStringLiteral("/a.jpg"), QStringLiteral("a.jpg"))));
    EXPECT_FALSE(QFileInfo::exists(pictures() + QStringLiteral("/a.jpg")));
    EXPECT_TRUE(QFileInfo::exists(pictures() + QStringLiteral("/Trip/a.jpg"))) << "other copies stay on disk";
    // The catalogue drops both copies although Trip/a.jpg is still on disk: forgetting goes by
    // content, removal from disk by the one path given.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM copies")), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM files")), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM pending_deletions")), 0);
}

// Each file stands for one case on the backup: gone.jpg is removed, kept.jpg has no request,
// missing.jpg has a row but no file, and changed.jpg has other content at its path.
TEST_F(SafetyOpsTest, PendingDeletionsOnABackupVolume)
{
    catalogue({{QStringLiteral("gone.jpg"), QByteArray(1'000, 'g')},
               {QStringLiteral("kept.jpg"), QByteArray(1'100, 'k')},
               {QStringLiteral("missing.jpg"), QByteArray(1'200, 'm')},
               {QStringLiteral("changed.jpg"), QByteArray(1'300, 'x')}});
    const qint64 backupId = backupDisk();
    // Builds the backup by hand, bytes and rows, instead of running one, so that each copy can be
    // given the state its case needs. The hashes match because the bytes come straight from
    // Pictures.
    for (const char *name : {"gone.jpg", "kept.jpg", "missing.jpg", "changed.jpg"}) {
        const QString n = QString::fromLatin1(name);
        ASSERT_TRUE(test::writeFile(disk + QStringLiteral("/Backup/") + n, readAll(pictures() + QLatin1Char('/') + n)));
        await(
            app.db()->execute(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) SELECT "
                                             "id, ?, ?, ?, ? FROM files WHERE name = ?"),
                              {QString::number(backupId), QStringLiteral("Backup/") + n,
                               n == QLatin1String("missing.jpg") ? 2 : 0, backupId, n}));
    }
    // The phone deleted "gone" (its PC copy went already), and "missing"
    // (last seen missing on the backup); "changed" was replaced on the disk.
    for (const char *name : {"gone.jpg", "missing.jpg", "changed.jpg"})
        await(app.db()->execute(
            QStringLiteral(
                "INSERT INTO pending_deletions (hash, requested_at) SELECT hash, 1 FROM files WHERE name = ?"),
            {QString::fromLatin1(name)}));
    // Leaves the backup copy as the last one of gone.jpg, so applying the deletion must remove its
    // file row as well.
    await(
        app.db()->execute(QStringLiteral("DELETE FROM copies WHERE volume_id != ? AND file_id = (SELECT id FROM files "
                                         "WHERE name = 'gone.jpg')"),
                          {backupId}));
    QFile::remove(disk + QStringLiteral("/Backup/missing.jpg"));
    ASSERT_TRUE(test::writeFile(disk + QStringLiteral("/Backup/changed.jpg"), QByteArray(1'300, 'Y')));

    // Three is the number of pending requests dealt with, not of files moved: only gone.jpg goes
    // to the trash.
    EXPECT_EQ(await(app.deletions().applyPendingDeletionsOnBackup(backupId)), 3);
    // Asked for by a phone: into the trash, where it can still be found.
    EXPECT_FALSE(QFileInfo::exists(disk + QStringLiteral("/Backup/gone.jpg")));
    QStringList trashed;
    // Hidden is needed for the iterator to enter dot folders, where a trash folder commonly lies.
    // The check on the path then leaves out any gone.jpg that is not in the trash.
    QDirIterator it(profile.root(), {QStringLiteral("gone.jpg")}, QDir::Files | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString found = it.next();
        if (found.contains(QStringLiteral("Trash")))
            trashed << found;
    }
    ASSERT_EQ(trashed.size(), 1);
    EXPECT_TRUE(trashed.first().contains(QStringLiteral("Trash/files/gone.jpg"))) << trashed.first().toStdString();
    EXPECT_EQ(readAll(trashed.first()), QByteArray(1'000, 'g'));
    EXPECT_TRUE(QFileInfo::exists(disk + QStringLiteral("/Backup/kept.jpg")));
    EXPECT_EQ(readAll(disk + QStringLiteral("/Backup/changed.jpg")), QByteArray(1'300, 'Y'));
    // Rows: the backup's copies of pending files go; a file with a copy
    // elsewhere keeps its row; a file left with none goes.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM pending_deletions")), 0);
    // The one row left belongs to kept.jpg. The row of changed.jpg goes although its file stays,
    // since what lies there is not the catalogued content.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM copies WHERE volume_id = %1").arg(backupId)), 1);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM files WHERE name = 'gone.jpg'")), 0);
    // Both still have their copy in Pictures, which keeps their file rows alive.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM files WHERE name IN ('missing.jpg', 'changed.jpg')")), 2);
    EXPECT_EQ(await(app.deletions().applyPendingDeletionsOnBackup(backupId)), 0) << "nothing left to apply";
}

TEST_F(SafetyOpsTest, TheAtRiskViewAndTheNosafeSearch)
{
    // Three unsafe files with three kinds of position: a.jpg gets a real one, b.pdf has none, and
    // phone.jpg gets the (0, 0) that must count as none.
    catalogue({{QStringLiteral("a.jpg"), QByteArray(1'000, 'a')}, {QStringLiteral("b.pdf"), QByteArray(900, 'b')}});
    phoneCopy(QStringLiteral("bbbbbbbbbbbbbbbbbbbb"), QStringLiteral("phone.jpg"));
    await(app.db()->execute(QStringLiteral("UPDATE files SET lat = 45.5, lng = 9.2 WHERE name = 'a.jpg'")));
    await(app.db()->execute(QStringLiteral("UPDATE files SET lat = 0, lng = 0 WHERE name = 'phone.jpg'")));
    app.pins().showsPins = true;
    await(app.pins().refreshPinsFromDb());
    app.view().showMapPanel = true;

    await(app.windowActions().toggleShowOnlyUnsafe());
    EXPECT_TRUE(app.view().showOnlyUnsafe);
    ASSERT_EQ(app.view().unsafeFiles.size(), 3);
    // Files on a disk first; the phone's file last, with no volume copy.
    EXPECT_EQ(app.view().unsafeFiles.last().name, QStringLiteral("phone.jpg"));
    EXPECT_FALSE(app.view().unsafeFiles.last().hasVolCopy);
    EXPECT_TRUE(app.view().unsafeFiles.first().hasVolCopy);
    await(app.windowActions().toggleShowOnlyUnsafe());
    EXPECT_FALSE(app.view().showOnlyUnsafe);
    EXPECT_TRUE(app.view().unsafeFiles.isEmpty());
    // Switching the view off must bring back every pin with a position, not leave the narrowed
    // list behind.
    EXPECT_EQ(app.view().filteredPins->size(), app.pins().gpsPins->size());

    // "#nosafe": every file without a backup copy; (0, 0) is no position.
    await(app.windowActions().searchNosafe());
    EXPECT_TRUE(app.view().textSearchActive);
    ASSERT_EQ(app.view().filteredPins->size(), 3);
    int placed = 0;
    for (const geo::PinRef &pin : *app.view().filteredPins) {
        EXPECT_FALSE(pin->isSafe);
        placed += pin->hasPosition() ? 1 : 0;
    }
    // Only a.jpg: the search lists files without a position too, unlike the pins of the map.
    EXPECT_EQ(placed, 1);
    EXPECT_TRUE(app.view().showMapPanel) << "a hit has a position: the map stays";

    // The at-risk view's remove button on the phone-only file.
    await(app.windowActions().removeFromDb(QStringLiteral("bbbbbbbbbbbbbbbbbbbb")));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM files WHERE name = 'phone.jpg'")), 0);
    // The only tag in this test came with the phone copy, so none at all may remain.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM tags")), 0);
}

TEST_F(SafetyOpsTest, TheCurrentBackupVolumeRootIsItsDriveWhileConnected)
{
    EXPECT_EQ(await(app.backupSchedule().currentBackupVolumeRoot()), std::nullopt) << "no backup volume";
    // A drive with a root of its own is needed here, which a folder cannot stand in for. Where
    // none can be set up the rest is skipped, after the case without a backup volume has been
    // checked.
    test::LoopDisk drive;
    if (!drive.ok())
        GTEST_SKIP() << drive.why().toStdString();
    QDir().mkpath(drive.root() + QStringLiteral("/Backup"));
    // The mount table is read again at most every two seconds.
    ASSERT_TRUE(
        QTest::qWaitFor([&]() { return platform::current().driveRootOf(drive.root()) == drive.root(); }, 5'000));
    const qint64 id = await(app.volumeRegistry().registerVolume({.label = QStringLiteral("USB"),
                                                                 .rootPath = drive.root(),
                                                                 .scanFrom = drive.root(),
                                                                 .serial = QStringLiteral("USB1"),
                                                                 .type = 1,
                                                                 .backupPath = drive.root() + QStringLiteral("/Backup"),
                                                                 .isBackup = true}));
    EXPECT_EQ(await(app.backupSchedule().currentBackupVolumeRoot()), drive.root());
    // The drive itself stays mounted; only its entry among the connected roots goes. The answer
    // must therefore come from that map and not from the path still being there.
    app.volumeRoots.remove(id);
    EXPECT_EQ(await(app.backupSchedule().currentBackupVolumeRoot()), std::nullopt) << "not connected";
}

TEST_F(SafetyOpsTest, ABackupWaitsWhileThePhoneIsBusy)
{
    catalogue({{QStringLiteral("a.jpg"), QByteArray(2'000, 'a')}});
    const qint64 id = backupDisk();
    // The phone's last request was 14 s ago: busy for one more second.
    app.phoneActivity().markAt(QDateTime::currentMSecsSinceEpoch() - PhoneActivity::kBusyMs + 1'000);
    QElapsedTimer clock;
    clock.start();
    bool done = false;
    // Stays at -1 until the first change seen with the backup running, and later changes leave it
    // alone. A run that never starts thus fails the check on the start time as well.
    qint64 startedAfterMs = -1;
    QObject::connect(&app.backup(), &BackupProgress::changed, [&]() {
        if (app.backup().running && startedAfterMs < 0)
            startedAfterMs = clock.elapsed();
    });
    // Launched and not awaited, so the test can look while the backup is waiting. The values are
    // passed as parameters because those live in the coroutine's frame, while captures would die
    // with the temporary lambda.
    async::launch(
        [](Ombrisca *a, qint64 volume, QString folder, bool *finished) -> QCoro::Task<> {
            co_await a->backupRunner().backupToVolume(volume, folder, true);
            *finished = true;
        }(&app, id, disk + QStringLiteral("/Backup"), &done),
        QStringLiteral("test backup"));
    // Well inside the remaining second of the busy spell, so nothing may have been copied yet.
    QTest::qWait(600);
    EXPECT_FALSE(done);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM copies WHERE volume_id = %1").arg(id)), 0)
        << "copied while the phone was busy";
    EXPECT_TRUE(QTest::qWaitFor([&]() { return done; }, 6'000));
    EXPECT_GE(startedAfterMs, 1'000) << "the run began before the phone's busy spell ended";
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM copies WHERE volume_id = %1").arg(id)), 1);
}

TEST_F(SafetyOpsTest, AFileCataloguedTwiceReachesTheBackupOnce)
{
    catalogue({{QStringLiteral("a.jpg"), QByteArray(2'000, 'a')}, {QStringLiteral("b.jpg"), QByteArray(2'100, 'b')}});
    // The same folder catalogued again as a volume of its own: each file has
    // two copies, and both lead to the same place in the backup.
    catalogueFolder(pictures(), QStringLiteral("Again"), QStringLiteral("AGAIN"));
    ASSERT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM copies")), 4);
    const qint64 id = backupDisk();
    const BackupSummary run = await(app.backupRunner().backupToVolume(id, disk + QStringLiteral("/Backup"), true));
    EXPECT_EQ(run.errors, 0);
    // Counts the copies gone through, two for each file, while only two files and two rows reach
    // the backup.
    EXPECT_EQ(run.processed, 4);
    // The exact list rules out numbered duplicates such as "a (1).jpg", and with Hidden also any
    // hidden leftovers of copying.
    EXPECT_EQ(QDir(disk + QStringLiteral("/Backup/Pictures")).entryList(QDir::Files | QDir::Hidden),
              (QStringList{QStringLiteral("a.jpg"), QStringLiteral("b.jpg")}));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM copies WHERE volume_id = %1").arg(id)), 2);
}

// The reconnect dialog's two actions: scan and back up (the deletions
// waiting for the disk first), or back up only.
TEST_F(SafetyOpsTest, TheReconnectActionsScanApplyDeletionsAndBackUp)
{
    catalogue({{QStringLiteral("a.jpg"), QByteArray(1'000, 'a')}, {QStringLiteral("b.jpg"), QByteArray(1'100, 'b')}});
    const qint64 id = backupDisk();
    // On the disk already: a file the phone asked to delete everywhere.
    ASSERT_TRUE(test::writeFile(disk + QStringLiteral("/old/gone.jpg"), QByteArray(900, 'g')));
    // The scan has to come before the pending row is added: the INSERT takes the hash from the
    // file row, and without that row it would add nothing.
    await(app.volumeScanner().scanVolumeFiles(id, disk, 1, true, false, true));
    await(
        app.db()->execute(QStringLiteral("INSERT INTO pending_deletions (hash, requested_at) SELECT hash, 1 FROM files "
                                         "WHERE name = 'gone.jpg'")));
    // Reads the row afresh for each action, so that each one gets the volume as it is stored at
    // that moment. The volume must exist, as the result is dereferenced unchecked.
    const auto volumeOf = [&](qint64 volumeId) {
        return catalogue::Volume::fromRow(*await(volumes::volume_queries::volumeRow(*app.db(), volumeId)));
    };

    // Back up only, on a volume that is no backup one: nothing.
    await(app.backupSchedule().backupOnlyVolume(volumeOf(1)));
    EXPECT_FALSE(QFileInfo::exists(disk + QStringLiteral("/Backup/Pictures/a.jpg")));

    // Scan and back up: a new file on the disk is catalogued, the pending
    // deletion is applied, every file is copied.
    ASSERT_TRUE(test::writeFile(disk + QStringLiteral("/new.jpg"), QByteArray(1'200, 'n')));
    await(app.backupSchedule().scanAndBackupVolume(volumeOf(id), disk));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM files WHERE name = 'new.jpg'")), 1);
    // The disk held the only copy of gone.jpg, so if the deletions did not run, this file would
    // still be there.
    EXPECT_FALSE(QFileInfo::exists(disk + QStringLiteral("/old/gone.jpg")));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM pending_deletions")), 0);
    EXPECT_EQ(readAll(disk + QStringLiteral("/Backup/Pictures/a.jpg")), QByteArray(1'000, 'a'));
    EXPECT_FALSE(app.scanProgress().running());
    EXPECT_FALSE(app.backup().running);

    // Back up only, with everything there: nothing more is copied or written.
    await(app.backupSchedule().backupOnlyVolume(volumeOf(id)));
    // A second run that failed to recognise its own earlier copy would put another one beside it
    // under this name.
    EXPECT_FALSE(QFileInfo::exists(disk + QStringLiteral("/Backup/Pictures/a (1).jpg")));
    // These are a.jpg and b.jpg. new.jpg already lies on the same disk outside the Backup folder,
    // so it gets no second copy there.
    EXPECT_EQ(
        count(QStringLiteral("SELECT COUNT(*) FROM copies WHERE volume_id = %1 AND path LIKE 'Backup/%'").arg(id)), 2);
    EXPECT_FALSE(app.backup().running);
}

} // namespace
