/*
 * Works the integrity check, the ghost-file clean-up, the carousel and the quick guide through
 * their own controls, then checks their texts against the files and database rows they leave
 * behind. The window tests share a fixture that triggers entries of the Tools menu and, at the
 * end, lets the start-up settle before the core goes away. Dialogs open asynchronously, so each is
 * fetched by object name with waitForTopLevel() before it is used. The view's mapHidden flag shows
 * when the map is covered, and its return to false marks the end of a dialog. The summary text and
 * the carousel are also tested alone, without a catalogue window.
 */
#include "core/phonelink/verify/copy_verify.h"
#include "core/thumbs/file_issues.h"
#include "core/thumbs/thumb_cache.h"
#include "core/volumes/drive_watcher.h"
#include "core/volumes/scan_progress.h"
#include "ui/ghost_files_dialog.h"
#include "ui/help_dialog.h"
#include "ui/integrity_dialog.h"
#include "ui/mission_carousel.h"
#include "ui/top_bar.h"
#include "window_fixture.h"

#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>

using namespace ombrisca;
using phonelink::FileRepairItem;
using test::await;

namespace {

class IntegrityWindowTest : public test::CatalogueWindowTest
{
protected:
    // The start-up's wait for the drive watcher must not outlive the core.
    void TearDown() override
    {
        // The wait ends as soon as the watcher is ready, after ten seconds at most. Its result is
        // dropped because a slow watcher is no failure of the test that has just run. The null
        // check covers a test that ended before it had a core.
        if (core && core->startupComplete) {
            (void)QTest::qWaitFor([&]() { return core->driveWatcher().ready(); }, 10000);
            // Being ready is not quite the end: the start-up code that waited for it still needs
            // turns of the event loop to finish.
            QTest::qWait(1000);
        }
        // Comes last because the lines above still use the core.
        test::CatalogueWindowTest::TearDown();
    }
    // Announces the menu before searching it, so that entries prepared on aboutToShow are there to
    // be found. A failed ASSERT leaves only this helper, and the calling test then goes on to its
    // own wait for the dialog.
    void chooseTool(const QString &key)
    {
        QMenu *menu = window->topBar()->toolsMenu();
        Q_EMIT menu->aboutToShow();
        QAction *action = menu->findChild<QAction *>(key);
        ASSERT_NE(action, nullptr) << key.toStdString();
        action->trigger();
    }
    // Matches the whole caption exactly, including its language and any count in it, and returns
    // null when no button has it.
    QPushButton *button(QWidget *dialog, const QString &text)
    {
        for (QPushButton *b : dialog->findChildren<QPushButton *>())
            if (b->text() == text)
                return b;
        return nullptr;
    }
    // Saves the picture at once: a state that lasts only until the next
    // frame is still on screen.
    void grabNow(QWidget *widget, const QString &name)
    {
        // Nothing is saved when the variable is unset or empty. When it is set, the folder must
        // already exist, because a failed save counts as a test failure.
        const QString dir = qEnvironmentVariable("OMBRISCA_TEST_SCREENSHOTS");
        if (!dir.isEmpty())
            EXPECT_TRUE(widget->grab().save(QDir(dir).filePath(name + QStringLiteral(".png"))));
    }
    // A file that cannot be opened gives the same empty array as an empty one, so comparing with
    // known contents fails in both cases.
    QByteArray bytesOf(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

// Start, check, summary, fixing and the summary again, from the Tools menu.
TEST_F(IntegrityWindowTest, IntegrityDialogChecksAndRepairsFromTheGoodCopy)
{
    startWindow();
    const QByteArray photo = test::jpegOf(Qt::darkGreen);
    // The two lakes have identical bytes, so one can be restored from the other. The sea has a
    // single copy and nothing to be restored from.
    catalogue({{QStringLiteral("a/lake.jpg"), photo}, {QStringLiteral("b/lake.jpg"), photo},
               {QStringLiteral("sea.jpg"), test::jpegOf(Qt::blue)}});
    // Damaged at its head, and a file that vanished.
    QByteArray damaged = photo;
    // Four bytes are replaced by four others, so the length stays the same and the damage shows in
    // the content, not in the size.
    damaged.replace(0, 4, "XXXX");
    ASSERT_TRUE(test::writeFile(pictures() + QStringLiteral("/b/lake.jpg"), damaged));
    QFile::remove(pictures() + QStringLiteral("/sea.jpg"));

    chooseTool(QStringLiteral("integrity"));
    auto *dialog = test::waitForTopLevel<ui::IntegrityDialog>(QStringLiteral("integrityDialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->state(), ui::IntegrityDialog::State::Start);
    EXPECT_TRUE(core->view().mapHidden);
    test::screenshot(dialog, QStringLiteral("integrity_1_start"));

    QPushButton *start = button(dialog, QStringLiteral("Avvia"));
    ASSERT_NE(start, nullptr);
    start->click();
    // Read right after the click, before the event loop runs again: the dialog must enter this
    // state inside the click itself, and the picture must be taken before the check can finish.
    EXPECT_EQ(dialog->state(), ui::IntegrityDialog::State::Checking);
    grabNow(dialog, QStringLiteral("integrity_2_checking"));
    ASSERT_TRUE(QTest::qWaitFor([&]() { return dialog->state() == ui::IntegrityDialog::State::Summary; }, 10000));
    test::screenshot(dialog, QStringLiteral("integrity_3_summary"));
    const QString summary = dialog->findChild<QLabel *>(QStringLiteral("integrityText"))->text();
    // One damaged copy has a good twin, and the vanished sea.jpg has none. With a single kind of
    // damage in each group, the lines carry no breakdown in brackets.
    EXPECT_EQ(summary, QStringLiteral("1 copie riparabili da copia buona su disco\n1 file senza copia buona:\n• sea.jpg"));

    // The count in the caption covers only what can be fixed, so it says 1 although two files have
    // problems.
    QPushButton *proceed = button(dialog, QStringLiteral("Procedo — correggo 1 file"));
    ASSERT_NE(proceed, nullptr);
    proceed->click();
    EXPECT_EQ(dialog->state(), ui::IntegrityDialog::State::Fixing);
    grabNow(dialog, QStringLiteral("integrity_4_fixing"));
    ASSERT_TRUE(QTest::qWaitFor([&]() { return dialog->state() == ui::IntegrityDialog::State::Summary; }, 10000));
    // The repaired file must equal the original byte for byte. The damaged version is kept in the
    // Trash of the test's own home folder, where it has to be the only file.
    EXPECT_EQ(bytesOf(pictures() + QStringLiteral("/b/lake.jpg")), photo);
    EXPECT_EQ(QDir(profile.homeDir() + QStringLiteral("/.local/share/Trash/files")).entryList(QDir::Files),
              QStringList{QStringLiteral("lake.jpg")});

    button(dialog, QStringLiteral("Indietro"))->click();
    EXPECT_EQ(dialog->state(), ui::IntegrityDialog::State::Start);
    button(dialog, QStringLiteral("Close"))->click();
    ASSERT_TRUE(QTest::qWaitFor([&]() { return !core->view().mapHidden; }, 3000));
}

// Needs neither a window nor a database, because the text is built from the list of items alone.
TEST(IntegritySummary, GroupsKindsAndTheFirstTenLostNames)
{
    // The three flags say whether a good copy is on disk, whether the phone has the file, and
    // whether the local file is missing rather than altered.
    auto item = [](const QString &name, bool good, bool phone, bool missing) {
        FileRepairItem i;
        i.name = name;
        i.goodPath = good ? std::optional<QString>(QStringLiteral("/g")) : std::nullopt;
        i.phoneHasIt = phone;
        i.missing = missing;
        return i;
    };
    // r2 has both a good copy and a phone copy and is counted under the disk alone, so the first
    // line says 2 and the request line says 1, which is q1.
    QList<FileRepairItem> items{item(QStringLiteral("r1"), true, false, true), item(QStringLiteral("r2"), true, true, false),
                                item(QStringLiteral("q1"), false, true, false)};
    // Even numbers are missing and odd ones altered, so the twelve lost files split into six and
    // six.
    for (int i = 1; i <= 12; ++i)
        items << item(QStringLiteral("lost%1.jpg").arg(i), false, false, i % 2 == 0);
    const QStringList lines = ui::IntegrityDialog::summaryText(items).split(QLatin1Char('\n'));
    // Three group lines, ten names, an empty line and the line for the remaining two make fifteen.
    ASSERT_EQ(lines.size(), 3 + 10 + 2);
    EXPECT_EQ(lines[0], QStringLiteral("2 copie riparabili da copia buona su disco (1 mancanti, 1 impronta errata)"));
    EXPECT_EQ(lines[1], QStringLiteral("1 file da richiedere al dispositivo"));
    EXPECT_EQ(lines[2], QStringLiteral("12 file senza copia buona (6 mancanti, 6 impronta errata):"));
    // Altered files carry a mark after the name and missing ones do not, as lost1 and lost2 show.
    EXPECT_EQ(lines[3], QStringLiteral("• lost1.jpg (impronta)"));
    EXPECT_EQ(lines[4], QStringLiteral("• lost2.jpg"));
    EXPECT_EQ(lines[12], QStringLiteral("• lost10.jpg"));
    EXPECT_EQ(lines[13], QString());
    EXPECT_EQ(lines[14], QStringLiteral("… e altri 2"));
    // Fixable means a good copy either on disk or on the phone: r1, r2 and q1. The twelve lost
    // files do not count.
    EXPECT_EQ(ui::IntegrityDialog::fixableCount(items), 3);
    EXPECT_EQ(ui::IntegrityDialog::summaryText({}), QStringLiteral("✓ Tutti i file sono integri e le impronte corrette."));
}

TEST_F(IntegrityWindowTest, GhostFilesDialogRemovesOnlyTheCheckedOnes)
{
    startWindow();
    // With an empty catalogue the tool shows a plain message instead of the list. It has to be
    // dismissed, and the map shown again, before the tool is chosen a second time.
    chooseTool(QStringLiteral("ghosts"));
    auto *none = test::waitForTopLevel<QMessageBox>(QStringLiteral("noGhostFiles"));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->text(),
              QStringLiteral("No ghost files found: every file in the database has at least one known real path."));
    none->accept();
    ASSERT_TRUE(QTest::qWaitFor([&]() { return !core->view().mapHidden; }, 3000));

    phoneOnlyFile(QStringLiteral("aaaaaaaaaaaaaaaaaaaa"), QStringLiteral("ghost1.jpg"));
    phoneOnlyFile(QStringLiteral("bbbbbbbbbbbbbbbbbbbb"), QStringLiteral("ghost2.jpg"));
    // This value in milliseconds is 14 November 2023, 22:13 UTC. The test compares only the year
    // and month, so the local time zone cannot change the result.
    await(core->db()->execute(QStringLiteral("UPDATE files SET created_at = 1700000000000 WHERE name = 'ghost1.jpg'")));
    chooseTool(QStringLiteral("ghosts"));
    auto *dialog = test::waitForTopLevel<ui::GhostFilesDialog>(QStringLiteral("ghostFilesDialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Clean up ghost files (2)"));
    EXPECT_EQ(dialog->removeButton()->text(), QStringLiteral("Remove 2 selected"));
    QListWidgetItem *first = dialog->list()->item(0);
    EXPECT_TRUE(first->text().startsWith(QStringLiteral("ghost1.jpg   2023-11-")));
    test::screenshot(dialog, QStringLiteral("ghost_files"));
    // All entries start checked, and the button follows each change: 2, then 1, then disabled at
    // none. Checking the second again leaves ghost2.jpg as the one to remove.
    first->setCheckState(Qt::Unchecked);
    EXPECT_EQ(dialog->removeButton()->text(), QStringLiteral("Remove 1 selected"));
    dialog->list()->item(1)->setCheckState(Qt::Unchecked);
    EXPECT_FALSE(dialog->removeButton()->isEnabled());
    dialog->list()->item(1)->setCheckState(Qt::Checked);
    dialog->removeButton()->click();
    auto *done = test::waitForTopLevel<QMessageBox>(QStringLiteral("ghostFilesDone"));
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->text(), QStringLiteral("1 ghost files removed from the database."));
    done->accept();
    // The database has the last word: the unchecked entry must survive and the checked one must be
    // gone.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS n FROM files WHERE name = 'ghost1.jpg'")), 1);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS n FROM files WHERE name = 'ghost2.jpg'")), 0);
}

TEST(Carousel, WrapsAfterTheLastPauseStopsItAndDotsStillMove)
{
    ui::MissionCarousel carousel;
    carousel.resize(900, 520);
    carousel.show();
    EXPECT_EQ(carousel.page(), 0);
    EXPECT_TRUE(carousel.timerActive());
    auto *left = carousel.findChild<QToolButton *>(QStringLiteral("carouselLeft"));
    auto *right = carousel.findChild<QToolButton *>(QStringLiteral("carouselRight"));
    EXPECT_FALSE(left->isEnabled());
    test::screenshot(&carousel, QStringLiteral("carousel_1"));
    // One step fewer than the number of pages goes from page 0 to the last, which is 6.
    for (int i = 1; i < ui::MissionCarousel::kPages; ++i)
        carousel.advance();
    EXPECT_EQ(carousel.page(), 6);
    QTest::qWait(500);
    test::screenshot(&carousel, QStringLiteral("carousel_7"));
    EXPECT_FALSE(right->isEnabled());
    // next() stops at the last page, while advance() wraps round to the first. The button and the
    // timer thus differ at the end of the sequence.
    carousel.next();
    EXPECT_EQ(carousel.page(), 6);
    carousel.advance();
    EXPECT_EQ(carousel.page(), 0);

    carousel.togglePause();
    EXPECT_TRUE(carousel.paused());
    EXPECT_FALSE(carousel.timerActive());
    // Dots are numbered from 1 and pages from 0, so the fourth dot leads to page 3. Moving by hand
    // while paused must not start the timer again.
    carousel.findChild<QPushButton *>(QStringLiteral("carouselDot4"))->click();
    EXPECT_EQ(carousel.page(), 3);
    EXPECT_FALSE(carousel.timerActive());
    carousel.togglePause();
    EXPECT_TRUE(carousel.timerActive());
    // Hiding stops the timer even though the carousel is not paused, so pages do not turn unseen.
    carousel.hide();
    EXPECT_FALSE(carousel.timerActive());
}

TEST_F(IntegrityWindowTest, FirstScanShowsTheCarouselInTheMapArea)
{
    startWindow();
    // Only the progress flag is changed here and no scan is run. The window has to follow it in
    // both directions, each time after a turn of the event loop.
    core->scanProgress().setFirstScan(true);
    ASSERT_TRUE(QTest::qWaitFor([&]() { return window->carousel()->isVisible(); }, 3000));
    test::screenshot(window.get(), QStringLiteral("carousel_first_scan"));
    core->scanProgress().setFirstScan(false);
    ASSERT_TRUE(QTest::qWaitFor([&]() { return !window->carousel()->isVisible(); }, 3000));
}

// The quick guide: its warnings, "Richiedi", "Ignora", the replay and the
// clearing of the thumbnail cache.
TEST_F(IntegrityWindowTest, HelpDialogListsIssuesAndActsOnThem)
{
    startWindow();
    const QByteArray photo = test::jpegOf(Qt::darkRed);
    catalogue({{QStringLiteral("lake.jpg"), photo}});
    const QString hash = hashOf(QStringLiteral("lake.jpg"));
    // The file is changed after it was catalogued, so its bytes no longer match the stored hash,
    // in keeping with the issue recorded next.
    ASSERT_TRUE(test::writeFile(pictures() + QStringLiteral("/lake.jpg"), QByteArray("edited")));
    // The issues are recorded directly, without running a check. The second has no name and a hash
    // that no catalogued file has, so the dialog must also cope with an entry that it cannot tie
    // to a file.
    await(core->fileIssues().addFileIssue(hash, QStringLiteral("lake.jpg"), QString(), thumbs::FileIssues::kHashMismatch));
    await(core->fileIssues().addFileIssue(QStringLiteral("cccccccccccccccccccc"), QString(), QString(),
                                          thumbs::FileIssues::kPregenFail));

    // Launched and not awaited, so the test keeps control and can work the dialog while it is
    // open.
    async::launch(window->showHelp(), QStringLiteral("test"));
    auto *dialog = test::waitForTopLevel<ui::HelpDialog>(QStringLiteral("helpDialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Quick guide"));
    auto *head = dialog->findChild<QLabel *>(QStringLiteral("warningsHead"));
    ASSERT_TRUE(QTest::qWaitFor([&]() { return head->text().contains(QStringLiteral("2 files with issues")); }, 3000));
    QStringList reasons;
    // A label holds several parts parted by a dot with two spaces on each side. The first part is
    // the reason, and the last, checked below, is today's date.
    for (QLabel *l : dialog->findChildren<QLabel *>(QStringLiteral("issueReason")))
        reasons << l->text().section(QStringLiteral("  ·  "), 0, 0);
    EXPECT_EQ(reasons, (QStringList{QStringLiteral("Hash non valido"), QStringLiteral("Miniatura non generabile")}));
    EXPECT_TRUE(dialog->findChildren<QLabel *>(QStringLiteral("issueReason"))
                    .first()
                    ->text()
                    .endsWith(QDate::currentDate().toString(QStringLiteral("dd/MM/yyyy"))));
    test::screenshot(dialog, QStringLiteral("help_dialog"));

    // "Richiedi": the edited file goes to the Trash, its copy back to the phone.
    dialog->findChildren<QPushButton *>(QStringLiteral("issueRequest")).first()->click();
    ASSERT_TRUE(QTest::qWaitFor([&]() { return dialog->shownIssues().size() == 1; }, 3000));
    EXPECT_FALSE(QFile::exists(pictures() + QStringLiteral("/lake.jpg")));
    // Exactly one copy has status 2 and an empty path, so the record no longer points to a place
    // on the disk.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS n FROM copies WHERE status = 2 AND path = ''")), 1);
    // "Ignora" on the last one.
    dialog->findChild<QPushButton *>(QStringLiteral("issueIgnore"))->click();
    ASSERT_TRUE(QTest::qWaitFor([&]() { return head->text().contains(QStringLiteral("Nessun problema rilevato")); }, 3000));
    // The entries must be gone from the stored issues too, not just from the dialog's list.
    EXPECT_TRUE(await(core->fileIssues().getFileIssues()).isEmpty());

    // The replay: the presentation in its own window, then the map back.
    dialog->findChild<QPushButton *>(QStringLiteral("replayPresentation"))->click();
    // The replay hides the map while it is open and must give it back once its own button closes
    // it.
    auto *presentation = test::waitForTopLevel<QDialog>(QStringLiteral("presentationDialog"));
    ASSERT_NE(presentation, nullptr);
    EXPECT_EQ(presentation->size(), QSize(900, 560));
    EXPECT_TRUE(core->view().mapHidden);
    test::screenshot(presentation, QStringLiteral("help_replay"));
    presentation->findChild<QPushButton *>(QStringLiteral("presentationClose"))->click();
    ASSERT_TRUE(QTest::qWaitFor([&]() { return !core->view().mapHidden; }, 3000));

    // Clearing the thumbnail cache empties its folder.
    const QString cached = core->thumbCache().cachePath(QStringLiteral("dddddddddddddddddddd"));
    // The file is put into the cache by hand under a hash unrelated to the catalogue, so its
    // disappearance shows that clearing does not depend on known files.
    ASSERT_TRUE(test::writeFile(cached, test::jpegOf(Qt::gray)));
    // Opens the guide a second time and fetches the dialog again, as the earlier pointer belongs
    // to the first opening.
    async::launch(window->showHelp(), QStringLiteral("test"));
    dialog = test::waitForTopLevel<ui::HelpDialog>(QStringLiteral("helpDialog"));
    ASSERT_NE(dialog, nullptr);
    dialog->findChild<QPushButton *>(QStringLiteral("clearThumbnails"))->click();
    ASSERT_TRUE(QTest::qWaitFor([&]() { return !QFile::exists(cached); }, 3000));
}

} // namespace
