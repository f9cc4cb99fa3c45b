/*
 * Checks the alerts about volumes that have gone unseen or unscanned too long, and the decimal
 * size formatter. The fixture opens a catalogue in a temporary profile and installs a platform
 * that records notifications in a list. A test inserts volume rows with chosen ages, marks some as
 * connected through app.volumeRoots, awaits alerts.check() and reads the outcome from
 * alerts.state() and the list. Rows are numbered from 1 in the order they are inserted, and the
 * tests rely on those ids.
 */
#include "core/base/format.h"
#include "core/base/i18n.h"
#include "core/base/log_service.h"
#include "core/catalogue/catalogue.h"
#include "core/lifecycle/ombrisca.h"
#include "core/platform/linux/linux_platform.h"
#include "core/volumes/stale_volumes.h"
#include "support/test_support.h"

#include <QDateTime>

#include <gtest/gtest.h>

using namespace ombrisca;
using ombrisca::test::await;

namespace {

class NotifyingPlatform : public platform::LinuxPlatform
{
public:
    // Borrowed from the fixture. It must be set before the first notification, as
    // showNotification() uses it without a null test.
    QStringList *shown = nullptr;
    void showNotification(const QString &title, const QString &body) override
    {
        *shown << title + QStringLiteral(": ") + body;
    }
};

class StaleVolumesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The list is attached while the fake is still owned here, since setCurrent() takes
        // ownership. The preferences need the open database, so they come after setDb().
        auto fake = std::make_unique<NotifyingPlatform>();
        fake->shown = &notifications;
        platform::setCurrent(std::move(fake));
        setCurrentLanguage(QStringLiteral("en"));
        app.setDb(catalogue::openCatalogue(catalogue::defaultCataloguePath()));
        app.setPrefs(std::make_unique<DbPrefs>(*app.db()));
        app.onHostCreated();
    }
    void TearDown() override
    {
        app.onHostDestroyed();
        platform::setCurrent(nullptr);
    }
    void volume(const QString &label, int type, bool backup, std::optional<int> seenDaysAgo,
                std::optional<int> scannedDaysAgo, std::optional<qint64> freeSize = std::nullopt)
    {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        auto ago = [now](std::optional<int> days) {
            // The extra 60,000 ms push the time just past the full day: 8 gives 691,260,000 ms
            // before now. An absent age is stored as NULL.
            return days ? QVariant(now - qint64(*days) * 86'400'000 - 60'000) : QVariant();
        };
        await(app.db()->execute(
            QStringLiteral("INSERT INTO volumes (label, type, scan_from, is_backup, last_seen, last_scanned, free_size, "
                           "total_size) VALUES (?, ?, '/x', ?, ?, ?, ?, ?)"),
            {label, type, backup ? 1 : 0, ago(seenDaysAgo), ago(scannedDaysAgo),
             freeSize ? QVariant(*freeSize) : QVariant(), freeSize ? QVariant(qint64(1'000'000'000'000)) : QVariant()}));
    }

    test::TempProfile profile;
    QStringList notifications;
    Ombrisca app;
    bool watcherReady = false;
    // Declared after app and watcherReady, which it uses. It is built before SetUp() runs, so the
    // context is taken before app receives its database.
    volumes::VolumeAlerts alerts{app.volumeContext(), [this]() { return watcherReady; }};
};

