/*
 * Plays a user against the password dialog on its own, then against the whole window exporting and
 * importing the catalogue. The dialog's bool picks the mode: true is the export side, with a
 * strength label and a question about weak passwords, false the import side with neither. In the
 * window test each step feeds the next: the path cut from the export message is what 7-Zip checks
 * and what the import later picks, with the same password. Texts are compared word for word, so
 * rewording one in the interface breaks a test here.
 */
#include "core/safety/catalogue_archive.h"
#include "ui/archive_dialogs.h"
#include "ui/top_bar.h"
#include "archive_steps.h"
#include "window_fixture.h"

#include <QAction>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>

#include <gtest/gtest.h>

using namespace ombrisca;
using test::await;
using test::waitForTopLevel;

namespace {

using test::archive_steps::click;

TEST(BackupPasswordDialogTest, StrengthFollowsTheTypingAndWeakPasswordsAreQuestioned)
{
    ui::BackupPasswordDialog dialog(true);
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Password di protezione"));
    EXPECT_EQ(dialog.confirmButton()->text(), QStringLiteral("Esporta"));
    EXPECT_TRUE(dialog.strengthLabel()->isVisible());
    EXPECT_EQ(dialog.strengthLabel()->text(), QStringLiteral("Nessuna protezione — il file sarà leggibile da chiunque"));
    QTest::keyClicks(dialog.field(), QStringLiteral("abc"));
    EXPECT_EQ(dialog.strengthLabel()->text(), QStringLiteral("Troppo corta (min. 8 caratteri)"));
    EXPECT_TRUE(dialog.strengthLabel()->styleSheet().contains(QStringLiteral("#ef5350")));
    // Added to abc this makes abcdefg1H!, ten characters mixing lower and upper case, a digit and
    // a sign.
    QTest::keyClicks(dialog.field(), QStringLiteral("defg1H!"));
    EXPECT_EQ(dialog.strengthLabel()->text(), QStringLiteral("Robusta ✓"));
    EXPECT_TRUE(dialog.strengthLabel()->styleSheet().contains(QStringLiteral("#66bb6a")));
    // Two backspaces take off ! and H, leaving abcdefg1: still eight characters, but only lower
    // case and a digit, so the label drops a grade.
    QTest::keyClick(dialog.field(), Qt::Key_Backspace);
    QTest::keyClick(dialog.field(), Qt::Key_Backspace);
    EXPECT_EQ(dialog.strengthLabel()->text(), QStringLiteral("Sufficiente"));
    dialog.field()->clear();
    // Eight characters reach the minimum length, yet lower-case letters alone still count as weak
    // at the button.
    QTest::keyClicks(dialog.field(), QStringLiteral("abcdefgh"));

    // Weak: the question first; "Cambia" goes back to the field.
    QTest::mouseClick(dialog.confirmButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&]() { return dialog.weakQuestion() && dialog.weakQuestion()->isVisible(); }));
    EXPECT_EQ(dialog.weakQuestion()->text(),
              QStringLiteral("La password è vuota o debole.\nIl file ZIP sarà poco protetto.\n\nVuoi procedere comunque?"));
    click(dialog.weakQuestion(), "change");
    ASSERT_TRUE(QTest::qWaitFor([&]() { return !dialog.weakQuestion(); }));
    EXPECT_TRUE(dialog.isVisible());
    // Rejected is also the result a QDialog has before it is closed, so together with isVisible()
    // this shows that nothing was accepted yet.
    EXPECT_EQ(dialog.result(), QDialog::Rejected);

    // "Procedi" takes it.
    QTest::mouseClick(dialog.confirmButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&]() { return dialog.weakQuestion() && dialog.weakQuestion()->isVisible(); }));
    click(dialog.weakQuestion(), "proceed");
    ASSERT_TRUE(QTest::qWaitFor([&]() { return !dialog.isVisible(); }));
    EXPECT_EQ(dialog.takePassword(), QStringLiteral("abcdefgh"));
    // Checked after takePassword(): by then the typed text is gone from the field.
    EXPECT_TRUE(dialog.field()->text().isEmpty());
}

