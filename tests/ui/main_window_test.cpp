/*
 * Drives the main window and its dialogs against a core, with the tray and the user's profile
 * supplied by the fixture, and compares what the widgets show with the preferences, the catalogue
 * and the log. Most tests call startWindow() first; those about start-up call create(true), attach
 * their spies and then show the window themselves. Dialog openers return a task that ends with the
 * dialog, so a test keeps the task, acts on the dialog and awaits the task last. Core state is set
 * directly, and plain fields need a notify() before the widgets follow. Results that arrive later
 * are polled with qWaitFor.
 */
#include "core/base/database.h"
#include "core/base/i18n.h"
#include "core/base/log_service.h"
#include "core/geo/geotagger.h"
#include "core/geo/map_link.h"
#include "core/lifecycle/ombrisca.h"
#include "core/thumbs/thumb_cache.h"
#include "core/lifecycle/window_actions.h"
#include "core/phonelink/identity/pairing.h"
#include "core/platform/app_paths.h"
#include "core/volumes/scan_progress.h"
#include "core/volumes/stale_volumes.h"
#include "core/volumes/volume_registry.h"
#include "core/volumes/volume_scan.h"
#include "support/test_support.h"
#include "ui/agreement_dialog.h"
#include "ui/main_window.h"
#include "ui/pairing_dialog.h"
#include "ui/scan_mode_dialog.h"
#include "ui/settings_dialog.h"
#include "ui/top_bar.h"
#include "ui/tray.h"
#include "window_fixture.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QToolButton>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

using namespace ombrisca;

namespace {

// isVisibleTo() asks whether a label would show if the window did, so this also works before
// show(), when isVisible() would be false for each label.
QStringList labelTexts(const QWidget &window)
{
    QStringList texts;
    for (const QLabel *label : window.findChildren<QLabel *>()) {
        if (label->isVisibleTo(&window))
            texts << label->text();
    }
    return texts;
}

// Every text a widget shows: labels, buttons, actions, its title.
QStringList shownTexts(const QWidget &widget)
{
    // No visibility test here, unlike labelTexts(): hidden children count too, so a language check
    // also covers texts that are not on screen at the moment.
    QStringList texts{widget.windowTitle()};
    for (const QLabel *label : widget.findChildren<QLabel *>())
        texts << label->text();
    for (const QAbstractButton *button : widget.findChildren<QAbstractButton *>())
        texts << button->text();
    for (const QAction *action : widget.findChildren<QAction *>())
        texts << action->text();
    return texts;
}

using test::FakeTray;
using test::waitForTopLevel;
using test::WindowTest;
using test::writeAgreementFlag;

// Follows one window from creation to destruction. The agreement flag is written first because
// start-up would otherwise stop at the agreement question and wait for an answer.
TEST_F(WindowTest, PreparesStartsUpAndLivesInTheTray)
{
    writeAgreementFlag(profile);
    create(true);
    EXPECT_EQ(window->size(), QSize(1400, 900));
    EXPECT_EQ(window->minimumSize(), QSize(900, 600));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Ombrisca b172"));
    EXPECT_TRUE(labelTexts(*window).contains(QStringLiteral("Starting up...")));

    // The spy is attached before show(). Its wait() counts only signals that arrive while it
    // waits, so start-up has to finish from the event loop and not inside show() itself.
    QSignalSpy finished(core.get(), &Ombrisca::startupFinished);
    window->show();
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_TRUE(core->startupComplete);
    // Gives the event loop a moment to replace the start-up text after the signal has been seen.
    QTest::qWait(50);
    EXPECT_FALSE(labelTexts(*window).contains(QStringLiteral("Starting up...")));
    EXPECT_TRUE(window->closeIntercepted());
    EXPECT_EQ(tray->installs, 1);

    // Escape is consumed even with nothing running; other keys are not.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QKeyEvent letter(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier);
    QKeyEvent escapeUp(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier);
    EXPECT_TRUE(window->handleKeyEvent(&escape));
    EXPECT_FALSE(window->handleKeyEvent(&letter));
    // The release of Escape is let through: only the press counts as handled.
    EXPECT_FALSE(window->handleKeyEvent(&escapeUp));

    // Closing hides the window; the program and its catalogue go on, and
    // the tray brings it back, restored.
    QSignalSpy quit(window.get(), &ui::MainWindow::quitRequested);
    EXPECT_FALSE(window->close()) << "the close request must be refused";
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(core->hostAlive());
    EXPECT_FALSE(core->db()->isClosed());
    // Minimised and then hidden is the harder case for the tray: merely showing such a window
    // would bring it back still minimised, so the minimised state has to be cleared as well.
    window->showMinimized();
    window->hide();
    // The fake tray lets the test emit the signals that a user's click on the icon or its menu
    // would cause.
    Q_EMIT tray->showRequested();
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());
    EXPECT_EQ(quit.count(), 0);

    // "Esci" asks the host to quit; the window's destruction closes the
    // catalogue.
    Q_EMIT tray->quitRequested();
    EXPECT_EQ(quit.count(), 1);
    // Quitting is only a request up to here. Destroying the window is what ends the host, closes
    // the catalogue and asks a scan to cancel; the core object outlives the window, so its state
    // can still be read below.
    window.reset();
    EXPECT_FALSE(core->hostAlive());
    EXPECT_TRUE(core->db()->isClosed());
    EXPECT_TRUE(core->scanProgress().cancelRequested());
}

// Closing has three outcomes, depending on the tray: before start-up has reached it the program
// quits, with a tray the window hides (tested above), and without one it minimises.
TEST_F(WindowTest, WithoutATrayClosingMinimisesAndBeforeTheTrayItQuits)
{
    // Before start-up reaches the tray, a close ends the program.
    create(true);
    // The window is never shown here, so start-up does not run and the close is accepted instead
    // of intercepted.
    QSignalSpy early(window.get(), &ui::MainWindow::quitRequested);
    EXPECT_TRUE(window->close());
    EXPECT_EQ(early.count(), 1);
    // The window goes before the core, since its destruction still works on the core, for example
    // to close the catalogue.
    window.reset();
    core.reset();

    // A desktop without a tray: closing only minimises, said once in the log.
    LogService::init(ensureAppDataDir);
    // The log is started before the window, so that the message about the missing tray has
    // somewhere to go when the first close writes it.
    startWindow(/*trayAvailable=*/false);
    EXPECT_EQ(tray->installs, 0);
    QSignalSpy quit(window.get(), &ui::MainWindow::quitRequested);
    // Closed twice on purpose: both requests are refused, yet the log count below must be 1, so
    // the second close has to stay silent.
    EXPECT_FALSE(window->close());
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    // The state is a set of flags, so the minimised bit is tested alone and others may be set
    // beside it.
    EXPECT_TRUE(window->windowState() & Qt::WindowMinimized);
    EXPECT_EQ(quit.count(), 0);
    const QString log = LogService::tail();
    EXPECT_EQ(log.count(QStringLiteral("Area di notifica non disponibile")), 1) << log.toStdString();
}

