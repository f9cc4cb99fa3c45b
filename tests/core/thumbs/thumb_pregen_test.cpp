/*
 * Drives thumbnail pre-generation end to end: a walk over the catalogue puts each file into one
 * count, and what still needs a thumbnail goes to a helper process through a job file, or to
 * FFmpeg for HEIC photos when there is no helper. The fixture sets up the app, a scripted helper
 * and two volumes, one connected and one away; tests add files, run the walk and compare counts,
 * job lines, cached thumbnails and stored settings. Further tests cover stopping, paging, slow
 * disks, giving way to other work, the automatic countdown, retries and visible pins.
 */
#include "core/base/log_service.h"
#include "core/catalogue/catalogue.h"
#include "core/catalogue/paths.h"
#include "core/lifecycle/ombrisca.h"
#include "core/media/external_tool.h"
#include "core/platform/platform.h"
#include "core/thumbs/file_issues.h"
#include "core/thumbs/thumb_cache.h"
#include "core/thumbs/thumb_pregen.h"
#include "support/test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>

using namespace ombrisca;
using ombrisca::test::await;
using ombrisca::thumbs::ThumbCache;
using ombrisca::thumbs::ThumbPregen;

namespace {

// The batch helper's watch mode in a few lines: each job file is kept in
// "taken/" for the test to read, each task writes a small file at its
// destination and answers OK, except sources named "bad…", which fail.
constexpr const char *kFakeHelper = R"SH(#!/bin/bash
[ "$1" = --watch ] || exit 9
queue=$2
taken=$(dirname "$0")/taken
mkdir -p "$taken"
while true; do
  for job in "$queue"/job_*.tsv; do
    [ -e "$job" ] || continue
    mv "$job" "$taken/"
    while IFS=$'\t' read -r kind src dst size ffmpeg || [ -n "$kind" ]; do
      case "$(basename "$src")" in
        bad*) printf 'FAIL\t%s\tcannot decode\n' "$dst" ;;
        *) mkdir -p "$(dirname "$dst")"; printf 'jpeg' >"$dst"; printf 'OK\t%s\n' "$dst" ;;
      esac
    done <"$taken/$(basename "$job")"
  done
  sleep 0.05
done
)SH";

// FFmpeg as the HEIC phase runs it: the "thumbnail" of a source on stdout,
// a failure for sources named "bad…". Each run marks itself in "running/"
// for a while, and notes how many were running then.
constexpr const char *kFakeFfmpeg = R"SH(#!/bin/bash
while [ $# -gt 0 ]; do [ "$1" = -i ] && src=$2; shift; done
name=$(basename "$src")
case "$name" in bad*) exit 1 ;; esac
here=$(dirname "$0")
mkdir -p "$here/running"
touch "$here/running/$$"
sleep 0.3
ls "$here/running" | wc -l >>"$here/peaks"
rm "$here/running/$$"
printf 'jpeg of %s' "$name"
)SH";

class ThumbPregenTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QDir().mkpath(profile.dataDir());
        LogService::init([this]() { return profile.dataDir(); });
        app.appDataDir = profile.dataDir();
        app.setDb(catalogue::openCatalogue(catalogue::defaultCataloguePath()));
        app.setPrefs(std::make_unique<DbPrefs>(*app.db()));
        app.onHostCreated(Ombrisca::StartupScan::Off);
        helperDir = QDir(profile.root()).filePath(QStringLiteral("helper"));
        QDir().mkpath(helperDir);
        pregen().helperPath = test::writeExecutable(QDir(helperDir).filePath(QStringLiteral("helper.sh")), kFakeHelper);
        // Reads the field at the time of the call, so a test can change or clear `ffmpeg` after
        // SetUp.
        pregen().findFfmpeg = [this]() { return ffmpeg; };
        disk = QDir(profile.root()).filePath(QStringLiteral("disk"));
        addVolume(1, disk, true);
        addVolume(2, QDir(profile.root()).filePath(QStringLiteral("away")), false);
    }
    void TearDown() override { app.onHostDestroyed(); }

    ThumbPregen &pregen() { return app.thumbPregen(); }
    ThumbCache &cache() { return app.thumbCache(); }

    // Both kinds of volume get a catalogue row with the folder's path, without its drive; only a
    // connected one also gets an entry in volumeRoots. Copies on the other volume are catalogued
    // but belong to a disk that is not there.
    void addVolume(qint64 id, const QString &folder, bool connected)
    {
        const paths::PathStyle style = platform::current().pathStyle();
        await(app.db()->execute(
            QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from) VALUES (?, ?, '', ?)"),
            sql::params(id, QStringLiteral("v%1").arg(id), paths::stripDrive(style, folder))));
        if (connected)
            app.volumeRoots.insert(id, paths::volumeRootFor(style, folder));
    }
    // A catalogued file with one copy on volume 1 (written there with
    // `bytes` unless none) or, with `volume` 2, on the disk that is away.
    QString addFile(const QString &name, int mediaType, std::optional<QByteArray> bytes = QByteArray("data"),
                    qint64 volume = 1, qint64 createdAt = 0)
    {
        // A counter padded to 20 digits, such as 00000000000000000001, so hashes are unique within
        // a test.
        const QString hash = QStringLiteral("%1").arg(++m_files, 20, 10, QLatin1Char('0'));
        // A createdAt of 0 is stored as NULL, which makes the file undated.
        const qint64 id = await(app.db()->execute(
                                    QStringLiteral("INSERT INTO files (hash, name, media_type, created_at) "
                                                   "VALUES (?, ?, ?, ?)"),
                                    sql::params(hash, name, mediaType, createdAt ? QVariant(createdAt) : QVariant())))
                              .lastInsertId;
        // The path is relative to the volume's folder: the same name is written under `disk`
        // below.
        await(app.db()->execute(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) "
                                               "VALUES (?, ?, ?, 1, ?)"),
                                sql::params(id, QString::number(volume), name, volume)));
        if (bytes && volume == 1)
            EXPECT_TRUE(test::writeFile(QDir(disk).filePath(name), *bytes));
        return hash;
    }
    // Its one copy is on the device "android" and has no volume. The letter p keeps the hash apart
    // from those of addFile, which are digits only, though both use the same counter.
    QString addPhoneOnly(const QString &name)
    {
        const QString hash = QStringLiteral("p%1").arg(++m_files, 19, 10, QLatin1Char('0'));
        const qint64 id = await(app.db()->execute(QStringLiteral("INSERT INTO files (hash, name, media_type) "
                                                                 "VALUES (?, ?, 0)"),
                                                  sql::params(hash, name)))
                              .lastInsertId;
        await(app.db()->execute(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status) "
                                               "VALUES (?, 'android', ?, 1)"),
                                sql::params(id, QStringLiteral("DCIM/") + name)));
        return hash;
    }
    bool cached(const QString &hash) { return ThumbCache::isPresent(cache().cachePath(hash)); }
    // Lines of the job files the scripted helper took, in order of file name. A newline at the end
    // of a job would show up as an extra empty line, so exact comparisons also pin down that there
    // is none.
    QStringList takenJobs()
    {
        QStringList lines;
        const QDir taken(QDir(helperDir).filePath(QStringLiteral("taken")));
        for (const QString &name : taken.entryList(QDir::Files, QDir::Name)) {
            QFile file(taken.filePath(name));
            if (file.open(QIODevice::ReadOnly))
                lines += QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        }
        return lines;
    }
    std::optional<qint64> setting(const char *key) { return await(app.prefs()->getInt(QString::fromLatin1(key))); }

    test::TempProfile profile;
    Ombrisca app;
    QString helperDir;
    QString disk;
    // With the scripted helper this path is only copied into job lines and not run, so nothing
    // needs to exist there.
    std::optional<QString> ffmpeg = QStringLiteral("/opt/ffmpeg");

private:
    int m_files = 0;
};

