/*
 * Plays a user through the USB import and the mirror folder dialogs in a real window, then reads
 * the outcome from the core's state and the disk. A tool is started from the menu, and each dialog
 * is awaited by its object name and answered before the next one can appear, so the steps cannot
 * change places. The import tests hook in after a copied file to look at the progress dialog or
 * cancel it. Where a test loops over the languages, both rounds share one profile, and the second
 * builds on what the first left behind.
 */
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "core/safety/mirror.h"
#include "core/safety/usb_import.h"
#include "ui/top_bar.h"
#include "window_fixture.h"

using namespace ombrisca;
using ombrisca::test::await;
using ombrisca::test::waitForTopLevel;

namespace {

// A picture of the dialog, where the run asks for them.
void picture(QWidget *widget, const QString &name)
{
    // Time for layout and painting to settle before the grab.
    QTest::qWait(100);
    const QString dir = qEnvironmentVariable("OMBRISCA_TEST_SCREENSHOTS");
    // Without the environment variable, or if the folder cannot be made, no picture is saved and
    // the test goes on.
    if (!dir.isEmpty() && QDir().mkpath(dir))
        EXPECT_TRUE(widget->grab().save(QDir(dir).filePath(name + QStringLiteral(".png"))));
}

class ImportWindowTest : public test::WindowTest
{
protected:
    // Triggers a tool by its object name. A failed assertion leaves only this helper, so callers
    // check for the dialog themselves.
    void chooseTool(const QString &key)
    {
        QMenu *menu = window->topBar()->toolsMenu();
        // The menu is never really opened, so the signal is sent by hand for whatever is prepared
        // on showing it.
        Q_EMIT menu->aboutToShow();
        QAction *action = menu->findChild<QAction *>(key);
        ASSERT_NE(action, nullptr) << key.toStdString();
        action->trigger();
    }
    // Answers the folder picker of that name with `folder`.
    void pick(const QString &name, const QString &folder)
    {
        auto *picker = waitForTopLevel<QFileDialog>(name);
        ASSERT_NE(picker, nullptr) << name.toStdString();
        picker->setDirectory(folder);
        // QFileDialog::accept() is protected; called through the public virtual of QDialog, it
        // still reaches the picker's own version.
        static_cast<QDialog *>(picker)->accept(); // the picker's own accept, as its button would
    }
    // Creates the folder and registers it as an ordinary volume, giving back what the registry
    // returns. Each volume in a test needs its own serial to stand apart from the others.
    qint64 archive(const QString &folder, const QString &label, const QString &serial)
    {
        QDir().mkpath(folder);
        return await(core->volumeRegistry().registerVolume(
            {.label = label, .rootPath = QStringLiteral("/"), .scanFrom = folder, .serial = serial, .type = 0}));
    }
};

TEST_F(ImportWindowTest, FromTheToolsMenuThroughEveryDialogToTheBadge)
{
    startWindow();
    const QString card = profile.root() + QStringLiteral("/card");
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(test::writeFile(card + QStringLiteral("/DCIM/100MEDIA/IMG_%1.JPG").arg(i), QByteArray(5'000, char('a' + i))));
    archive(profile.root() + QStringLiteral("/arch1"), QStringLiteral("Archivio"), QStringLiteral("A1"));
    const QString second = profile.root() + QStringLiteral("/arch2");
    archive(second, QStringLiteral("Secondo"), QStringLiteral("A2"));
    // The import waits on its dialog meanwhile, so the progress dialog is
    // seen before the copying ends.
    bool sawProgress = false;
    // Runs during the import. The dialog pointer is tested first because it is null while no
    // progress dialog exists.
    core->usbImport().afterFile = [&](qint64 index) {
        if (index == 0)
            sawProgress = window->importPrompts().progressDialog() && window->importPrompts().progressDialog()->isVisible();
    };

    for (const char *language : {"it", "en"}) {
        SCOPED_TRACE(language);
        setCurrentLanguage(QString::fromLatin1(language));
        // Without this, the wait for the summary would end at once in the second round.
        core->phoneStatus().usbImportStatus.reset(); // the summary of the run before
        chooseTool(QStringLiteral("import_usb"));
        auto *intro = waitForTopLevel<QMessageBox>(QStringLiteral("usbImportIntro"));
        ASSERT_NE(intro, nullptr);
        EXPECT_TRUE(core->view().mapHidden);
        // Comparing with a QLatin1String compares the text; two plain char pointers would be
        // compared by address.
        EXPECT_EQ(intro->windowTitle(), language == QLatin1String("it") ? QStringLiteral("Importa da USB")
                                                                        : QStringLiteral("Import from USB"));
        picture(intro, QStringLiteral("usb_import_intro_%1").arg(QLatin1String(language)));
        QPushButton *choose = nullptr;
        for (QAbstractButton *b : intro->buttons()) {
            // The button is found by its text, which is expected to be the same in both rounds.
            if (b->text() == QStringLiteral("Scegli cartella →"))
                choose = qobject_cast<QPushButton *>(b);
        }
        ASSERT_NE(choose, nullptr);
        QTest::mouseClick(choose, Qt::LeftButton);
        pick(QStringLiteral("usbImportFolder"), card);
        auto *volumes = waitForTopLevel<QDialog>(QStringLiteral("usbImportVolumes"));
        ASSERT_NE(volumes, nullptr);
        auto *list = volumes->findChild<QListWidget *>(QStringLiteral("volumeList"));
        // Both archives are offered in the order they were registered, so row 1 is the second one.
        ASSERT_EQ(list->count(), 2);
        EXPECT_EQ(list->item(1)->text(), QStringLiteral("Secondo  (%1)").arg(second));
        picture(volumes, QStringLiteral("usb_import_volumes_%1").arg(QLatin1String(language)));
        list->setCurrentRow(1);
        // setCurrentRow() only selects; the click signal has to be sent by hand.
        Q_EMIT list->itemClicked(list->item(1));
        ASSERT_TRUE(QTest::qWaitFor([&]() {
            return core->phoneStatus().usbImportStatus.value_or(QString()).startsWith(QStringLiteral("📥 Import OK"));
        }, 10'000));
        // The first round copies all 12 files. The second imports the same card into the same
        // archive, finds them there and skips all 12.
        EXPECT_EQ(core->usbImport().status(), QStringLiteral("12/12 — copiati: %1, saltati: %2, errori: 0")
                                                  .arg(language == QLatin1String("it") ? 12 : 0)
                                                  .arg(language == QLatin1String("it") ? 0 : 12));
        EXPECT_TRUE(sawProgress);
        // The map was hidden when the intro opened and must be back once the import is over.
        EXPECT_FALSE(core->view().mapHidden);
        auto *chip = window->findChild<QLabel *>(QStringLiteral("usbImportChip"));
        EXPECT_TRUE(chip->isVisible());
        picture(window.get(), QStringLiteral("usb_import_badge_%1").arg(QLatin1String(language)));
    }
    // The summary left is that of the second round, hence nothing copied.
    EXPECT_EQ(core->phoneStatus().usbImportStatus.value_or(QString()),
              QStringLiteral("📥 Import OK: 0 copiati, 12 saltati"));
    // The path below the card is kept under Pictures: DCIM/100MEDIA/IMG_11.JPG on the card ends up
    // as Pictures/DCIM/100MEDIA/IMG_11.JPG in the archive.
    EXPECT_TRUE(QFileInfo::exists(second + QStringLiteral("/Pictures/DCIM/100MEDIA/IMG_11.JPG")));
}

TEST_F(ImportWindowTest, TheProgressDialogsCancelStopsTheImport)
{
    startWindow();
    const QString card = profile.root() + QStringLiteral("/card");
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(test::writeFile(card + QStringLiteral("/IMG_%1.JPG").arg(i), QByteArray(2'000, char('a' + i))));
    const QString folder = profile.root() + QStringLiteral("/arch");
    // A single archive this time, and the import runs through without a volume dialog being
    // answered.
    archive(folder, QStringLiteral("Archivio"), QStringLiteral("A1"));
    core->usbImport().afterFile = [&](qint64 index) {
        // Indexes count from 0, so this is after the fourth file.
        if (index == 3) {
            QDialog *progress = window->importPrompts().progressDialog();
            ASSERT_NE(progress, nullptr);
            picture(progress, QStringLiteral("usb_import_progress"));
            // The click is handled before the hook returns, so the import can see the cancel
            // before it starts a fifth file.
            QTest::mouseClick(progress->findChild<QPushButton *>(QStringLiteral("usbImportCancel")), Qt::LeftButton);
        }
    };
    // From the drive dialog: the card's folder is given, nothing is asked.
    const safety::UsbImportResult r = await([](ui::MainWindow &w, Ombrisca &c, QString from) -> QCoro::Task<safety::UsbImportResult> {
        (void)w;
        co_return co_await c.usbImport().importFromUsb(from);
    }(*window, *core, card));
    EXPECT_TRUE(r.cancelled);
    // Files 0 to 3 were done when the cancel came: what is already copied still counts.
    EXPECT_EQ(r.copied, 4);
    // A cancelled import leaves no summary, but the map comes back and the progress dialog is
    // gone, as after a full run.
    EXPECT_FALSE(core->phoneStatus().usbImportStatus.has_value());
    EXPECT_FALSE(core->view().mapHidden);
    EXPECT_EQ(window->importPrompts().progressDialog(), nullptr);
}

TEST_F(ImportWindowTest, MirrorFoldersDialogEditsAndSaves)
{
    startWindow();
    // The first round adds a folder and sets its options; the second finds them stored and removes
    // the folder.
    for (const char *language : {"it", "en"}) {
        setCurrentLanguage(QString::fromLatin1(language));
        chooseTool(QStringLiteral("mirror_folders"));
        auto *dialog = waitForTopLevel<QDialog>(QStringLiteral("mirrorFoldersDialog"));
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(core->view().mapHidden);
        const QString docs = profile.root() + QStringLiteral("/Lavoro");
        QDir().mkpath(docs);
        if (language == QLatin1String("it")) {
            EXPECT_NE(dialog->findChild<QLabel *>(QStringLiteral("mirrorNone")), nullptr);
            QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("mirrorAddFolder")), Qt::LeftButton);
            pick(QStringLiteral("mirrorFolderPicker"), docs);
            // Changes are stored asynchronously, so each click is followed by a wait on the
            // settings, not on the dialog.
            ASSERT_TRUE(QTest::qWaitFor([&]() { return core->mirrorFolders().settings().folders == QStringList{docs}; }));
            // Leaves the dialog time to show the new folder, whose check box is looked up next.
            QTest::qWait(50);
            auto *full = dialog->findChild<QCheckBox *>(QStringLiteral("mirrorFull"));
            ASSERT_NE(full, nullptr);
            full->click();
            ASSERT_TRUE(QTest::qWaitFor([&]() { return core->mirrorFolders().settings().rawFolders.contains(docs); }));
            auto *interval = dialog->findChild<QComboBox *>(QStringLiteral("mirrorInterval"));
            interval->setCurrentIndex(3);
            // Setting the index from code does not emit activated(), which QComboBox keeps for a
            // choice by the user. Index 3 stands for 7 days.
            Q_EMIT interval->activated(3);
            ASSERT_TRUE(QTest::qWaitFor([&]() { return core->mirrorFolders().settings().minIntervalDays == 7; }));
            // The stored preference is read as well as the settings in memory; it is kept as text.
            EXPECT_EQ(await(core->prefs()->getString(QStringLiteral("mirror_min_interval_days"))).value_or(""), "7");
            // No backup disk: where to is not asked.
            auto *message = window->findChild<QLabel *>(QStringLiteral("shortMessage"));
            QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("mirrorChoose")), Qt::LeftButton);
            ASSERT_TRUE(QTest::qWaitFor([&]() {
                return message->text() == QStringLiteral("Collega il disco di backup per scegliere una destinazione.");
            }));
            // Waits only 300 ms, since the expected result is that no picker appears.
            EXPECT_FALSE(waitForTopLevel<QFileDialog>(QStringLiteral("mirrorDestinationPicker"), 300));
            // With one: a folder inside its backup folder is kept below it, one
            // outside is refused.
            const QString backupFolder = profile.root() + QStringLiteral("/disk/Backup");
            QDir().mkpath(backupFolder + QStringLiteral("/Archivio/Docs"));
            // The backup folder lies below the scanned folder: the disk is "disk", the backup root
            // "disk/Backup". Destinations are measured from the latter.
            await(core->volumeRegistry().registerVolume({.label = QStringLiteral("Backup"),
                                                          .rootPath = QStringLiteral("/"),
                                                          .scanFrom = profile.root() + QStringLiteral("/disk"),
                                                          .serial = QStringLiteral("BK"),
                                                          .type = 1,
                                                          .backupPath = backupFolder,
                                                          .isBackup = true}));
            QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("mirrorChoose")), Qt::LeftButton);
            pick(QStringLiteral("mirrorDestinationPicker"), backupFolder + QStringLiteral("/Archivio/Docs"));
            ASSERT_TRUE(QTest::qWaitFor([&]() {
                // Stored relative to the backup folder: "disk/Backup/Archivio/Docs" becomes
                // "Archivio/Docs".
                return core->mirrorFolders().settings().destinations.value(docs) == QStringLiteral("Archivio/Docs");
            }));
            ASSERT_TRUE(QTest::qWaitFor([&]() {
                // Looked up again on each try, because the dialog may replace its labels when it
                // updates and an older pointer could be left dangling.
                auto *where = dialog->findChild<QLabel *>(QStringLiteral("mirrorDestination"));
                return where && where->text() == QStringLiteral("→ Archivio/Docs");
            }));
            QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("mirrorChoose")), Qt::LeftButton);
            // The profile root is a parent of the backup folder, so it counts as outside.
            pick(QStringLiteral("mirrorDestinationPicker"), profile.root());
            ASSERT_TRUE(QTest::qWaitFor([&]() {
                return message->text() == QStringLiteral("La destinazione deve essere dentro al disco di backup.");
            }));
            // A refused choice leaves the earlier destination in place.
            EXPECT_EQ(core->mirrorFolders().settings().destinations.value(docs), QStringLiteral("Archivio/Docs"));
        }
        QTest::qWait(50);
        picture(dialog, QStringLiteral("mirror_folders_%1").arg(QLatin1String(language)));
        if (language == QLatin1String("en")) {
            QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("mirrorRemove")), Qt::LeftButton);
            // Removing the folder must also clear what is kept under its path, or adding it again
            // would bring old options back.
            ASSERT_TRUE(QTest::qWaitFor([&]() { return core->mirrorFolders().settings().folders.isEmpty(); }));
            EXPECT_TRUE(core->mirrorFolders().settings().rawFolders.isEmpty());
            EXPECT_TRUE(core->mirrorFolders().settings().destinations.isEmpty());
        }
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("mirrorClose")), Qt::LeftButton);
        // The tool must have finished before the next round starts it again.
        ASSERT_TRUE(QTest::qWaitFor([&]() { return !core->view().mapHidden; }));
    }
}

} // namespace
