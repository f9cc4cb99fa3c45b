#include "core/base/db_prefs.h"
#include "core/base/log_service.h"
#include "core/lifecycle/ombrisca.h"
#include "core/safety/backup.h"
#include "core/safety/mirror.h"
#include "safety_fixture.h"
#include "support/test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QStandardPaths>

#include <gtest/gtest.h>

using namespace ombrisca;
using namespace ombrisca::safety;
using ombrisca::test::await;

namespace {

constexpr qint64 kHourMs = 3'600'000;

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
    EXPECT_EQ(mirrorExcludedExtensions().size(), 59);
    EXPECT_EQ(caseFreePattern(QStringLiteral("*.jpg")), QStringLiteral("*.[jJ][pP][gG]"));
    EXPECT_EQ(caseFreePattern(QStringLiteral("*.3gp")), QStringLiteral("*.3[gG][pP]"));
    EXPECT_EQ(caseFreePattern(QStringLiteral("~$*")), QStringLiteral("~$*"));

    struct Case
    {
        const char *backup;
        const char *folder;
        const char *destination;
        const char *expected; // "" = refused
    };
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
        EXPECT_EQ(mirrorDestination(QString::fromUtf8(c.backup), QString::fromUtf8(c.folder),
                                    QString::fromUtf8(c.destination))
                      .value_or(QString()),
                  QString::fromUtf8(c.expected));
    }
    // A picked destination is kept relative to the backup folder.
    EXPECT_EQ(destinationBelow(QStringLiteral("/mnt/d"), QStringLiteral("/mnt/d/Archivio/Docs/")).value_or("-"),
              QStringLiteral("Archivio/Docs"));
    EXPECT_EQ(destinationBelow(QStringLiteral("/mnt/d/"), QStringLiteral("/mnt/d")).value_or("-"), QString());
    EXPECT_FALSE(destinationBelow(QStringLiteral("/mnt/d"), QStringLiteral("/mnt/disk2/x")).has_value());

    const QByteArray log = "2027/01/02 10:42:51 [22961] building file list\n"
                           "2027/01/02 10:42:51 [22961] cannot delete non-empty directory: clash.txt\n"
                           "2027/01/02 10:42:51 [22961] sent 333 bytes  received 95 bytes  total size 10\n"
                           "2027/01/02 10:42:51 [22961] rsync error: some files/attrs were not transferred (code 23)\n";
    EXPECT_EQ(mirrorErrorLines(log), (QStringList{QStringLiteral("cannot delete non-empty directory: clash.txt"),
                                                  QStringLiteral("rsync error: some files/attrs were not transferred "
                                                                 "(code 23)")}));
    EXPECT_TRUE(mirrorSucceeded(0));
    EXPECT_TRUE(mirrorSucceeded(24));
    EXPECT_FALSE(mirrorSucceeded(23));
}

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
        for (const char *name : {"report.docx", "photo.JPG", "photo.jpg", "song.Mp3", "~$report.docx", ".~lock.x#",
                                 "sub/plan.pdf", "sub/notes.txt"})
            ASSERT_TRUE(test::writeFile(docs + QLatin1Char('/') + QString::fromUtf8(name), QByteArray(name)));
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
    qint64 clock = 1'000 * kHourMs;
    // A temporary folder of the test's own, to see what the runs leave there.
    test::ScopedEnv tmp{"TMPDIR", profile.root()};
};

TEST_F(MirrorTest, NormalAndFullFoldersAndADestination)
{
    if (!rsyncThere())
        GTEST_SKIP() << "rsync is not installed";
    await(mirror().setMinIntervalDays(0));
    await(mirror().addFolder(docs));
    await(mirror().mirrorExtraFolders(backup + QLatin1Char('/')));
    // Media left out whatever their case, lock files too, empty folders kept.
    EXPECT_EQ(filesBelow(backup + QStringLiteral("/Docs")),
              (QStringList{"empty", "report.docx", "sub", "sub/notes.txt"}));
    EXPECT_TRUE(LogService::tail().contains(QStringLiteral("[Mirror] OK \"Docs\" (codice 0)")));
    EXPECT_TRUE(LogService::tail().contains(QStringLiteral("[Mirror] Fine backup cartella \"Docs\"")));
    // The log file went with the run.
    EXPECT_TRUE(QDir(tempDir()).entryList({QStringLiteral("ombrisca_mirror_*")}, QDir::Files).isEmpty());
    EXPECT_EQ(setting("mirror_last_run_at"), QString::number(clock));

    // Full backup, into a destination of its own.
    await(mirror().setFullBackup(docs, true));
    await(mirror().setDestination(docs, QStringLiteral("Archivio\\Docs")));
    await(mirror().mirrorExtraFolders(backup));
    EXPECT_EQ(filesBelow(backup + QStringLiteral("/Archivio/Docs")),
              (QStringList{"empty", "photo.JPG", "photo.jpg", "report.docx", "song.Mp3", "sub", "sub/notes.txt",
                           "sub/plan.pdf"}));

    // Never deletes on the backup, and leaves a newer copy there alone.
    const QString newer = backup + QStringLiteral("/Archivio/Docs/report.docx");
    ASSERT_TRUE(test::writeFile(newer, QByteArray("edited on the backup")));
    QFile::remove(docs + QStringLiteral("/sub/notes.txt"));
    await(mirror().mirrorExtraFolders(backup));
    EXPECT_TRUE(QFileInfo::exists(backup + QStringLiteral("/Archivio/Docs/sub/notes.txt")));
    QFile f(newer);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("edited on the backup"));
}

