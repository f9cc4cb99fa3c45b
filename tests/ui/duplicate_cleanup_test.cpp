/*
 * Tests the duplicate search from the Tools menu to the Trash, in a real window over real files.
 * The fixture triggers the menu entry; the first test then makes one choice in each tab of the
 * dialog, and the marks add up in the dialog's shared cleanup() until the delete button carries
 * them all out in a single run. Afterwards it compares the disk, the Trash and the catalogue with
 * those choices. The second test covers a catalogue without duplicates, where a message appears in
 * place of the dialog.
 */
#include <QAction>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QToolButton>

#include "core/safety/duplicates.h"
#include "ui/duplicate_cleanup_dialog.h"
#include "ui/top_bar.h"
#include "window_fixture.h"

using namespace ombrisca;
using ombrisca::test::await;

namespace {

using test::screenshot;

// Adds to the catalogue window what both tests need: a way to trigger a Tools entry by its key,
// and the place where deleted files end up.
class DuplicateWindowTest : public test::CatalogueWindowTest
{
protected:
    // The menu is never opened on screen, so aboutToShow is emitted by hand before the entry is
    // looked up, as opening it would do. A failed ASSERT leaves only this helper; the calling test
    // goes on and then fails on its own wait for the dialog.
    void chooseTool(const QString &key)
    {
        QMenu *menu = window->topBar()->toolsMenu();
        Q_EMIT menu->aboutToShow();
        QAction *action = menu->findChild<QAction *>(key);
        ASSERT_NE(action, nullptr) << key.toStdString();
        action->trigger();
    }
    // Lies under the test profile's home, so the files are looked for there and not in the Trash
    // of whoever runs the tests.
    QString trash() const { return profile.homeDir() + QStringLiteral("/.local/share/Trash/files/"); }
};

} // namespace