TEST_F(StaleVolumesTest, BackupDiskAwayWithFilesAtRiskWarnsOnceADay)
{
    volume(QStringLiteral("Backup"), 1, true, 8, 8);
    volume(QStringLiteral("Fresh"), 0, false, 1, 1);
    volume(QStringLiteral("Never"), 0, false, std::nullopt, std::nullopt);
    app.counts().setUnsafeCount(12);
    app.volumeRoots.insert(2, {});
    app.volumeRoots.insert(3, {});
    await(alerts.check());
    // Backup, eight days old, and Never, which has no dates, count as stale; Fresh, at one day,
    // does not. Being connected does not exempt Never.
    EXPECT_EQ(alerts.state().staleVolumeCount, 2);
    EXPECT_EQ(alerts.state().backupWarnDays, 7);
    const QString expected =
        QStringLiteral("12 files without backup — backup disk not connected (8 days ago): plug it in!");
    EXPECT_EQ(alerts.state().staleBackupMessage, expected);
    EXPECT_EQ(notifications, QStringList{QStringLiteral("Ombrisca: ") + expected});

    await(alerts.check());
    EXPECT_EQ(notifications.size(), 1) << "one notification per day";

    // With nothing at risk there is no backup message.
    app.counts().setUnsafeCount(0);
    await(alerts.check());
    EXPECT_FALSE(alerts.state().staleBackupMessage.has_value());
}

TEST_F(StaleVolumesTest, WarningDaysAndDismissalAreHonoured)
{
    volume(QStringLiteral("Backup"), 1, true, 8, 8);
    await(app.prefs()->setInt(QStringLiteral("backup_warn_days"), 10));
    await(alerts.check());
    // Eight days exceed the default limit of 7 used in the test above, but stay below the 10 set
    // here.
    EXPECT_EQ(alerts.state().staleVolumeCount, 0);
    EXPECT_EQ(alerts.state().backupWarnDays, 10);

    await(app.prefs()->setString(QStringLiteral("stale_dismissed_day"), DbPrefs::today()));
    await(alerts.check());
    EXPECT_TRUE(alerts.state().staleDismissedToday);
}

TEST_F(StaleVolumesTest, ArchiveDiskAwayOrNearlyFull)
{
    // 850,000,000 bytes free of the 1,000,000,000,000 that volume() stores as the total is under
    // 0.1 percent.
    volume(QStringLiteral("Archivio"), 0, false, 1, 1, qint64(850'000'000));
    app.volumeRoots.insert(1, {});
    await(alerts.check());
    EXPECT_EQ(alerts.state().archiveDiskMessage, QStringLiteral("Disco Archivio \"Archivio\" quasi pieno: solo 850 MB liberi."));
    EXPECT_EQ(alerts.state().archiveDiskVolumeId, 1);
    ASSERT_EQ(notifications.size(), 1);

    app.volumeRoots.clear();
    // The lambda given to alerts reads this flag at call time, so flipping it needs no new
    // VolumeAlerts.
    watcherReady = true;
    await(alerts.check());
    EXPECT_EQ(alerts.state().archiveDiskMessage, QStringLiteral("Disco Archivio \"Archivio\" non collegato."));

    // Dismissed ids are a JSON array of strings, so volume 1 is written as "1" and not as a
    // number.
    await(app.prefs()->setString(QStringLiteral("archive_disk_warn_dismissed_ids"), QStringLiteral("[\"1\"]")));
    await(alerts.check());
    EXPECT_FALSE(alerts.state().archiveDiskMessage.has_value());
}

TEST(FormatSize, DecimalUnits)
{
    // KB and MB are whole numbers, GB and TB have one decimal. 500 bytes are 0.5 KB and round up
    // to 1 KB; an absent size gives empty text, unlike 0.
    const std::pair<std::optional<qint64>, const char *> cases[] = {
        {std::nullopt, ""},           {qint64(500), "1 KB"},           {qint64(850'000'000), "850 MB"},
        {qint64(1'500'000'000), "1.5 GB"}, {qint64(1'500'000'000'000), "1.5 TB"}, {qint64(1'000'000), "1000 KB"},
        // Each unit starts just above its power of ten.
        {qint64(0), "0 KB"}, {qint64(1'000'001), "1 MB"}, {qint64(1'000'000'000), "1000 MB"},
        {qint64(1'000'000'001), "1.0 GB"}, {qint64(1'000'000'000'000), "1000.0 GB"},
        {qint64(1'000'000'000'001), "1.0 TB"},
    };
    for (const auto &[bytes, text] : cases)
        EXPECT_EQ(formatSize(bytes), QString::fromUtf8(text));
}

} // namespace
