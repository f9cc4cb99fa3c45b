/*
 * Tests the duplicate searches and the cleanup that acts on their results, over a catalogue in a
 * temporary profile. The search tests insert rows directly, since the results they check come from
 * the catalogue and not from file contents. The deletion tests also write real files, because each
 * removal is checked against the disk, the catalogue and the trash. There the order is fixed:
 * groups and photos go into a DuplicateCleanup, choices are set, the run deletes, and finishRun
 * then updates the lists from the report. The fixture's map of volume roots decides which disks
 * count as connected.
 */
#include "core/base/log_service.h"
#include "core/catalogue/catalogue.h"
#include "core/media/content_hash.h"
#include "core/platform/app_paths.h"
#include "core/platform/linux/linux_platform.h"
#include "core/platform/platform.h"
#include "core/safety/duplicate_cleanup.h"
#include "core/safety/duplicates.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace ombrisca;
using namespace ombrisca::safety;
using ombrisca::test::await;
using ombrisca::test::writeFile;

namespace {

// Refuses to trash files whose name holds "locked", as a file another
// program holds open would be refused.
class LockingPlatform : public platform::LinuxPlatform
{
public:
    QString moveToTrash(const QString &file) override
    {
        // The returned text is the reason for the refusal. The whole path is searched, so a folder
        // with this word in its name would be refused as well.
        if (file.contains(QLatin1String("locked")))
            return QStringLiteral("in use");
        return LinuxPlatform::moveToTrash(file);
    }
};

// Gives each test a fresh profile, an open catalogue and a platform that can refuse the trash,
// along with helpers that insert volumes, files and copies.
class Duplicates : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Clears what an earlier test left in the log service, which is shared by the whole
        // process, before it is set up again for this profile.
        LogService::resetForTesting();
        LogService::init(ensureAppDataDir);
        db = catalogue::openCatalogue(catalogue::defaultCataloguePath());
        // The platform is global as well. It has to be in place before the helpers run, because
        // volume() asks it for the path style.
        platform::setCurrent(std::make_unique<LockingPlatform>());
    }
    void TearDown() override
    {
        // Takes the platform away again so that the next test doesn't inherit it, and closes the
        // database while the profile's folder still exists.
        platform::setCurrent(nullptr);
        db->close();
        LogService::resetForTesting();
    }

    qint64 exec(const QString &sqlText, const sql::Params &params = {})
    {
        // The id is meaningful only after an INSERT. The UPDATE further down goes through here too
        // and ignores it.
        return await(db->execute(sqlText, params)).lastInsertId;
    }
    // Returns the first column of the first row, so it also serves to fetch an id. The query must
    // give at least one row.
    qint64 count(const QString &sqlText) { return await(db->query(sqlText)).first().at(0).toLongLong(); }

    // A volume whose scan folder is `folder` (made), connected there.
    qint64 volume(const QString &label, const QString &folder)
    {
        QDir().mkpath(folder);
        const auto &style = platform::current().pathStyle();
        const qint64 id = exec(QStringLiteral("INSERT INTO volumes (label, root_path, scan_from) VALUES (?, '/', ?)"),
                               sql::params(label, paths::stripDrive(style, folder)));
        // This entry is what makes the volume connected. A test that clears the map leaves the
        // rows in the catalogue but makes the disk unreachable.
        roots.insert(id, paths::volumeRootFor(style, folder));
        return id;
    }
    qint64 file(const QString &name, const QString &hash, qint64 size, int mediaType = 0,
                std::optional<qint64> createdAt = std::nullopt)
    {
        // A file without a time gets NULL and not 0, so it counts as undated and not as taken at
        // the start of the epoch.
        return exec(QStringLiteral("INSERT INTO files (name, hash, size, media_type, created_at) VALUES (?,?,?,?,?)"),
                    sql::Params{name, hash, size, mediaType, createdAt ? QVariant(*createdAt) : QVariant()});
    }
    // A copy is live by default, with status 1. The search test passes 2 for a copy that is
    // missing.
    qint64 copy(qint64 fileId, qint64 volumeId, const QString &path, int status = 1)
    {
        return exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?,?,?,?,?)"),
                    sql::params(fileId, QString::number(volumeId), path, status, volumeId));
    }
    // A real file on a volume with its catalogue row and copy.
    struct Real
    {
        qint64 fileId = 0;
        qint64 copyId = 0;
        QString hash;
    };
    // Writes the bytes below the volume's folder and records them with their true hash, so the
    // deletion can check the content against the catalogue.
    Real real(qint64 volumeId, const QString &folder, const QString &path, const QByteArray &bytes)
    {
        EXPECT_TRUE(writeFile(folder + QLatin1Char('/') + path, bytes));
        const QString hash = media::quickHashBytes(bytes);
        // Equal bytes share one files row: the second call with the same content only adds a copy.
        // Without this lookup the two sides of a pair would be separate files in the catalogue.
        const sql::Rows known = await(db->query(QStringLiteral("SELECT id FROM files WHERE hash = ?"), {hash}));
        // The name comes from the first copy written. For the pair in folder G that is "foto
        // Copia.jpg", and the later foto.jpg joins the same row.
        const qint64 id = known.isEmpty() ? file(path.section(QLatin1Char('/'), -1), hash, bytes.size())
                                          : known.first().intOr(u"id", 0);
        return Real{id, copy(id, volumeId, path), hash};
    }
    QString trashFiles() const { return profile.homeDir() + QStringLiteral("/.local/share/Trash/files"); }

    // Declared first, so it is destroyed last: the database object is gone before the temporary
    // folder is removed.
    test::TempProfile profile;
    std::unique_ptr<Database> db;
    paths::VolumeRoots roots;
};

