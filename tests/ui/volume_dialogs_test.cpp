/*
 * Opens the drive and volume dialogs over a real main window, works them with simulated clicks and
 * keys, and checks their answers, texts, database effects and the hidden state of the map. A test
 * starts a prompt as a QCoro task, which runs at once until it has to wait for the user, then
 * finds the visible dialog by object name, acts on it, and only then awaits the task for its
 * result. Awaiting before acting would leave nobody to answer the dialog. The fixture swaps the
 * folder picker for a scripted answer and records where it would have opened. The indexing and
 * manager tests also read the catalogue back with SQL, so what the dialogs show and what is stored
 * are checked separately.
 */
#include "core/safety/volume_manager.h"
#include "core/volumes/folder_indexer.h"
#include "core/volumes/user_prompts.h"
#include "ui/theme.h"
#include "ui/volume_manager_dialog.h"
#include "window_fixture.h"

#include <QCheckBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

using namespace ombrisca;
using test::await;
using test::waitForTopLevel;

namespace {

// Where the dialogs' pictures go when OMBRISCA_TEST_SCREENSHOTS names a
// folder (to be looked at); nothing is written otherwise.
void snap(QWidget *widget, const QString &name)
{
    // The variable is read at each call, and a null widget is let through without a failure, since
    // pictures are an extra and not part of what a test proves.
    const QString dir = qEnvironmentVariable("OMBRISCA_TEST_SCREENSHOTS");
    if (dir.isEmpty() || !widget)
        return;
    QTest::qWait(150); // drawn once at its size
    QDir().mkpath(dir);
    // The language is part of the name, as in drive_dialog_it.png and drive_dialog_en.png, so the
    // second pass of the two-language test does not overwrite the pictures of the first.
    widget->grab().save(QDir(dir).filePath(QStringLiteral("%1_%2.png").arg(name, currentLanguage())));
}

// Texts come in the order of the object tree, unsorted, so comparing the list with an expected one
// checks the order of the buttons as well as their wording. Hidden buttons are skipped, which
// means the dialog must already be on screen: before that no child counts as visible and the list
// is empty.
QStringList buttonTexts(const QWidget &dialog)
{
    QStringList texts;
    for (const QPushButton *button : dialog.findChildren<QPushButton *>())
        if (button->isVisible())
            texts << button->text();
    return texts;
}

// Finds the button by object name, not by its text, so the same call works in both languages. A
// null dialog is reported here as a test failure, which lets callers pass the result of
// waitForTopLevel straight in. ASSERT leaves only this helper, however: the calling test goes on,
// so a caller that uses the dialog pointer itself has to check it first.
void click(QWidget *dialog, const QString &button)
{
    ASSERT_NE(dialog, nullptr);
    auto *b = dialog->findChild<QPushButton *>(button);
    ASSERT_NE(b, nullptr) << button.toStdString();
    QTest::mouseClick(b, Qt::LeftButton);
}

// Starts the window for each test and puts a scripted folder picker in it. A test sets pickAnswer
// before the action that opens the picker and reads pickedFrom afterwards. The picker keeps a
// pointer to the fixture, which holds because TearDown destroys the window while the fixture's
// members are still alive.
class VolumeDialogsUiTest : public test::WindowTest
{
protected:
    void SetUp() override
    {
        // The base class goes first: it resets the log and sets the language to English, and the
        // window has to be built after that for the English texts expected below.
        WindowTest::SetUp();
        startWindow();
        ui::WindowPrompts &prompts = window->prompts();
        // Stands in for the real picker, so no folder dialog opens that the test would have to
        // work. It finishes without suspending: the start folder is noted and the answer given in
        // the same step. The parameters are taken by value, so the coroutine owns them.
        prompts.pickFolder = [this](QString title, QString startAt) -> QCoro::Task<std::optional<QString>> {
            Q_UNUSED(title);
            pickedFrom << startAt;
            // A copy: the task's promise moves what it is given.
            co_return std::optional<QString>(pickAnswer);
        };
    }
    // The drive offered to askNewDrive. Its first field is the root, where the picker is expected
    // to open, and 3LL << 30 is 3,221,225,472 bytes, which the dialog text shows as "3 GB".
    UserPrompts::NewDrive disk() const
    {
        return {QStringLiteral("/media/anna/DISK"), QStringLiteral("DISK"), QStringLiteral("AB12"), 3LL << 30,
                1LL << 30, 3};
    }
    // A volume built in memory and not inserted in the database by these tests. The flag decides
    // which buttons the reconnect dialog offers: four for a backup volume, two for another. The
    // label supplies the title "Chiavetta connected".
    catalogue::Volume volume(bool backup) const
    {
        catalogue::Volume v;
        v.id = 4;
        v.label = QStringLiteral("Chiavetta");
        v.type = 3;
        v.isBackup = backup;
        // The first branch is spelled out as an optional because the two sides of ?: need a common
        // type, and a plain QString and nullopt have none.
        v.backupPath = backup ? std::optional<QString>(QStringLiteral("/Backup")) : std::nullopt;
        return v;
    }

