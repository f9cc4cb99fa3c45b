/*
 * Runs the copy verifier against a real catalogue and real files under a temporary profile, then
 * checks the returned items, the catalogue rows, the recorded issues, the log and the Trash.
 * Helpers insert volume, file and copy rows and write the bytes on disk separately, so a copy is
 * healthy or damaged according to whether its content matches what its file row was hashed from. A
 * volume must exist before copies are placed on it, and it counts as connected only once it is
 * entered in the shared roots map. Repair tests first verify, then feed the resulting items to the
 * apply step.
 */
#include "core/base/log_service.h"
#include "core/catalogue/catalogue.h"
#include "core/media/content_hash.h"
#include "core/phonelink/verify/copy_verify.h"
#include "core/platform/app_paths.h"
#include "core/platform/linux/linux_platform.h"
#include "core/platform/platform.h"
#include "core/thumbs/file_issues.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace ombrisca;
using namespace ombrisca::phonelink;
using ombrisca::test::await;
using ombrisca::test::writeFile;

namespace {

// Refuses to trash files whose name holds "locked", as a file another
// program holds open would be refused.
class LockingPlatform : public platform::LinuxPlatform
{
public:
    // Refusal is reported as the returned text, and the file stays where it is. The match covers
    // the whole string passed in and is case-sensitive, so a folder name holding "locked" would be
    // refused too.
    QString moveToTrash(const QString &file) override
    {
        if (file.contains(QLatin1String("locked")))
            return QStringLiteral("in use");
        return LinuxPlatform::moveToTrash(file);
    }
};

// Returns empty bytes when the file cannot be opened, so a missing file fails a comparison with
// non-empty content, but cannot be told apart from an empty one.
QByteArray bytesOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Base fixture with an empty catalogue; each test adds just the volumes, files and copies it
// needs.
class CopyVerify : public ::testing::Test
{
protected:
    // The catalogue is opened before the preferences are made, because DbPrefs is built on the
    // dereferenced stores.db(). The profile is a member, so it already exists when this runs.
    void SetUp() override
    {
        LogService::resetForTesting();
        LogService::init(ensureAppDataDir);
        platform::setCurrent(std::make_unique<LockingPlatform>());
        stores.setDb(catalogue::openCatalogue(catalogue::defaultCataloguePath()));
        stores.setPrefs(std::make_unique<DbPrefs>(*stores.db()));
    }
    void TearDown() override
    {
        platform::setCurrent(nullptr);
        stores.close();
        LogService::resetForTesting();
    }