// Both answers run in the same profile. Declining writes no flag, so the question comes again in
// the second round; with accept first, the flag would keep the dialog away from the decline round.
TEST_F(WindowTest, AgreementIsAskedOnFirstUseAndADeclineQuits)
{
    const QString flag = QDir(profile.dataDir()).filePath(QStringLiteral("eula_accepted.flag"));
    for (const bool accept : {false, true}) {
        SCOPED_TRACE(accept ? "accept" : "decline");
        create(true);
        QSignalSpy finished(core.get(), &Ombrisca::startupFinished);
        QSignalSpy quit(window.get(), &ui::MainWindow::quitRequested);
        window->show();
        auto *dialog = waitForTopLevel<ui::AgreementDialog>(QStringLiteral("agreement"));
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("License agreement"));
        EXPECT_EQ(dialog->declineButton()->text(), QStringLiteral("I decline"));
        EXPECT_TRUE(ui::AgreementDialog::agreementHtml().contains(QLatin1String("GNU General Public License")));
        // Only the two buttons answer.
        QTest::keyClick(dialog, Qt::Key_Escape);
        // Neither Escape nor a close request may count as an answer: the dialog has to stay up, or
        // start-up would go on without a decision.
        dialog->close();
        EXPECT_TRUE(dialog->isVisible());

        QTest::mouseClick(accept ? dialog->acceptButton() : dialog->declineButton(), Qt::LeftButton);
        // Start-up reports that it has finished after either answer. Only startupComplete tells
        // them apart: it stays false after a decline.
        ASSERT_TRUE(finished.wait(10000));
        EXPECT_EQ(core->startupComplete, accept);
        EXPECT_EQ(QFile::exists(flag), accept);
        // The wait needs the quit request to arrive after startupFinished has been handled, so it
        // checks the order as well as the request itself.
        if (!accept)
            EXPECT_TRUE(quit.wait(2000)) << "declining closes the window, which ends the program";
        else
            EXPECT_EQ(quit.count(), 0);
        window.reset();
        core.reset();
    }
}

// The settings dialog stays open during both switches, so the texts have to change in widgets that
// already exist, not just in ones built afterwards.
TEST_F(WindowTest, LanguageSwitchRebuildsEveryOpenText)
{
    startWindow();
    // The task is kept, not awaited: it ends only when the dialog does, and awaiting it here would
    // block the test.
    auto settingsTask = window->showSettingsDialog();
    auto *settings = window->findChild<ui::SettingsDialog *>(QStringLiteral("settingsDialog"));
    ASSERT_NE(settings, nullptr);

    // Italian comes first and is shown to be there; without that, finding no Italian words after
    // the switch to English would prove nothing.
    setCurrentLanguage(QStringLiteral("it"));
    const QStringList italian = shownTexts(*window) + shownTexts(*settings);
    EXPECT_TRUE(italian.contains(QStringLiteral("Chiudi")));
    EXPECT_TRUE(italian.contains(QStringLiteral("Lingua")));
    EXPECT_TRUE(italian.contains(QStringLiteral("Log diagnostici")));
    setCurrentLanguage(QStringLiteral("en"));
    const QStringList english = shownTexts(*window) + shownTexts(*settings);
    // One of these texts holds a long dash outside ASCII, so the list is read as UTF-8.
    for (const char *text : {"Close", "Language", "Quit", "Diagnostic log", "Backup disk — alert after",
                             "Launch automatically at PC startup", "Show last lines of log"})
        EXPECT_TRUE(english.contains(QString::fromUtf8(text))) << text;
    // The only texts left alike are the ones without a pair.
    for (const char *text : {"Chiudi", "Lingua", "Esci", "Log diagnostici", "Mostra ultime righe del log"})
        EXPECT_FALSE(english.contains(QString::fromUtf8(text))) << text;
    EXPECT_EQ(settings->windowTitle(), QStringLiteral("Impostazioni")) << "Italian only";
    // Rejecting the dialog lets its task finish, which the await on the next line depends on.
    settings->reject();
    test::await(std::move(settingsTask));
}

TEST_F(WindowTest, LanguageDialogStoresTheChoiceAndMarksIt)
{
    startWindow();
    // Finds the option that carries the check mark and returns its index, or -1 when no option has
    // one, so a lost mark shows up as a mismatch with the expected index.
    const auto markedOption = [](ui::LanguageDialog *dialog) {
        for (int i = 0; i < dialog->options().size(); ++i) {
            for (const QLabel *label : dialog->options().at(i)->findChildren<QLabel *>()) {
                if (label->text() == QStringLiteral("\u2713"))
                    return i;
            }
        }
        return -1;
    };
    // Each step clicks one option and names the value stored under ui_locale and the language that
    // results. The marks expected on opening are 0, 2 and 1: first the default, then the option
    // clicked in the step before.
    const struct
    {
        int option;
        const char *stored;
        bool italian;
    } steps[] = {{2, "en", false}, {1, "it", true}, {0, "", false}};
    int expectedMark = 0; // nothing stored yet: following the system
    for (const auto &step : steps) {
        SCOPED_TRACE(step.stored);
        auto task = window->showLanguageDialog();
        auto *dialog = waitForTopLevel<ui::LanguageDialog>(QStringLiteral("languageDialog"));
        // The dialog is also looked for as a child of the window, in case the search among
        // top-level widgets did not return it.
        if (!dialog)
            dialog = window->findChild<ui::LanguageDialog *>(QStringLiteral("languageDialog"));
        ASSERT_NE(dialog, nullptr);
        ASSERT_EQ(dialog->options().size(), 3);
        EXPECT_EQ(markedOption(dialog), expectedMark);
        QTest::mouseClick(dialog->options().at(step.option), Qt::LeftButton);
        // Awaited before the store is read, so that the choice has been dealt with and the dialog
        // is gone before the next step opens another.
        test::await(std::move(task));
        EXPECT_EQ(test::await(core->prefs()->getString(QStringLiteral("ui_locale"))),
                  std::optional<QString>(QString::fromLatin1(step.stored)));
        // The system says English: following it is English.
        EXPECT_EQ(AppLocalizations::current().isItalian(), step.italian);
        expectedMark = step.option;
    }
}