    // Start folders in the order the picker was asked for; an empty list proves it was not opened.
    // Entries pile up, so a test that loops over cases has to clear it between them.
    QStringList pickedFrom;
    // What the picker returns; nullopt plays a picker closed without a choice.
    std::optional<QString> pickAnswer = QStringLiteral("/media/anna/DISK/Foto");
};

// Each button of the drive dialog gives its answer; the two that need a
// folder open the picker at the drive root (the main archive after its
// notice), and a picker closed without a choice leaves no folder.
TEST_F(VolumeDialogsUiTest, EachDriveDialogButtonGivesItsAnswer)
{
    using A = UserPrompts::NewDriveAnswer;
    // The "picked" column matters only for safetyCopy and mainArchive, since the other answers do
    // not reach the picker. The safetyCopy row with false shows that closing the picker does not
    // turn the answer into Cancel: the decision stays SafetyCopy and just carries no folder.
    const struct
    {
        const char *button; // "" the Escape key
        bool picked;        // the picker gives a folder
        A answer;
        bool folder;
    } cases[] = {
        {"cancel", true, A::Cancel, false},         {"", true, A::Cancel, false},
        {"ignore", true, A::Ignore, false},         {"safetyCopy", true, A::SafetyCopy, true},
        {"safetyCopy", false, A::SafetyCopy, false}, {"mainArchive", true, A::MainArchive, true},
        {"index", true, A::Index, false},           {"importHere", true, A::ImportHere, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.button);
        pickedFrom.clear();
        pickAnswer = c.picked ? std::optional<QString>(QStringLiteral("/media/anna/DISK/Foto")) : std::nullopt;
        // The task starts running on this call, so the dialog is already on its way while the test
        // holds the unfinished task. waitForTopLevel then runs the event loop until the dialog is
        // visible.
        QCoro::Task<UserPrompts::NewDriveDecision> asked = window->prompts().askNewDrive(disk());
        QDialog *dialog = waitForTopLevel<QDialog>(QStringLiteral("driveDialog"));
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(core->view().mapHidden);
        if (*c.button == '\0')
            QTest::keyClick(dialog, Qt::Key_Escape);
        else
            click(dialog, QString::fromLatin1(c.button));
        // Only the main archive puts a notice between the button and the picker. It has to be
        // answered with "open" before the await, or the task would still be waiting on it.
        if (c.answer == A::MainArchive) {
            QMessageBox *notice = waitForTopLevel<QMessageBox>(QStringLiteral("existingFolderNotice"));
            ASSERT_NE(notice, nullptr);
            EXPECT_TRUE(pickedFrom.isEmpty()) << "the notice comes before the picker";
            click(notice, QStringLiteral("open"));
        }
        const UserPrompts::NewDriveDecision decision = await(std::move(asked));
        EXPECT_EQ(decision.answer, c.answer);
        EXPECT_EQ(decision.folder, c.folder ? QStringLiteral("/media/anna/DISK/Foto") : QString());
        const bool needsFolder = c.answer == A::SafetyCopy || c.answer == A::MainArchive;
        // Comparing whole lists checks three things at once: the picker opened for these two
        // answers only, it opened a single time, and it started at the drive root. For the
        // safetyCopy row without a choice the entry is still expected, because the picker did
        // open.
        EXPECT_EQ(pickedFrom, needsFolder ? QStringList{QStringLiteral("/media/anna/DISK")} : QStringList());
        EXPECT_FALSE(core->view().mapHidden);
    }
}

// Left alone, the reconnect dialog answers by itself once its countdown
// runs out, and not before; a button or Escape ends it at once and the
// countdown with it. Its flag and the hidden map follow the dialog.
TEST_F(VolumeDialogsUiTest, TheReconnectDialogTimesOutUnlessAnswered)
{
    using R = UserPrompts::ReconnectAnswer;
    ui::WindowPrompts &prompts = window->prompts();
    // Short enough to let the two unanswered cases run out quickly, long enough to click a button
    // well before the end. It applies to this window's prompts, and each test has a window of its
    // own.
    prompts.reconnectTimeoutMs = 600;
    const struct
    {
        bool backup;
        const char *button; // "" left alone; "esc" the Escape key
        R answer;
    } cases[] = {
        {false, "", R::TimedOut},         {true, "", R::TimedOut},          {true, "backupOnly", R::BackupOnly},
        {true, "scanAndCopy", R::ScanAndCopy}, {false, "ignore", R::Ignore}, {false, "options", R::Options},
        {true, "esc", R::Ignore},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.button);
        // Started before the question is asked, so the measured time includes the whole countdown
        // and cannot come out shorter than it.
        QElapsedTimer clock;
        clock.start();
        QCoro::Task<R> asked = prompts.askReconnect(volume(c.backup), QStringLiteral("/media/anna/KEY"));
        QDialog *dialog = waitForTopLevel<QDialog>(QStringLiteral("reconnectDialog"));
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(prompts.reconnectDialogOpen());
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Chiavetta connected"));
        // The two backup actions are offered only for a backup volume; Ignore and Options stay in
        // both cases and in the same order.
        EXPECT_EQ(buttonTexts(*dialog), c.backup ? (QStringList{"Backup only", "Scan and copy", "Ignore", "Options..."})
                                                 : (QStringList{"Ignore", "Options..."}));
        const QString button = QString::fromLatin1(c.button);
        if (button == QLatin1String("esc"))
            QTest::keyClick(dialog, Qt::Key_Escape);
        else if (!button.isEmpty())
            click(dialog, button);
        // For the cases left alone this await is what lets the time pass: the event loop runs
        // until the countdown answers. For the others the answer has already been given.
        EXPECT_EQ(await(std::move(asked)), c.answer);
        // The limit is 590 and not 600 to leave 10 ms for timer rounding. The same limit seen from
        // the other side shows that an answered dialog ended through its button or Escape and did
        // not sit out the countdown.
        if (button.isEmpty())
            EXPECT_GE(clock.elapsed(), 590) << "not before its time";
        else
            EXPECT_LT(clock.elapsed(), 590);
        EXPECT_FALSE(prompts.reconnectDialogOpen());
        EXPECT_FALSE(core->view().mapHidden);
    }
    // An answered dialog's countdown never fires into the next one.
    QCoro::Task<R> asked = prompts.askReconnect(volume(true), QStringLiteral("/media/anna/KEY"));
    QDialog *dialog = waitForTopLevel<QDialog>(QStringLiteral("reconnectDialog"));
    // Uses up 400 of the first dialog's 600 ms, so about 200 ms would remain on its countdown if
    // the answer did not stop it.
    QTest::qWait(400);
    click(dialog, QStringLiteral("ignore"));
    EXPECT_EQ(await(std::move(asked)), R::Ignore);
    QCoro::Task<R> next = prompts.askReconnect(volume(true), QStringLiteral("/media/anna/KEY"));
    dialog = waitForTopLevel<QDialog>(QStringLiteral("reconnectDialog"));
    // 400 + 300 = 700 ms since the first dialog opened, past its 600, while the second one is only
    // about 300 ms into its own. If this dialog has closed by now, the old countdown did it.
    QTest::qWait(300); // past the first one's 600 ms
    ASSERT_TRUE(dialog && dialog->isVisible());
    // A different button from the first round, so a result left over from the earlier dialog could
    // not pass for this one.
    click(dialog, QStringLiteral("backupOnly"));
    EXPECT_EQ(await(std::move(next)), R::BackupOnly);
}