TEST_F(ThumbPregenTest, EveryFileLandsInItsCountAndTheRestGoesToOneJobFile)
{
    // These two have dates, 2000 and 1000, so they open the job file in that order; the files
    // without a date come after them.
    const QString photo = addFile(QStringLiteral("new.jpg"), 0, QByteArray("data"), 1, 2000);
    const QString older = addFile(QStringLiteral("old.png"), 0, QByteArray("data"), 1, 1000);
    const QString pdf = addFile(QStringLiteral("doc.pdf"), 3);
    const QString video = addFile(QStringLiteral("clip.mp4"), 1);
    const QString heic = addFile(QStringLiteral("phone.heic"), 0);
    const QString present = addFile(QStringLiteral("seen.jpg"), 0);
    // A thumbnail already in the cache, written by hand, takes the file out of the work.
    ASSERT_TRUE(test::writeFile(cache().cachePath(present), "jpeg"));
    addPhoneOnly(QStringLiteral("only-phone.jpg"));
    addFile(QStringLiteral("away.jpg"), 0, std::nullopt, 2);
    addFile(QStringLiteral("song.mp3"), 2);
    addFile(QStringLiteral("notes.txt"), 3);
    const QString bad = addFile(QStringLiteral("bad.jpg"), 0);
    const QString given = addFile(QStringLiteral("given-up.jpg"), 0);
    // Three failures are the point at which a file becomes an issue, and here the walk gives it up
    // for good.
    for (int i = 0; i < 3; ++i)
        await(app.fileIssues().recordPregenFail(given, QStringLiteral("given-up.jpg"), QString()));
    // 300 MB, sparse: too large for a picture.
    // A job a killed run left behind is not run again.
    ASSERT_TRUE(test::writeFile(QDir(pregen().queueFolder()).filePath(QStringLiteral("job_1.tsv")),
                                "img\t/gone.jpg\t/elsewhere.jpg\t200"));
    const QString big = addFile(QStringLiteral("big.tif"), 0);
    {
        QFile file(QDir(disk).filePath(QStringLiteral("big.tif")));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite) && file.resize(300LL * 1024 * 1024));
    }

    const ThumbPregen::Counts c = await(pregen().startThumbnailPreGeneration());
    EXPECT_TRUE(c.ran);
    // The thirteen files added above. They split as 5 + 1 + 1 + 1 + 1 + 2 + 1 + 1 + 0, so a file
    // that is lost or counted twice shows in the sum.
    EXPECT_EQ(c.total, 13);
    EXPECT_EQ(c.generated, 5); // new, old, pdf, clip, heic
    EXPECT_EQ(c.skipped, 1);   // bad.jpg
    EXPECT_EQ(c.alreadyPresent, 1);
    EXPECT_EQ(c.phoneOnly, 1);
    EXPECT_EQ(c.notYetPresent, 1);
    EXPECT_EQ(c.excluded, 2);
    EXPECT_EQ(c.tooLarge, 1);
    EXPECT_EQ(c.failedForGood, 1);
    EXPECT_EQ(c.noFfmpeg, 0);
    EXPECT_EQ(c.sum(), c.total);
    EXPECT_EQ(c.processed, c.total);
    for (const QString &hash : {photo, older, pdf, video, heic})
        EXPECT_TRUE(cached(hash)) << hash.toStdString();
    EXPECT_FALSE(cached(big));

    // One job file, newest first, in the helper's line format.
    const QString d = disk + QLatin1Char('/');
    const QStringList lines = takenJobs();
    // The five files that were made and bad.jpg, which reached the helper and failed there. A
    // seventh line would mean that the leftover job_1.tsv had been handed over too.
    ASSERT_EQ(lines.size(), 6) << lines.join(QLatin1Char('|')).toStdString();
    // Fields separated by tabs: kind, source, destination, width, FFmpeg.
    EXPECT_EQ(lines[0], QStringLiteral("img\t%1new.jpg\t%2\t200\t/opt/ffmpeg").arg(d, cache().cachePath(photo)));
    EXPECT_EQ(lines[1], QStringLiteral("img\t%1old.png\t%2\t200\t/opt/ffmpeg").arg(d, cache().cachePath(older)));
    // A PDF line stops after the width; the FFmpeg field is on the img and vid lines.
    EXPECT_TRUE(lines.contains(QStringLiteral("pdf\t%1doc.pdf\t%2\t200").arg(d, cache().cachePath(pdf))));
    EXPECT_TRUE(
        lines.contains(QStringLiteral("vid\t%1clip.mp4\t%2\t200\t/opt/ffmpeg").arg(d, cache().cachePath(video))));
    EXPECT_TRUE(
        lines.contains(QStringLiteral("img\t%1phone.heic\t%2\t200\t/opt/ffmpeg").arg(d, cache().cachePath(heic))));
    EXPECT_TRUE(QDir(pregen().queueFolder()).isEmpty()) << "the queue is left empty";

    // The failure was counted; something was made, so no idle record; the
    // disk that is away brings a retry.
    EXPECT_EQ(await(app.fileIssues().failCounts()).value(bad), 1);
    EXPECT_FALSE(setting("thumb_idle_file_count").has_value());
    EXPECT_TRUE(pregen().retryArmed());
    EXPECT_FALSE(cache().progress().pregenRunning());
    EXPECT_FALSE(cache().progress().pregenBatchRunning());
    EXPECT_EQ(cache().progress().statusText(), QStringLiteral("✓ Miniature aggiornate (13 file)"));
}