// The dialog is built directly on the core and never shown. Its controls still work, and each
// change is checked without any confirming step such as an OK button.
TEST_F(WindowTest, SettingsRowsStoreAtOnce)
{
    startWindow();
    ui::SettingsDialog settings(*core);

    // Warning days stay within 1 to 60.
    core->volumeAlerts().setWarnDays(60);
    // The value was changed behind the dialog's back, so rebuild() is needed for the buttons to
    // take up the new limits.
    settings.rebuild();
    EXPECT_FALSE(settings.plusButton()->isEnabled());
    EXPECT_TRUE(settings.minusButton()->isEnabled());
    core->volumeAlerts().setWarnDays(1);
    settings.rebuild();
    EXPECT_FALSE(settings.minusButton()->isEnabled());
    EXPECT_TRUE(settings.plusButton()->isEnabled());
    core->volumeAlerts().setWarnDays(59);
    settings.rebuild();
    // From 59 one click gives 60, the upper limit. No rebuild() follows: after its own click the
    // dialog has to update the label and switch the plus button off by itself.
    QTest::mouseClick(settings.plusButton(), Qt::LeftButton);
    EXPECT_EQ(core->volumeAlerts().state().backupWarnDays, 60);
    EXPECT_EQ(settings.daysLabel()->text(), QStringLiteral("60"));
    EXPECT_FALSE(settings.plusButton()->isEnabled());
    // The state in memory changes with the click, but the preference may be written a little
    // later, so the store is polled.
    EXPECT_TRUE(QTest::qWaitFor([&]() {
        return test::await(core->prefs()->getInt(QStringLiteral("backup_warn_days"))) == std::optional<qint64>(60);
    }));

    // Start at log-on follows the autostart entry.
    const QString autostart = profile.homeDir() + QStringLiteral("/.config/autostart/ombrisca.desktop");
    // The first click creates the desktop entry and the second removes it, both before the click
    // returns, so nothing is polled. The path lies in the home directory of the test profile.
    EXPECT_FALSE(settings.startupSwitch()->isChecked());
    QTest::mouseClick(settings.startupSwitch(), Qt::LeftButton);
    EXPECT_TRUE(QFile::exists(autostart));
    EXPECT_TRUE(settings.startupSwitch()->isChecked());
    QTest::mouseClick(settings.startupSwitch(), Qt::LeftButton);
    EXPECT_FALSE(QFile::exists(autostart));
    EXPECT_FALSE(settings.startupSwitch()->isChecked());

    // The map key: 32 lowercase hexadecimal characters, or nothing.
    const QString good = QStringLiteral("0123456789abcdef0123456789abcdef");
    // The cases share one store and their order matters: the first saves the key, the next four
    // must leave it as it is, and the last removes it. Blanks and a line break around a good key
    // are trimmed, but upper case is refused rather than converted.
    const struct
    {
        QString entered;
        std::optional<QString> stored; // what the store holds afterwards
    } keys[] = {
        {QStringLiteral("  ") + good + QStringLiteral("\n"), good},
        {good.toUpper(), good},                            // refused: kept as it was
        {good.left(31), good},                             // refused
        {good + QStringLiteral("0"), good},                // refused
        {QStringLiteral("0123456789abcdeg0123456789abcdef"), good}, // refused
        {QString(), std::nullopt},                         // removed
    };
    for (const auto &k : keys) {
        SCOPED_TRACE(k.entered.toStdString());
        // The text returned is for the user and is never empty in these cases: saving, refusing
        // and removing each say something.
        const QString message = settings.saveMapKey(k.entered);
        EXPECT_FALSE(message.isEmpty());
        EXPECT_TRUE(QTest::qWaitFor(
            [&]() { return test::await(core->prefs()->getString(QStringLiteral("map_service_key"))) == k.stored; }));
    }
    // Here an empty text means that the key has no problem, the opposite of saveMapKey(), which
    // also has something to say on success.
    EXPECT_TRUE(ui::SettingsDialog::mapKeyProblem(good).isEmpty());
    EXPECT_TRUE(ui::SettingsDialog::mapKeyProblem(good.toUpper()).contains(QLatin1String("32 lowercase")));
    // The key is masked on screen like a password.
    EXPECT_EQ(settings.mapKeyField()->echoMode(), QLineEdit::Password);
}

