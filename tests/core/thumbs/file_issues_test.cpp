/*
 * Checks how problems with catalogued files are recorded, counted, listed and announced, with
 * FileIssues working on a catalogue opened for the test. The fixture gives the app that catalogue
 * and its settings, and puts a recording platform in place of the desktop; the tests build a
 * FileIssues over the app's stores. Results are read back through FileIssues, or as raw stored
 * strings where the stored form matters. Tests that depend on dates pass in a clock they can move
 * forward.
 */
#include "core/catalogue/catalogue.h"
#include "core/lifecycle/ombrisca.h"
#include "core/platform/linux/linux_platform.h"
#include "core/thumbs/file_issues.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <vector>

using namespace ombrisca;
using ombrisca::test::await;
using ombrisca::thumbs::FileIssue;
using ombrisca::thumbs::FileIssues;

namespace {

// Keeps notifications as "title | body" strings in a list the test owns, and is a LinuxPlatform in
// everything else. The pointer is used without a check, so it has to be set before a notification
// can arrive.
class NotifyingPlatform : public platform::LinuxPlatform
{
public:
    QStringList *shown = nullptr;
    void showNotification(const QString &title, const QString &body) override
    {
        *shown << title + QStringLiteral(" | ") + body;
    }
};

class FileIssuesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto fake = std::make_unique<NotifyingPlatform>();
        fake->shown = &notifications;
        platform::setCurrent(std::move(fake));
        app.setDb(catalogue::openCatalogue(catalogue::defaultCataloguePath()));
        app.setPrefs(std::make_unique<DbPrefs>(*app.db()));
    }
    void TearDown() override { platform::setCurrent(nullptr); }

    std::optional<QString> setting(const char *key) { return await(app.prefs()->getString(QString::fromLatin1(key))); }

    // Declared first so that it is destroyed last, after the app that was set up under it.
    test::TempProfile profile;
    QStringList notifications;
    Ombrisca app;
    // The clock lambdas read this through the fixture, so a change takes effect at the next call
    // without building FileIssues again.
    QDateTime now{QDate(2027, 1, 2), QTime(9, 30)};
    // The program's catalogue and settings.
    const Stores &storesRef() { return app.volumeContext().stores; }
};

TEST_F(FileIssuesTest, ThirdThumbnailFailureRecordsOneIssue)
{
    FileIssues issues(storesRef(), [this]() { return now; });
    const QString hash = QStringLiteral("0123456789abcdef0123");
    for (int i = 0; i < 2; ++i)
        await(issues.recordPregenFail(hash, QStringLiteral("IMG.heic"), QStringLiteral("/p/IMG.heic")));
    EXPECT_TRUE(await(issues.getFileIssues()).isEmpty()) << "two failures are not an issue yet";
    EXPECT_EQ(await(issues.failCounts()).value(hash), 2);

    // The third failure makes the issue and the fourth only raises the count, so the list stays at
    // one entry while failCounts reaches 4.
    await(issues.recordPregenFail(hash, QStringLiteral("IMG.heic"), QStringLiteral("/p/IMG.heic")));
    await(issues.recordPregenFail(hash, QStringLiteral("IMG.heic"), QStringLiteral("/p/IMG.heic")));
    const FileIssue expected{hash, QStringLiteral("IMG.heic"), FileIssues::kPregenFail,
                             QStringLiteral("2027-01-02T09:30:00"), QStringLiteral("/p/IMG.heic")};
    EXPECT_EQ(await(issues.getFileIssues()), QList<FileIssue>{expected}) << "a fourth failure adds no second issue";
    EXPECT_EQ(await(issues.failCounts()).value(hash), 4);
    EXPECT_EQ(expected.toJson(), "{\"hash\":\"0123456789abcdef0123\",\"name\":\"IMG.heic\",\"reason\":\"pregenFail\","
                                 "\"ts\":\"2027-01-02T09:30:00\",\"path\":\"/p/IMG.heic\"}");

    // Without a hash or a name nothing is counted.
    await(issues.recordPregenFail(QString(), QStringLiteral("x.jpg"), QString()));
    await(issues.recordPregenFail(QStringLiteral("ffff"), QString(), QString()));
    EXPECT_EQ(await(issues.failCounts()).size(), 1);
}

TEST_F(FileIssuesTest, ConcurrentFailuresAreAllCounted)
{
    FileIssues issues(storesRef());
    // Four HEIC workers failing at once: each read-change-write waits for
    // the one before.
    std::vector<QCoro::Task<>> running;
    // The hashes run aa0, aa1, aa0, aa1. QCoro tasks start running when called, so the four
    // overlap; if one read the counts before another had written them, an update would be lost and
    // a hash would end at 1 instead of 2.
    for (int i = 0; i < 4; ++i)
        running.push_back(
            issues.recordPregenFail(QStringLiteral("aa%1").arg(i % 2), QStringLiteral("x.heic"), QString()));
    for (auto &task : running)
        await(std::move(task));
    const auto counts = await(issues.failCounts());
    EXPECT_EQ(counts.value(QStringLiteral("aa0")), 2);
    EXPECT_EQ(counts.value(QStringLiteral("aa1")), 2);
}