TEST_F(ThumbPregenTest, WithoutFfmpegOrHelper)
{
    ffmpeg.reset();
    addFile(QStringLiteral("clip.mp4"), 1);
    const QString photo = addFile(QStringLiteral("a.jpg"), 0);
    const ThumbPregen::Counts first = await(pregen().startThumbnailPreGeneration());
    EXPECT_EQ(first.noFfmpeg, 1);
    EXPECT_EQ(first.generated, 1);
    EXPECT_EQ(takenJobs(), QStringList{QStringLiteral("img\t%1/a.jpg\t%2\t200").arg(disk, cache().cachePath(photo))})
        << "no FFmpeg field without FFmpeg";

    // No helper: its jobs are skipped; HEIC photos would need FFmpeg then.
    QFile::remove(cache().cachePath(photo));
    // With its thumbnail removed the photo needs work again but has no helper to do it, so it is
    // the one skipped; the video and the HEIC photo make up the two counted for FFmpeg.
    pregen().helperPath = QDir(helperDir).filePath(QStringLiteral("missing"));
    addFile(QStringLiteral("p.heic"), 0);
    const ThumbPregen::Counts second = await(pregen().startThumbnailPreGeneration());
    EXPECT_EQ(second.skipped, 1);
    EXPECT_EQ(second.noFfmpeg, 2);
    EXPECT_EQ(second.sum(), second.total);
}

// Without the helper, HEIC photos go to FFmpeg, four at once; every one
// lands in its count and every failure is recorded.
TEST_F(ThumbPregenTest, HeicPhotosWithoutTheHelperGoToFourFfmpegRuns)
{
    pregen().helperPath = QDir(helperDir).filePath(QStringLiteral("missing"));
    ffmpeg = test::writeExecutable(QDir(helperDir).filePath(QStringLiteral("ffmpeg")), kFakeFfmpeg);
    QStringList made, failed;
    // Seven good photos are more than four workers can take at once, so a finished run has to make
    // room for the next.
    for (int i = 0; i < 7; ++i)
        made << addFile(QStringLiteral("p%1.heic").arg(i), 0);
    for (int i = 0; i < 2; ++i)
        failed << addFile(QStringLiteral("bad%1.heif").arg(i), 0);
    const ThumbPregen::Counts c = await(pregen().startThumbnailPreGeneration());
    EXPECT_EQ(c.generated, 7);
    EXPECT_EQ(c.skipped, 2);
    EXPECT_EQ(c.processed, c.total);
    EXPECT_EQ(c.sum(), c.total);
    for (int i = 0; i < made.size(); ++i) {
        QFile file(cache().cachePath(made[i]));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << i;
        // The script prints the name of its source, so the content shows that no output landed at
        // another photo's destination.
        EXPECT_EQ(file.readAll(), QByteArrayLiteral("jpeg of p") + QByteArray::number(i) + ".heic");
    }
    const QHash<QString, int> failures = await(app.fileIssues().failCounts());
    for (const QString &hash : failed)
        EXPECT_EQ(failures.value(hash), 1) << hash.toStdString();
    QFile peaks(QDir(helperDir).filePath(QStringLiteral("peaks")));
    ASSERT_TRUE(peaks.open(QIODevice::ReadOnly));
    int peak = 0;
    // Each run that did not fail wrote how many were running after its 0.3 seconds. The last piece
    // of the split is empty and reads as 0, which leaves the maximum alone.
    for (const QByteArray &line : peaks.readAll().split('\n'))
        peak = std::max(peak, line.trimmed().toInt());
    // Equal, not just at most: fewer would mean that workers stood idle, more that the limit was
    // passed.
    EXPECT_EQ(peak, ThumbPregen::kHeicWorkers);
}