// Enter in the key field saves the field, never closes the dialog; an entry
// that cannot be saved says so under the field and leaves the store alone.
TEST_F(WindowTest, EnterInTheKeyFieldSavesItAndNeverClosesTheDialog)
{
    startWindow();
    auto settingsTask = window->showSettingsDialog();
    auto *settings = window->findChild<ui::SettingsDialog *>(QStringLiteral("settingsDialog"));
    ASSERT_NE(settings, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&]() { return settings->isVisible(); }));
    // In a Qt dialog, push buttons are auto-default unless told otherwise, and Enter in a line
    // edit then clicks one of them. A single button left that way could close the dialog or start
    // something else.
    for (const QPushButton *button : settings->findChildren<QPushButton *>())
        EXPECT_FALSE(button->isDefault() || button->autoDefault()) << button->text().toStdString();

    // Reads the store afresh on each call, so it shows what was really saved and not what the
    // field holds.
    const auto storedKey = [&]() { return test::await(core->prefs()->getString(QStringLiteral("map_service_key"))); };
    const QString good = QStringLiteral("0123456789abcdef0123456789abcdef");
    QLineEdit *field = settings->mapKeyField();
    QLabel *message = settings->mapKeyMessage();

    // A bad key: said while typing, said again on Enter; nothing is stored.
    QTest::keyClicks(field, QStringLiteral("0123abc"));
    // Visible relative to the dialog: typing alone must bring up the message, before Enter is
    // pressed.
    EXPECT_TRUE(message->isVisibleTo(settings));
    EXPECT_TRUE(message->text().startsWith(QStringLiteral("Invalid key: not saved."))) << message->text().toStdString();
    // Qt has separate codes for the main Enter key and the one on the number pad, so both are
    // tried. The short wait gives a wrongly triggered close time to happen before the checks.
    for (const Qt::Key enter : {Qt::Key_Return, Qt::Key_Enter}) {
        QTest::keyClick(field, enter);
        QTest::qWait(50);
        EXPECT_TRUE(settings->isVisible());
        EXPECT_TRUE(message->text().startsWith(QStringLiteral("Invalid key: not saved.")));
        // The message states the length found: "0123abc" has 7 characters where 32 are needed.
        EXPECT_TRUE(message->text().contains(QStringLiteral("has 7"))) << message->text().toStdString();
    }
    EXPECT_EQ(field->text(), QStringLiteral("0123abc")) << "left to be corrected";
    EXPECT_EQ(storedKey(), std::nullopt);

    // A good key: not saved until Enter, saved on it, and the dialog stays.
    field->clear();
    // Typed key by key, so the check runs on each partial entry too; the message compared below is
    // the one left after the 32nd character.
    QTest::keyClicks(field, good);
    EXPECT_EQ(message->text(), QStringLiteral("Valid key, not saved yet: press Enter or Save."));
    EXPECT_EQ(storedKey(), std::nullopt);
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_TRUE(settings->isVisible());
    EXPECT_EQ(message->text(), QStringLiteral("Key saved."));
    // The message changes on Enter at once, while the write may finish later, hence the polling.
    EXPECT_TRUE(QTest::qWaitFor([&]() { return storedKey() == std::optional<QString>(good); }));

    // Spoiling it and closing keeps the saved key; "Close" still closes.
    QTest::keyClick(field, Qt::Key_Backspace);
    // One character removed leaves 31, so the field is invalid again. The stored key must not
    // follow the field.
    EXPECT_TRUE(message->text().startsWith(QStringLiteral("Invalid key: not saved.")));
    QPushButton *close = nullptr;
    for (QPushButton *button : settings->findChildren<QPushButton *>()) {
        if (button->text() == QStringLiteral("Close"))
            close = button;
    }
    ASSERT_NE(close, nullptr);
    QTest::mouseClick(close, Qt::LeftButton);
    // The task ends only with the dialog, so getting past this line also shows that the button
    // closed it.
    test::await(std::move(settingsTask));
    EXPECT_EQ(storedKey(), std::optional<QString>(good));
}

// A pin whose file no application opens, or whose file is on no connected
// drive, tells the user in one short message and the log in one line; the
// desktop's opener is the real one, found on the PATH.
TEST_F(WindowTest, AFileThatCannotBeOpenedIsToldOnceInTheWindowAndTheLog)
{
    LogService::init(ensureAppDataDir);
    startWindow();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString photo = dir.filePath(QStringLiteral("foto.jpg"));
    QFile file(photo);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The content does not matter, since nothing here decodes the picture; the file only has to
    // exist under the path stored below.
    file.write("\xff\xd8\xff\xe0 non proprio una foto");
    file.close();
    const QString hash = QStringLiteral("0123456789abcdef0123");
    // The name in the catalogue differs from the name on disk on purpose: the messages below say
    // "Al mare.jpg", not "foto.jpg", which shows that the user is told the catalogue's name.
    const auto inserted = test::await(core->db()->execute(
        QStringLiteral("INSERT INTO files (hash, name, size, media_type) VALUES (?, ?, 20, 0)"),
        sql::params(hash, QStringLiteral("Al mare.jpg"))));
    // Ties a place on disk to the file through the id just inserted; the test later opens it by
    // hash and expects the opener to receive this path.
    test::await(core->db()->execute(
        QStringLiteral("INSERT INTO copies (file_id, device_id, path, status) VALUES (?, 'pc_local', ?, 1)"),
        sql::params(inserted.lastInsertId, photo)));

    // A desktop that knows no application at all.
    const QString empty = dir.filePath(QStringLiteral("vuoto"));
    QDir().mkpath(empty);
    // With the home and the XDG directories pointing at an empty folder, no desktop entry or list
    // of default applications can be found. These are named objects and not temporaries, because
    // each setting has to last to the end of the test.
    const test::ScopedEnv home("HOME", empty);
    const test::ScopedEnv dataHome("XDG_DATA_HOME", empty);
    const test::ScopedEnv dataDirs("XDG_DATA_DIRS", empty);
    const test::ScopedEnv configHome("XDG_CONFIG_HOME", empty);
    const test::ScopedEnv configDirs("XDG_CONFIG_DIRS", empty);

    // Openers on the PATH: none; GIO's; one that takes the file.
    const QString none = dir.filePath(QStringLiteral("nessuno"));
    QDir().mkpath(none);
    const QString gioOnly = dir.filePath(QStringLiteral("gio"));
    QDir().mkpath(gioOnly);
    // Looked up while the PATH is still the real one; inside the loop the PATH holds a single
    // folder of this test.
    const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
    // A link in a folder of its own offers gio without the other programs that sit beside it on
    // the system. Failing to make the link counts as not having gio.
    const bool haveGio = !gio.isEmpty() && QFile::link(gio, gioOnly + QStringLiteral("/gio"));
    const QString taking = dir.filePath(QStringLiteral("prende"));
    QDir().mkpath(taking);
    const QString taken = dir.filePath(QStringLiteral("aperto"));
    // Stands in for the desktop's opener and writes its first argument to a file the test can
    // read. Only %1 is filled in by arg(); the %s is left for the shell's printf. The shell is
    // named by its full path, as the PATH holds nothing but this folder.
    test::writeExecutable(taking + QStringLiteral("/xdg-open"),
                          QStringLiteral("#!/bin/sh\nprintf '%s' \"$1\" > '%1'\n").arg(taken).toUtf8());

    // The last case keeps the opener that works, so its message can only come from the missing
    // file. It has to stay last, because it deletes the photo the others need.
    const struct
    {
        const char *name;
        QString path;
        bool removeFile;
        const char *expected; // "" when nothing is said
    } cases[] = {
        {"no opener", none, false, "Cannot open Al mare.jpg: no application"},
        {"GIO, no application", gioOnly, false, "Cannot open Al mare.jpg: no application"},
        {"an opener that takes it", taking, false, ""},
        {"file gone", taking, true, "Cannot open Al mare.jpg: file not found"},
    };
    auto *shown = window->findChild<QLabel *>(QStringLiteral("shortMessage"));
    ASSERT_NE(shown, nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.path == gioOnly && !haveGio) {
            std::fprintf(stderr, "gio is not installed: the case with the real opener is left out\n");
            continue;
        }
        // Set anew in each round and bound to it, so one case cannot pass its opener on to the
        // next.
        const test::ScopedEnv path("PATH", c.path);
        if (c.removeFile)
            ASSERT_TRUE(QFile::remove(photo));
        // Repeated lines may be held back by the log, so they are flushed before the file is read.
        // A log that cannot be opened counts as having no lines.
        const auto logLines = []() {
            LogService::flushRepeats();
            QFile log(LogService::logPath().value_or(QString()));
            return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'))
                                                 : QStringList();
        };
        const qsizetype linesBefore = logLines().size();
        QSignalSpy told(&core->mapLink(), &geo::MapLink::shortMessage);
        test::await(core->mapLink().openFileById(hash));

        // A log ending in a line break splits into one empty last piece, which is where the next
        // line goes. For example "a\nb\n" gives 3 pieces; once "c\n" is added, mid(2) starts at
        // "c". Without the -1 the first new line would be missed.
        const QStringList newLines = logLines().mid(linesBefore - 1);
        // Counts the lines that hold the text, so a text appearing twice in one line counts once.
        const auto count = [&](const QString &text) {
            return std::count_if(newLines.cbegin(), newLines.cend(), [&](const QString &l) { return l.contains(text); });
        };
        // Holds in all the cases: a file that will not open is an everyday event and must not
        // leave these longer entries in the log.
        EXPECT_EQ(count(QStringLiteral("STACK:")) + count(QStringLiteral("  Qt: ")), 0) << newLines.join('\n').toStdString();
        if (*c.expected) {
            ASSERT_EQ(told.count(), 1);
            // The text is checked twice, as the signal carries it and as the window's label shows
            // it, so a broken connection between the two would be noticed.
            EXPECT_EQ(told.at(0).at(0).toString(), QString::fromUtf8(c.expected));
            EXPECT_EQ(shown->text(), QString::fromUtf8(c.expected));
            EXPECT_TRUE(shown->isVisible());
            // The log line is in Italian even though the message to the user is in English.
            EXPECT_EQ(count(QStringLiteral("Impossibile aprire")), 1) << newLines.join('\n').toStdString();
        } else {
            EXPECT_EQ(told.count(), 0);
            EXPECT_EQ(count(QStringLiteral("Impossibile aprire")), 0) << newLines.join('\n').toStdString();
            // The opener is a separate program and may still be running when openFileById() is
            // done, so its output is waited for.
            EXPECT_TRUE(QTest::qWaitFor([&]() { return QFileInfo::exists(taken); }));
            QFile opened(taken);
            ASSERT_TRUE(opened.open(QIODevice::ReadOnly));
            EXPECT_EQ(QString::fromUtf8(opened.readAll()), photo);
        }
    }
}