    // Runs one statement to its end and returns the last insert id, which the helpers below pass
    // on as the id of the new row.
    qint64 exec(const QString &sqlText, const sql::Params &params = {})
    {
        return await(stores.db()->execute(sqlText, params)).lastInsertId;
    }
    QString folder(const QString &name) const { return profile.root() + QLatin1Char('/') + name; }
    // A volume whose scan folder is `name` under the profile; connected when
    // asked (its folder made).
    qint64 volume(const QString &name, bool backup, bool connected = true)
    {
        const auto &style = platform::current().pathStyle();
        // The scan folder is stored without its drive part, while the roots entry below is built
        // from the full folder path.
        const qint64 id =
            exec(QStringLiteral("INSERT INTO volumes (label, root_path, scan_from, is_backup) VALUES (?, '/', ?, ?)"),
                 sql::params(name, paths::stripDrive(style, folder(name)), backup ? 1 : 0));
        // A volume that is not connected still gets its row, but no folder and no roots entry.
        // That is how the tests stand in for a disk that is unplugged.
        if (connected) {
            QDir().mkpath(folder(name));
            roots.insert(id, paths::volumeRootFor(style, folder(name)));
        }
        return id;
    }
    // The hash and size describe the intended content and nothing is written to disk. Damage is
    // made by giving copy() other bytes than those given here.
    qint64 file(const QString &name, const QByteArray &bytes)
    {
        return exec(QStringLiteral("INSERT INTO files (name, hash, size) VALUES (?, ?, ?)"),
                    sql::params(name, media::quickHashBytes(bytes), qint64(bytes.size())));
    }
    // A copy row; `content` is written at its place unless none.
    qint64 copy(qint64 fileId, std::optional<qint64> volumeId, const QString &path,
                const std::optional<QByteArray> &content, int status = 1, const QString &device = QString())
    {
        // Content may be given only for a connected volume, since roots has no folder for another
        // one. The parent folders in `path` count from that volume's folder.
        if (content && volumeId)
            EXPECT_TRUE(writeFile(roots.value(*volumeId).folder + QLatin1Char('/') + path, *content));
        // Without an explicit device, the volume id as text is used, or "pc_local" when there is
        // no volume. A copy without a volume stores NULL in volume_id.
        return exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?,?,?,?,?)"),
                    sql::Params{fileId, device.isEmpty() ? (volumeId ? QString::number(*volumeId) : QStringLiteral("pc_local")) : device,
                                path, status, volumeId ? QVariant(*volumeId) : QVariant()});
    }
    // Gives an empty row when the id is gone, so callers pass a fallback such as -1 that no real
    // status uses.
    sql::Row copyRow(qint64 id)
    {
        const auto rows = await(stores.db()->query(QStringLiteral("SELECT status, path FROM copies WHERE id = ?"),
                                                   sql::params(id)));
        return rows.isEmpty() ? sql::Row() : rows.first();
    }
    // Each issue becomes "name:reason", sorted so that the expectations do not depend on the order
    // the store returns them in.
    QStringList issues()
    {
        QStringList out;
        for (const thumbs::FileIssue &issue : await(fileIssues.getFileIssues()))
            out << issue.name + QLatin1Char(':') + issue.reason;
        out.sort();
        return out;
    }
    QStringList logLines() const
    {
        LogService::flushRepeats();
        // Dereferencing the path relies on SetUp having initialised the log service.
        QFile log(*LogService::logPath());
        if (!log.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // Lists the Trash inside the temporary home, so only files trashed during the test appear.
    QStringList trashed() const
    {
        return QDir(profile.homeDir() + QStringLiteral("/.local/share/Trash/files")).entryList(QDir::Files);
    }

    // The order of these members matters: fileIssues and verifier are constructed from the ones
    // declared above them. The verifier is built while roots is still empty and no catalogue is
    // open; both are filled in later, by volume() and SetUp.
    test::TempProfile profile;
    Stores stores;
    paths::VolumeRoots roots;
    thumbs::FileIssues fileIssues{stores};
    CopyVerifier verifier{stores, roots, fileIssues};

    // 200,003 bytes, against the nine of good2, so both a large and a tiny file are hashed.
    const QByteArray good1 = QByteArray(200'000, 'a') + "one";
    const QByteArray good2 = QByteArray("two bytes");
};

// One fixture for the whole verification: what each copy becomes.
class CopyVerifyFixture : public CopyVerify
{
protected:
    void SetUp() override
    {
        // The base set-up must come first: volume(), file() and copy() need the open catalogue and
        // the current platform.
        CopyVerify::SetUp();
        pc = volume(QStringLiteral("pc"), false);
        backup = volume(QStringLiteral("backup"), true);
        drawer = volume(QStringLiteral("drawer"), true, false);
        // A good PC copy and a backup copy damaged at its head.
        f1 = file(QStringLiteral("one.jpg"), good1);
        QByteArray damaged = good1;
        // Overwrites one byte and keeps the length at 200,003, so comparing sizes would not reveal
        // the damage. Writing through the index detaches this array from good1, which stays
        // intact.
        damaged[10] = 'X';
        copy(f1, pc, QStringLiteral("one.jpg"), good1);
        c1 = copy(f1, backup, QStringLiteral("photos/one.jpg"), damaged, 0);
        // Damaged on the PC, the phone still has it.
        f2 = file(QStringLiteral("two.jpg"), good2);
        // Also nine bytes, like good2, so again only the content differs.
        c2 = copy(f2, pc, QStringLiteral("two.jpg"), QByteArray("TWO bytes"));
        // As the merge records it: no storage prefix, "present elsewhere".
        copy(f2, std::nullopt, QStringLiteral("/DCIM/two.jpg"), std::nullopt, 1, QStringLiteral("phone1"));
        // Gone, and nowhere else.
        f3 = file(QStringLiteral("three.jpg"), QByteArray("three"));
        // The pc volume is connected, so an absent file here counts as missing, unlike the one on
        // the drawer volume below.
        c3 = copy(f3, pc, QStringLiteral("three.jpg"), std::nullopt);
        // On a disk in a drawer: not missing.
        const qint64 f4 = file(QStringLiteral("four.jpg"), QByteArray("four"));
        copy(f4, drawer, QStringLiteral("four.jpg"), std::nullopt, 0);
        // Cannot be read: a folder where the file should be.
        const qint64 f5 = file(QStringLiteral("five.jpg"), QByteArray("five"));
        c5 = copy(f5, pc, QStringLiteral("five.jpg"), std::nullopt);
        // The path exists but cannot be read as a file, so the copy is neither missing nor
        // mismatched.
        QDir().mkpath(folder(QStringLiteral("pc/five.jpg")));
    }

    qint64 pc = 0, backup = 0, drawer = 0, f1 = 0, f2 = 0, f3 = 0, c1 = 0, c2 = 0, c3 = 0, c5 = 0;
};

// Of the five copies checked, one is healthy, three become items and the unreadable one is only
// logged. The copy in the drawer counts in the total of six but not among those checked, and the
// phone's copy is in neither number.
TEST_F(CopyVerifyFixture, FindsRepairReRequestAndLostAndSkipsWhatItCannotJudge)
{
    QList<int> found;
    // Starts at values no progress report gives, so a callback that is never called fails the
    // check below.
    std::pair<qint64, qint64> last{-1, -1};
    const QList<FileRepairItem> items = await(verifier.retroVerifyAndroidFiles(
        [&found](int n) { found << n; }, [&last](qint64 checked, qint64 total) { last = {checked, total}; }));

    ASSERT_EQ(items.size(), 3);
    // The callback receives the running number of items found, once for each new item.
    EXPECT_EQ(found, (QList<int>{1, 2, 3}));
    // Six copies off the phone; the one in the drawer is not checked.
    EXPECT_EQ(last, (std::pair<qint64, qint64>{5, 6}));

    EXPECT_EQ(items[0].copyId, c1);
    EXPECT_EQ(items[0].action(), RepairAction::Repair);
    // The good path is the healthy PC copy of the same file, which the apply step later copies
    // from.
    EXPECT_EQ(items[0].goodPath, folder(QStringLiteral("pc/one.jpg")));
    EXPECT_EQ(items[0].path, folder(QStringLiteral("backup/photos/one.jpg")));
    EXPECT_FALSE(items[0].missing);

    EXPECT_EQ(items[1].copyId, c2);
    EXPECT_EQ(items[1].action(), RepairAction::ReRequest);
    // Known from the catalogue row alone: the phone1 copy has a path but no volume, and nothing is
    // read from the phone.
    EXPECT_TRUE(items[1].phoneHasIt);

    EXPECT_EQ(items[2].copyId, c3);
    EXPECT_EQ(items[2].action(), RepairAction::Lost);
    EXPECT_TRUE(items[2].missing);

    // One issue for each item, and none for five.jpg, which could not be judged.
    EXPECT_EQ(issues(), (QStringList{QStringLiteral("one.jpg:hashMismatch"), QStringLiteral("three.jpg:fileMissing"),
                                     QStringLiteral("two.jpg:hashMismatch")}));
    const QString log = logLines().join(QLatin1Char('\n'));
    EXPECT_TRUE(log.contains(QStringLiteral("riga saltata (fc_id=%1)").arg(c5))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("⚠️ FILE MANCANTE: three.jpg  path=")));
    // The log shortens hashes to eight characters; the expected one comes from the file row, that
    // is from good2.
    EXPECT_TRUE(log.contains(QStringLiteral("attesa=%1 trovata=").arg(media::quickHashBytes(good2).left(8))));
}

// Three items go in, but the lost one can be neither repaired nor requested again, so both the
// result and the progress total are 2: one repair and one copy handed back.
TEST_F(CopyVerifyFixture, ApplyingRepairsFromTheGoodCopyAndHandsBackWhatOnlyThePhoneHas)
{
    const QList<FileRepairItem> items = await(verifier.retroVerifyAndroidFiles(nullptr, nullptr));
    QList<std::pair<int, int>> steps;
    const int handled =
        await(verifier.retroApplyFixes(items, [&steps](int done, int total) { steps.append({done, total}); }));

    EXPECT_EQ(handled, 2);
    EXPECT_EQ(steps.last(), (std::pair<int, int>{2, 2}));
    // The good bytes are back under the name; the damaged ones are in the
    // Trash, and no temporary is left beside.
    EXPECT_EQ(bytesOf(folder(QStringLiteral("backup/photos/one.jpg"))), good1);
    // Hidden files are listed too, so a temporary with a dot name would also show up.
    EXPECT_EQ(QDir(folder(QStringLiteral("backup/photos"))).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("one.jpg")});
    // Status 0 is what the row was inserted with: repairing changes the bytes on disk, not the
    // status.
    EXPECT_EQ(copyRow(c1).intOr(u"status", -1), 0);
    // The damaged PC copy is in the Trash and handed back.
    EXPECT_FALSE(QFile::exists(folder(QStringLiteral("pc/two.jpg"))));
    // The damaged one.jpg from the backup and the damaged two.jpg from the PC.
    EXPECT_EQ(trashed().size(), 2);
    EXPECT_EQ(copyRow(c2).intOr(u"status", -1), 2);
    // The "?" fallback keeps a missing row from passing as an empty path. Status 2 with an empty
    // path is the form of a copy that was handed back.
    EXPECT_EQ(copyRow(c2).stringOr(u"path", QStringLiteral("?")), QString());
    // The lost one is untouched.
    EXPECT_EQ(copyRow(c3).stringOr(u"path"), QStringLiteral("three.jpg"));
    // The repaired file's issue is gone; the others stay.
    EXPECT_EQ(issues(), (QStringList{QStringLiteral("three.jpg:fileMissing"), QStringLiteral("two.jpg:hashMismatch")}));

    // Checked again: only the lost file is left.
    const QList<FileRepairItem> again = await(verifier.retroVerifyAndroidFiles(nullptr, nullptr));
    // The handed-back copy has no path left to check, and the repaired one now matches its hash.
    ASSERT_EQ(again.size(), 1);
    EXPECT_EQ(again[0].copyId, c3);
}