// Folder indexing through the window: the introduction, the picker, the
// name, then the rescan question the second time.
TEST_F(VolumeDialogsUiTest, IndexingAFolderTwiceAsksToRescanIt)
{
    const QString folder = profile.root() + QStringLiteral("/Viaggi");
    // A real JPEG, so that the scan started by the indexing has one file to catalogue; the count
    // of copies below relies on it.
    ASSERT_TRUE(test::writeFile(folder + QStringLiteral("/a.jpg"), test::jpegOf(Qt::red)));
    pickAnswer = folder;
    // Runs as far as the introduction and waits there. Everything up to the matching await happens
    // inside this one task, with the test answering its dialogs in turn.
    QCoro::Task<> first = core->folderIndexer().indexFolder();
    click(waitForTopLevel<QMessageBox>(QStringLiteral("indexIntroduction")), QStringLiteral("choose"));
    QDialog *naming = waitForTopLevel<QDialog>(QStringLiteral("volumeName"));
    ASSERT_NE(naming, nullptr);
    EXPECT_EQ(naming->findChild<QLabel *>(QStringLiteral("path"))->text(), QStringLiteral("Percorso: ") + folder);
    auto *name = naming->findChild<QLineEdit *>(QStringLiteral("name"));
    // The proposed name is the last part of the folder's path, and the field has the focus, so the
    // user can type over it straight away.
    EXPECT_EQ(name->text(), QStringLiteral("Viaggi"));
    EXPECT_EQ(naming->focusWidget(), name);
    // The spaces are there on purpose: the label is expected in the database as "Estate", trimmed
    // at both ends.
    name->setText(QStringLiteral("  Estate  "));
    click(naming, QStringLiteral("register"));
    // Registration and scan belong to the task, so the database may be read only after it has
    // finished; earlier, the volume or its copy could still be absent.
    await(std::move(first));
    const auto rows = await(core->db()->query(QStringLiteral("SELECT label FROM volumes")));
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.first().stringOr(u"label"), QStringLiteral("Estate"));
    EXPECT_EQ(await(core->db()->query(QStringLiteral("SELECT COUNT(*) AS n FROM copies"))).first().intOr(u"n", 0), 1);

    // The picker still answers with the same folder, which is what leads to the rescan question in
    // place of the naming dialog.
    QCoro::Task<> again = core->folderIndexer().indexFolder();
    click(waitForTopLevel<QMessageBox>(QStringLiteral("indexIntroduction")), QStringLiteral("choose"));
    QMessageBox *rescan = waitForTopLevel<QMessageBox>(QStringLiteral("alreadyIndexed"));
    ASSERT_NE(rescan, nullptr);
    // The question names the volume by its stored label, "Estate", and not by the folder name
    // "Viaggi", so the label has been read back from the catalogue.
    EXPECT_EQ(rescan->text(), UserPrompts::alreadyIndexedText(folder, QStringLiteral("Estate")));
    click(rescan, QStringLiteral("no"));
    await(std::move(again));
    EXPECT_FALSE(core->view().mapHidden);
}