TEST_F(WindowTest, PairingShowsTheNoticeOnceThenTheCodeAndClosesOnTheSignal)
{
    QTemporaryDir temp;
    // Set before the window starts, so that what goes to the temporary directory lands in a folder
    // of this test. The folder is declared first and therefore outlives the setting.
    test::ScopedEnv tmpdir("TMPDIR", temp.path());
    startWindow();
    const QString marker = QDir(profile.dataDir()).filePath(QStringLiteral("onboarding_shown.flag"));

    // The notice closed without accepting: no pairing, asked again next time.
    auto declined = window->openPairingDialog();
    auto *notice = waitForTopLevel<ui::OnboardingDialog>(QStringLiteral("onboardingDialog"));
    ASSERT_NE(notice, nullptr);
    // Closing the notice ends the whole task: no marker is written and no code is issued, which is
    // why the first round below meets the notice again.
    notice->reject();
    test::await(std::move(declined));
    EXPECT_FALSE(QFile::exists(marker));
    EXPECT_FALSE(core->phoneIdentity.pairingCodes.hasPending());

    // The second round relies on the marker left by the first: no notice is answered there, so the
    // pairing dialog has to appear directly.
    for (const bool firstTime : {true, false}) {
        SCOPED_TRACE(firstTime ? "notice accepted" : "notice already accepted");
        auto pairing = window->openPairingDialog();
        if (firstTime) {
            auto *again = waitForTopLevel<ui::OnboardingDialog>(QStringLiteral("onboardingDialog"));
            ASSERT_NE(again, nullptr);
            QTest::mouseClick(again->proceedButton(), Qt::LeftButton);
        }
        auto *dialog = waitForTopLevel<ui::PairingDialog>(QStringLiteral("pairingDialog"));
        ASSERT_NE(dialog, nullptr);
        // The marker must be there by the time the code is shown, not only after pairing has
        // succeeded.
        EXPECT_TRUE(QFile::exists(marker));
        const QString code = dialog->codeLabel()->text();
        // Six digits without a leading zero, so 100000 to 999999: "012345" would not pass.
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[1-9][0-9]{5}$")).match(code).hasMatch()) << code.toStdString();
        EXPECT_TRUE(core->phoneIdentity.pairingCodes.hasPending());

        // A phone presented the code: the signal closes the dialog.
        QFile signal(phonelink::pairedSignalPath());
        // Creating the file is the signal. Nothing clicks in the dialog, so the await below can
        // only end because the dialog noticed the file.
        ASSERT_TRUE(signal.open(QIODevice::WriteOnly));
        signal.write("ok");
        signal.close();
        test::await(std::move(pairing));
        // The dialog has to remove the signal file, or the next pairing would find the old one and
        // close at once.
        EXPECT_FALSE(QFile::exists(phonelink::pairedSignalPath()));
        // Only the file was written here and nobody has presented the code, so it is still
        // pending: closing the dialog does not withdraw it.
        EXPECT_EQ(core->phoneIdentity.pairingCodes.present(code), phonelink::PairingCodes::Presentation::Accepted);
    }
}

} // namespace