// Two failures, each with a valid item: for a.jpg the platform refuses to trash the damaged copy,
// for b.jpg the source stops matching after verification. Neither may cost the user the damaged
// file.
TEST_F(CopyVerify, RepairThatCannotBeDoneKeepsTheDamagedFileAndIsNotCounted)
{
    const qint64 pc = volume(QStringLiteral("pc"), false);
    const qint64 backup = volume(QStringLiteral("backup"), true);
    const qint64 f = file(QStringLiteral("a.jpg"), good2);
    copy(f, pc, QStringLiteral("a.jpg"), good2);
    // The copy's name on disk differs from its file's name, so only this damaged copy meets the
    // platform's refusal and not the good a.jpg.
    copy(f, backup, QStringLiteral("locked.jpg"), QByteArray("damaged"));
    const qint64 g = file(QStringLiteral("b.jpg"), good1);
    copy(g, pc, QStringLiteral("b.jpg"), good1);
    copy(g, backup, QStringLiteral("b.jpg"), QByteArray("damaged too"));
    const QList<FileRepairItem> items = await(verifier.retroVerifyAndroidFiles(nullptr, nullptr));
    ASSERT_EQ(items.size(), 2);
    // The good copy changes before the repair: it is no good any more.
    ASSERT_TRUE(writeFile(folder(QStringLiteral("pc/b.jpg")), QByteArray("edited")));

    EXPECT_EQ(await(verifier.retroApplyFixes(items, nullptr)), 0);
    EXPECT_EQ(bytesOf(folder(QStringLiteral("backup/locked.jpg"))), QByteArray("damaged"));
    EXPECT_EQ(bytesOf(folder(QStringLiteral("backup/b.jpg"))), QByteArray("damaged too"));
    // Just the two damaged files: a failed repair leaves no temporary behind, hidden or not.
    EXPECT_EQ(QDir(folder(QStringLiteral("backup"))).entryList(QDir::Files | QDir::Hidden).size(), 2);
    EXPECT_TRUE(trashed().isEmpty());
    const QString log = logLines().join(QLatin1Char('\n'));
    // The message uses the file's catalogue name, a.jpg, although the copy on disk is locked.jpg.
    EXPECT_TRUE(log.contains(QStringLiteral("[retroApply] errore su a.jpg: "))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("[retroApply] errore su b.jpg: ")));
}