// The manager lists the volumes in order, edits one (the backup switch
// gives it its scan folder as backup folder) and deletes another after its
// question, keeping its copies.
TEST_F(VolumeDialogsUiTest, TheManagerEditsAndDeletesVolumes)
{
    // The ids run against the alphabet: by id the list would be Foto, Vecchio, Archivio. The
    // expected Archivio, Foto, Vecchio can therefore not come from the order of insertion.
    await(core->db()->execute(QStringLiteral(
        "INSERT INTO volumes (id, label, type, root_path, scan_from, ignored, total_size) VALUES "
        "(1, 'Foto', 0, '/', '/Foto', 0, 5000000000), (2, 'Vecchio', 3, '/', '/V', 1, NULL), "
        "(3, 'Archivio', 0, '/', '/A', 0, NULL)")));
    await(core->db()->execute(QStringLiteral("INSERT INTO files (id, hash, name, size, media_type) VALUES "
                                             "(1, 'h', 'x.jpg', 3000000, 0)")));
    // One file with two copies on volume 1 and one on volume 2. On Foto one of the two copies is
    // surplus, hence "1 wasted duplicates", 3 MB for the 3,000,000 bytes, and 50.0%. The copy on
    // the other volume does not add to that number.
    await(core->db()->execute(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES "
                                             "(1, '1', 'a/x.jpg', 1, 1), (1, '1', 'b/x.jpg', 1, 1), "
                                             "(1, '2', 'x.jpg', 1, 2)")));
    QCoro::Task<> shown = ui::showVolumeManager(*core, window->prompts(), window.get());
    auto *manager = waitForTopLevel<ui::VolumeManagerDialog>(QStringLiteral("volumeManager"));
    ASSERT_NE(manager, nullptr);
    // Waits for the entries and not just for the window, because the list may be filled after the
    // dialog has become visible.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return manager->entries().size() == 3; }));
    QStringList labels;
    for (const auto &e : manager->entries())
        labels << e.volume.label;
    EXPECT_EQ(labels, (QStringList{"Archivio", "Foto", "Vecchio"}));
    // Rows are named after the volume's id, so they are found whatever their position in the list;
    // volume_1 is Foto although it stands second.
    auto *fotoSubtitle = manager->findChild<QWidget *>(QStringLiteral("volume_1"))->findChild<QLabel *>(
        QStringLiteral("subtitle"));
    EXPECT_TRUE(fotoSubtitle->text().endsWith(QStringLiteral("⚠ 1 wasted duplicates (3 MB, 50.0%)")))
        << fotoSubtitle->text().toStdString();
    EXPECT_TRUE(fotoSubtitle->styleSheet().contains(QStringLiteral("#ffa726")));
    EXPECT_EQ(manager->findChild<QWidget *>(QStringLiteral("volume_2"))->findChild<QLabel *>(QStringLiteral("chip"))
                  ->text(),
              QStringLiteral("ignorato"));

    // Foto becomes a backup disk.
    QTest::mouseClick(manager->findChild<QWidget *>(QStringLiteral("volume_1")), Qt::LeftButton);
    auto *edit = waitForTopLevel<ui::VolumeEditDialog>(QStringLiteral("editVolume"));
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->width(), 440);
    edit->findChild<QCheckBox *>(QStringLiteral("backup"))->setChecked(true);
    click(edit, QStringLiteral("save"));
    // The size is tested before at(1) so that a list caught empty in the middle of a reload makes
    // the condition false instead of being read out of range. Index 1 is Foto in the alphabetical
    // order.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return manager->entries().size() == 3 && manager->entries().at(1).volume.isBackup; }));
    EXPECT_EQ(manager->entries().at(1).volume.backupPath, QStringLiteral("/Foto"));

    // Vecchio goes, after its question; its copy stays.
    QTest::mouseClick(manager->findChild<QWidget *>(QStringLiteral("volume_2")), Qt::LeftButton);
    edit = waitForTopLevel<ui::VolumeEditDialog>(QStringLiteral("editVolume"));
    click(edit, QStringLiteral("delete"));
    QMessageBox *ask = waitForTopLevel<QMessageBox>(QStringLiteral("deleteVolume"));
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(ask->text(), QStringLiteral("Rimuovi \"Vecchio\" dal database?\n\nI file indicizzati rimangono, solo il "
                                          "record volume viene rimosso."));
    click(ask, QStringLiteral("delete"));
    ASSERT_TRUE(QTest::qWaitFor([&]() { return manager->entries().size() == 2; }));
    // The copy still carries volume_id 2 although that volume's row is gone, so removing a volume
    // neither deletes its copies nor clears the reference in them.
    EXPECT_EQ(await(core->db()->query(QStringLiteral("SELECT COUNT(*) AS n FROM copies WHERE volume_id = 2")))
                  .first()
                  .intOr(u"n", 0),
              1);
    // "Aggiungi cartella" leaves the manager for folder indexing and comes
    // back to it.
    click(manager, QStringLiteral("addFolder"));
    click(waitForTopLevel<QMessageBox>(QStringLiteral("indexIntroduction")), QStringLiteral("cancel"));
    // Looked up afresh, since the pointer from before may belong to a dialog that has closed. The
    // entries are waited for again for the same reason as at the first opening.
    manager = waitForTopLevel<ui::VolumeManagerDialog>(QStringLiteral("volumeManager"));
    ASSERT_NE(manager, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&]() { return manager->entries().size() == 2; }));
    click(manager, QStringLiteral("close"));
    // Still the task from the first opening: it spans the detour through folder indexing and ends
    // once the manager is closed with its own button.
    await(std::move(shown));
    EXPECT_FALSE(core->view().mapHidden);
}