namespace {

// Walks through the parts of the window in turn by changing the core's state and reading the
// widgets. The parts build on each other, so each one puts back what would disturb the next.
TEST_F(WindowTest, TopBarBodyAndRowsFollowTheState)
{
    startWindow();
    QApplication::processEvents();
    auto *home = window->findChild<QToolButton *>(QStringLiteral("home"));
    auto *counter = window->findChild<QLabel *>(QStringLiteral("counter"));
    ASSERT_TRUE(home && counter);
    EXPECT_FALSE(home->isVisible()) << "plain home view";
    EXPECT_FALSE(window->mapArea()->isVisible());
    EXPECT_EQ(counter->text(), QStringLiteral("0 files · 0 pins"));
    setCurrentLanguage(QStringLiteral("it"));
    // The label found before the switch is read again after it: changing the language must alter
    // the text in place, not replace the widget.
    EXPECT_EQ(counter->text(), QStringLiteral("0 file · 0 pin"));
    setCurrentLanguage(QStringLiteral("en"));

    // Without the map's browser the map button explains, and nothing moves.
    ASSERT_FALSE(core->view().webView2Available);
    window->findChild<QToolButton *>(QStringLiteral("map"))->click();
    EXPECT_TRUE(waitForTopLevel<QMessageBox>(QStringLiteral("mapUnavailable")));
    EXPECT_FALSE(core->view().showMapPanel);
    // The message box is closed by hand so that it does not stay open over the rest of the test.
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->objectName() == QLatin1String("mapUnavailable"))
            w->close();
    }

    // The map shown: the side panel narrows beside it, the home button comes.
    core->view().showMapPanel = true;
    // Setting the field alone tells nobody; the widgets follow on notify(). The layout then
    // settles in processEvents(), before the width is measured.
    core->view().notify();
    QApplication::processEvents();
    EXPECT_TRUE(home->isVisible());
    EXPECT_TRUE(window->mapArea()->isVisible());
    EXPECT_EQ(window->sidePanel()->width(), 440);
    // The home button itself changes the view state and hides again, with no notify() from the
    // test.
    home->click();
    EXPECT_FALSE(core->view().showMapPanel);
    EXPECT_FALSE(home->isVisible());

    // "Make safe" waits for a backup volume.
    auto *makeSafe = window->findChild<QPushButton *>(QStringLiteral("makeSafe"));
    ASSERT_TRUE(makeSafe);
    EXPECT_EQ(makeSafe->text(), QStringLiteral("Make safe"));
    EXPECT_FALSE(makeSafe->isEnabled());
    // The button follows this flag alone; no volume is registered here.
    core->backup().hasBackupVolume = true;
    core->backup().notify();
    EXPECT_TRUE(makeSafe->isEnabled());

    // A row per activity.
    core->backup().running = true;
    core->backup().processed = 3;
    core->backup().total = 8;
    core->scanProgress().setVolumeName(QStringLiteral("Foto"));
    core->scanProgress().setFilesDone(120);
    core->scanProgress().setFilesWritten(80);
    core->scanProgress().setRunning(true);
    core->backup().notify();
    // 3 of 8 is 37.5 percent, shown rounded as 38.
    EXPECT_EQ(window->findChild<QLabel *>(QStringLiteral("backupRowText"))->text(), QStringLiteral("Backup: 3 / 8  (38%)"));
    EXPECT_EQ(window->findChild<QLabel *>(QStringLiteral("scanRowText"))->text(),
              QStringLiteral("Scanning volume Foto... 120 positions\n80 copies written to the database"));
    // Stop only asks for the cancellation. The scan still counts as running until
    // setRunning(false), so the test ends it itself.
    window->findChild<QPushButton *>(QStringLiteral("scanRowStop"))->click();
    EXPECT_TRUE(core->scanProgress().cancelRequested());
    core->backup().running = false;
    core->scanProgress().setRunning(false);
    core->backup().notify();
    EXPECT_FALSE(window->findChild<QWidget *>(QStringLiteral("backupRow"))->isVisible());

    // The countdown before thumbnails are made by themselves, and its link
    // that calls it off.
    thumbs::ThumbProgress &thumbs = core->thumbCache().progress();
    thumbs.setAutoCountdown(2);
    ASSERT_TRUE(window->findChild<QWidget *>(QStringLiteral("thumbRow"))->isVisible());
    EXPECT_EQ(window->findChild<QLabel *>(QStringLiteral("thumbRowText"))->text(),
              QStringLiteral("Generazione miniature in partenza fra 2 s…"));
    // During the countdown there is nothing to stop yet, so the row offers calling it off instead.
    EXPECT_FALSE(window->findChild<QPushButton *>(QStringLiteral("thumbRowStop"))->isVisible());
    window->findChild<QPushButton *>(QStringLiteral("thumbRowNotNow"))->click();
    EXPECT_EQ(thumbs.autoCountdown(), 0);
    EXPECT_FALSE(window->findChild<QWidget *>(QStringLiteral("thumbRow"))->isVisible());
    // The numbers are set before the run starts, so the first text already has them; changes made
    // during a run may be shown later.
    thumbs.setPregenProgress(5, 20);
    thumbs.setPregenRunning(true);
    EXPECT_EQ(window->findChild<QLabel *>(QStringLiteral("thumbRowText"))->text(), QStringLiteral("Thumbnails 5/20"));
    EXPECT_FALSE(window->findChild<QPushButton *>(QStringLiteral("thumbRowStartNow"))->isVisible());
    thumbs.setPregenRunning(false);

    // The alert reset is offered only while there is an alert.
    const auto menuKeys = [&]() {
        QStringList keys;
        for (QAction *action : window->topBar()->toolsMenu()->actions())
            keys << action->objectName();
        // Actions without an object name have no key and are dropped, so that only named entries
        // are compared.
        keys.removeAll(QString());
        return keys;
    };
    // The whole list in its order, so an entry added to the menu, removed or moved must be changed
    // here too.
    EXPECT_EQ(menuKeys(), (QStringList{"pair", "usb", "import_usb", "index_folder", "scan", "thumb", "db", "tags",
                                       "dupes", "integrity", "ghosts", "export_log", "mirror_folders", "language", "volumes", "quit"}));
    // The state is copied, changed in one field and set as a whole, which keeps the other values
    // as they were.
    volumes::VolumeAlerts::State alerts = core->volumeAlerts().state();
    alerts.staleVolumeCount = 1;
    core->volumeAlerts().setState(alerts);
    EXPECT_TRUE(menuKeys().contains(QStringLiteral("reset_alerts")));

    // Enter with only blanks does nothing, not even leave the volume browser.
    core->view().browserMode = true;
    core->view().notify();
    auto *search = window->topBar()->searchField();
    search->setText(QStringLiteral("   "));
    QTest::keyClick(search, Qt::Key_Return);
    EXPECT_TRUE(core->view().browserMode);
    // A real word does leave the volume browser, which shows that the blanks above were ignored on
    // purpose and not because Enter did nothing.
    search->setText(QStringLiteral("mare"));
    QTest::keyClick(search, Qt::Key_Return);
    EXPECT_FALSE(core->view().browserMode);
}