// Five copies share one hash and four are counted: two handed back, one kept and one offline. The
// phone's own copy falls under none of these.
TEST_F(CopyVerify, ReRequestHandsBackOnlyMissingAndNotMatchingCopies)
{
    const qint64 pc = volume(QStringLiteral("pc"), false);
    const qint64 backup = volume(QStringLiteral("backup"), true);
    const qint64 drawer = volume(QStringLiteral("drawer"), true, false);
    const qint64 f = file(QStringLiteral("a.jpg"), good2);
    const qint64 good = copy(f, backup, QStringLiteral("a.jpg"), good2, 0);
    // This copy and the next belong to the same file and device, so once their paths are emptied
    // they would become identical rows.
    const qint64 edited = copy(f, pc, QStringLiteral("a.jpg"), QByteArray("edited on the PC"), 1, QStringLiteral("pc"));
    const qint64 gone = copy(f, pc, QStringLiteral("b/a.jpg"), std::nullopt, 1, QStringLiteral("pc"));
    const qint64 away = copy(f, drawer, QStringLiteral("a.jpg"), std::nullopt, 0);
    const qint64 phone = copy(f, std::nullopt, QStringLiteral("/DCIM/a.jpg"), std::nullopt, 1, QStringLiteral("phone1"));

    const ReRequestResult result = await(verifier.reRequestFileFromAndroid(media::quickHashBytes(good2)));
    EXPECT_EQ(result.handedBack, 2);
    EXPECT_EQ(result.kept, 1);
    EXPECT_EQ(result.offline, 1);
    // The good backup copy and the copies that cannot be judged stay.
    EXPECT_EQ(bytesOf(folder(QStringLiteral("backup/a.jpg"))), good2);
    // A deleted row would read as an empty path here, so this also proves that the three rows
    // still exist.
    for (const qint64 id : {good, away, phone})
        EXPECT_FALSE(copyRow(id).stringOr(u"path").isEmpty()) << id;
    // The edited file is in the Trash, not deleted; the two copies of one
    // device share the one empty-path row the catalogue allows.
    EXPECT_EQ(trashed(), QStringList{QStringLiteral("a.jpg")});
    const auto handed = await(stores.db()->query(
        QStringLiteral("SELECT id FROM copies WHERE file_id = ? AND status = 2 AND path = ''"), sql::params(f)));
    ASSERT_EQ(handed.size(), 1);
    // Either of the two ids may be the one that survives; the test only requires that the other
    // row is gone.
    const auto rows = await(stores.db()->query(QStringLiteral("SELECT id FROM copies WHERE id IN (?, ?)"),
                                               sql::params(edited, gone)));
    EXPECT_EQ(rows.size(), 1);
}