TEST_F(ThumbPregenTest, StopDuringTheWalkWritesNoJobAndNoRecord)
{
    for (int i = 0; i < 5; ++i)
        addFile(QStringLiteral("f%1.jpg").arg(i), 0);
    // The stop is asked for from inside the walk, once three of the five files have been walked
    // and before a job file is written.
    QObject::connect(&pregen(), &ThumbPregen::progressed, &pregen(), [this](const ThumbPregen::Counts &c) {
        if (c.walked >= 3)
            pregen().requestStop();
    });
    const ThumbPregen::Counts c = await(pregen().startThumbnailPreGeneration());
    EXPECT_TRUE(c.stopped);
    EXPECT_EQ(c.generated, 0);
    EXPECT_TRUE(takenJobs().isEmpty());
    EXPECT_TRUE(QDir(pregen().queueFolder()).isEmpty());
    // An interrupted walk proves nothing about the whole catalogue, so it must not leave the
    // record that lets the automatic start be skipped.
    EXPECT_FALSE(setting("thumb_idle_file_count").has_value());
    EXPECT_TRUE(cache().progress().statusText().isEmpty());

    // The next run starts afresh.
    QObject::disconnect(&pregen(), &ThumbPregen::progressed, &pregen(), nullptr);
    // The handler had to be disconnected first or it would have stopped this run too. All five are
    // made, so the stopped run left none of them marked as done.
    EXPECT_EQ(await(pregen().startThumbnailPreGeneration()).generated, 5);
}

// The walk reads the catalogue a page at a time: the order holds across
// pages (undated files last), and files removed or added during the walk
// are neither counted, nor handed over twice, nor a fault.
TEST_F(ThumbPregenTest, PagesKeepTheOrderAndFilesChangingDuringTheWalkAreSound)
{
    // Two files a page, so the eight files below take several reads.
    pregen().setPageFiles(2);
    QStringList expected;
    // The times repeat as 1000, 1010, 1020, 1000, 1010, 1020, giving three pairs of equal dates.
    // The newest pair is files 2 and 5, and the later added one goes first: 5, 2, then 4, 1, then
    // 3, 0.
    for (int i = 0; i < 6; ++i)
        expected << addFile(QStringLiteral("dated%1.jpg").arg(i), 0, QByteArray("data"), 1, 1000 + 10 * (i % 3));
    const QString undated = addFile(QStringLiteral("undated.jpg"), 0);
    const QString gone = addFile(QStringLiteral("gone.jpg"), 0, QByteArray("data"), 1, 500);
    // Newest first; equal times: the later file first.
    expected = {expected[5], expected[2], expected[4], expected[1], expected[3], expected[0], undated};

    QString added;
    // Acts once, after the first file has been walked. The signal arrives in the same thread, so
    // both changes are in the catalogue before the walk goes on.
    QObject::connect(&pregen(), &ThumbPregen::progressed, &pregen(), [&](const ThumbPregen::Counts &c) {
        if (c.walked != 1 || !added.isEmpty())
            return;
        // Deleted from a page not read yet; one added among those read.
        await(app.db()->execute(QStringLiteral("DELETE FROM copies WHERE file_id = "
                                               "(SELECT id FROM files WHERE name = 'gone.jpg')")));
        // Dated 900, it sorts after the six files at 1000 to 1020 and before the undated one, and
        // is still left to the next run.
        added = addFile(QStringLiteral("late.jpg"), 0, QByteArray("data"), 1, 900);
    });
    const ThumbPregen::Counts c = await(pregen().startThumbnailPreGeneration());
    EXPECT_EQ(c.total, 7);
    EXPECT_EQ(c.generated, 7);
    EXPECT_EQ(c.sum(), c.total);
    EXPECT_EQ(c.processed, c.total);
    QStringList order;
    for (const QString &line : takenJobs())
        order << QFileInfo(line.section(QLatin1Char('\t'), 2, 2)).fileName();
    QStringList want;
    for (const QString &hash : expected)
        want << QFileInfo(cache().cachePath(hash)).fileName();
    EXPECT_EQ(order, want);
    EXPECT_FALSE(cached(gone));
    EXPECT_FALSE(cached(added)) << "the next run takes it";
    QObject::disconnect(&pregen(), &ThumbPregen::progressed, &pregen(), nullptr);
    const ThumbPregen::Counts next = await(pregen().startThumbnailPreGeneration());
    EXPECT_EQ(next.generated, 1);
    EXPECT_EQ(next.alreadyPresent, 7);
}