// Every dialog of the volumes, in both languages, with its texts; pictures
// of each when asked for.
TEST_F(VolumeDialogsUiTest, EveryDialogInBothLanguages)
{
    // The three rows cover different states: a scanned volume with both times, an ignored one
    // without them, and a backup disk that was seen but not scanned. The last one supplies the
    // "mai" checked in the edit dialog.
    await(core->db()->execute(QStringLiteral(
        "INSERT INTO volumes (id, label, type, root_path, scan_from, ignored, is_backup, backup_path, total_size, "
        "last_seen, last_scanned) VALUES (1, 'Foto di famiglia', 0, '/', '/Foto', 0, 0, NULL, 2000000000000, 1767350000000, "
        "1767350000000), (2, 'Chiavetta', 3, '/', '/', 1, 0, NULL, 64000000000, NULL, NULL), (3, 'Backup (931GB)', 0, "
        "'/', '/Backup', 0, 1, '/Backup', 1000000000000, 1767350000000, NULL)")));
    await(core->db()->execute(QStringLiteral("INSERT INTO files (id, hash, name, size, media_type) VALUES "
                                             "(1, 'h', 'x.jpg', 3000000, 0)")));
    await(core->db()->execute(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES "
                                             "(1, '1', 'a/x.jpg', 1, 1), (1, '1', 'b/x.jpg', 1, 1)")));
    ui::WindowPrompts &prompts = window->prompts();
    // Pictures in the program's own look (the other tests keep Qt's).
    if (!qEnvironmentVariable("OMBRISCA_TEST_SCREENSHOTS").isEmpty())
        ui::applyTheme(*qApp);
    // The language is set before a dialog is asked for and stays fixed while it is open. Texts
    // expected without a choice on "it" are the same in both passes, such as "Indicizza" and
    // "Importa da qui" among the English buttons.
    for (const char *language : {"it", "en"}) {
        setCurrentLanguage(QString::fromLatin1(language));
        const bool it = currentLanguage() == QLatin1String("it");
        SCOPED_TRACE(language);

        QCoro::Task<UserPrompts::NewDriveDecision> drive = prompts.askNewDrive(disk());
        QDialog *dialog = waitForTopLevel<QDialog>(QStringLiteral("driveDialog"));
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), it ? QStringLiteral("Disco DISK (/media/anna/DISK) rilevato")
                                            : QStringLiteral("Drive DISK (/media/anna/DISK) detected"));
        EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("text"))->text(),
                  it ? QStringLiteral("DISK (/media/anna/DISK) — 3 GB\n\nCome vuoi utilizzare questo disco?")
                     : QStringLiteral("DISK (/media/anna/DISK) — 3 GB\n\nHow do you want to use this drive?"));
        EXPECT_EQ(buttonTexts(*dialog),
                  it ? (QStringList{"Ignora", "Copia di sicurezza", "Archivio principale", "Indicizza", "Importa da qui",
                                    "Annulla"})
                     : (QStringList{"Ignore", "Safety copy", "Main archive", "Indicizza", "Importa da qui", "Annulla"}));
        snap(dialog, QStringLiteral("drive_dialog"));
        click(dialog, QStringLiteral("mainArchive"));
        QMessageBox *notice = waitForTopLevel<QMessageBox>(QStringLiteral("existingFolderNotice"));
        ASSERT_NE(notice, nullptr);
        EXPECT_EQ(notice->windowTitle(), QStringLiteral("⚠️ Seleziona una cartella ESISTENTE"));
        snap(notice, QStringLiteral("main_archive_notice"));
        // Closes the notice without going on to the picker. The decision is not compared here; the
        // await only makes sure this task has ended before the next dialog opens.
        notice->reject();
        await(std::move(drive));

        for (const bool backup : {true, false}) {
            QCoro::Task<UserPrompts::ReconnectAnswer> reconnect =
                prompts.askReconnect(volume(backup), QStringLiteral("/media/anna/KEY"));
            dialog = waitForTopLevel<QDialog>(QStringLiteral("reconnectDialog"));
            ASSERT_NE(dialog, nullptr);
            // The sentence about closing in 5 seconds is expected for both kinds of volume, even
            // though its "backup only" part names an action that just the backup dialog offers as
            // a button.
            EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("text"))->text(),
                      (backup ? (it ? QStringLiteral("Questo disco è configurato come backup.")
                                    : QStringLiteral("This drive is configured as backup."))
                              : (it ? QStringLiteral("Disco rimovibile riconnesso.")
                                    : QStringLiteral("Removable drive reconnected.")))
                          + QStringLiteral("\n\n")
                          + (it ? QStringLiteral("Il dialog si chiuderà automaticamente in 5 secondi (solo backup).")
                                : QStringLiteral("This dialog will close automatically in 5 seconds (backup only).")));
            snap(dialog, backup ? QStringLiteral("reconnect_backup") : QStringLiteral("reconnect_removable"));
            click(dialog, QStringLiteral("ignore"));
            await(std::move(reconnect));
        }

        QCoro::Task<bool> intro = prompts.askIndexIntroduction();
        QMessageBox *box = waitForTopLevel<QMessageBox>(QStringLiteral("indexIntroduction"));
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->windowTitle(), it ? QStringLiteral("Indicizza cartella") : QStringLiteral("Index folder"));
        // Compared with the shared text function, called in the same language, so this checks that
        // the dialog uses that text and not its wording.
        EXPECT_EQ(box->text(), UserPrompts::indexIntroductionText());
        snap(box, QStringLiteral("index_introduction"));
        click(box, QStringLiteral("cancel"));
        EXPECT_FALSE(await(std::move(intro)));

        QCoro::Task<std::optional<QString>> naming =
            prompts.askVolumeName(QStringLiteral("/media/anna/DISK/Foto"), QStringLiteral("Foto"));
        dialog = waitForTopLevel<QDialog>(QStringLiteral("volumeName"));
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Dai un nome al volume"));
        snap(dialog, QStringLiteral("volume_name"));
        click(dialog, QStringLiteral("cancel"));
        EXPECT_FALSE(await(std::move(naming)).has_value());

        QCoro::Task<bool> rescan = prompts.askRescanIndexedFolder(QStringLiteral("/media/anna/DISK/Foto"),
                                                                  QStringLiteral("Foto"));
        box = waitForTopLevel<QMessageBox>(QStringLiteral("alreadyIndexed"));
        ASSERT_NE(box, nullptr);
        snap(box, QStringLiteral("already_indexed"));
        // The accepting button, giving true; the "no" of the same question is covered by the
        // indexing test.
        click(box, QStringLiteral("scan"));
        EXPECT_TRUE(await(std::move(rescan)));

        QCoro::Task<> shown = ui::showVolumeManager(*core, prompts, window.get());
        auto *manager = waitForTopLevel<ui::VolumeManagerDialog>(QStringLiteral("volumeManager"));
        ASSERT_NE(manager, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&]() { return manager->entries().size() == 3; }));
        EXPECT_EQ(manager->windowTitle(), it ? QStringLiteral("Gestione volumi") : QStringLiteral("Volume manager"));
        snap(manager, QStringLiteral("volume_manager"));
        QTest::mouseClick(manager->findChild<QWidget *>(QStringLiteral("volume_3")), Qt::LeftButton);
        auto *edit = waitForTopLevel<ui::VolumeEditDialog>(QStringLiteral("editVolume"));
        ASSERT_NE(edit, nullptr);
        EXPECT_EQ(edit->findChild<QLabel *>(QStringLiteral("where"))->text(), QStringLiteral("/  ·  archive (backup)"));
        // 1,000,000,000,000 bytes read as 1000.0 GB, and the empty last_scanned as "mai". Only the
        // beginning is compared, leaving room for whatever follows in the label.
        EXPECT_TRUE(edit->findChild<QLabel *>(QStringLiteral("size"))->text().startsWith(
            QStringLiteral("Dimensione: 1000.0 GB  ·  Scansionato: mai")));
        snap(edit, QStringLiteral("edit_volume"));
        click(edit, QStringLiteral("delete"));
        QMessageBox *ask = waitForTopLevel<QMessageBox>(QStringLiteral("deleteVolume"));
        ASSERT_NE(ask, nullptr);
        snap(ask, QStringLiteral("delete_volume"));
        click(ask, QStringLiteral("cancel"));
        // Lets the event loop finish the cancelled question before the manager behind it is
        // clicked.
        QTest::qWait(100);
        click(manager, QStringLiteral("close"));
        await(std::move(shown));
        // Cancelling the deletion must leave all three volumes, which also gives the second
        // language the same catalogue to start from.
        EXPECT_EQ(await(core->db()->query(QStringLiteral("SELECT COUNT(*) AS n FROM volumes"))).first().intOr(u"n", 0),
                  3);
    }
    // An empty catalogue says so.
    await(core->db()->execute(QStringLiteral("DELETE FROM volumes")));
    QCoro::Task<> shown = ui::showVolumeManager(*core, prompts, window.get());
    auto *manager = waitForTopLevel<ui::VolumeManagerDialog>(QStringLiteral("volumeManager"));
    ASSERT_NE(manager, nullptr);
    QLabel *empty = nullptr;
    // The assignment inside the condition is intended: the label is searched for until it exists,
    // and the pointer is kept for the check that follows. It may appear only after the window,
    // like the entries.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return (empty = manager->findChild<QLabel *>(QStringLiteral("empty"))); }));
    // The loop ended with English set, and this text is expected in Italian all the same.
    EXPECT_EQ(empty->text(), QStringLiteral("Nessun volume nel database"));
    click(manager, QStringLiteral("close"));
    await(std::move(shown));
}

} // namespace
