/*
 * Tests the step that copies chosen home folders onto a backup disk with rsync. The first two
 * tests call the path, pattern, log and filter functions directly, the second also handing their
 * output to a real rsync. The others go through the app's MirrorFolders: settings are awaited
 * first, then a run is started, and the outcome is read from the files on the backup, the stored
 * preferences and the tail of the log. Tests that need the real rsync skip themselves where it is
 * not installed, while the interval and failure tests put another program path in its place.
 */
#include "core/base/db_prefs.h"
#include "core/base/log_service.h"
#include "core/lifecycle/ombrisca.h"
#include "core/safety/backup.h"
#include "core/safety/mirror.h"
#include "safety_fixture.h"
#include "support/test_support.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <iostream>

using namespace ombrisca;
using namespace ombrisca::safety;
using ombrisca::test::await;

namespace {

// The fixture's clock and the stored time of the last run are both in milliseconds, so the
// interval tests count in this unit.
constexpr qint64 kHourMs = 3'600'000;

std::string readAllFrom(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string("<none>");
}

// Lists files and folders alike, hidden ones too, as paths relative to the given folder. The
// iterator promises no order, so the list is sorted; the sort is case-sensitive and puts capitals
// first, which is why "photo.JPG" is expected before "photo.jpg".
QStringList filesBelow(const QString &folder)
{
    QStringList out;
    QDirIterator it(folder, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(folder).relativeFilePath(it.next());
    out.sort();
    return out;
}

TEST(MirrorRules, PatternsDestinationsAndLogLines)
{
    // The exact count is pinned: adding or dropping an extension fails here until the number is
    // changed as well.
    EXPECT_EQ(mirrorExcludedExtensions().size(), 59);
    // Each letter becomes a pair of both cases, while digits and signs pass through: "*.3gp" keeps
    // its 3, and "~$*" has no letter and comes back as it was.
    EXPECT_EQ(caseFreePattern(QStringLiteral("*.jpg")), QStringLiteral("*.[jJ][pP][gG]"));
    EXPECT_EQ(caseFreePattern(QStringLiteral("*.3gp")), QStringLiteral("*.3[gG][pP]"));
    EXPECT_EQ(caseFreePattern(QStringLiteral("~$*")), QStringLiteral("~$*"));

    // One call of mirrorDestination per row: the backup folder, the home folder, the destination
    // set by the user (empty for none) and the path that must result.
    struct Case
    {
        const char *backup;
        const char *folder;
        const char *destination;
        const char *expected; // "" = refused
    };
    // With no destination set, the folder's last name is put below the backup, whichever slash the
    // path uses and with or without one at the end. A backup of "/" must not give "//Work". The
    // last two rows are refused: "../elsewhere" would climb out of the backup folder, and "/" has
    // no last name to use.
    const Case cases[] = {
        {"/mnt/d/", "/home/a/Documents", "", "/mnt/d/Documents"},
        {"/mnt/d", "/home/a/Documents/", "", "/mnt/d/Documents"},
        {"/mnt/d", "C:\\Users\\a\\Documents", "", "/mnt/d/Documents"},
        {"/mnt/d", "/home/a/Documents", "Archivio\\Docs", "/mnt/d/Archivio/Docs"},
        {"/mnt/d", "/home/a/Documents", "Archivio/Docs/", "/mnt/d/Archivio/Docs"},
        {"/", "/home/a/Work", "", "/Work"},
        {"/mnt/d", "/home/a/Documents", "../elsewhere", ""},
        {"/mnt/d", "/", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder);
        // A refusal is an empty optional; turned into an empty string, it compares equal to the
        // table's "".
        EXPECT_EQ(mirrorDestination(QString::fromUtf8(c.backup), QString::fromUtf8(c.folder),
                                    QString::fromUtf8(c.destination))
                      .value_or(QString()),
                  QString::fromUtf8(c.expected));
    }
    // A picked destination is kept relative to the backup folder.
    EXPECT_EQ(destinationBelow(QStringLiteral("/mnt/d"), QStringLiteral("/mnt/d/Archivio/Docs/")).value_or("-"),
              QStringLiteral("Archivio/Docs"));
    // Picking the backup folder itself is allowed and gives an empty relative path. The "-"
    // fallback keeps that answer apart from a refusal.
    EXPECT_EQ(destinationBelow(QStringLiteral("/mnt/d/"), QStringLiteral("/mnt/d")).value_or("-"), QString());
    // "/mnt/disk2/x" starts with the characters "/mnt/d" but does not lie below that folder, so a
    // plain prefix comparison would wrongly accept it.
    EXPECT_FALSE(destinationBelow(QStringLiteral("/mnt/d"), QStringLiteral("/mnt/disk2/x")).has_value());

    // A log as rsync writes it, with date, time and process number before each message. Two lines
    // are ordinary progress and two report trouble.
    const QByteArray log = "2027/01/02 10:42:51 [22961] building file list\n"
                           "2027/01/02 10:42:51 [22961] cannot delete non-empty directory: clash.txt\n"
                           "2027/01/02 10:42:51 [22961] sent 333 bytes  received 95 bytes  total size 10\n"
                           "2027/01/02 10:42:51 [22961] rsync error: some files/attrs were not transferred (code 23)\n";
    // Only the two lines of trouble come back, in their order and without the date and process
    // number.
    EXPECT_EQ(mirrorErrorLines(log), (QStringList{QStringLiteral("cannot delete non-empty directory: clash.txt"),
                                                  QStringLiteral("rsync error: some files/attrs were not transferred "
                                                                 "(code 23)")}));
    // Exit code 24 means that some source files vanished while rsync was running, which is normal
    // in a folder in use, so it counts as success. Code 23 is a partial transfer due to an error
    // and does not.
    EXPECT_TRUE(mirrorSucceeded(0));
    EXPECT_TRUE(mirrorSucceeded(24));
    EXPECT_FALSE(mirrorSucceeded(23));
}

// What the mirror leaves out for the backup's copies is left out by rsync
// itself, whatever characters the names hold, and nothing else is.
TEST(MirrorRules, KeptPathsAreLeftOutByRsyncWhateverTheirNames)
{
    if (QStandardPaths::findExecutable(QStringLiteral("rsync")).isEmpty())
        GTEST_SKIP() << "rsync is not installed";
    // Source, destination, filter file and log all live in this folder, which goes away with the
    // test.
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("src"));
    const QString destination = dir.filePath(QStringLiteral("dst"));
    // Each has a catalogued copy on the backup under its name in upper case.
    const QStringList taken = {"plain.docx",     "x [1].docx", "st*r.docx",         "q?.docx", "back\\slash [.docx",
                               "trailing .docx", "new\nline.docx", "città.docx", "deep/Inner/x.docx", "clash"};
    for (const QString &name : taken) {
        // The copy is stored under the upper-case name, so a match has to ignore case, for
        // "città.docx" beyond ASCII as well. The contents differ, so a replaced copy would be
        // noticed.
        ASSERT_TRUE(test::writeFile(destination + QLatin1Char('/') + name.toUpper(), "catalogued"));
        // "clash" gets no file in the source because a folder of that name is made there instead.
        if (name != QLatin1String("clash"))
            ASSERT_TRUE(test::writeFile(source + QLatin1Char('/') + name, "newer"));
    }
    // A folder where the backup has a file, and what is free to go.
    ASSERT_TRUE(test::writeFile(source + QStringLiteral("/clash/inside.txt"), "in a folder"));
    ASSERT_TRUE(test::writeFile(source + QStringLiteral("/deep/free.txt"), "free"));
    // Brackets are special in rsync patterns. This name has them too but no copy on the backup, so
    // it must still be transferred.
    ASSERT_TRUE(test::writeFile(source + QStringLiteral("/free [2].docx"), "free"));
    // Its copy is in the catalogue list too, yet it is not expected among the kept paths: the
    // media patterns of a normal mirror already leave it out.
    ASSERT_TRUE(test::writeFile(source + QStringLiteral("/photo.jpg"), "left out anyway"));
    ASSERT_TRUE(test::writeFile(destination + QStringLiteral("/PHOTO.JPG"), "catalogued"));
    QStringList copies;
    for (const QString &name : taken + QStringList{"photo.jpg"})
        copies << destination + QLatin1Char('/') + name.toUpper();
    // A copy outside the destination must hold nothing back, even though "deep/free.txt" ends in
    // the same file name.
    copies << dir.filePath(QStringLiteral("elsewhere/free.txt"));

    // Only the expectation is sorted here, so the function must return its paths in sorted order
    // itself. For "clash" it names the folder and not the file inside it.
    QStringList expected = taken;
    expected.sort();
    const QStringList kept = mirrorKeptPaths(source, destination, copies, false);
    EXPECT_EQ(kept.join(QLatin1Char('|')).toStdString(), expected.join(QLatin1Char('|')).toStdString());
    QFile filter(dir.filePath(QStringLiteral("keep")));
    ASSERT_TRUE(filter.open(QIODevice::WriteOnly));
    filter.write(mirrorKeepFilter(kept));
    // Closing flushes the filter to disk; rsync reads it by name and could otherwise find it empty
    // or cut short.
    filter.close();
    QProcess rsync;
    const QString log = dir.filePath(QStringLiteral("log"));
    rsync.start(QStringLiteral("rsync"), mirrorRsyncArguments(source, destination, false, log, filter.fileName()));
    // This also fails when rsync could not be started at all, before the exit code is looked at.
    ASSERT_TRUE(rsync.waitForFinished(30'000));
    EXPECT_EQ(rsync.exitCode(), 0) << rsync.readAllStandardError().toStdString();
    QStringList there;
    // Each file is noted as path=content, so one comparison catches a replaced copy, a missing
    // file and a newer file laid beside its upper-case twin.
    QDirIterator it(destination, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        there << QDir(destination).relativeFilePath(path) + QLatin1Char('=') + QString::fromUtf8(file.readAll());
    }
    there.sort();
    // Only the two free files arrive from the source. Everything else is what the destination held
    // before, with its old content.
    QStringList want{"deep/free.txt=free", "free [2].docx=free", "PHOTO.JPG=catalogued"};
    for (const QString &name : taken)
        want << name.toUpper() + QStringLiteral("=catalogued");
    want.sort();
    EXPECT_EQ(there.join(QLatin1Char('|')).toStdString(), want.join(QLatin1Char('|')).toStdString());
}

// Gives each test a home folder "Docs" with a mix of documents, media and lock files, an empty
// backup folder and a clock that stands still. The TMPDIR override reads the profile's root while
// the members are being built, which works because the base class, and the profile with it, is
// built before them.
class MirrorTest : public test::SafetyFixture
{
protected:
    void SetUp() override
    {
        SafetyFixture::SetUp();
        backup = profile.root() + QStringLiteral("/disk/Backup");
        docs = profile.homeDir() + QStringLiteral("/Docs");
        QDir().mkpath(backup);
        QDir().mkpath(docs + QStringLiteral("/empty"));
        // Each file holds its own name as content, so a test can tell whose copy it finds. The
        // names cover media in several letter cases, two kinds of lock file and a subfolder.
        for (const char *name : {"report.docx", "photo.JPG", "photo.jpg", "song.Mp3", "~$report.docx", ".~lock.x#",
                                 "sub/plan.pdf", "sub/notes.txt"})
            ASSERT_TRUE(test::writeFile(docs + QLatin1Char('/') + QString::fromUtf8(name), QByteArray(name)));
        // The clock is read at each call and not copied, so the stored time of a run can be
        // compared exactly.
        mirror().now = [this]() { return clock; };
    }
    MirrorFolders &mirror() { return app.mirrorFolders(); }
    QString setting(const char *key)
    {
        return await(app.prefs()->getString(QString::fromLatin1(key))).value_or(QStringLiteral("<none>"));
    }
    bool rsyncThere() const { return !QStandardPaths::findExecutable(QStringLiteral("rsync")).isEmpty(); }

    QString backup;
    QString docs;
    // Far enough from zero that a last run 72 hours earlier is still a positive time.
    qint64 clock = 1'000 * kHourMs;
    // A temporary folder of the test's own, to see what the runs leave there.
    test::ScopedEnv tmp{"TMPDIR", profile.root()};
};

TEST_F(MirrorTest, NormalAndFullFoldersAndADestination)
{
    if (!rsyncThere())
        GTEST_SKIP() << "rsync is not installed";
    // The clock does not move between the runs below, so any interval above zero would make the
    // second one a skip.
    await(mirror().setMinIntervalDays(0));
    await(mirror().addFolder(docs));
    // The second argument is the volume's id, and 0 stands here for a backup folder that is not
    // registered as a volume. The slash at the end must not disturb the destination.
    await(mirror().mirrorExtraFolders(backup + QLatin1Char('/'), 0));
    // Media left out whatever their case, lock files too, empty folders kept.
    EXPECT_EQ(filesBelow(backup + QStringLiteral("/Docs")),
              (QStringList{"empty", "report.docx", "sub", "sub/notes.txt"}));
    EXPECT_TRUE(LogService::tail().contains(QStringLiteral("[Mirror] OK \"Docs\" (codice 0)")));
    EXPECT_TRUE(LogService::tail().contains(QStringLiteral("[Mirror] Fine backup cartella \"Docs\"")));
    // The log file went with the run.
    EXPECT_TRUE(QDir(tempDir()).entryList({QStringLiteral("ombrisca_mirror_*")}, QDir::Files).isEmpty());
    // The finished run is stored with the fixture's time, from which the next interval is counted.
    EXPECT_EQ(setting("mirror_last_run_at"), QString::number(clock));

    // Full backup, into a destination of its own.
    await(mirror().setFullBackup(docs, true));
    // Typed with a backslash, the destination must still become two nested folders.
    await(mirror().setDestination(docs, QStringLiteral("Archivio\\Docs")));
    await(mirror().mirrorExtraFolders(backup, 0));
    // A full backup brings the media and the PDF along, but both lock files stay out even now.
    EXPECT_EQ(filesBelow(backup + QStringLiteral("/Archivio/Docs")),
              (QStringList{"empty", "photo.JPG", "photo.jpg", "report.docx", "song.Mp3", "sub", "sub/notes.txt",
                           "sub/plan.pdf"}));

    // Never deletes on the backup, and leaves a newer copy there alone.
    const QString newer = backup + QStringLiteral("/Archivio/Docs/report.docx");
    // Writing to the backup's copy makes it the more recent of the two, so the next run has to
    // pass over it.
    ASSERT_TRUE(test::writeFile(newer, QByteArray("edited on the backup")));
    QFile::remove(docs + QStringLiteral("/sub/notes.txt"));
    await(mirror().mirrorExtraFolders(backup, 0));
    EXPECT_TRUE(QFileInfo::exists(backup + QStringLiteral("/Archivio/Docs/sub/notes.txt")));
    QFile f(newer);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("edited on the backup"));
}

// The backup keeps catalogued copies where a mirror folder lands (Documents
// mirrored whole into the backup's Documents). A newer file of the same name,
// or of a name that differs only by case on a disk that folds case, must not
// take a catalogued copy's place: the catalogue would vouch for bytes that
// are gone. The rest of the folder is mirrored as ever.
TEST_F(MirrorTest, CataloguedBackupCopiesAreNeverReplaced)
{
    if (!rsyncThere())
        GTEST_SKIP() << "rsync is not installed";
    const QString documents = profile.homeDir() + QStringLiteral("/Documents");
    const QString elsewhere = profile.root() + QStringLiteral("/elsewhere");
    // The two catalogued files come from different folders but land in the same "Documents" on the
    // backup. Only a.pdf also lies in the folder being mirrored; Report.pdf gets its rival from
    // home later.
    ASSERT_TRUE(test::writeFile(documents + QStringLiteral("/a.pdf"), QByteArray("catalogued a")));
    ASSERT_TRUE(test::writeFile(elsewhere + QStringLiteral("/Report.pdf"), QByteArray("catalogued report")));
    catalogueFolder(documents, QStringLiteral("Documents"), QStringLiteral("DOCS"));
    catalogueFolder(elsewhere, QStringLiteral("Elsewhere"), QStringLiteral("ELSE"));
    // Needed for two mirror steps in a row: the backup run below ends with one of its own, and the
    // explicit call follows at the same clock time.
    await(mirror().setMinIntervalDays(0));
    await(mirror().addFolder(documents));
    await(mirror().setFullBackup(documents, true));

    // One place to run the whole scenario on: a label for the trace, the top of the disk, the root
    // registered for the volume and where its scan begins.
    struct Disk
    {
        const char *what;
        QString root;
        QString rootPath;
        QString scanBelow; // the volume's scan folder below the disk's top
    };
    // A volume scanned from the mirror's own destination stores its copies'
    // paths below that folder ("a.pdf").
    QList<Disk> disks{{"a folder", profile.root() + QStringLiteral("/disk"), QStringLiteral("/"), QString()},
                      {"a folder scanned from the destination", profile.root() + QStringLiteral("/disk2"),
                       QStringLiteral("/"), QStringLiteral("/Backup/Documents")}};
    // FAT treats "report.pdf" and "Report.pdf" as one file, so here a careless copy would
    // overwrite the catalogued one instead of landing beside it. Where no such disk can be set up,
    // the two folder cases still run.
    test::LoopDisk fat(16, test::LoopDisk::Format::Fat);
    if (fat.ok())
        disks << Disk{"a FAT disk", fat.root(), fat.root(), QString()};
    else
        std::cerr << "NOTE: no FAT disk here (" << fat.why().toStdString() << ")\n";
    for (const Disk &d : disks) {
        SCOPED_TRACE(d.what);
        // Undoes the previous round's edits at home. Otherwise a.pdf would no longer hold its
        // catalogued bytes when the next disk is filled.
        ASSERT_TRUE(test::writeFile(documents + QStringLiteral("/a.pdf"), QByteArray("catalogued a")));
        QFile::remove(documents + QStringLiteral("/report.pdf"));
        QFile::remove(documents + QStringLiteral("/notes.txt"));
        QDir().mkpath(d.root + QStringLiteral("/Backup") + d.scanBelow);
        const qint64 id = await(app.volumeRegistry().registerVolume({.label = QStringLiteral("Backup"),
                                                                     .rootPath = d.rootPath,
                                                                     .scanFrom = d.root + d.scanBelow,
                                                                     .serial = QString::fromUtf8(d.what),
                                                                     .type = 1,
                                                                     .backupPath = d.root + QStringLiteral("/Backup"),
                                                                     .isBackup = true}));
        // The backup run is given the path as the volume's row holds it, not the absolute one
        // passed at registration.
        const QString stored = await(app.db()->query(QStringLiteral("SELECT backup_path FROM volumes WHERE id = ?"),
                                                     sql::params(id)))
                                   .first()
                                   .stringOr(u"backup_path");
        await(app.backupRunner().backupToVolume(id, stored, true));
        const QString folder = d.root + QStringLiteral("/Backup/Documents");
        // Both catalogued copies must be in place before the mirror is put to the test, so the
        // round stops here if either is missing.
        ASSERT_EQ(readAllFrom(folder + QStringLiteral("/a.pdf")), std::string("catalogued a"));
        ASSERT_EQ(readAllFrom(folder + QStringLiteral("/Report.pdf")), std::string("catalogued report"));

        // Edited at home since, a new report, and a file the backup never had.
        const QDateTime later = QDateTime::currentDateTime().addSecs(3'600);
        for (const auto &[name, text] : {std::pair{"a.pdf", "edited a"}, std::pair{"report.pdf", "another report"},
                                         std::pair{"notes.txt", "notes"}}) {
            const QString path = documents + QLatin1Char('/') + QString::fromUtf8(name);
            ASSERT_TRUE(test::writeFile(path, QByteArray(text)));
            QFile file(path);
            // Setting a time needs an open file. ReadWrite keeps the content, whereas WriteOnly
            // alone would empty it.
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            ASSERT_TRUE(file.setFileTime(later, QFileDevice::FileModificationTime));
        }
        await(mirror().mirrorExtraFolders(d.root + QStringLiteral("/Backup"), id));
        EXPECT_EQ(readAllFrom(folder + QStringLiteral("/a.pdf")), std::string("catalogued a"));
        EXPECT_EQ(readAllFrom(folder + QStringLiteral("/Report.pdf")), std::string("catalogued report"));
        EXPECT_EQ(readAllFrom(folder + QStringLiteral("/notes.txt")), std::string("notes"));
        // Exactly three entries: where case matters, report.pdf must not appear beside Report.pdf
        // either.
        EXPECT_EQ(filesBelow(folder), (QStringList{"Report.pdf", "a.pdf", "notes.txt"}));
        EXPECT_TRUE(LogService::tail().contains(QStringLiteral("[Mirror] OK \"Documents\" (codice 0)")))
            << LogService::tail().toStdString();
        // The two held back are a.pdf and report.pdf; notes.txt has no catalogued copy in its
        // place and is not counted.
        EXPECT_TRUE(LogService::tail().contains(QStringLiteral(
            "[Mirror] \"Documents\": 2 file non copiati, al loro posto sul disco c'è una copia catalogata")))
            << LogService::tail().toStdString();
    }
}

TEST_F(MirrorTest, TwoFoldersOfOneNameNeverShareTheirPlace)
{
    if (!rsyncThere())
        GTEST_SKIP() << "rsync is not installed";
    // Its last name is "Docs" as well, so without a destination of its own it would land in the
    // same folder of the backup.
    const QString other = profile.root() + QStringLiteral("/elsewhere/Docs");
    ASSERT_TRUE(test::writeFile(other + QStringLiteral("/report.docx"), QByteArray("another report")));
    await(mirror().setMinIntervalDays(0));
    await(mirror().addFolder(docs));
    await(mirror().addFolder(other));
    await(mirror().mirrorExtraFolders(backup, 0));
    // The folder added first gets the place and the second is refused with an error in the log, so
    // the two are never mixed.
    QFile kept(backup + QStringLiteral("/Docs/report.docx"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("report.docx")) << "the first folder's copy stays";
    EXPECT_TRUE(LogService::tail().contains(QStringLiteral("[Mirror] ERRORE Docs: la destinazione ")));
}

TEST_F(MirrorTest, TheIntervalSkipsAndSaysWhen)
{
    await(mirror().addFolder(docs));
    await(mirror().setMinIntervalDays(1));
    // The preference is written past the MirrorFolders object, which sees it only after load().
    await(app.prefs()->setInt(QStringLiteral("mirror_last_run_at"), clock - 5 * kHourMs));
    await(mirror().load());
    // Nothing can be copied by mistake: a run that failed to skip would have no program to start.
    mirror().rsyncProgram = QStringLiteral("/nonexistent/rsync");
    await(mirror().mirrorExtraFolders(backup, 0));
    // Five hours are less than the 24 of one day. The line gives the time passed in hours with one
    // decimal.
    EXPECT_TRUE(LogService::tail().contains(QStringLiteral("[Mirror] skip: ultimo giro 5.0h fa, minimo 1 giorni")))
        << LogService::tail().toStdString();
    // A skip must leave the stored time alone; if it moved, frequent attempts could put the next
    // run off for ever.
    EXPECT_EQ(setting("mirror_last_run_at"), QString::number(clock - 5 * kHourMs));
    EXPECT_FALSE(LogService::tail().contains(QStringLiteral("Inizio backup cartella")));
    // A week, 3 days ago.
    await(mirror().setMinIntervalDays(7));
    // 72 hours are still short of the 168 in seven days, so this one is skipped too.
    await(app.prefs()->setInt(QStringLiteral("mirror_last_run_at"), clock - 72 * kHourMs));
    await(mirror().load());
    await(mirror().mirrorExtraFolders(backup, 0));
    EXPECT_TRUE(LogService::tail().contains(QStringLiteral("[Mirror] skip: ultimo giro 72.0h fa, minimo 7 giorni")));
}

TEST_F(MirrorTest, FailuresOfRsyncAreLoggedWithTheirLines)
{
    // A stand-in that writes its log as rsync does and fails.
    const QString fake = test::writeExecutable(
        profile.root() + QStringLiteral("/fake-rsync"),
        "#!/bin/sh\n"
        "for a in \"$@\"; do case \"$a\" in --log-file=*) log=\"${a#--log-file=}\";; esac; done\n"
        "echo '2027/01/02 10:00:00 [7] building file list' >> \"$log\"\n"
        "echo '2027/01/02 10:00:00 [7] rsync: [receiver] mkstemp \"x\" failed: No space left on device (28)' >> \"$log\"\n"
        "echo '2027/01/02 10:00:00 [7] rsync error: error in file IO (code 11)' >> \"$log\"\n"
        "exit 11\n");
    await(mirror().setMinIntervalDays(0));
    await(mirror().addFolder(docs));
    // This folder is never created, so the same run meets a missing source as well as a failing
    // copy.
    await(mirror().addFolder(profile.root() + QStringLiteral("/gone")));
    mirror().rsyncProgram = fake;
    await(mirror().mirrorExtraFolders(backup, 0));
    const QString log = LogService::tail();
    // Of the three lines the script logs, the two about errors are reported and the progress line
    // is dropped. Line breaks inside a message appear in the log as the text \x0a, so the expected
    // text gets the same replacement.
    EXPECT_TRUE(log.contains(QStringLiteral(
        "[Mirror] ERRORE \"Docs\" (codice 11), 2 righe:\nrsync: [receiver] mkstemp \"x\" failed: No space left on "
        "device (28)\nrsync error: error in file IO (code 11)")
                                 .replace(QLatin1Char('\n'), QStringLiteral("\\x0a")))) // one line in the log file
        << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("[Mirror] cartella sorgente non trovata, salto: ") + profile.root()
                             + QStringLiteral("/gone")));
    // No rsync at all: the folder's exception lines, and the run goes on.
    mirror().rsyncProgram = profile.root() + QStringLiteral("/no-such-rsync");
    await(mirror().mirrorExtraFolders(backup, 0));
    // A program that cannot be started has no exit code, so the log tells of an exception and
    // names the folder by its full path.
    EXPECT_TRUE(LogService::tail().contains(QStringLiteral("[Mirror] eccezione copiando \"") + docs));
    EXPECT_TRUE(LogService::tail().contains(QStringLiteral("[Mirror] Fine backup cartella \"Docs\" (eccezione)")));
    // The temporary log files are removed after failed runs too, including the one where rsync
    // never started.
    EXPECT_TRUE(QDir(tempDir()).entryList({QStringLiteral("ombrisca_mirror_*")}, QDir::Files).isEmpty());
}

TEST_F(MirrorTest, SettingsLoadDefaultAndRemoval)
{
    // First start: Documents, saved at once.
    const QString documents = profile.homeDir() + QStringLiteral("/Documents");
    QDir().mkpath(documents);
    await(mirror().load());
    EXPECT_EQ(mirror().settings().folders, QStringList{documents});
    EXPECT_EQ(setting("mirror_folders_json"), QStringLiteral("[\"%1\"]").arg(documents));
    // The user's edits, then the folder removed with its mark and its place.
    await(mirror().addFolder(docs));
    // Adding a folder that is already listed returns false.
    EXPECT_FALSE(await(mirror().addFolder(docs)));
    await(mirror().setFullBackup(docs, true));
    await(mirror().setDestination(docs, QStringLiteral("Archivio/Docs")));
    // The full-backup mark and the destination are stored under keys of their own, apart from the
    // folder list and by the folder's full path, so removing a folder has to clear all three.
    EXPECT_EQ(setting("mirror_raw_folders_json"), QStringLiteral("[\"%1\"]").arg(docs));
    EXPECT_EQ(setting("mirror_dest_override_json"), QStringLiteral("{\"%1\":\"Archivio/Docs\"}").arg(docs));
    await(mirror().removeFolder(docs));
    await(mirror().removeFolder(documents));
    // The emptied list is stored as "[]" and not dropped, which keeps it apart from a first start,
    // where Documents would be filled in.
    EXPECT_EQ(setting("mirror_folders_json"), QStringLiteral("[]"));
    EXPECT_EQ(setting("mirror_raw_folders_json"), QStringLiteral("[]"));
    EXPECT_EQ(setting("mirror_dest_override_json"), QStringLiteral("{}"));
    // A list the user emptied stays empty; values that do not parse keep
    // their defaults.
    await(app.prefs()->setString(QStringLiteral("mirror_dest_override_json"), QStringLiteral("{broken")));
    // Not a number, so the interval falls back to its default of one day.
    await(app.prefs()->setString(QStringLiteral("mirror_min_interval_days"), QStringLiteral("often")));
    await(mirror().load());
    EXPECT_TRUE(mirror().settings().folders.isEmpty());
    EXPECT_TRUE(mirror().settings().destinations.isEmpty());
    EXPECT_EQ(mirror().settings().minIntervalDays, 1);
}

TEST_F(MirrorTest, ABackupRunEndsWithTheMirrorStep)
{
    if (!rsyncThere())
        GTEST_SKIP() << "rsync is not installed";
    catalogue({{QStringLiteral("a.jpg"), QByteArray("photo-a")}});
    // This local hides the fixture's member of the same name, so the disk's path is written
    // this->disk below.
    const qint64 disk = backupDisk();
    await(mirror().setMinIntervalDays(0));
    await(mirror().addFolder(docs));
    bool sawMirror = false;
    // The signal can come many times in a run, so the flag stays set once the state was seen: the
    // mirror running, the backup as a whole still busy, its own copying over.
    QObject::connect(&app.backup(), &BackupProgress::changed, &app, [&]() {
        sawMirror = sawMirror || (app.backup().mirrorRunning && app.backup().busy() && !app.backup().running);
    });
    const BackupSummary s = await(app.backupRunner().backupToVolume(disk, this->disk + QStringLiteral("/Backup"), true));
    // Only the catalogued photo is counted; the files the mirror step copies do not add to the
    // summary.
    EXPECT_EQ(s.copied, 1);
    EXPECT_TRUE(sawMirror);
    // Awaiting the run covers the mirror step too, so nothing is busy any more and the mirrored
    // file is already in place.
    EXPECT_FALSE(app.backup().busy());
    EXPECT_TRUE(QFileInfo::exists(this->disk + QStringLiteral("/Backup/Docs/report.docx")));
}

} // namespace