// The catalogue holds no files, so verification finds nothing and the mismatch and missing issues
// no longer apply. Hash h1 has two issues and keeps one, which shows that removal goes by reason
// and not by file.
TEST_F(CopyVerify, NothingFoundRemovesStaleIssuesOnly)
{
    await(fileIssues.addFileIssue(QStringLiteral("h1"), QStringLiteral("a.jpg"), QString(), thumbs::FileIssues::kHashMismatch));
    await(fileIssues.addFileIssue(QStringLiteral("h1"), QStringLiteral("a.jpg"), QString(), thumbs::FileIssues::kPregenFail));
    await(fileIssues.addFileIssue(QStringLiteral("h2"), QStringLiteral("b.jpg"), QString(), thumbs::FileIssues::kFileMissing));
    await(fileIssues.addFileIssue(QStringLiteral("h3"), QStringLiteral("c.jpg"), QString(), thumbs::FileIssues::kPregenFail));
    ASSERT_TRUE(await(verifier.retroVerifyAndroidFiles(nullptr, nullptr)).isEmpty());
    await(verifier.removeStaleIssues());
    EXPECT_EQ(issues(), (QStringList{QStringLiteral("a.jpg:pregenFail"), QStringLiteral("c.jpg:pregenFail")}));
}

// A ghost has at least one copy row, and all its copy rows have an empty path. real.jpg escapes
// through its one PC path, and nocopy.jpg because it has no copy row at all.
TEST_F(CopyVerify, GhostFilesAreThoseWithoutAnyPathAndOnlyTheChosenGo)
{
    const qint64 pc = volume(QStringLiteral("pc"), false);
    const qint64 real = file(QStringLiteral("real.jpg"), good1);
    copy(real, pc, QStringLiteral("real.jpg"), good1);
    copy(real, std::nullopt, QString(), std::nullopt, 2, QStringLiteral("phone1"));
    const qint64 ghostA = file(QStringLiteral("ghostA.jpg"), QByteArray("a"));
    copy(ghostA, std::nullopt, QString(), std::nullopt, 2, QStringLiteral("phone1"));
    exec(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (?, 'mare')"), sql::params(ghostA));
    const qint64 ghostB = file(QStringLiteral("ghostB.jpg"), QByteArray("b"));
    // Belonging to a connected volume does not save a file whose path is empty.
    copy(ghostB, pc, QString(), std::nullopt, 2);
    file(QStringLiteral("nocopy.jpg"), QByteArray("c"));

    QList<qint64> ids;
    for (const GhostFile &g : await(verifier.ghostFiles()))
        ids << g.id;
    // Ids grow in insertion order, so after sorting ghostA comes before ghostB.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (QList<qint64>{ghostA, ghostB}));

    EXPECT_EQ(await(verifier.removeGhostFiles({ghostA})), 1);
    // Reads all four counts in one row. The parameters fill the marks in order: ghostA for a,
    // ghostB for b and ghostA for c, while t counts the whole tags table, where ghostA's tag was
    // the only one.
    const auto left = await(stores.db()->query(QStringLiteral(
        "SELECT (SELECT COUNT(*) FROM files WHERE id = ?) AS a, (SELECT COUNT(*) FROM files WHERE id = ?) AS b, "
        "(SELECT COUNT(*) FROM tags) AS t, (SELECT COUNT(*) FROM copies WHERE file_id = ?) AS c"),
                                               sql::params(ghostA, ghostB, ghostA)));
    EXPECT_EQ(left.first().intOr(u"a", -1), 0);
    EXPECT_EQ(left.first().intOr(u"b", -1), 1);
    EXPECT_EQ(left.first().intOr(u"t", -1), 0);
    EXPECT_EQ(left.first().intOr(u"c", -1), 0);
}

} // namespace