TEST(BackupPasswordDialogTest, EnterTakesTheTextAtOnceAndImportingAsksNothing)
{
    {
        ui::BackupPasswordDialog dialog(true);
        dialog.show();
        QTest::keyClicks(dialog.field(), QStringLiteral("abc"));
        // Enter accepts even three letters without the question that the button raises for a weak
        // password in the test before.
        QTest::keyClick(dialog.field(), Qt::Key_Return);
        EXPECT_FALSE(dialog.weakQuestion());
        EXPECT_EQ(dialog.takePassword(), QStringLiteral("abc"));
    }
    ui::BackupPasswordDialog dialog(false);
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Password del backup"));
    EXPECT_EQ(dialog.confirmButton()->text(), QStringLiteral("Importa"));
    EXPECT_FALSE(dialog.strengthLabel()->isVisible());
    QTest::mouseClick(dialog.confirmButton(), Qt::LeftButton);
    EXPECT_FALSE(dialog.weakQuestion());
    // An empty password is still an answer: it must come back as a QString, not as std::nullopt,
    // which stands for cancelled.
    EXPECT_EQ(dialog.takePassword(), QString());
    // Cancelled: nothing.
    ui::BackupPasswordDialog cancelled(false);
    cancelled.show();
    click(&cancelled, "cancel");
    EXPECT_EQ(cancelled.takePassword(), std::nullopt);
}

using ArchiveWindowTest = test::CatalogueWindowTest;
using namespace test::archive_steps;

// Tools → db: export with a password (7-Zip opens the archive), then the
// catalogue changes and the import brings it back; the lists follow without
// a restart, and the map is shown again after each.
TEST_F(ArchiveWindowTest, ExportAndImportFromTheToolsMenu)
{
    startWindow();
    catalogue({{QStringLiteral("mare.jpg"), test::jpegOf(Qt::blue)}, {QStringLiteral("neve.jpg"), test::jpegOf(Qt::white)}});
    reload();
    ASSERT_EQ(core->pins().recentFiles->size(), 2);

    // Emitting the signal by hand stands in for opening the menu, so whatever listens to it has
    // run before the action is looked up.
    window->topBar()->toolsMenu()->aboutToShow();
    window->topBar()->toolsMenu()->findChild<QAction *>(QStringLiteral("db"))->trigger();
    auto *choice = waitForTopLevel<QMessageBox>(QStringLiteral("databaseChoice"));
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->windowTitle(), QStringLiteral("Full database"));
    // The map is hidden while the questions are up; the qWaitFor after each closing message waits
    // for its return.
    EXPECT_TRUE(core->view().mapHidden);
    click(choice, "export");
    typePassword(QStringLiteral("Segreto-123x"));
    const QString exported = acknowledge(QStringLiteral("databaseExported"));
    ASSERT_TRUE(exported.startsWith(QStringLiteral("Backup saved to:\n"))) << exported.toStdString();
    const QString archive = exported.mid(QStringLiteral("Backup saved to:\n").size());
    ASSERT_TRUE(QTest::qWaitFor([&]() { return !core->view().mapHidden; }));
    // An outside check, left out where 7-Zip is not installed. The t command tests the archive
    // without unpacking it to disk, and exit code 0 means the password opened it.
    if (!QStandardPaths::findExecutable(QStringLiteral("7z")).isEmpty()) {
        QProcess sevenZip;
        sevenZip.start(QStringLiteral("7z"), {QStringLiteral("t"), QStringLiteral("-pSegreto-123x"), archive});
        ASSERT_TRUE(sevenZip.waitForFinished(30'000));
        EXPECT_EQ(sevenZip.exitCode(), 0) << sevenZip.readAll().toStdString();
    }

    // Goes straight to the database, so reload() is needed before the lists show the change.
    await(core->db()->execute(QStringLiteral("DELETE FROM files WHERE name = 'neve.jpg'")));
    reload();
    // Without this drop to 1, the 2 after the import could be an old list that was never
    // refreshed.
    ASSERT_EQ(core->pins().recentFiles->size(), 1);

    chooseTool(*window, "db", "import");
    confirmAndPick(archive);
    typePassword(QStringLiteral("Segreto-123x"));
    const QString imported = acknowledge(QStringLiteral("databaseImported"));
    EXPECT_TRUE(imported.startsWith(QStringLiteral("Il database è stato ripristinato con successo.")))
        << imported.toStdString();
    // No reload() before this: the lists must have followed the import by themselves.
    EXPECT_EQ(core->pins().recentFiles->size(), 2);
    EXPECT_EQ(core->counts().totalFiles(), 2);
    ASSERT_TRUE(QTest::qWaitFor([&]() { return !core->view().mapHidden; }));
}

} // namespace