TEST_F(FileIssuesTest, IssuesPerReasonAndRemovalOfAll)
{
    FileIssues issues(storesRef(), [this]() { return now; });
    const QString hash = QStringLiteral("abcd");
    // Five calls leave three issues: the repeat of hash and reason is dropped, and so is the call
    // with an empty hash. The same hash under another reason is an issue of its own.
    await(issues.addFileIssue(hash, QStringLiteral("a.jpg"), QStringLiteral("/d/a.jpg"), FileIssues::kFileMissing));
    await(issues.addFileIssue(hash, QStringLiteral("a.jpg"), QString(), FileIssues::kHashMismatch));
    await(issues.addFileIssue(hash, QStringLiteral("a.jpg"), QString(), FileIssues::kHashMismatch));
    await(issues.addFileIssue(QStringLiteral("other"), QStringLiteral("b.jpg"), QString(), FileIssues::kFileMissing));
    await(issues.addFileIssue(QString(), QStringLiteral("c.jpg"), QString(), FileIssues::kFileMissing));
    const auto listed = await(issues.getFileIssues());
    ASSERT_EQ(listed.size(), 3);
    EXPECT_EQ(listed[1].reason, FileIssues::kHashMismatch);
    EXPECT_EQ(listed[1].toJson().find("path"), std::string::npos) << "no path key for an empty path";

    await(issues.removeFileIssue(hash));
    const auto left = await(issues.getFileIssues());
    ASSERT_EQ(left.size(), 1);
    EXPECT_EQ(left[0].hash, QStringLiteral("other"));
}

TEST_F(FileIssuesTest, UnreadableSettingsCountAsEmptyAndAreReplaced)
{
    FileIssues issues(storesRef());
    await(app.prefs()->setString(QStringLiteral("file_issues"), QStringLiteral("{not json")));
    // Valid JSON, but an array where the counts are an object keyed by hash, so it has to be
    // treated like broken text.
    await(app.prefs()->setString(QStringLiteral("file_fail_counts"), QStringLiteral("[1,2]")));
    EXPECT_TRUE(await(issues.getFileIssues()).isEmpty());
    EXPECT_TRUE(await(issues.failCounts()).isEmpty());

    await(issues.addFileIssue(QStringLiteral("h1"), QStringLiteral("a.jpg"), QString(), FileIssues::kFileMissing));
    EXPECT_EQ(await(issues.getFileIssues()).size(), 1);
    EXPECT_TRUE(setting("file_issues")->startsWith(QStringLiteral("[{\"hash\":\"h1\"")));
    await(issues.recordPregenFail(QStringLiteral("h2"), QStringLiteral("b.jpg"), QString()));
    EXPECT_EQ(*setting("file_fail_counts"), QStringLiteral("{\"h2\":1}"));
}

TEST_F(FileIssuesTest, OneReminderADayWhileThereAreIssues)
{
    FileIssues issues(storesRef(), [this]() { return now; });
    EXPECT_FALSE(await(issues.checkFileIssuesNotification())) << "no issues, no reminder";

    await(issues.addFileIssue(QStringLiteral("h1"), QStringLiteral("a.jpg"), QString(), FileIssues::kHashMismatch));
    // The check a moment ago found no issues and did not use up the day, so this one on the same
    // date still notifies.
    EXPECT_TRUE(await(issues.checkFileIssuesNotification()));
    now = now.addSecs(3600);
    EXPECT_FALSE(await(issues.checkFileIssuesNotification())) << "a second start on the same day";
    EXPECT_EQ(notifications,
              QStringList{QStringLiteral("Ombrisca – 1 file con problema | Apri Guida → Avvisi per i dettagli.")});

    await(issues.addFileIssue(QStringLiteral("h2"), QStringLiteral("b.jpg"), QString(), FileIssues::kFileMissing));
    // The clock now reads 10:30 on 3 January, a new date, so the reminder is due again and counts
    // both issues.
    now = now.addDays(1);
    EXPECT_TRUE(await(issues.checkFileIssuesNotification()));
    EXPECT_EQ(notifications.last(),
              QStringLiteral("Ombrisca – 2 file con problemi | Apri Guida → Avvisi per i dettagli."));
    EXPECT_EQ(*setting("file_issues_notif_day"), QStringLiteral("2027-01-03"));

    // "Resetta avvisi": nothing left, and no reminder for the rest of today.
    await(issues.recordPregenFail(QStringLiteral("h3"), QStringLiteral("c.jpg"), QString()));
    now = now.addDays(1);
    // One failure for h3 gave file_fail_counts something to lose. No check has run on 4 January,
    // so the day stored below is written by resetAll itself.
    await(issues.resetAll());
    EXPECT_FALSE(setting("file_issues").has_value());
    EXPECT_FALSE(setting("file_fail_counts").has_value());
    EXPECT_EQ(*setting("file_issues_notif_day"), QStringLiteral("2027-01-04"));
}

} // namespace