TEST_F(MirrorTest, TwoFoldersOfOneNameNeverShareTheirPlace)
{
    if (!rsyncThere())
        GTEST_SKIP() << "rsync is not installed";
    const QString other = profile.root() + QStringLiteral("/elsewhere/Docs");
    ASSERT_TRUE(test::writeFile(other + QStringLiteral("/report.docx"), QByteArray("another report")));
    await(mirror().setMinIntervalDays(0));
    await(mirror().addFolder(docs));
    await(mirror().addFolder(other));
    await(mirror().mirrorExtraFolders(backup));
    QFile kept(backup + QStringLiteral("/Docs/report.docx"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("report.docx")) << "the first folder's copy stays";
    EXPECT_TRUE(LogService::tail().contains(QStringLiteral("[Mirror] ERRORE Docs: la destinazione ")));
}

TEST_F(MirrorTest, TheIntervalSkipsAndSaysWhen)
{
    await(mirror().addFolder(docs));
    await(mirror().setMinIntervalDays(1));
    await(app.prefs()->setInt(QStringLiteral("mirror_last_run_at"), clock - 5 * kHourMs));
    await(mirror().load());
    mirror().rsyncProgram = QStringLiteral("/nonexistent/rsync");
    await(mirror().mirrorExtraFolders(backup));
    EXPECT_TRUE(LogService::tail().contains(QStringLiteral("[Mirror] skip: ultimo giro 5.0h fa, minimo 1 giorni")))
        << LogService::tail().toStdString();
    EXPECT_EQ(setting("mirror_last_run_at"), QString::number(clock - 5 * kHourMs));
    EXPECT_FALSE(LogService::tail().contains(QStringLiteral("Inizio backup cartella")));
    // A week, 3 days ago.
    await(mirror().setMinIntervalDays(7));
    await(app.prefs()->setInt(QStringLiteral("mirror_last_run_at"), clock - 72 * kHourMs));
    await(mirror().load());
    await(mirror().mirrorExtraFolders(backup));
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
    await(mirror().addFolder(profile.root() + QStringLiteral("/gone")));
    mirror().rsyncProgram = fake;
    await(mirror().mirrorExtraFolders(backup));
    const QString log = LogService::tail();
    EXPECT_TRUE(log.contains(QStringLiteral(
        "[Mirror] ERRORE \"Docs\" (codice 11), 2 righe:\nrsync: [receiver] mkstemp \"x\" failed: No space left on "
        "device (28)\nrsync error: error in file IO (code 11)")
                                 .replace(QLatin1Char('\n'), QStringLiteral("\\x0a")))) // one line in the log file
        << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("[Mirror] cartella sorgente non trovata, salto: ") + profile.root()
                             + QStringLiteral("/gone")));
    // No rsync at all: the folder's exception lines, and the run goes on.
    mirror().rsyncProgram = profile.root() + QStringLiteral("/no-such-rsync");
    await(mirror().mirrorExtraFolders(backup));
    EXPECT_TRUE(LogService::tail().contains(QStringLiteral("[Mirror] eccezione copiando \"") + docs));
    EXPECT_TRUE(LogService::tail().contains(QStringLiteral("[Mirror] Fine backup cartella \"Docs\" (eccezione)")));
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
    EXPECT_FALSE(await(mirror().addFolder(docs)));
    await(mirror().setFullBackup(docs, true));
    await(mirror().setDestination(docs, QStringLiteral("Archivio/Docs")));
    EXPECT_EQ(setting("mirror_raw_folders_json"), QStringLiteral("[\"%1\"]").arg(docs));
    EXPECT_EQ(setting("mirror_dest_override_json"), QStringLiteral("{\"%1\":\"Archivio/Docs\"}").arg(docs));
    await(mirror().removeFolder(docs));
    await(mirror().removeFolder(documents));
    EXPECT_EQ(setting("mirror_folders_json"), QStringLiteral("[]"));
    EXPECT_EQ(setting("mirror_raw_folders_json"), QStringLiteral("[]"));
    EXPECT_EQ(setting("mirror_dest_override_json"), QStringLiteral("{}"));
    // A list the user emptied stays empty; values that do not parse keep
    // their defaults.
    await(app.prefs()->setString(QStringLiteral("mirror_dest_override_json"), QStringLiteral("{broken")));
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
    const qint64 disk = backupDisk();
    await(mirror().setMinIntervalDays(0));
    await(mirror().addFolder(docs));
    bool sawMirror = false;
    QObject::connect(&app.backup(), &BackupProgress::changed, &app, [&]() {
        sawMirror = sawMirror || (app.backup().mirrorRunning && app.backup().busy() && !app.backup().running);
    });
    const BackupSummary s = await(app.backupRunner().backupToVolume(disk, this->disk + QStringLiteral("/Backup"), true));
    EXPECT_EQ(s.copied, 1);
    EXPECT_TRUE(sawMirror);
    EXPECT_FALSE(app.backup().busy());
    EXPECT_TRUE(QFileInfo::exists(this->disk + QStringLiteral("/Backup/Docs/report.docx")));
}

} // namespace
