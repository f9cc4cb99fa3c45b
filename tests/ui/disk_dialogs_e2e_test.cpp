// End to end on real disks: ext4 images loop-mounted while the window runs,
// found by the window's own drive watcher, answered in its own dialogs.
// Skips where loop mounts are not permitted.

#include "core/platform/app_paths.h"
#include "core/safety/backup_progress.h"
#include "core/volumes/drive_watcher.h"
#include "ui/theme.h"
#include "ui/top_bar.h"
#include "ui/volume_manager_dialog.h"
#include "window_fixture.h"

#include <QAction>
#include <QDialog>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace ombrisca;
using test::await;

namespace {

void snap(QWidget *widget, const QString &name)
{
    const QString dir = qEnvironmentVariable("OMBRISCA_TEST_SCREENSHOTS");
    if (dir.isEmpty() || !widget)
        return;
    QTest::qWait(150);
    QDir().mkpath(dir);
    widget->grab().save(QDir(dir).filePath(QStringLiteral("e2e_%1_%2.png").arg(name, currentLanguage())));
}

void click(QWidget *dialog, const QString &button)
{
    ASSERT_NE(dialog, nullptr);
    auto *b = dialog->findChild<QPushButton *>(button);
    ASSERT_NE(b, nullptr) << button.toStdString();
    QTest::mouseClick(b, Qt::LeftButton);
}

class DiskDialogsEndToEnd : public test::WindowTest
{
protected:
    // The visible dialog of that name whose title names `mountPoint`; the
    // same dialogs about other disks (this machine's, other tests') are
    // cancelled on the way.
    QDialog *dialogFor(const QString &name, const QString &mountPoint, int timeoutMs)
    {
        QDialog *found = nullptr;
        (void)QTest::qWaitFor(
            [&]() {
                for (QWidget *widget : QApplication::topLevelWidgets()) {
                    auto *dialog = qobject_cast<QDialog *>(widget);
                    if (!dialog || !dialog->isVisible())
                        continue;
                    auto *label = dialog->findChild<QLabel *>(QStringLiteral("text"));
                    const bool ours = label && (dialog->windowTitle() + label->text()).contains(mountPoint);
                    if (dialog->objectName() == name && (ours || name == QLatin1String("reconnectDialog"))) {
                        found = dialog;
                        return true;
                    }
                    // Another disk's question would hold the queue.
                    if (dialog->objectName() == QLatin1String("driveDialog") && !ours)
                        dialog->done(0);
                }
                return false;
            },
            timeoutMs);
        return found;
    }
    qint64 count(const QString &statement)
    {
        return await(core->db()->query(statement)).value(0).intOr(u"n", -1);
    }
    // The drive watcher sees the disk gone (its 10-second look).
    bool seenGone(const QString &mountPoint)
    {
        return QTest::qWaitFor([&]() { return !core->driveWatcher().knownDrives().contains(mountPoint); }, 15'000);
    }
    // How long after `since` the next backup run began (-1: none within
    // the time).
    qint64 nextBackupAfter(const QElapsedTimer &since, int timeoutMs)
    {
        qint64 began = -1;
        const auto connection = QObject::connect(&core->backup(), &safety::BackupProgress::changed, [&]() {
            if (began < 0 && core->backup().running)
                began = since.elapsed();
        });
        (void)QTest::qWaitFor([&]() { return began >= 0; }, timeoutMs);
        QObject::disconnect(connection);
        return began;
    }
};

// A new disk made a backup disk in the drive dialog gets its first backup;
// plugged in again it is backed up after the 5-second countdown; once its
// scan folder is cleared in the volume manager, the reconnect dialog asks,
// and left alone for 5 seconds it runs the backup only.
TEST_F(DiskDialogsEndToEnd, ANewDiskBecomesABackupDiskAndComesBack)
{
    const QString pictures = profile.homeDir() + QStringLiteral("/Pictures");
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(test::writeFile(pictures + QStringLiteral("/p%1.jpg").arg(i), test::jpegOf(QColor(60 * i, 90, 140))));
    LogService::init(ensureAppDataDir);
    setCurrentLanguage(QStringLiteral("it"));
    if (!qEnvironmentVariable("OMBRISCA_TEST_SCREENSHOTS").isEmpty())
        ui::applyTheme(*qApp);
    startWindow();
    ASSERT_TRUE(QTest::qWaitFor([&]() { return core->driveWatcher().ready() && core->counts().totalFiles() == 3; },
                                30'000));

    test::LoopDisk disk(32);
    if (!disk.ok())
        GTEST_SKIP() << "cannot loop-mount a disk image here: " << disk.why().toStdString();
    QDir().mkpath(disk.root() + QStringLiteral("/Backup"));
    ui::WindowPrompts &prompts = window->prompts();
    core->driveWatcher().setPrompts(&prompts);
    QStringList pickedFrom;
    prompts.pickFolder = [&](QString, QString startAt) -> QCoro::Task<std::optional<QString>> {
        pickedFrom << startAt;
        co_return std::optional<QString>(disk.root() + QStringLiteral("/Backup"));
    };

    // Plugged in: the drive dialog names it.
    QDialog *drive = dialogFor(QStringLiteral("driveDialog"), disk.root(), 20'000);
    ASSERT_NE(drive, nullptr) << "no drive dialog for the new disk";
    EXPECT_TRUE(core->view().mapHidden);
    snap(drive, QStringLiteral("drive_dialog"));
    click(drive, QStringLiteral("safetyCopy"));
    ASSERT_TRUE(QTest::qWaitFor([&]() { return count(QStringLiteral("SELECT COUNT(*) AS n FROM volumes WHERE is_backup = 1")) == 1; }));
    EXPECT_EQ(pickedFrom, QStringList{disk.root()});
    const auto row = await(core->db()->query(QStringLiteral(
        "SELECT id, label, scan_from, backup_path, serial_number FROM volumes WHERE is_backup = 1")));
    const qint64 id = row.first().intOr(u"id", 0);
    EXPECT_EQ(row.first().stringOr(u"scan_from"), QStringLiteral("/Backup"));
    EXPECT_EQ(row.first().stringOr(u"backup_path"), QStringLiteral("/Backup"));
    EXPECT_FALSE(row.first().stringOr(u"serial_number").isEmpty());
    EXPECT_TRUE(QFileInfo::exists(disk.root() + QStringLiteral("/.ombrisca")));
    // Its first backup, after the countdown.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return core->backup().countdownVisible; }, 3000));
    snap(window.get(), QStringLiteral("countdown"));
    const QString backedUp = QStringLiteral("SELECT COUNT(*) AS n FROM copies WHERE volume_id = %1 AND status = 0").arg(id);
    ASSERT_TRUE(QTest::qWaitFor([&]() { return count(backedUp) == 3 && !core->backup().running; }, 30'000));
    int onDisk = 0;
    for (QDirIterator it(disk.root() + QStringLiteral("/Backup"), QDir::Files, QDirIterator::Subdirectories); it.hasNext();
         it.next())
        ++onDisk;
    EXPECT_EQ(onDisk, 3);

    // Unplugged and plugged in again elsewhere: the countdown, then the
    // backup run.
    ASSERT_TRUE(disk.unplug());
    ASSERT_TRUE(seenGone(disk.root()));
    ASSERT_TRUE(disk.plug(profile.root() + QStringLiteral("/elsewhere")));
    ASSERT_TRUE(QTest::qWaitFor([&]() { return core->backup().countdownVisible; }, 15'000));
    QElapsedTimer countdown;
    countdown.start();
    const qint64 began = nextBackupAfter(countdown, 15'000);
    EXPECT_GE(began, 4000) << "the backup waits for its countdown";
    ASSERT_GE(began, 0) << "no backup after the countdown";
    ASSERT_TRUE(QTest::qWaitFor([&]() { return !core->backup().running; }, 30'000));

    // The scan folder cleared in the volume manager; the disk typed as the
    // USB disk it stands for (an image's loop device is a fixed disk).
    QAction *volumes = window->topBar()->toolsMenu()->findChild<QAction *>(QStringLiteral("volumes"));
    ASSERT_NE(volumes, nullptr);
    volumes->trigger();
    auto *manager = test::waitForTopLevel<ui::VolumeManagerDialog>(QStringLiteral("volumeManager"));
    ASSERT_NE(manager, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&]() { return manager->findChild<QWidget *>(QStringLiteral("volume_%1").arg(id)); }));
    snap(manager, QStringLiteral("volume_manager"));
    QTest::mouseClick(manager->findChild<QWidget *>(QStringLiteral("volume_%1").arg(id)), Qt::LeftButton);
    auto *edit = test::waitForTopLevel<ui::VolumeEditDialog>(QStringLiteral("editVolume"));
    ASSERT_NE(edit, nullptr);
    edit->findChild<QLineEdit *>(QStringLiteral("scanFolder"))->clear();
    snap(edit, QStringLiteral("edit_volume"));
    click(edit, QStringLiteral("save"));
    ASSERT_TRUE(QTest::qWaitFor([&]() {
        return count(QStringLiteral("SELECT COUNT(*) AS n FROM volumes WHERE id = %1 AND scan_from = ''").arg(id)) == 1;
    }));
    click(manager, QStringLiteral("close"));
    await(core->db()->execute(QStringLiteral("UPDATE volumes SET type = 3 WHERE id = ?"), {id}));

    ASSERT_TRUE(disk.unplug());
    ASSERT_TRUE(seenGone(disk.root()));
    ASSERT_TRUE(disk.plug());
    QDialog *reconnect = dialogFor(QStringLiteral("reconnectDialog"), disk.root(), 20'000);
    if (!reconnect) {
        std::cerr << LogService::tail().right(4000).toStdString() << std::endl;
    }
    ASSERT_NE(reconnect, nullptr) << "no reconnect dialog";
    QElapsedTimer shown;
    shown.start();
    EXPECT_TRUE(prompts.reconnectDialogOpen());
    snap(reconnect, QStringLiteral("reconnect_dialog"));
    const qint64 backupOnly = nextBackupAfter(shown, 15'000);
    EXPECT_GE(backupOnly, 4500) << "left alone for its 5 seconds";
    ASSERT_GE(backupOnly, 0) << "no backup once the dialog closed by itself";
    EXPECT_FALSE(prompts.reconnectDialogOpen());
    EXPECT_FALSE(core->backup().countdownVisible) << "asked, not counted down";
    ASSERT_TRUE(QTest::qWaitFor([&]() { return !core->backup().running; }, 30'000));
    // (Other tests' disks may be offered meanwhile: only this one counts.)
    EXPECT_FALSE(core->driveWatcher().offeredSerials().contains(row.first().stringOr(u"serial_number")));
}

} // namespace