// Turns groups into text so that a whole result can be compared at once and a failure shows what
// was found.
QStringList describe(const QList<FolderPairGroup> &groups)
{
    QStringList out;
    for (const FolderPairGroup &g : groups) {
        QStringList pairs;
        for (const FilePair &p : g.files)
            pairs << QStringLiteral("%1/%2/%3").arg(p.name, p.hash, QString::number(p.size));
        // The order of pairs inside a group isn't part of the expectation, so they are sorted. The
        // order of the groups themselves is kept.
        pairs.sort();
        out << QStringLiteral("%1 [%2|%3] %4: %5")
                   .arg(g.volumeName, g.folderA, g.folderB, QString::number(g.fileCount), pairs.join(QLatin1Char(',')));
    }
    return out;
}

} // namespace

// The three searches on one small catalogue, each fault of its own file.
TEST_F(Duplicates, SearchesFindOnlyLiveSameVolumePhotosAndVideos)
{
    const qint64 a = volume(QStringLiteral("Alpha"), profile.root() + QStringLiteral("/a"));
    const qint64 b = volume(QStringLiteral("Beta"), profile.root() + QStringLiteral("/b"));
    const qint64 trip = file(QStringLiteral("trip.jpg"), QStringLiteral("h1"), 100);
    copy(trip, a, QStringLiteral("Trip/old/trip.jpg"));
    copy(trip, a, QStringLiteral("Trip/trip.jpg"));
    // The three copies below serve two searches: two lie in Trip and one in Trip/old, so there are
    // two pairs across the folders and one inside Trip.
    const qint64 clip = file(QStringLiteral("clip.mp4"), QStringLiteral("h2"), 200, 1, 1000);
    copy(clip, a, QStringLiteral("Trip/clip.mp4"));
    copy(clip, a, QStringLiteral("Trip/old/clip.mp4"));
    copy(clip, a, QStringLiteral("Trip/clip Copia.mp4"));
    // Names that would shift fields joined by separators.
    const qint64 odd = file(QStringLiteral("a:::b|||c.jpg"), QStringLiteral("h3"), 300);
    copy(odd, a, QStringLiteral("Trip/x.jpg"));
    copy(odd, a, QStringLiteral("Trip/old/x.jpg"));
    // Never pairs: two volumes; a missing copy; audio and a document.
    const qint64 two = file(QStringLiteral("two.jpg"), QStringLiteral("h4"), 1);
    copy(two, a, QStringLiteral("X/two.jpg"));
    copy(two, b, QStringLiteral("Y/two.jpg"));
    const qint64 gone = file(QStringLiteral("gone.jpg"), QStringLiteral("h5"), 1);
    copy(gone, a, QStringLiteral("X/gone.jpg"));
    copy(gone, a, QStringLiteral("Y/gone.jpg"), 2);
    // Shares folder X with the one live copy, so the search for renamed copies has to ignore
    // missing ones as well, not only the search across folders.
    copy(gone, a, QStringLiteral("X/gone 2.jpg"), 2);
    // These copies are laid out to match both searches, across X and Y and twice within Y, so only
    // their media type keeps them out.
    for (const int type : {2, 3}) {
        const qint64 other = file(QStringLiteral("o%1").arg(type), QStringLiteral("o%1").arg(type), 1, type);
        copy(other, a, QStringLiteral("X/o"));
        copy(other, a, QStringLiteral("Y/o"));
        copy(other, a, QStringLiteral("Y/o2"));
    }

    // Expects four pairs in one group: one for trip.jpg, one for the odd name, and two for the
    // video, whose two copies in Trip each pair with the one in Trip/old.
    const QList<FolderPairGroup> content = await(findContentDuplicates(*db));
    // The video's renamed copy in Trip pairs with Trip/old as well.
    EXPECT_EQ(describe(content), QStringList{QStringLiteral("Alpha [Trip|Trip/old] 4: a:::b|||c.jpg/h3/300,"
                                                            "clip.mp4/h2/200,clip.mp4/h2/200,trip.jpg/h1/100")});
    ASSERT_EQ(content.size(), 1);
    EXPECT_EQ(content.first().shortA(), QStringLiteral("Trip"));
    EXPECT_EQ(content.first().shortB(), QStringLiteral("Trip/old")) << "as this system writes folders";
    // Folder A holds the copy with the smaller folder: its row is the A side.
    const qint64 tripInTrip = count(QStringLiteral("SELECT id FROM copies WHERE path = 'Trip/trip.jpg'"));
    // The copy in Trip/old was inserted before the one in Trip, so taking the sides in row order
    // would fail here.
    for (const FilePair &p : content.first().files)
        if (p.hash == QStringLiteral("h1"))
            EXPECT_EQ(p.rowidA, tripInTrip);

    const QList<FolderPairGroup> renamed = await(findRenamedDuplicates(*db, roots));
    // Only the video has two live copies in one folder, so both folder names are the same.
    ASSERT_EQ(describe(renamed), QStringList{QStringLiteral("Alpha [Trip|Trip] 1: clip.mp4/h2/200")});
    const FilePair &pair = renamed.first().files.first();
    const QString folder = profile.root() + QStringLiteral("/a/Trip/");
    // The paths are absolute, built from the volume's root. The renamed copy is side A although
    // its row was inserted after that of clip.mp4.
    EXPECT_EQ(QStringList({pair.pathA, pair.pathB}),
              QStringList({folder + QStringLiteral("clip Copia.mp4"), folder + QStringLiteral("clip.mp4")}));

    // The video has a time but is no photo; no photo has one.
    EXPECT_TRUE(await(findDuplicatesByTime(*db, roots)).isEmpty());
}