// A disk slow to answer holds the walk, never the event loop: the window
// keeps drawing while each file's copies are looked at.
TEST_F(ThumbPregenTest, ASlowDiskHoldsTheWalkNotTheEventLoop)
{
    constexpr int kFiles = 4;
    constexpr int kAnswerMs = 250;
    for (int i = 0; i < kFiles; ++i)
        addFile(QStringLiteral("f%1.jpg").arg(i), 0, QByteArray("data"), 1, 1000 + i);
    addFile(QStringLiteral("away.jpg"), 0, std::nullopt, 2);
    std::atomic<int> asked = 0;
    pregen().sourceExists = [&asked](const QString &path) {
        ++asked;
        QThread::msleep(kAnswerMs);
        return QFileInfo(path).isFile();
    };
    QElapsedTimer sinceTick;
    qint64 longest = 0;
    QTimer probe;
    probe.setInterval(5);
    // Each tick notes the time since the one before, so a blocked event loop shows as one long
    // gap. restart returns the elapsed time and sets the clock back to zero together.
    QObject::connect(&probe, &QTimer::timeout, [&]() { longest = std::max(longest, sinceTick.restart()); });
    sinceTick.start();
    probe.start();
    const ThumbPregen::Counts c = await(pregen().startThumbnailPreGeneration());
    probe.stop();
    EXPECT_EQ(asked, kFiles + 1);
    EXPECT_EQ(c.generated, kFiles);
    EXPECT_EQ(c.notYetPresent, 1);
    // A single answer takes 250 ms; a gap of 125 ms or more would mean that the loop had waited
    // for it.
    EXPECT_LT(longest, kAnswerMs / 2) << "the event loop waited on the disk";
    // What the disk said still decides, in the walk's order.
    const QStringList lines = takenJobs();
    ASSERT_EQ(lines.size(), kFiles);
    for (int i = 0; i < kFiles; ++i)
        EXPECT_TRUE(lines[i].startsWith(QStringLiteral("img\t%1/f%2.jpg\t").arg(disk).arg(kFiles - 1 - i))) << i;
}