// From the Tools menu to the Trash: each tab's choice, the annotation
// warning, the delete run and what it leaves on disk and in the catalogue.
TEST_F(DuplicateWindowTest, ToolsMenuFindsChoosesAndTrashes)
{
    startWindow();
    const QByteArray trip = test::jpegOf(Qt::darkCyan);
    // Trip and Trip/old share two pictures, which makes one pair of folders with two files to
    // delete. Beach has the same picture twice in one folder. The Burst photos differ in colour,
    // so they are no copies of each other and can be grouped only by time.
    catalogue({{QStringLiteral("Trip/lake.jpg"), trip},
               {QStringLiteral("Trip/old/lake.jpg"), trip},
               {QStringLiteral("Trip/sea.jpg"), test::jpegOf(Qt::blue)},
               {QStringLiteral("Trip/old/sea.jpg"), test::jpegOf(Qt::blue)},
               {QStringLiteral("Beach/foto.jpg"), test::jpegOf(Qt::yellow)},
               {QStringLiteral("Beach/foto Copia.jpg"), test::jpegOf(Qt::yellow)},
               {QStringLiteral("Burst/b1.jpg"), test::jpegOf(Qt::red)},
               {QStringLiteral("Burst/b2.jpg"), test::jpegOf(Qt::darkRed)},
               {QStringLiteral("Burst/b3.jpg"), test::jpegOf(Qt::magenta)}});
    const qint64 t = 1'700'000'000'000;
    // All dates are cleared first, so that only the three Burst photos, 3 and 1.5 seconds apart,
    // can count as taken close together.
    await(core->db()->execute(QStringLiteral("UPDATE files SET created_at = NULL")));
    for (const auto &[name, at] : {std::pair{"b1.jpg", t}, {"b2.jpg", t + 3000}, {"b3.jpg", t + 4500}})
        await(core->db()->execute(QStringLiteral("UPDATE files SET created_at = ? WHERE name = ?"),
                                  sql::params(at, QString::fromLatin1(name))));
    await(core->db()->execute(QStringLiteral("UPDATE files SET description = 'Tramonto' WHERE name = 'b2.jpg'")));

    chooseTool(QStringLiteral("dupes"));
    // The search runs before the dialog appears, hence the longer wait.
    auto *dialog = test::waitForTopLevel<ui::DuplicateCleanupDialog>(QStringLiteral("duplicateCleanupDialog"), 15000);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->size(), QSize(940, 720));
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Trova Doppioni"));
    QTabBar *tabs = dialog->tabBar();
    ASSERT_EQ(tabs->count(), 3);
    // The first two tabs count groups, so Trip's two pairs of files give 1; the third shows 3 for
    // its single run of three photos.
    EXPECT_EQ(tabs->tabText(0), QStringLiteral("Different folders (1)"));
    EXPECT_EQ(tabs->tabText(1), QStringLiteral("Same folder (1)"));
    EXPECT_EQ(tabs->tabText(2), QStringLiteral("Close together (3)"));
    EXPECT_EQ(dialog->deleteButton()->text(), QStringLiteral("Operation completed"));
    EXPECT_FALSE(dialog->deleteButton()->isEnabled());

    // Tab 1: keep Trip, both pairs counted.
    QPushButton *keepA = dialog->findChild<QPushButton *>(QStringLiteral("choice_a"));
    ASSERT_NE(keepA, nullptr);
    EXPECT_EQ(keepA->text(), QStringLiteral("✓ Keep Trip"));
    keepA->click();
    // Keeping Trip marks both files in Trip/old, lake.jpg and sea.jpg.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return dialog->cleanup().toDeleteCount() == 2; }, 3000));
    EXPECT_EQ(dialog->deleteButton()->text(),
              QStringLiteral("Delete from disk and index  (2 file · %1)")
                  .arg(safety::fmtSize(dialog->cleanup().groups().first().files.at(0).size
                                       + dialog->cleanup().groups().first().files.at(1).size)));
    screenshot(dialog, QStringLiteral("dupes_tab1_folders"));

    // Tab 2: keep "foto.jpg"; a second click would keep both again.
    tabs->setCurrentIndex(1);
    QPushButton *keepName = nullptr;
    // Only visible buttons count, so one on another tab's page cannot be picked by mistake.
    for (QPushButton *b : dialog->findChildren<QPushButton *>())
        if (b->isVisible() && b->text() == QStringLiteral("✓ foto.jpg"))
            keepName = b;
    ASSERT_NE(keepName, nullptr);
    keepName->click();
    // The marks of the first tab stay: 2 + 1 = 3.
    EXPECT_EQ(dialog->cleanup().toDeleteCount(), 3);
    screenshot(dialog, QStringLiteral("dupes_tab2_same_folder"));

    // Tab 3: mark b2, which has a description: the warning comes first.
    tabs->setCurrentIndex(2);
    QTest::qWait(300); // the thumbnails load
    QList<QToolButton *> selectors;
    for (QToolButton *b : dialog->findChildren<QToolButton *>(QStringLiteral("timeSelector")))
        if (b->isVisible())
            selectors << b;
    ASSERT_EQ(selectors.size(), 3);
    // The click alone does not mark the photo; the mark is set after the warning is accepted. The
    // description read below also proves that the second selector belongs to b2.jpg.
    selectors.at(1)->click();
    auto *warning = test::waitForTopLevel<QDialog>(QStringLiteral("annotatedFile"));
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->windowTitle(), QStringLiteral("Annotated file"));
    auto *description = warning->findChild<QLabel *>(QStringLiteral("annotationDescription"));
    ASSERT_NE(description, nullptr);
    EXPECT_EQ(description->text(), QStringLiteral("Tramonto"));
    warning->accept();
    ASSERT_TRUE(QTest::qWaitFor([&]() { return dialog->cleanup().isMarked(1); }, 3000));
    // One mark more than after the second tab: 2 + 1 + 1 = 4, the number the result must report.
    EXPECT_EQ(dialog->cleanup().toDeleteCount(), 4);
    QTest::qWait(200);
    screenshot(dialog, QStringLiteral("dupes_tab3_close_photos"));

    dialog->deleteButton()->click();
    // The result text stays empty until the run has finished, so it is what tells the test when to
    // look at the disk.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return !dialog->resultText().isEmpty(); }, 10000));
    EXPECT_EQ(dialog->resultText(), QStringLiteral("✓ 4 file nel Cestino"));
    EXPECT_EQ(tabs->count(), 3) << "the tabs stay";
    EXPECT_EQ(tabs->tabText(0), QStringLiteral("Different folders (0)"));
    EXPECT_EQ(dialog->deleteButton()->text(), QStringLiteral("Operation completed"));
    tabs->setCurrentIndex(0);
    screenshot(dialog, QStringLiteral("dupes_result"));

    for (const char *gone : {"Trip/old/lake.jpg", "Trip/old/sea.jpg", "Beach/foto Copia.jpg", "Burst/b2.jpg"}) {
        const QString path = QString::fromLatin1(gone);
        EXPECT_FALSE(QFile::exists(pictures() + QLatin1Char('/') + path)) << gone;
        // The Trash keeps files by name without their folders: Trip/old/lake.jpg is looked for as
        // lake.jpg. This works because no two of the deleted files have the same name.
        EXPECT_TRUE(QFile::exists(trash() + path.section(QLatin1Char('/'), -1))) << gone;
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS n FROM copies WHERE path = '%1'").arg(path)), 0) << gone;
    }
    for (const char *kept : {"Trip/lake.jpg", "Trip/sea.jpg", "Beach/foto.jpg", "Burst/b1.jpg", "Burst/b3.jpg"})
        EXPECT_TRUE(QFile::exists(pictures() + QLatin1Char('/') + QString::fromLatin1(kept))) << kept;
    // b2.jpg had no second copy, so its entry in files, with the description, must go as well as
    // its row in copies.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS n FROM files WHERE name = 'b2.jpg'")), 0);

    dialog->findChild<QPushButton *>(QStringLiteral("duplicateCancel"))->click();
    EXPECT_TRUE(QTest::qWaitFor([&]() { return !dialog->isVisible(); }, 3000));
}

TEST_F(DuplicateWindowTest, NothingFoundSaysSo)
{
    startWindow();
    // A single photo has nothing to be compared with, so none of the three kinds of group can
    // form.
    catalogue({{QStringLiteral("one.jpg"), test::jpegOf(Qt::green)}});
    chooseTool(QStringLiteral("dupes"));
    auto *box = test::waitForTopLevel<QMessageBox>(QStringLiteral("noDuplicates"), 15000);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), QStringLiteral("No duplicates found"));
    // Only the start of the message is fixed here, so the explanation after the colon can change
    // freely.
    EXPECT_TRUE(box->text().startsWith(QStringLiteral("Non ci sono foto o video duplicati:")));
    box->accept();
}
