/*
 * Runs whole imports from a folder that plays the memory card into a folder registered as an
 * archive volume, then checks the files on disk, the result's counts, the status texts and the
 * catalogue. The fixture sets up both paths and collects the status texts; a test registers its
 * archive, fills the card, awaits importFolder and compares. Two hooks reach into a run: afterFile
 * acts between two files, and scripted prompts answer in place of the window's dialogs. The rules
 * for type folders and destination paths are checked first on their own, with no files involved.
 */
#include "core/base/log_service.h"
#include "core/lifecycle/ombrisca.h"
#include "core/safety/backup_files.h"
#include "core/safety/usb_import.h"
#include "core/safety/usb_import_files.h"
#include "core/volumes/volume_registry.h"
#include "safety_fixture.h"
#include "support/test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace ombrisca;
using namespace ombrisca::safety;
using ombrisca::test::await;

namespace {

QByteArray readAll(const QString &path)
{
    // A file that cannot be opened reads as empty, so a comparison with non-empty content also
    // proves that the file exists.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Distinct content of a given size (large enough for the hash's two parts
// when asked).
QByteArray content(char fill, int size, char marker = 0)
{
    // The marker goes in the exact middle, at byte 150'000 of a 300'000 byte file, so two files
    // can share size, start and end and still differ. A marker of 0 means none.
    QByteArray bytes(size, fill);
    if (marker)
        bytes[size / 2] = marker;
    return bytes;
}

// Every file below a folder, relative, sorted.
QStringList filesBelow(const QString &folder)
{
    QStringList out;
    // Hidden files are listed too, so a leftover whose name starts with a dot would upset the
    // counts. The iterator promises no order, hence the sort before lists are compared. A folder
    // that does not exist gives an empty list.
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(folder).relativeFilePath(it.next());
    out.sort();
    return out;
}

class UsbImportTest : public test::SafetyFixture
{
protected:
    void SetUp() override
    {
        // The base fixture must come first, because the profile and the app are used right below.
        // Only the archive folder is made here; the card is just a path until cardFile writes
        // below it.
        SafetyFixture::SetUp();
        card = profile.root() + QStringLiteral("/card");
        archive = profile.root() + QStringLiteral("/archive");
        QDir().mkpath(archive);
        app.usbImport().errorPauseMs = 0;
        connect();
    }
    void connect()
    {
        // The texts pile up over all imports of one test, so a test that looks at a later run by
        // position clears the list first. The app is the context object, which ends the connection
        // when the app goes.
        QObject::connect(&app.usbImport(), &UsbImport::statusChanged, &app,
                         [this](const QString &text) { statuses << text; });
    }
    qint64 archiveVolume(const QString &folder, const QString &label, const QString &serial)
    {
        // The root is "/" while the scan starts at the folder, and catalogue paths are still
        // relative to the folder, as the query for 'Pictures/DCIM/…' shows. Tests that register
        // two archives give each its own serial. The returned id serves catalogue queries and
        // imports that name their archive.
        return await(app.volumeRegistry().registerVolume(
            {.label = label, .rootPath = QStringLiteral("/"), .scanFrom = folder, .serial = serial, .type = 0}));
    }
    // ASSERT_TRUE can only be used where nothing is returned, and it leaves this helper alone:
    // after a failed write the test body goes on, with the failure recorded.
    void cardFile(const QString &rel, const QByteArray &bytes) { ASSERT_TRUE(test::writeFile(card + '/' + rel, bytes)); }

    QString card;
    QString archive;
    QStringList statuses;
};

TEST(UsbImportPlaces, TypeFoldersAndDestinations)
{
    // The extension is passed with its dot and in either case. An empty answer means that the type
    // is not imported, which is also what a file without an extension gets.
    EXPECT_EQ(importTypeFolder(QStringLiteral(".JPG")), QStringLiteral("Pictures"));
    EXPECT_EQ(importTypeFolder(QStringLiteral(".cr3")), QStringLiteral("Pictures"));
    EXPECT_EQ(importTypeFolder(QStringLiteral(".m2ts")), QStringLiteral("Videos"));
    EXPECT_EQ(importTypeFolder(QStringLiteral(".odp")), QStringLiteral("Documents"));
    EXPECT_EQ(importTypeFolder(QStringLiteral(".mp3")), QString());
    EXPECT_EQ(importTypeFolder(QString()), QString());

    struct Case
    {
        const char *source;
        const char *file;
        const char *expected; // "" = refused
    };
    // A destination is the archive, the type folder and the file's path relative to the source:
    // "/media/card/DCIM/100MEDIA/IMG_0001.JPG" loses "/media/card" and gains "/a/Pictures". A
    // slash at the end of the source, or a source of "/" alone, must neither double a separator
    // nor swallow a letter.
    const Case cases[] = {
        {"/media/card", "/media/card/DCIM/100MEDIA/IMG_0001.JPG", "/a/Pictures/DCIM/100MEDIA/IMG_0001.JPG"},
        {"/media/card/", "/media/card/IMG_2.JPG", "/a/Pictures/IMG_2.JPG"},
        {"/", "/x/IMG_3.JPG", "/a/Pictures/x/IMG_3.JPG"},
        // Not below the source: its bare name.
        {"/media/card", "/elsewhere/IMG_4.JPG", "/a/Pictures/IMG_4.JPG"},
        // Names that would lead out of the archive, or are no names.
        {"/media/card", "/media/card/../../etc/IMG_5.JPG", ""},
        {"/media/card", "/media/card/DCIM//IMG_6.JPG", ""},
        {"/media/card", "/media/card/./IMG_7.JPG", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const auto got = importDestination(QStringLiteral("/a"), QStringLiteral("Pictures"),
                                           QString::fromUtf8(c.source), QString::fromUtf8(c.file));
        // A refusal is an empty optional, turned into an empty string here so that it can be
        // compared with the "" in the table.
        EXPECT_EQ(got.value_or(QString()), QString::fromUtf8(c.expected));
    }
}

TEST_F(UsbImportTest, CardGoesToTypeFoldersAndASecondRunCopiesNothing)
{
    const qint64 volume = archiveVolume(archive, QStringLiteral("Archivio"), QStringLiteral("ARC"));
    cardFile(QStringLiteral("DCIM/100MEDIA/IMG_0001.JPG"), content('a', 200'000, 'x'));
    cardFile(QStringLiteral("DCIM/100MEDIA/MVI_0002.MOV"), content('b', 3'000));
    cardFile(QStringLiteral("MISC/song.mp3"), content('c', 100));
    cardFile(QStringLiteral("notes.txt"), QByteArray("hello"));

    // No volume is named, so the import has to settle on the one archive registered.
    const UsbImportResult first = await(app.usbImport().importFolder(card));
    EXPECT_EQ(first.outcome, UsbImportResult::Outcome::Done);
    // Files of a type that is not imported are found as well: 3 copied and 1 skipped add up to the
    // 4 on the card.
    EXPECT_EQ(first.found, 4);
    EXPECT_EQ(first.copied, 3);
    EXPECT_EQ(first.skipped, 1); // the .mp3
    EXPECT_EQ(first.errors, 0);
    EXPECT_EQ(filesBelow(archive), (QStringList{QStringLiteral("Documents/notes.txt"),
                                                QStringLiteral("Pictures/DCIM/100MEDIA/IMG_0001.JPG"),
                                                QStringLiteral("Videos/DCIM/100MEDIA/MVI_0002.MOV")}));
    EXPECT_EQ(readAll(archive + QStringLiteral("/Pictures/DCIM/100MEDIA/IMG_0001.JPG")), content('a', 200'000, 'x'));
    // The statuses of the Part, and the badge's summary once the scan is done.
    EXPECT_EQ(statuses.mid(0, 2), (QStringList{QStringLiteral("Raccolta file in corso…"),
                                               QStringLiteral("Trovati 4 file. Copia in corso…")}));
    // The count follows each file. The first one handled is a copied one, so the .mp3 cannot be
    // the file that comes first.
    EXPECT_TRUE(statuses.contains(QStringLiteral("1/4 — copiati: 1, saltati: 0, errori: 0"))) << statuses.join('|').toStdString();
    EXPECT_EQ(statuses.last(), QStringLiteral("4/4 — copiati: 3, saltati: 1, errori: 0"));
    EXPECT_EQ(app.phoneStatus().usbImportStatus.value_or(QString()),
              QStringLiteral("📥 Import OK: 3 copiati, 1 saltati"));
    // The scan brought them into the catalogue.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM copies WHERE volume_id = %1 AND path = "
                                   "'Pictures/DCIM/100MEDIA/IMG_0001.JPG'")
                        .arg(volume)),
              1);

    statuses.clear();
    // This time the archive is named by its id, which must lead to the same place as leaving it
    // out.
    const UsbImportResult second = await(app.usbImport().importFolder(card, volume));
    EXPECT_EQ(second.copied, 0);
    // The three files already in the archive count as skipped, just like the .mp3, which makes 4.
    EXPECT_EQ(second.skipped, 4);
    EXPECT_EQ(filesBelow(archive).size(), 3);
    EXPECT_EQ(statuses.last(), QStringLiteral("4/4 — copiati: 0, saltati: 4, errori: 0"));
}

// What the archive already holds under the card file's name decides where the
// card's file goes; what is there is never touched.
TEST_F(UsbImportTest, OtherFilesUnderTheSameNameStayAndTheNewOneTakesTheNextName)
{
    archiveVolume(archive, QStringLiteral("Archivio"), QStringLiteral("ARC"));
    const QByteArray ours = content('a', 300'000, 'x');
    struct Case
    {
        const char *what;
        QByteArray there;        // under IMG_0001.JPG
        QByteArray thereOne;     // under IMG_0001 (1).JPG ("" = nothing)
        // The card holds a single file, so this is 0 or 1 and the skipped count must be the rest,
        // 1 - copied.
        qint64 copied;
        const char *landsAt;     // where the card's content is afterwards
    };
    QByteArray ends = ours; // the same ends, other middle: the hash cannot tell
    // Byte 150'000 is where content() put the 'x', so this copy differs from the card's file in
    // that one byte.
    ends[150'000] = 'Q';
    // The names are tried in order, IMG_0001.JPG, then (1), then (2), until one is free or already
    // holds the same content. In the last row the plain name holds another file but (1) holds
    // ours, so nothing is copied. The cut copy has 1000 bytes instead of 300'000 and therefore
    // counts as another file, and the whole one lands beside it.
    const Case cases[] = {
        {"the same file", ours, {}, 0, "IMG_0001.JPG"},
        {"another card's file, same size", content('b', 300'000, 'y'), {}, 1, "IMG_0001 (1).JPG"},
        {"a cut copy of an earlier import", ours.left(1000), {}, 1, "IMG_0001 (1).JPG"},
        {"both names taken by other files", content('b', 300'000), content('c', 300'000), 1, "IMG_0001 (2).JPG"},
        {"imported before under the next name", content('b', 300'000), ours, 0, "IMG_0001 (1).JPG"},
    };
    cardFile(QStringLiteral("DCIM/IMG_0001.JPG"), ours);
    const QString folder = archive + QStringLiteral("/Pictures/DCIM/");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each row must start without the files of the one before. If the (1) copy from the second
        // row stayed, the third row would find our content there and skip, where it expects one
        // copy.
        QDir(archive + QStringLiteral("/Pictures")).removeRecursively();
        ASSERT_TRUE(test::writeFile(folder + QStringLiteral("IMG_0001.JPG"), c.there));
        if (!c.thereOne.isEmpty())
            ASSERT_TRUE(test::writeFile(folder + QStringLiteral("IMG_0001 (1).JPG"), c.thereOne));
        const UsbImportResult r = await(app.usbImport().importFolder(card));
        EXPECT_EQ(r.copied, c.copied);
        EXPECT_EQ(r.skipped, 1 - c.copied);
        EXPECT_EQ(r.errors, 0);
        EXPECT_EQ(readAll(folder + QStringLiteral("IMG_0001.JPG")), c.there);
        if (!c.thereOne.isEmpty())
            EXPECT_EQ(readAll(folder + QStringLiteral("IMG_0001 (1).JPG")), c.thereOne);
        // This holds for rows that copy nothing too: there the content was already at that place
        // before the import.
        EXPECT_EQ(readAll(folder + QString::fromUtf8(c.landsAt)), ours);
        // No temporary file is left beside them.
        for (const QString &name : QDir(folder).entryList(QDir::Files | QDir::Hidden))
            EXPECT_FALSE(name.endsWith(QLatin1String(kPartialSuffix))) << name.toStdString();
    }
    // Same size, same ends, other middle: the content hash calls them one
    // file, and so does the import.
    QDir(archive + QStringLiteral("/Pictures")).removeRecursively();
    // Only the plain name is taken, by the file with the changed middle byte. Were it seen as
    // different, the card's file would arrive as (1) and nothing would be skipped.
    ASSERT_TRUE(test::writeFile(folder + QStringLiteral("IMG_0001.JPG"), ends));
    EXPECT_EQ(await(app.usbImport().importFolder(card)).skipped, 1);
}

// A FAT disk takes "A.JPG" and "a.jpg" for one name: the first keeps it, the
// second arrives beside it under the next one, and a second run finds both.
TEST_F(UsbImportTest, NamesDifferingOnlyByCaseOnAFatArchiveBothArrive)
{
    test::LoopDisk fat(16, test::LoopDisk::Format::Fat);
    // Where the FAT disk cannot be set up, the test is skipped with the reason instead of failing,
    // since nothing about the import has been shown.
    if (!fat.ok())
        GTEST_SKIP() << fat.why().toStdString();
    const QString onFat = fat.root() + QStringLiteral("/archive");
    ASSERT_TRUE(QDir().mkpath(onFat));
    // The test means something only if the disk really folds case; otherwise both names would fit
    // side by side and no (1) would be needed.
    ASSERT_TRUE(foldsCase(onFat));
    // The card lies under the same profile folder as this archive, so it needs case-sensitive
    // names as well: otherwise A.JPG and a.jpg would be one file there and only 2 would be found.
    EXPECT_FALSE(foldsCase(archive)) << "the temporary folder is case-sensitive";
    // Registered by hand rather than through archiveVolume, because the root here is the mounted
    // disk and not "/". It is the only archive, so importFolder picks it without being told.
    await(app.volumeRegistry().registerVolume({.label = QStringLiteral("Archivio"), .rootPath = fat.root(),
                                               .scanFrom = onFat, .serial = QStringLiteral("FAT"), .type = 0}));
    cardFile(QStringLiteral("DCIM/A.JPG"), QByteArray("upper case"));
    // The two contents differ in length, 10 bytes against 5, so the second can never pass for a
    // copy of the first.
    cardFile(QStringLiteral("DCIM/a.jpg"), QByteArray("lower"));
    cardFile(QStringLiteral("DCIM/b.jpg"), QByteArray("another"));
    const UsbImportResult r = await(app.usbImport().importFolder(card));
    EXPECT_EQ(r.found, 3);
    EXPECT_EQ(r.copied, 3);
    EXPECT_EQ(r.errors, 0);
    const QString folder = onFat + QStringLiteral("/Pictures/DCIM/");
    EXPECT_EQ(readAll(folder + QStringLiteral("A.JPG")), QByteArray("upper case"));
    EXPECT_EQ(readAll(folder + QStringLiteral("a (1).jpg")), QByteArray("lower"));
    EXPECT_EQ(readAll(folder + QStringLiteral("b.jpg")), QByteArray("another"));
    EXPECT_EQ(filesBelow(onFat + QStringLiteral("/Pictures")).size(), 3);
    const UsbImportResult again = await(app.usbImport().importFolder(card));
    EXPECT_EQ(again.copied, 0);
    // On this run a.jpg again meets A.JPG under its own name, sees other content, goes on to "a
    // (1).jpg" and finds itself there. Stopping at the first clash would add a further copy with
    // every run.
    EXPECT_EQ(again.skipped, 3);
    EXPECT_EQ(again.errors, 0);
    EXPECT_EQ(filesBelow(onFat + QStringLiteral("/Pictures")).size(), 3);
}

// Something else takes a name while the import runs: it is kept, and the
// card's file arrives beside it.
TEST_F(UsbImportTest, ANameTakenMeanwhileIsKeptAndTheCopyTakesTheNextOne)
{
    archiveVolume(archive, QStringLiteral("Archivio"), QStringLiteral("ARC"));
    cardFile(QStringLiteral("a.jpg"), QByteArray("first"));
    cardFile(QStringLiteral("b.jpg"), QByteArray("second"));
    const QString taken = archive + QStringLiteral("/Pictures/b.jpg");
    // The hook gets the file's index, counted from 0, once that file is dealt with. Index 0 is
    // a.jpg, so the stranger appears just before b.jpg's turn.
    app.usbImport().afterFile = [&](qint64 index) {
        if (index == 0) // b.jpg is planned for its own name, not yet copied
            ASSERT_TRUE(test::writeFile(taken, QByteArray("a stranger")));
    };
    const UsbImportResult r = await(app.usbImport().importFolder(card));
    EXPECT_EQ(r.copied, 2);
    EXPECT_EQ(r.errors, 0);
    EXPECT_EQ(readAll(taken), QByteArray("a stranger"));
    EXPECT_EQ(readAll(archive + QStringLiteral("/Pictures/b (1).jpg")), QByteArray("second"));
    // The three are a.jpg, the stranger under b.jpg and the card's file under "b (1).jpg".
    EXPECT_EQ(filesBelow(archive).size(), 3);
}

TEST_F(UsbImportTest, CancelStopsAfterTheCurrentFileKeepsWholeCopiesAndScansNothing)
{
    const qint64 volume = archiveVolume(archive, QStringLiteral("Archivio"), QStringLiteral("ARC"));
    // The fill runs from 'a' to 'y', so no two of the 25 files are alike and none can be skipped
    // as a duplicate, which would spoil the count of copies.
    for (int i = 0; i < 25; ++i)
        cardFile(QStringLiteral("DCIM/IMG_%1.JPG").arg(i, 4, 10, QLatin1Char('0')), content(char('a' + i), 5'000));
    app.usbImport().afterFile = [this](qint64 index) {
        // Indices 0 to 6 are finished when the cancel arrives, so exactly 7 files are in the
        // archive and the other 18 are never begun.
        if (index == 6)
            app.usbImport().cancel();
    };
    const UsbImportResult r = await(app.usbImport().importFolder(card));
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.copied, 7);
    EXPECT_EQ(filesBelow(archive).size(), 7); // whole files, under their names
    // No scan follows a cancelled import: the copies are on disk but not in the catalogue, and the
    // badge gets no summary.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM copies WHERE volume_id = %1").arg(volume)), 0);
    EXPECT_FALSE(app.phoneStatus().usbImportStatus.has_value());
}

TEST_F(UsbImportTest, AFolderTheArchiveRefusesStopsTheCopyingButTheScanFollows)
{
    // The order of the names matters: a.pdf goes to Documents before b.jpg needs the folder that
    // cannot be made, and c.pdf shows that nothing after it is tried, although Documents would
    // still take it.
    archiveVolume(archive, QStringLiteral("Archivio"), QStringLiteral("ARC"));
    cardFile(QStringLiteral("a.pdf"), QByteArray("pdf"));
    cardFile(QStringLiteral("b.jpg"), QByteArray("jpg"));
    cardFile(QStringLiteral("c.pdf"), QByteArray("pdf2"));
    // "Pictures" is a file: no folder can be made there.
    ASSERT_TRUE(test::writeFile(archive + QStringLiteral("/Pictures"), QByteArray("x")));
    const UsbImportResult r = await(app.usbImport().importFolder(card));
    EXPECT_EQ(r.outcome, UsbImportResult::Outcome::Stopped);
    EXPECT_EQ(r.copied, 1);
    EXPECT_TRUE(statuses.last().startsWith(QStringLiteral("Errore: cartella non creata"))) << statuses.last().toStdString();
    EXPECT_FALSE(QFileInfo::exists(archive + QStringLiteral("/Documents/c.pdf")));
    // The badge is filled even though the import stopped, because the one file that was copied is
    // still scanned. The refused file is not counted as skipped.
    EXPECT_EQ(app.phoneStatus().usbImportStatus.value_or(QString()), QStringLiteral("📥 Import OK: 1 copiati, 0 saltati"));
}

TEST_F(UsbImportTest, AFolderHoldingTheArchiveImportsOnlyWhatIsOutsideIt)
{
    archiveVolume(archive, QStringLiteral("Archivio"), QStringLiteral("ARC"));
    ASSERT_TRUE(test::writeFile(archive + QStringLiteral("/Pictures/old.jpg"), QByteArray("old")));
    cardFile(QStringLiteral("new.jpg"), QByteArray("new"));
    // The profile's top holds the card and the archive.
    const UsbImportResult r = await(app.usbImport().importFolder(profile.root()));
    // old.jpg lies below the chosen folder too. Were the archive not left out, it would be copied
    // into itself as Pictures/archive/Pictures/old.jpg.
    EXPECT_EQ(r.copied, 1);
    EXPECT_EQ(filesBelow(archive), (QStringList{QStringLiteral("Pictures/card/new.jpg"), QStringLiteral("Pictures/old.jpg")}));
    // With a source inside the archive, everything below it is left out, so nothing is even found.
    EXPECT_EQ(await(app.usbImport().importFolder(archive + QStringLiteral("/Pictures"))).found, 0);
}

TEST_F(UsbImportTest, ArchiveNotConnectedOrMissingSourceChangesNothing)
{
    const qint64 volume = archiveVolume(archive, QStringLiteral("Archivio"), QStringLiteral("ARC"));
    const UsbImportResult missing = await(app.usbImport().importFolder(card + QStringLiteral("/nope")));
    EXPECT_EQ(missing.outcome, UsbImportResult::Outcome::ListingFailed);
    EXPECT_TRUE(statuses.last().startsWith(QStringLiteral("Errore: "))) << statuses.last().toStdString();

    cardFile(QStringLiteral("a.jpg"), QByteArray("jpg"));
    // The volume stays registered and only its mounted root is forgotten, which is why the answer
    // is NotConnected and not NoSuchVolume.
    app.volumeRoots.remove(volume);
    const UsbImportResult r = await(app.usbImport().importFolder(card));
    EXPECT_EQ(r.outcome, UsbImportResult::Outcome::NotConnected);
    EXPECT_TRUE(filesBelow(archive).isEmpty());
    // A backup volume is no archive.
    EXPECT_EQ(await(app.usbImport().importFolder(card, backupDisk())).outcome, UsbImportResult::Outcome::NoSuchVolume);
}

// The window's dialogs, scripted.
class ScriptedImportPrompts : public UsbImportPrompts
{
public:
    QCoro::Task<> setMapHidden(bool hidden) override
    {
        // Every call leaves a word in the list, so a test can check which dialogs came and in what
        // order. The coroutines finish at once, without waiting for anyone.
        calls << (hidden ? QStringLiteral("hide") : QStringLiteral("show"));
        co_return;
    }
    QCoro::Task<bool> askIntroduction() override
    {
        calls << QStringLiteral("intro");
        co_return goOn;
    }
    QCoro::Task<std::optional<QString>> pickSourceFolder() override
    {
        calls << QStringLiteral("pick");
        co_return std::optional<QString>(folder); // a copy: QCoro moves what it is given
    }
    QCoro::Task<> showNoArchive() override
    {
        calls << QStringLiteral("none");
        co_return;
    }
    QCoro::Task<std::optional<qint64>> chooseVolume(QList<catalogue::Volume> volumes) override
    {
        // The number of volumes offered is part of the word: "choose 2" proves that both archives
        // were in the list.
        calls << QStringLiteral("choose %1").arg(volumes.size());
        co_return std::optional<qint64>(choice);
    }
    void openProgress() override { calls << QStringLiteral("open"); }
    void closeProgress() override { calls << QStringLiteral("close"); }

    // The scripted answers. Left as they are, the introduction is accepted, no folder is picked
    // and no volume is chosen; an empty optional stands for a dialog that was dismissed.
    bool goOn = true;
    std::optional<QString> folder;
    std::optional<qint64> choice;
    QStringList calls;
};

TEST_F(UsbImportTest, TheWindowsActionAsksOnlyWhatItMust)
{
    cardFile(QStringLiteral("a.jpg"), QByteArray("jpg"));
    ScriptedImportPrompts prompts;
    prompts.folder = card;
    app.usbImport().setPrompts(&prompts);
    // A folder given here takes the place of the introduction and the folder dialog. The calls are
    // cleared first, so each list checked below belongs to one run.
    auto run = [&](std::optional<QString> preselected = std::nullopt) {
        prompts.calls.clear();
        return await(app.usbImport().importFromUsb(preselected)).outcome;
    };
    using O = UsbImportResult::Outcome;
    // No archive yet.
    EXPECT_EQ(run(), O::NoArchive);
    // "show" closes the list in every case below, so the map comes back however the action ends.
    // The progress window is opened only once an archive is settled.
    EXPECT_EQ(prompts.calls, (QStringList{"hide", "intro", "pick", "none", "show"}));
    // One archive: no choice list.
    archiveVolume(archive, QStringLiteral("Archivio"), QStringLiteral("ARC"));
    EXPECT_EQ(run(), O::Done);
    EXPECT_EQ(prompts.calls, (QStringList{"hide", "intro", "pick", "open", "close", "show"}));
    // The introduction declined, or no folder picked.
    prompts.goOn = false;
    EXPECT_EQ(run(), O::NotStarted);
    EXPECT_EQ(prompts.calls, (QStringList{"hide", "intro", "show"}));
    prompts.goOn = true;
    prompts.folder.reset();
    EXPECT_EQ(run(), O::NotStarted);
    EXPECT_EQ(prompts.calls, (QStringList{"hide", "intro", "pick", "show"}));
    // Two archives: the list; nothing chosen stops, a choice imports there.
    const QString second = profile.root() + QStringLiteral("/archive2");
    QDir().mkpath(second);
    const qint64 other = archiveVolume(second, QStringLiteral("Secondo"), QStringLiteral("AR2"));
    // The picked folder was reset above, so the source can only come from the argument.
    EXPECT_EQ(run(card), O::NotStarted);
    EXPECT_EQ(prompts.calls, (QStringList{"hide", "choose 2", "show"}));
    prompts.choice = other;
    EXPECT_EQ(run(card), O::Done);
    EXPECT_EQ(prompts.calls, (QStringList{"hide", "choose 2", "open", "close", "show"}));
    EXPECT_TRUE(QFileInfo::exists(second + QStringLiteral("/Pictures/a.jpg")));
    // The app belongs to the fixture and outlives the local prompts, so the pointer is taken back
    // before they go.
    app.usbImport().setPrompts(nullptr);
}

} // namespace