TEST_F(ThumbPregenTest, NothingToDoIsRememberedAndSkipsTheAutomaticStart)
{
    // An empty catalogue.
    EXPECT_EQ(await(pregen().startThumbnailPreGeneration()).total, 0);
    EXPECT_EQ(cache().progress().statusText(), QStringLiteral("✓ Miniature già aggiornate"));

    const QString a = addFile(QStringLiteral("a.jpg"), 0);
    const QString b = addFile(QStringLiteral("b.jpg"), 0);
    for (const QString &hash : {a, b})
        ASSERT_TRUE(test::writeFile(cache().cachePath(hash), "jpeg"));
    const ThumbPregen::Counts c = await(pregen().startThumbnailPreGeneration());
    EXPECT_EQ(c.alreadyPresent, 2);
    EXPECT_EQ(cache().progress().statusText(), QStringLiteral("✓ Miniature aggiornate (2 file)"));
    // Nothing was made and nothing is outstanding, so the number of files and the time are stored
    // for scheduleAutoThumbGen to go by.
    EXPECT_EQ(setting("thumb_idle_file_count"), 2);
    EXPECT_NEAR(double(*setting("thumb_idle_checked_at_ms")), double(QDateTime::currentMSecsSinceEpoch()), 10'000);

    // Same number of files: no countdown.
    await(pregen().scheduleAutoThumbGen());
    EXPECT_FALSE(pregen().countdownRunning());
    // A new file, but the record is recent: still none.
    addFile(QStringLiteral("c.jpg"), 0);
    await(pregen().scheduleAutoThumbGen());
    EXPECT_FALSE(pregen().countdownRunning());
    // Twenty minutes later the countdown starts.
    await(app.prefs()->setInt(QStringLiteral("thumb_idle_checked_at_ms"),
                              QDateTime::currentMSecsSinceEpoch() - ThumbPregen::kIdleRecordMs - 1));
    // The catalogue holds three files against two on record, and the record is now one millisecond
    // past kIdleRecordMs. The changed number alone was not enough above.
    await(pregen().scheduleAutoThumbGen());
    EXPECT_TRUE(pregen().countdownRunning());
    EXPECT_EQ(cache().progress().autoCountdown(), ThumbPregen::kCountdownSeconds);
    pregen().skipCountdown();
    EXPECT_FALSE(pregen().countdownRunning());
    EXPECT_EQ(cache().progress().autoCountdown(), 0);
}

TEST_F(ThumbPregenTest, TheWalkAndTheCountdownYieldToThePhoneAndToBackups)
{
    const int files = 12;
    for (int i = 0; i < files; ++i) {
        const QString hash = addFile(QStringLiteral("f%1.jpg").arg(i), 0);
        // With the thumbnails in place a run has nothing to make, so the time measured is that of
        // the walk alone.
        ASSERT_TRUE(test::writeFile(cache().cachePath(hash), "jpeg"));
    }
    auto walkMs = [this]() {
        QElapsedTimer clock;
        clock.start();
        await(pregen().startThumbnailPreGeneration());
        return clock.elapsed();
    };
    const qint64 free = walkMs();
    app.phoneActivity().mark();
    const qint64 phone = walkMs();
    // Puts the last phone activity back to time 0, so that the next measurement shows the backup's
    // effect alone.
    app.phoneActivity().markAt(0);
    bool backupRunning = true;
    pregen().otherDiskWork = [&backupRunning]() { return backupRunning; };
    const qint64 backup = walkMs();
    // 50 ms a file while busy (timers may fire a little early).
    EXPECT_GE(phone, files * 45);
    // Twelve files at 45 ms are 540 ms, against less than 240 ms for the free walk.
    EXPECT_GE(backup, files * 45);
    EXPECT_LT(free, files * 20);

    // The countdown's last second lasts while the disk is busy.
    await(app.prefs()->remove(QStringLiteral("thumb_idle_file_count")));
    // The walks above left an idle record with the current number of files, which would keep the
    // countdown from starting.
    await(app.prefs()->remove(QStringLiteral("thumb_idle_checked_at_ms")));
    pregen().setCountdownTickMs(20);
    await(pregen().scheduleAutoThumbGen());
    QTest::qWait(200);
    EXPECT_TRUE(pregen().countdownRunning());
    // 200 ms are enough, at 20 ms a tick, to come down to 1; there it holds because the backup
    // still runs.
    EXPECT_EQ(cache().progress().autoCountdown(), 1);
    EXPECT_FALSE(cache().progress().pregenRunning());
    backupRunning = false;
    // Set up before the event loop runs again, so the start of the run cannot slip past it.
    QSignalSpy runs(&pregen(), &ThumbPregen::progressed);
    EXPECT_TRUE(QTest::qWaitFor([&]() { return !runs.isEmpty(); }, 2000)) << "starts once the disk is free";
    // The run is let finish, so it is not still at work when the fixture is taken down.
    EXPECT_TRUE(QTest::qWaitFor([&]() { return !cache().progress().pregenRunning(); }, 5000));
}

TEST_F(ThumbPregenTest, VisiblePinsAreMadeAtOnceOnConnectedDisksOnly)
{
    ffmpeg = media::findFfmpeg();
    if (!ffmpeg)
        GTEST_SKIP() << "needs FFmpeg";
    const QString a = addFile(QStringLiteral("a.png"), 0);
    const QString b = addFile(QStringLiteral("b.png"), 0);
    const QString away = addFile(QStringLiteral("away.png"), 0, std::nullopt, 2);
    const QString present = addFile(QStringLiteral("p.png"), 0);
    ASSERT_TRUE(test::writeFile(cache().cachePath(present), "jpeg"));
    // Real pictures for the helper.
    for (const char *name : {"a.png", "b.png"}) {
        // Replaces the bytes addFile wrote with a 40 × 30 picture; at a width of 200 the height
        // becomes 30 × 200 / 40 = 150.
        QImage image(40, 30, QImage::Format_RGB32);
        image.fill(Qt::red);
        ASSERT_TRUE(image.save(QDir(disk).filePath(QString::fromLatin1(name))));
    }
    QSignalSpy ready(&pregen(), &ThumbPregen::visibleThumbsReady);
    // The last entry is no catalogued hash and looks like a path out of the folder; it has to be
    // passed over without upsetting the others.
    await(pregen().pregenVisiblePins({a, away, present, b, QStringLiteral("../x")}));
    for (const QString &hash : {a, b}) {
        const QImage made(cache().cachePath(hash), "JPEG");
        EXPECT_EQ(made.size(), QSize(200, 150)) << hash.toStdString();
    }
    EXPECT_FALSE(cached(away));
    EXPECT_EQ(QFile(cache().cachePath(present)).size(), 4) << "a cached thumbnail is left alone";
    EXPECT_EQ(ready.size(), 1);

    // A newer call stops an older one before its next pin.
    for (const QString &hash : {a, b})
        QFile::remove(cache().cachePath(hash));
    auto older = pregen().pregenVisiblePins({a, b});
    // An empty list is a newer call as well, and has no pins of its own to make.
    auto newer = pregen().pregenVisiblePins({});
    await(std::move(older));
    await(std::move(newer));
    EXPECT_FALSE(cached(a) || cached(b));
}

} // namespace