// Capture times as the scan sees them, in ascending order.
TEST(DuplicateTimes, CandidatesAreNeighboursWithinFiveSecondsSkippingDefaultDates)
{
    // Times are in milliseconds. The tests depend only on the distances from this base, not on its
    // value.
    const qint64 t = 1'700'000'000'000;
    struct Case
    {
        const char *what;
        std::vector<qint64> times;
        // Holds positions in times, not the times themselves, so equal times can still be told
        // apart.
        std::vector<qsizetype> expected;
    };
    // Builds one earlier time, a run of equal ones and one later time. The run takes positions 1
    // to same, and the later time is at same + 1.
    const auto around = [&](qint64 before, qint64 after, int same) {
        std::vector<qint64> v{t - before};
        v.insert(v.end(), size_t(same), t);
        v.push_back(t + after);
        return v;
    };
    // A run of six is dropped and its neighbours are then compared with each other. At 3,000 ms on
    // each side they are 6,000 apart and give nothing; at 2,000 they are 4,000 apart and give
    // positions 0 and 7. A run of five is kept, as positions 1 to 5.
    const Case cases[] = {
        {"10:00:00, 10:00:04, 10:00:20", {t, t + 4000, t + 20000}, {0, 1}},
        {"exactly five seconds", {t, t + 5000}, {0, 1}},
        {"just over", {t, t + 5001}, {}},
        {"six equal times are excluded and connect nothing", around(3000, 3000, 6), {}},
        {"the neighbours of an excluded run pair with each other", around(2000, 2000, 6), {0, 7}},
        {"five equal times are a burst", around(60000, 60000, 5), {1, 2, 3, 4, 5}},
        {"alone", {t}, {}},
        {"nothing", {}, {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(closeTimeCandidates(c.times), c.expected) << c.what;
}

// Checks what the time search reads from the catalogue; the test above covers the comparison of
// the times.
TEST_F(Duplicates, TimeSearchReadsPhotosWithTheirFirstCopy)
{
    const QString folder = profile.root() + QStringLiteral("/a");
    const qint64 a = volume(QStringLiteral("Alpha"), folder);
    const qint64 t = 1'700'000'000'000;
    const qint64 p1 = file(QStringLiteral("p1.jpg"), QStringLiteral("t1"), 10, 0, t);
    copy(p1, a, QString()); // no path: never the representative
    // This is the second row but the first with a path, so it has to represent the photo, ahead of
    // the copy in E.
    const qint64 first = copy(p1, a, QStringLiteral("D/p1.jpg"));
    copy(p1, a, QStringLiteral("E/p1.jpg"));
    const qint64 p2 = file(QStringLiteral("p2.jpg"), QStringLiteral("t2"), 20, 0, t + 4000);
    copy(p2, a, QStringLiteral("D/p2.jpg"));
    // Its time is 16 seconds after p2, so it has no neighbour within five seconds. The video lies
    // one second after p1 and would be a candidate if its type weren't checked, and the last photo
    // has no time at all.
    file(QStringLiteral("far.jpg"), QStringLiteral("t3"), 30, 0, t + 20000);
    file(QStringLiteral("v.mp4"), QStringLiteral("t4"), 30, 1, t + 1000);
    file(QStringLiteral("undated.jpg"), QStringLiteral("t5"), 30, 0);

    const QList<TimePhoto> photos = await(findDuplicatesByTime(*db, roots));
    ASSERT_EQ(photos.size(), 2);
    EXPECT_EQ(photos[0].fcId, first);
    // The path is absolute, while the folder is the one stored with the copy, relative to the
    // volume.
    EXPECT_EQ(photos[0].path, folder + QStringLiteral("/D/p1.jpg"));
    EXPECT_EQ(photos[0].folder, QStringLiteral("D"));
    EXPECT_EQ(photos[0].createdAt, t);
    EXPECT_EQ(photos[1].mfId, p2);
    EXPECT_EQ(photos[1].size, 20);
}

TEST(DuplicateTexts, SizesAndShortFolders)
{
    // The unit is chosen before rounding, so 1,048,575 bytes is still counted in KB and rounds to
    // 1024 KB. KB and MB are whole numbers, so 1,536 bytes becomes 2 KB; from GB on there is one
    // decimal.
    const std::pair<qint64, const char *> sizes[] = {
        {0, "0 B"},           {1023, "1023 B"},          {1024, "1 KB"},           {1536, "2 KB"},
        {1'048'575, "1024 KB"}, {1'048'576, "1 MB"},     {1'073'741'823, "1024 MB"}, {1'073'741'824, "1.0 GB"},
        {1'610'612'736, "1.5 GB"},
    };
    for (const auto &[bytes, text] : sizes)
        EXPECT_EQ(fmtSize(bytes), QString::fromUtf8(text)) << bytes;
    // Keeps the last two folders and accepts either separator on input: 2019/trip/old gives
    // trip\old. A leading separator is dropped, but a lone one stays as it is.
    const std::pair<const char *, const char *> folders[] = {
        {"2019/trip/old", "trip\\old"}, {"\\Photos\\Trip", "Photos\\Trip"}, {"Trip", "Trip"}, {"", ""}, {"/", "/"},
    };
    for (const auto &[path, text] : folders) {
        EXPECT_EQ(shortFolder(QString::fromUtf8(path), QLatin1Char('\\')), QString::fromUtf8(text)) << path;
        // The expected texts are written with backslashes, so they are converted for the run with
        // the other separator.
        EXPECT_EQ(shortFolder(QString::fromUtf8(path), QLatin1Char('/')), QString::fromUtf8(text).replace(u'\\', u'/'))
            << path;
    }
}

// The delete run over every kind of choice and every way a removal ends.
TEST_F(Duplicates, DeleteRunTrashesChosenCopiesAndKeepsWhatItMust)
{
    const QString root = profile.root() + QStringLiteral("/a");
    const qint64 a = volume(QStringLiteral("Alpha"), root);
    // Writes the same bytes to A and B, which gives one catalogue file with two copies, and joins
    // these as the two sides of a pair.
    const auto pairOf = [&](const QString &name, const QByteArray &bytes) {
        const Real x = real(a, root, QStringLiteral("A/") + name, bytes);
        const Real y = real(a, root, QStringLiteral("B/") + name, bytes);
        return FilePair{x.copyId, y.copyId, name, x.hash, bytes.size(), {}, {}};
    };
    FolderPairGroup keepA{QStringLiteral("Alpha"), QStringLiteral("A"), QStringLiteral("B"), 0, {}, {}, {}};
    // Each pair is to end in its own way once B is chosen for deletion; the lines below prepare
    // the files for that.
    keepA.files << pairOf(QStringLiteral("one.jpg"), "one") << pairOf(QStringLiteral("two.jpg"), "two!")
                << pairOf(QStringLiteral("absent.jpg"), "absent") << pairOf(QStringLiteral("other.jpg"), "other")
                << pairOf(QStringLiteral("locked.jpg"), "locked") << pairOf(QStringLiteral("nokeep.jpg"), "nokeep");
    keepA.fileCount = keepA.files.size();
    // The copy to delete is already gone, so there is nothing to trash and only its row has to go.
    QFile::remove(root + QStringLiteral("/B/absent.jpg"));
    // The file now holds 7 bytes where the catalogue expects the 5 of "other". It must be left
    // alone and counted as an error.
    ASSERT_TRUE(writeFile(root + QStringLiteral("/B/other.jpg"), "ANOTHER")); // not the catalogued content
    QFile::remove(root + QStringLiteral("/A/nokeep.jpg"));                   // the copy to keep is gone

    FolderPairGroup keepB{QStringLiteral("Alpha"), QStringLiteral("C"), QStringLiteral("D"), 1, {}, {}, {}};
    {
        const Real x = real(a, root, QStringLiteral("C/three.jpg"), "three");
        const Real y = real(a, root, QStringLiteral("D/three.jpg"), "three");
        keepB.files << FilePair{x.copyId, y.copyId, QStringLiteral("three.jpg"), x.hash, 5, {}, {}};
    }
    // No choice is set for this group, so both its files must survive the run.
    FolderPairGroup both{QStringLiteral("Alpha"), QStringLiteral("E"), QStringLiteral("F"), 1, {}, {}, {}};
    {
        const Real x = real(a, root, QStringLiteral("E/four.jpg"), "four");
        const Real y = real(a, root, QStringLiteral("F/four.jpg"), "four");
        both.files << FilePair{x.copyId, y.copyId, QStringLiteral("four.jpg"), x.hash, 4, {}, {}};
    }
    // Both folders are G, as the search for renamed copies reports them. Choices for such groups
    // are made per pair.
    FolderPairGroup renamed{QStringLiteral("Alpha"), QStringLiteral("G"), QStringLiteral("G"), 1, {}, {}, {}};
    {
        const Real x = real(a, root, QStringLiteral("G/foto Copia.jpg"), "five");
        const Real y = real(a, root, QStringLiteral("G/foto.jpg"), "five");
        renamed.files << FilePair{x.copyId, y.copyId, QStringLiteral("foto.jpg"), x.hash, 4, {}, {}};
    }
    // A time photo with no other copy, tagged: it leaves the catalogue whole.
    const Real lone = real(a, root, QStringLiteral("H/burst1.jpg"), "burst-one");
    // The tag is there to show that rows hanging on the file are removed along with it.
    exec(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (?, 'mare')"), {lone.fileId});
    const Real kept = real(a, root, QStringLiteral("H/burst2.jpg"), "burst-two");
    QList<TimePhoto> photos{{lone.fileId, lone.copyId, lone.hash, QStringLiteral("burst1.jpg"), {}, {}, 9, 1},
                            {kept.fileId, kept.copyId, kept.hash, QStringLiteral("burst2.jpg"), {}, {}, 9, 2}};

    DuplicateCleanup cleanup(DuplicatesFound{{keepA, keepB, both}, {renamed}, photos}, roots);
    // Nothing is selected until a choice or a mark is made.
    EXPECT_EQ(cleanup.toDeleteCount(), 0);
    cleanup.setChoice(keepA.key(), DuplicateCleanup::kKeepA);
    EXPECT_EQ(cleanup.toDeleteCount(), 6);
    // Keeping A selects the six files in B, whose sizes add up to 30 bytes. The sum uses the
    // catalogue's sizes, so the replaced other.jpg still counts as 5.
    EXPECT_EQ(cleanup.toDeleteSize(), 3 + 4 + 6 + 5 + 6 + 6);
    cleanup.setChoice(keepB.key(), DuplicateCleanup::kKeepB);
    // Keeping side B here means that side A, "foto Copia.jpg", is the one to go.
    cleanup.toggleSameNameChoice(renamed, renamed.files.first(), DuplicateCleanup::kKeepB);
    cleanup.setMarked(0, true);
    // Six from the first group, then one each for three.jpg, the renamed copy and the marked
    // photo.
    EXPECT_EQ(cleanup.toDeleteCount(), 6 + 1 + 1 + 1);

    QStringList names;
    qint64 lastDone = -1, lastTotal = -1;
    // Only the first name and the last pair of numbers are checked. The first call announces the
    // start and names no file, and the count reaches 9 of 9 because failed and refused items are
    // counted too.
    const CleanupReport report = await(cleanup.deleteSelected(*db, [&](const QString &name, qint64 done, qint64 total) {
        names << name;
        lastDone = done;
        lastTotal = total;
    }));
    EXPECT_EQ(lastDone, 9);
    EXPECT_EQ(lastTotal, 9);
    EXPECT_EQ(names.first(), QStringLiteral("Avvio..."));
    // one, two, three, foto Copia, burst1 trashed; absent forgotten; other
    // and locked kept; nokeep refused.
    EXPECT_EQ(report.removed, 6);
    // The absent file is included in the six removed, so the text reports 6 - 1 = 5 files in the
    // trash. Removed, errors and refused add up to the nine selected: 6 + 2 + 1.
    EXPECT_EQ(report.absent, 1);
    EXPECT_EQ(report.errors, 2);
    EXPECT_EQ(report.refused, 1);
    EXPECT_EQ(report.text(), QStringLiteral("✓ 5 file nel Cestino · ✓ 1 rimossi dall'app (file già assenti) · "
                                            "⚠ 2 errori (file in uso) · ⚠ 1 lasciati (copia da mantenere o disco "
                                            "non disponibile)"));

    const auto onDisk = [&](const QString &p) { return QFile::exists(root + QLatin1Char('/') + p); };
    const auto rowFor = [&](const QString &p) {
        return count(QStringLiteral("SELECT COUNT(*) FROM copies WHERE path = '%1'").arg(p));
    };
    // States for each path whether the file, its row and a trashed file should exist, since a
    // removal that got only one of these right would be a fault.
    struct Expect
    {
        const char *path;
        bool onDisk;
        bool row;
        const char *inTrash; // "" when not
    };
    // Where a copy was kept, file and row both stay. B/nokeep.jpg is kept because its partner in A
    // is gone, which makes it the last one; B/absent.jpg loses its row without reaching the trash.
    const Expect expected[] = {
        {"A/one.jpg", true, true, ""},          {"B/one.jpg", false, false, "one.jpg"},
        {"B/two.jpg", false, false, "two.jpg"}, {"B/absent.jpg", false, false, ""},
        {"B/other.jpg", true, true, ""},        {"B/locked.jpg", true, true, ""},
        {"B/nokeep.jpg", true, true, ""},       {"C/three.jpg", false, false, "three.jpg"},
        {"D/three.jpg", true, true, ""},        {"E/four.jpg", true, true, ""},
        {"F/four.jpg", true, true, ""},         {"G/foto Copia.jpg", false, false, "foto Copia.jpg"},
        {"G/foto.jpg", true, true, ""},         {"H/burst1.jpg", false, false, "burst1.jpg"},
        {"H/burst2.jpg", true, true, ""},
    };
    for (const Expect &e : expected) {
        const QString p = QString::fromUtf8(e.path);
        EXPECT_EQ(onDisk(p), e.onDisk) << e.path;
        EXPECT_EQ(rowFor(p), e.row ? 1 : 0) << e.path;
        // An empty text has the terminator as its first character, so the trash is looked at only
        // for files expected there.
        if (*e.inTrash)
            EXPECT_TRUE(QFile::exists(trashFiles() + QLatin1Char('/') + QString::fromUtf8(e.inTrash))) << e.path;
    }
    // Seven bytes is the length of "ANOTHER", the content put there before the run.
    EXPECT_EQ(QFile(root + QStringLiteral("/B/other.jpg")).size(), 7) << "the stranger is untouched";
    // The photo's only copy was removed, so its files row and its tag go too. The row for one.jpg
    // stays, because its copy in A remains.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM files WHERE hash = '%1'").arg(lone.hash)), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM tags WHERE file_id = %1").arg(lone.fileId)), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM files WHERE name = 'one.jpg'")), 1);

    // Handled groups, pairs and photos leave the lists; the rest stays.
    cleanup.finishRun(report);
    // The first group leaves the list although some of its files failed or were refused. Only the
    // group without a choice is left.
    ASSERT_EQ(cleanup.groups().size(), 1);
    EXPECT_EQ(cleanup.groups().first().folderA, QStringLiteral("E"));
    EXPECT_TRUE(cleanup.sameNameGroups().isEmpty());
    ASSERT_EQ(cleanup.timePhotos().size(), 1);
    EXPECT_EQ(cleanup.timePhotos().first().name, QStringLiteral("burst2.jpg"));
    // Marks are positions in the photo list, and the list has just become shorter, so none may be
    // carried over.
    EXPECT_TRUE(cleanup.marked().isEmpty());
    EXPECT_EQ(cleanup.toDeleteCount(), 0);
}

// A copy on a disk that is not connected is neither trashed nor forgotten.
TEST_F(Duplicates, DeleteRunLeavesCopiesOfDisksNotConnected)
{
    const QString root = profile.root() + QStringLiteral("/a");
    const qint64 a = volume(QStringLiteral("Alpha"), root);
    const Real x = real(a, root, QStringLiteral("A/p.jpg"), "p");
    const Real y = real(a, root, QStringLiteral("B/p.jpg"), "p");
    const Real t = real(a, root, QStringLiteral("T/t.jpg"), "t");
    FolderPairGroup group{QStringLiteral("Alpha"), QStringLiteral("A"), QStringLiteral("B"), 1, {}, {}, {}};
    group.files << FilePair{x.copyId, y.copyId, QStringLiteral("p.jpg"), x.hash, 1, {}, {}};
    // Disconnects the volume while its files and rows stay. Without a root the run can't tell
    // whether a file exists, so it must not take it for one already deleted.
    roots.clear();
    DuplicateCleanup cleanup(DuplicatesFound{{group}, {}, {{t.fileId, t.copyId, t.hash, {}, {}, {}, 1, 1}}}, roots);
    cleanup.setChoice(group.key(), DuplicateCleanup::kKeepB);
    cleanup.setMarked(0, true);
    // No progress callback is given, which the run has to accept.
    const CleanupReport report = await(cleanup.deleteSelected(*db, {}));
    // One refusal is for the pair's copy in A, the other for the marked photo.
    EXPECT_EQ(report.refused, 2);
    EXPECT_EQ(report.removed, 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM copies")), 3);
    EXPECT_TRUE(QFile::exists(root + QStringLiteral("/A/p.jpg")));
}

// Checks when a choice has to warn about tags and descriptions, and how the chips for pairs in one
// folder switch.
TEST_F(Duplicates, ChoicesWarnAboutAnnotationsAndSameFolderChipsToggle)
{
    const qint64 a = volume(QStringLiteral("Alpha"), profile.root() + QStringLiteral("/a"));
    const qint64 f = file(QStringLiteral("p.jpg"), QStringLiteral("hp"), 1);
    const qint64 plain = file(QStringLiteral("q.jpg"), QStringLiteral("hq"), 1);
    // The spaces around the text and the empty tag below test the tidying: the description must
    // come back trimmed and the empty tag must not be reported.
    exec(QStringLiteral("UPDATE files SET description = '  Al mare  ' WHERE id = ?"), {f});
    exec(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (?, 'estate'), (?, '')"), sql::params(f, f));
    const qint64 c1 = copy(f, a, QStringLiteral("A/p.jpg"));
    const qint64 c2 = copy(f, a, QStringLiteral("B/p.jpg"));
    FolderPairGroup annotated{QStringLiteral("Alpha"), QStringLiteral("A"), QStringLiteral("B"), 1, {}, {}, {}};
    annotated.files << FilePair{c1, c2, QStringLiteral("p.jpg"), QStringLiteral("hp"), 1, {}, {}};
    FolderPairGroup bare{QStringLiteral("Alpha"), QStringLiteral("C"), QStringLiteral("D"), 1, {}, {}, {}};
    // Its file has no tags or description, so a choice for this group has nothing to warn about.
    bare.files << FilePair{0, 0, QStringLiteral("q.jpg"), QStringLiteral("hq"), 1, {}, {}};
    // The same two groups are passed as content groups and as same-name groups, so both kinds of
    // choice can be tried on one set. Photo 0 is the annotated file and photo 1 the plain one.
    DuplicateCleanup cleanup(
        DuplicatesFound{{annotated, bare}, {annotated, bare}, {{f, c1, QStringLiteral("hp"), {}, {}, {}, 1, 1},
                                                               {plain, 0, QStringLiteral("hq"), {}, {}, {}, 1, 2}}},
        roots);

    const Annotations notes = await(cleanup.annotationsBeforeChoice(*db, annotated, DuplicateCleanup::kKeepA));
    EXPECT_EQ(notes.tags, QStringList{QStringLiteral("estate")});
    EXPECT_EQ(notes.descriptions, QStringList{QStringLiteral("Al mare")});
    // Keeping both deletes nothing, so there is no warning even for an annotated file.
    EXPECT_TRUE(await(cleanup.annotationsBeforeChoice(*db, annotated, DuplicateCleanup::kKeepBoth)).isEmpty());
    EXPECT_TRUE(await(cleanup.annotationsBeforeChoice(*db, bare, DuplicateCleanup::kKeepA)).isEmpty());
    cleanup.setChoice(annotated.key(), DuplicateCleanup::kKeepA);
    EXPECT_TRUE(await(cleanup.annotationsBeforeChoice(*db, annotated, DuplicateCleanup::kKeepA)).isEmpty())
        << "the choice already in force";
    // Going from one side to the other is a new choice that would delete a copy, so it warns
    // again.
    EXPECT_EQ(await(cleanup.annotationsBeforeChoice(*db, annotated, DuplicateCleanup::kKeepB)).descriptions.size(), 1);

    EXPECT_EQ(await(cleanup.annotationsBeforeMark(*db, 0)).descriptions, QStringList{QStringLiteral("Al mare")});
    EXPECT_TRUE(await(cleanup.annotationsBeforeMark(*db, 1)).isEmpty());
    cleanup.setMarked(0, true);
    EXPECT_TRUE(await(cleanup.annotationsBeforeMark(*db, 0)).isEmpty()) << "unmarking never warns";

    // Same-folder chips: the side twice is both again; folders decide apart.
    const FilePair &pair = annotated.files.first();
    cleanup.toggleSameNameChoice(annotated, pair, DuplicateCleanup::kKeepA);
    EXPECT_EQ(cleanup.choice(DuplicateCleanup::pairKey(annotated, pair)), DuplicateCleanup::kKeepA);
    // The choice made in folder A must not carry over here; a key without a choice reads as
    // keeping both.
    EXPECT_EQ(cleanup.choice(DuplicateCleanup::pairKey(bare, pair)), DuplicateCleanup::kKeepBoth);
    cleanup.toggleSameNameChoice(annotated, pair, DuplicateCleanup::kKeepA);
    EXPECT_EQ(cleanup.choice(DuplicateCleanup::pairKey(annotated, pair)), DuplicateCleanup::kKeepBoth);
}