// The badge depends on two things, whether a count has been made and whether a scan is running,
// and the test moves through their combinations before it turns to the scan's row.
TEST_F(WindowTest, BadgeWaitsForTheCountAndAScanLeavesItsOutcome)
{
    // Before this run has counted, the badge claims nothing; start-up counts.
    writeAgreementFlag(profile);
    create(true);
    QSignalSpy finished(core.get(), &Ombrisca::startupFinished);
    window->show();
    auto *badge = window->findChild<QLabel *>(QStringLiteral("unsafeBadge"));
    ASSERT_TRUE(badge);
    EXPECT_FALSE(core->counts().unsafeKnown());
    EXPECT_EQ(badge->text(), QStringLiteral("…"));
    ASSERT_TRUE(finished.wait(10000));
    // The count may come in after start-up has reported its end, so it is polled separately.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return core->counts().unsafeKnown(); }, 5000));
    EXPECT_TRUE(badge->text().endsWith(QStringLiteral("All files safe!"))) << badge->text().toStdString();
    // A nought counted before a scan that is bringing files in is no news.
    core->scanProgress().setRunning(true);
    // A count of zero is hidden only while the scan runs; afterwards the same count is shown again
    // without being made anew.
    EXPECT_EQ(badge->text(), QStringLiteral("…"));
    core->scanProgress().setRunning(false);
    EXPECT_TRUE(badge->text().endsWith(QStringLiteral("All files safe!"))) << badge->text().toStdString();
    core->counts().setUnsafeCount(4);
    EXPECT_TRUE(badge->text().endsWith(QStringLiteral("4 files not yet saved"))) << badge->text().toStdString();

    // The scan's row gives way to what the scan did, for a while.
    volumes::ScanProgress &scan = core->scanProgress();
    scan.setRunning(true);
    scan.setRunning(false);
    auto *row = window->findChild<QWidget *>(QStringLiteral("scanRow"));
    EXPECT_FALSE(row->isVisible());
    volumes::ScanTotals totals;
    totals.add({.written = 12, .removed = 3});
    // The outcome stays for 300 ms. It is text only, so the row comes back without its Stop button
    // and then hides by itself.
    scan.showOutcome(totals.text(), 300);
    EXPECT_TRUE(row->isVisible());
    EXPECT_EQ(window->findChild<QLabel *>(QStringLiteral("scanRowText"))->text(), QStringLiteral("✓ 12 new files, 3 removed"));
    EXPECT_FALSE(window->findChild<QPushButton *>(QStringLiteral("scanRowStop"))->isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&]() { return !row->isVisible(); }, 3000));
}

// Sets up the widest contents for the narrowest window: six-digit counts, the home button shown
// and both languages, since the length of the texts differs.
TEST_F(WindowTest, TopBarFitsTheSmallestWindowInBothLanguages)
{
    startWindow();
    window->resize(900, 600);
    core->view().showMapPanel = true; // the home button shows too
    core->counts().setTotalFiles(123456);
    core->counts().setUnsafeCount(123456);
    core->view().notify();
    for (const char *language : {"it", "en"}) {
        SCOPED_TRACE(language);
        setCurrentLanguage(QString::fromLatin1(language));
        QApplication::processEvents();
        // Contents that need more room could force the window wider, and the checks below would
        // then pass at a width that is not the smallest.
        ASSERT_EQ(window->width(), 900);
        // The controls of the bar's first line, left to right: none may
        // overlap another or leave the bar.
        QList<QWidget *> controls;
        for (QWidget *child : window->topBar()->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
            // The first line is told by position, a top edge above 30 pixels. The activity rows
            // are left out by the ending of their names.
            if (child->isVisible() && child->geometry().top() < 30 && !child->objectName().endsWith(QLatin1String("Row")))
                controls << child;
        }
        std::sort(controls.begin(), controls.end(), [](QWidget *a, QWidget *b) { return a->x() < b->x(); });
        // A guard for the filter: if it matched too little, the loop below would check next to
        // nothing and still pass.
        ASSERT_GE(controls.size(), 8);
        for (qsizetype i = 0; i < controls.size(); ++i) {
            const QRect r = controls[i]->geometry();
            EXPECT_GE(r.left(), 0) << controls[i]->objectName().toStdString();
            // QRect::right() is the last pixel inside the rectangle, left + width - 1, so the
            // bar's own last pixel is width - 1.
            EXPECT_LE(r.right(), window->topBar()->width() - 1) << controls[i]->objectName().toStdString();
            // Compares with the neighbour to the left. A control at 10 that is 20 wide has its
            // right at 29, so the next may start at 33 at the earliest, leaving three free pixels.
            if (i > 0)
                EXPECT_GE(r.left() - controls[i - 1]->geometry().right(), 4)
                    << controls[i - 1]->objectName().toStdString() << " touches " << controls[i]->objectName().toStdString();
        }
    }
}

TEST_F(WindowTest, MakeSafeWithNothingToCopySaysSo)
{
    startWindow();
    const QString folder = profile.root() + QStringLiteral("/disk/Backup");
    QDir().mkpath(folder);
    // Registers a backup volume whose folder exists, while the catalogue has no files, so there is
    // a target but nothing to copy to it.
    const qint64 id = test::await(core->volumeRegistry().registerVolume({.label = QStringLiteral("Backup"),
                                                                         .rootPath = QStringLiteral("/"),
                                                                         .scanFrom = profile.root() + QStringLiteral("/disk"),
                                                                         .serial = QStringLiteral("BK"),
                                                                         .type = 1,
                                                                         .backupPath = folder,
                                                                         .isBackup = true}));
    ASSERT_GT(id, 0);
    // Started and not awaited: the run goes on until its message has been read, and the test has
    // to answer that message below.
    core->windowActions().makeSafe();
    auto *box = waitForTopLevel<QMessageBox>(QStringLiteral("nothingToCopy"));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Nessun file da copiare"));
    EXPECT_EQ(box->text(), QStringLiteral("Tutti i file sono già presenti sul disco backup."));
    // The map is hidden behind the message, and shows again once it is read
    // (which is also when the backup run ends).
    EXPECT_TRUE(core->view().mapHidden);
    box->accept();
    EXPECT_TRUE(QTest::qWaitFor([&]() { return !core->view().mapHidden; }, 3000));
}