namespace {

TEST_F(ThumbPregenTest, FilesNotYetOnDiskAreRetriedAndAnIdlePcArmsTheCountdown)
{
    addFile(QStringLiteral("away.jpg"), 0, std::nullopt, 2);
    pregen().setRetryMs(50);
    QSignalSpy progress(&pregen(), &ThumbPregen::progressed);
    EXPECT_EQ(await(pregen().startThumbnailPreGeneration()).notYetPresent, 1);
    ASSERT_TRUE(pregen().retryArmed());
    // The signals of the first run are dropped, so the next one can come only from the retry.
    progress.clear();
    EXPECT_TRUE(QTest::qWaitFor([&]() { return !progress.isEmpty(); }, 2000)) << "the retry runs by itself";
    EXPECT_TRUE(QTest::qWaitFor([&]() { return !cache().progress().pregenRunning(); }, 2000));

    // The PC left alone: the automatic start is armed (and skipped while the
    // user is at it).
    bool idle = false;
    pregen().systemIdle = [&idle]() -> QCoro::Task<bool> { co_return idle; };
    pregen().setIdleCheckMs(20);
    pregen().startIdleWatch();
    // Room for several checks at 20 ms, in which the countdown must stay off.
    QTest::qWait(100);
    EXPECT_FALSE(pregen().countdownRunning());
    idle = true;
    EXPECT_TRUE(QTest::qWaitFor([&]() { return pregen().countdownRunning(); }, 2000));
}

} // namespace