// Runs a real scan over 1500 small files and compares two counts: progress changes may grow with
// the files, full redraws of the bar may not.
TEST_F(WindowTest, ScanProgressRedrawsItsRowNotTheWholeBar)
{
    startWindow();
    QTemporaryDir disk;
    constexpr int kFiles = 1500;
    for (int i = 0; i < kFiles; ++i) {
        // The number is padded to four digits, f0000.jpg to f1499.jpg, and each file gets bytes of
        // its own, so no two have the same content.
        QFile file(disk.filePath(QStringLiteral("f%1.jpg").arg(i, 4, 10, QLatin1Char('0'))));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("bytes of file ") + QByteArray::number(i));
    }
    const qint64 id = test::await(core->volumeRegistry().registerVolume(
        {.label = QStringLiteral("Disco"), .rootPath = QStringLiteral("/"), .scanFrom = disk.path(), .type = 1}));

    volumes::ScanProgress &scan = core->scanProgress();
    QSignalSpy ticks(&scan, &volumes::ScanProgress::progressChanged);
    const int redrawsBefore = window->topBar()->fullRedraws();
    // scanVolumeFiles() is called directly, so the test itself marks the start and the end of the
    // run around it.
    scan.setRunning(true);
    const volumes::ScanResult result = test::await(core->volumeScanner().scanVolumeFiles(id, disk.path(), 1, true));
    // Read before the run is marked as ended, because the row gives up its text or hides after
    // that.
    const QString row = window->findChild<QLabel *>(QStringLiteral("scanRowText"))->text();
    scan.setRunning(false);

    EXPECT_EQ(result.handled, kFiles);
    EXPECT_TRUE(row.contains(QStringLiteral("%1 copies written").arg(kFiles))) << row.toStdString();
    // One progress change every hundred files and every batch written; the
    // bar itself is redrawn when the scan starts and ends.
    EXPECT_GE(ticks.count(), kFiles / 100);
    EXPECT_LE(window->topBar()->fullRedraws() - redrawsBefore, 4) << ticks.count() << " progress changes";
}

// Counts that change quickly are shown at intervals, but the last one must always arrive, even
// when no further change follows to push it out.
TEST_F(WindowTest, ThumbnailCountsRedrawTheirRowAFewTimesASecond)
{
    startWindow();
    thumbs::ThumbProgress &thumbs = core->thumbCache().progress();
    const auto rowText = [&]() { return window->findChild<QLabel *>(QStringLiteral("thumbRowText"))->text(); };
    thumbs.setPregenProgress(0, 2000);
    thumbs.setPregenRunning(true);
    EXPECT_EQ(rowText(), QStringLiteral("Thumbnails 0/2000"));
    // A walk over files whose thumbnails are there counts thousands a
    // second; each shown count would compose the whole window again.
    for (int done = 1; done <= 2000; ++done)
        thumbs.setPregenProgress(done, 2000);
    // The loop above never returned to the event loop, so the label still shows an earlier count.
    // If the final one were here already, each change would have been drawn.
    EXPECT_NE(rowText(), QStringLiteral("Thumbnails 2000/2000"));
    // No more changes are made from here on: the pending count has to appear by itself within a
    // second.
    EXPECT_TRUE(QTest::qWaitFor([&]() { return rowText() == QStringLiteral("Thumbnails 2000/2000"); }, 1000))
        << rowText().toStdString();
    thumbs.setPregenRunning(false);
}

TEST_F(WindowTest, ScanQuestionLeftAloneFindsNewFiles)
{
    ui::ScanModeDialog dialog;
    // Not yet on screen: the three seconds have not begun.
    QTest::qWait(1200);
    // The dialog exists but is not open, so even after 1.2 seconds the countdown is untouched and
    // there is no answer.
    EXPECT_EQ(dialog.secondsLeft(), 3);
    EXPECT_FALSE(dialog.answer());
    // open() returns at once, unlike exec(), so the test can watch the countdown from outside.
    dialog.open();
    EXPECT_EQ(dialog.findChild<QLabel *>(QStringLiteral("countdown"))->text(),
              QStringLiteral("Auto-start in 3 seconds..."));
    ASSERT_TRUE(QTest::qWaitFor([&]() { return !dialog.isVisible(); }, 6000));
    // The answer is now present and false, which is not the same as the missing answer above;
    // comparing with an optional tells the two apart.
    EXPECT_EQ(dialog.answer(), std::optional<bool>(false));

    ui::ScanModeDialog chosen;
    chosen.open();
    // A click answers at once, without waiting for the countdown.
    chosen.findChild<QPushButton *>(QStringLiteral("all"))->click();
    EXPECT_EQ(chosen.answer(), std::optional<bool>(true));
}

// Escape while a file waits for its click on the map ends that wait; a
// window without a map offers no placing in the detail.
TEST_F(WindowTest, EscapeEndsAPlacingOnTheMapFirst)
{
    startWindow();
    geo::Geotagger &tagger = core->geotagger();
    tagger.startGeotag(QStringLiteral("h1"), QStringLiteral("IMG_1.jpg"));
    ASSERT_TRUE(tagger.state().mode);
    // Sent to the window itself, as the user would press it with no field in focus. Both the mode
    // and the remembered hash have to be cleared.
    QTest::keyClick(window.get(), Qt::Key_Escape);
    EXPECT_FALSE(tagger.state().mode);
    EXPECT_FALSE(tagger.state().hash);

    // Only the fields set here are filled in; the pin need not exist in the catalogue for the
    // detail to open.
    auto pin = std::make_shared<geo::PhotoPin>();
    pin->id = QStringLiteral("h1");
    pin->name = QStringLiteral("IMG_1.jpg");
    pin->path = QStringLiteral("Trip/IMG_1.jpg");
    core->windowActions().openDetail(pin);
    auto *place = window->findChild<QPushButton *>(QStringLiteral("geotagFile"));
    ASSERT_NE(place, nullptr);
    // isHidden() is true only when the button itself was hidden. isVisible() would also be false
    // because of a hidden parent and would prove less.
    EXPECT_TRUE(place->isHidden());
}

} // namespace
