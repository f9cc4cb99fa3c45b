/*
 * Checks the questions the main window asks before deleting, securing or placing files, and what
 * happens to the catalogue and the disk after the answers. The first tests call the prompts
 * directly: the task starts, the box is found by object name, it is answered, and the task is
 * awaited for its result. The two deletion tests go the user's way, from a tile's menu or the
 * detail panel, and compare database, files on disk and counts after each answer. They cancel
 * first and confirm second, because the confirming round needs the files the cancelled one left.
 * Whether the map is hidden is checked alongside, since a question covers it only while open.
 */
#include "core/geo/map_view_state.h"
#include "core/lifecycle/window_actions.h"
#include "core/volumes/user_prompts.h"
#include "ui/side_panel.h"
#include "ui/thumbnail_grid.h"
#include "window_fixture.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QDialog>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>

#include <gtest/gtest.h>

#include <functional>

using namespace ombrisca;
using test::await;
using test::waitForTopLevel;

namespace {

// Adds no SetUp of its own, so a test has to call startWindow before it touches window or core.
class PromptsTest : public test::CatalogueWindowTest
{
protected:
    // Clicks the button and waits for what it started: a deletion ends with
    // the lists and the counts read again, `filesLeft` files (all at risk)
    // left; an answer that deletes nothing changes nothing, however long it
    // is given.
    void answer(QMessageBox *box, const char *button, bool deletes, qint64 filesLeft)
    {
        // The click closes the box, but the deletion and the new counts come later, in the event
        // loop. Hence the polling when something is deleted. With two files and one removed it
        // waits until the total and the at-risk count are both 1; the total alone could match
        // before the other has been read again.
        QTest::mouseClick(box->findChild<QPushButton *>(QString::fromLatin1(button)), Qt::LeftButton);
        if (deletes)
            ASSERT_TRUE(QTest::qWaitFor([&]() {
                return core->counts().totalFiles() == filesLeft && core->counts().unsafeCount() == filesLeft;
            }));
        else
            QTest::qWait(300);
        // Holds for both kinds of answer: whatever the user chose, the map must be back by now.
        EXPECT_FALSE(core->view().mapHidden);
    }
};
using Answer = UserPrompts::DeleteAnswer;

// The message box of that name, open over the hidden map.
QMessageBox *openBox(const QString &name)
{
    // Only waits for the box, up to the default 5 seconds, and returns null after that. The state
    // of the map is left to the caller, because one of these messages does not hide it.
    return waitForTopLevel<QMessageBox>(name);
}

// Sorted, because a QMessageBox arranges its buttons by role and platform style. The expected
// lists are therefore alphabetical, such as Cancel, Everywhere, PC only, and say nothing about the
// order on screen.
QStringList buttonTexts(const QMessageBox &box)
{
    QStringList texts;
    for (const QAbstractButton *button : box.buttons())
        texts << button->text();
    texts.sort();
    return texts;
}

// Every question maps each of its buttons to its own answer, and closing
// the box to the safe one; the map is hidden while the box is open and
// shown again after.
TEST_F(PromptsTest, EachButtonGivesItsAnswer)
{
    startWindow();
    UserPrompts &prompts = window->prompts();
    using Ask = std::function<QCoro::Task<int>()>;
    // These wrappers turn prompts with different result types into tasks of int, so one table can
    // hold them all. Each lambda is a coroutine whose captures live in the lambda object and not
    // in the coroutine's frame, so the object must outlive the task. Keeping them as named locals
    // of the test ensures that.
    const Ask deleteSelection = [&prompts]() -> QCoro::Task<int> { co_return int(co_await prompts.askDeleteSelection(3)); };
    const Ask deleteOne = [&prompts]() -> QCoro::Task<int> {
        co_return int(co_await prompts.askDeleteOne(QStringLiteral("mare.jpg")));
    };
    // Yes-or-no questions become 1 and 0.
    const Ask deleteFromPc = [&prompts]() -> QCoro::Task<int> {
        co_return co_await prompts.askDeleteFromPc(QStringLiteral("mare.jpg")) ? 1 : 0;
    };
    const Ask makeSafe = [&prompts]() -> QCoro::Task<int> { co_return co_await prompts.askMakeSafe(12, 2) ? 1 : 0; };
    // A prompt without a result returns 1, which here only means that the task got past the
    // message after its button was clicked.
    const Ask nothingToVerify = [&prompts]() -> QCoro::Task<int> {
        co_await prompts.showNothingToVerify();
        co_return 1;
    };
    const Ask startThumbnails = [&prompts]() -> QCoro::Task<int> { co_return co_await prompts.askStartThumbnails() ? 1 : 0; };
    const Ask ffmpegMissing = [&prompts]() -> QCoro::Task<int> {
        co_await prompts.showFfmpegMissing(QStringLiteral("/opt/ombrisca"));
        co_return 1;
    };
    const QString escape; // no button: the Escape key
    const struct
    {
        const char *box;
        // A pointer to one of the locals above, so several rows share a wrapper and the task runs
        // on an object that lasts until the end of the test.
        const Ask *ask;
        QString button;
        int answer;
    } cases[] = {
        {"deleteSelection", &deleteSelection, "cancel", int(Answer::Cancel)},
        {"deleteSelection", &deleteSelection, "pcOnly", int(Answer::PcOnly)},
        {"deleteSelection", &deleteSelection, "everywhere", int(Answer::Everywhere)},
        {"deleteSelection", &deleteSelection, escape, int(Answer::Cancel)},
        {"deleteOne", &deleteOne, "everywhere", int(Answer::Everywhere)},
        {"deleteOne", &deleteOne, escape, int(Answer::Cancel)},
        {"deleteFromPc", &deleteFromPc, "cancel", 0},
        {"deleteFromPc", &deleteFromPc, "delete", 1},
        {"deleteFromPc", &deleteFromPc, escape, 0},
        {"makeSafeQuestion", &makeSafe, "cancel", 0},
        {"makeSafeQuestion", &makeSafe, "proceed", 1},
        {"makeSafeQuestion", &makeSafe, escape, 0},
        {"nothingToVerify", &nothingToVerify, "ok", 1},
        {"pregenQuestion", &startThumbnails, "cancel", 0},
        {"pregenQuestion", &startThumbnails, "start", 1},
        {"pregenQuestion", &startThumbnails, escape, 0},
        {"ffmpegMissing", &ffmpegMissing, "continue", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.box) + " " + (c.button.isEmpty() ? "Escape" : c.button.toStdString()));
        // Checked before asking, otherwise a map left hidden by the previous case would make the
        // check behind the question pass for the wrong reason.
        ASSERT_FALSE(core->view().mapHidden);
        QCoro::Task<int> asked = (*c.ask)();
        QMessageBox *box = openBox(QString::fromLatin1(c.box));
        ASSERT_NE(box, nullptr);
        EXPECT_TRUE(core->view().mapHidden) << "the map is hidden behind the question";
        if (c.button.isEmpty()) {
            // Escape is expected to give the same result as "cancel" wherever the table lists
            // both, so that closing a question never deletes or starts anything.
            QTest::keyClick(box, Qt::Key_Escape);
        } else {
            auto *button = box->findChild<QPushButton *>(c.button);
            ASSERT_NE(button, nullptr);
            QTest::mouseClick(button, Qt::LeftButton);
        }
        // Awaited only after the box has been answered; the task cannot finish before that.
        EXPECT_EQ(await(std::move(asked)), c.answer);
        EXPECT_FALSE(core->view().mapHidden) << "and shown again once answered";
    }
}

// The titles, texts and buttons each question shows, in English where they
// have a pair.
TEST_F(PromptsTest, QuestionsSayWhatTheyAsk)
{
    startWindow();
    UserPrompts &prompts = window->prompts();
    // The prompt is called while the arguments are evaluated, so its box is already on the way
    // when the body looks for it. A failed ASSERT leaves just this lambda, and the remaining
    // questions are still checked.
    const auto shown = [](const QString &name, auto task, const QString &title, const QString &text,
                          const QStringList &buttons) {
        SCOPED_TRACE(name.toStdString());
        QMessageBox *box = openBox(name);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->windowTitle(), title);
        EXPECT_EQ(box->text(), text);
        EXPECT_EQ(buttonTexts(*box), buttons);
        // Any way of closing would do here: the answers are covered by the previous test, and the
        // await only ends the task before the next question.
        box->reject();
        await(std::move(task));
    };
    shown(QStringLiteral("deleteSelection"), prompts.askDeleteSelection(4), QStringLiteral("Delete file"),
          UserPrompts::deleteSelectionText(4), {"Cancel", "Everywhere", "PC only"});
    // Written out in full, unlike the calls that compare with a text function, so a change to this
    // wording shows up here.
    shown(QStringLiteral("deleteOne"), prompts.askDeleteOne(QStringLiteral("mare.jpg")), QStringLiteral("Delete file"),
          QStringLiteral("Delete \"mare.jpg\"?\n\nPC only: removes all physical files from disk (C:, D:, etc.).\n"
                         "Everywhere: same + removes from phone on next sync."),
          {"Cancel", "Everywhere", "PC only"});
    shown(QStringLiteral("deleteFromPc"), prompts.askDeleteFromPc(QStringLiteral("mare.jpg")),
          QStringLiteral("Delete from PC"), UserPrompts::deleteFromPcText(QStringLiteral("mare.jpg")),
          {"Cancel", "Delete"});
    // The title stays Italian while the buttons are English: the language is "en" throughout this
    // test and these strings are expected as they are.
    shown(QStringLiteral("makeSafeQuestion"), prompts.askMakeSafe(12, 2),
          QStringLiteral("Metti al sicuro file non ancora salvati"), UserPrompts::makeSafeQuestionText(12, 2),
          {"Cancel", "Proceed"});
    shown(QStringLiteral("nothingToVerify"), prompts.showNothingToVerify(),
          QStringLiteral("Metti al sicuro file non ancora salvati"),
          QStringLiteral("Nessun file da verificare in questo momento."), {"OK"});
}

// The result only tells: it is done as soon as the message is up, and the
// map stays.
TEST_F(PromptsTest, TheMakeSafeResultDoesNotWait)
{
    startWindow();
    const QString text = QStringLiteral("3 file messi al sicuro su 4 verificati.\n\n1 non trovato.");
    // Awaited before the box has been touched, the reverse of the order used for the questions.
    // That it returns at all with the message still open is the point of the test.
    await(window->prompts().showMakeSafeResult(text));
    auto *box = openBox(QStringLiteral("makeSafeResult"));
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(core->view().mapHidden);
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Backup completed"));
    EXPECT_EQ(box->text(), text);
    EXPECT_EQ(buttonTexts(*box), QStringList{"OK"});
    QTest::mouseClick(box->findChild<QPushButton *>(QStringLiteral("ok")), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&]() { return !box->isVisible(); }, 2000));
}

// A tile's "Remove from Ombrisca" asks about that one file: cancelled,
// nothing changes; "PC only" deletes the file and its entry.
TEST_F(PromptsTest, RemovingATileAsksAndCancellingChangesNothing)
{
    startWindow();
    // The two contents differ in bytes and length so that they are catalogued as two separate
    // files. They need not be real pictures, since only entries and deletion are looked at.
    catalogue({{QStringLiteral("mare.jpg"), QByteArray(2'000, 'a')}, {QStringLiteral("monti.jpg"), QByteArray(3'000, 'b')}});
    // Gives the files a position directly in the database. The lists in memory know nothing of
    // that, so reload has to follow before the grid is read.
    await(core->db()->execute(QStringLiteral("UPDATE files SET lat = 44.1, lng = 9.8")));
    reload();
    // The alias n is required: count() reads the column by that name and would return -1 without
    // it.
    const QString files = QStringLiteral("SELECT COUNT(*) AS n FROM files");
    const QString copies = QStringLiteral("SELECT COUNT(*) AS n FROM copies");
    ASSERT_EQ(count(files), 2);
    ui::ThumbnailGrid *grid = window->thumbnailPanel()->grid();
    ASSERT_EQ(grid->model()->rowCount(), 2);

    // The order matters. "cancel" must leave both files, and "pcOnly" then works on the same first
    // tile and brings everything down to one.
    for (const char *button : {"cancel", "pcOnly"}) {
        SCOPED_TRACE(button);
        // Read again in each round and before the deletion, while the first pin still belongs to
        // the tile in row 0. The name is needed afterwards for the path on disk.
        const QString name = window->thumbnailPanel()->listing().pins->first()->name;
        // visualRect is in viewport coordinates, so the event is sent to the viewport and not to
        // the grid itself; the global position is derived from the same point.
        const QRect tile = grid->visualRect(grid->model()->index(0, 0));
        QContextMenuEvent event(QContextMenuEvent::Mouse, tile.center(), grid->viewport()->mapToGlobal(tile.center()));
        QApplication::sendEvent(grid->viewport(), &event);
        auto *menu = waitForTopLevel<QMenu>(QStringLiteral("tileContextMenu"));
        ASSERT_NE(menu, nullptr);
        auto *remove = menu->findChild<QAction *>(QStringLiteral("delete"));
        ASSERT_NE(remove, nullptr);
        EXPECT_EQ(remove->text(), QStringLiteral("Remove from Ombrisca"));
        // Triggering the action from code does not close the menu as a user's click would, so it
        // is closed by hand before the question is looked for.
        remove->trigger();
        menu->close();
        QMessageBox *box = openBox(QStringLiteral("deleteOne"));
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), UserPrompts::deleteOneText(name));
        const bool deleted = QString::fromLatin1(button) == QLatin1String("pcOnly");
        // The final 1 counts only in the "pcOnly" round; when nothing is deleted, answer() does
        // not look at it.
        answer(box, button, deleted, 1);
        // Four places must agree: the file's entry, its copy, the file on disk and the tile. In
        // the cancelled round all of them keep their first values.
        EXPECT_EQ(count(files), deleted ? 1 : 2);
        EXPECT_EQ(count(copies), deleted ? 1 : 2);
        EXPECT_EQ(QFileInfo::exists(pictures() + QLatin1Char('/') + name), !deleted);
        EXPECT_EQ(grid->model()->rowCount(), deleted ? 1 : 2);
    }
}

// The detail's "Delete from PC" asks first: cancelled, the file and its
// entry stay; confirmed, both go.
TEST_F(PromptsTest, TheDetailDeletesFromThePcOnlyOnceConfirmed)
{
    startWindow();
    catalogue({{QStringLiteral("mare.jpg"), QByteArray(2'000, 'a')}});
    // The position turns the file into the one GPS pin asserted below, and that pin is what the
    // detail is opened with.
    await(core->db()->execute(QStringLiteral("UPDATE files SET lat = 44.1, lng = 9.8")));
    reload();
    ASSERT_EQ(core->pins().gpsPins->size(), 1);
    const QString path = pictures() + QStringLiteral("/mare.jpg");
    for (const char *button : {"cancel", "delete"}) {
        SCOPED_TRACE(button);
        // The pin is taken from the current list in each round, because a reload may replace the
        // list and its contents.
        core->windowActions().openDetail(core->pins().gpsPins->first());
        auto *side = qobject_cast<QStackedWidget *>(window->sidePanel());
        // Searched only in the page now showing, so a button of the same name on another page of
        // the stack cannot be picked up.
        auto *deleteButton = side->currentWidget()->findChild<QPushButton *>(QStringLiteral("deleteFromPc"));
        ASSERT_NE(deleteButton, nullptr);
        EXPECT_EQ(deleteButton->toolTip(), QStringLiteral("Delete from PC"));
        ASSERT_TRUE(deleteButton->isEnabled());
        QTest::mouseClick(deleteButton, Qt::LeftButton);
        QMessageBox *box = openBox(QStringLiteral("deleteFromPc"));
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), UserPrompts::deleteFromPcText(QStringLiteral("mare.jpg")));
        const bool deleted = QString::fromLatin1(button) == QLatin1String("delete");
        // One file existed, so a confirmed deletion has to bring the total and the at-risk count
        // to 0, and the entry and the file on disk must be gone with it.
        answer(box, button, deleted, 0);
        EXPECT_EQ(QFileInfo::exists(path), !deleted);
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS n FROM files")), deleted ? 0 : 1);
    }
}

} // namespace

namespace {

// The question after a file was placed on the map: its buttons one under
// the other in their order and in the current language, the folder's and
// the day's only when they have files to place; each gives its answer,
// closing the dialog "this one only"; the map is hidden while it is open.
TEST_F(PromptsTest, TheGeotagExtensionOffersItsChoicesInOrder)
{
    startWindow();
    UserPrompts &prompts = window->prompts();
    using Answer = UserPrompts::GeotagExtensionAnswer;
    // Within this test Answer means the geotag answers and hides the file-wide name for the delete
    // answers. A count of 0 removes its button: folder 3 and day 0 leave "This one only" and the
    // folder, folder 0 and day 1 leave the day. The folder button and the first line of the text
    // keep their Italian wording in English too.
    const struct
    {
        QString language;
        qint64 folderCount;
        qint64 dayCount;
        QString title;
        QString text;
        QStringList buttons;
        QString click; // none: closed without a choice
        Answer expected;
    } cases[] = {
        {QStringLiteral("it"), 3, 2, QStringLiteral("Applicare anche ad altre foto?"),
         QStringLiteral("\"IMG_1.jpg\" posizionata.\nEstendere la stessa posizione a:"),
         {"Solo questa", "Cartella \"DCIM/Trip\" (+3 foto)", "Giorno 2024-05-02 (+2 foto)"}, QStringLiteral("day"),
         Answer::Day},
        {QStringLiteral("en"), 3, 0, QStringLiteral("Apply to other photos?"),
         QStringLiteral("\"IMG_1.jpg\" posizionata.\nExtend the same location to:"),
         {"This one only", "Cartella \"DCIM/Trip\" (+3 foto)"}, QStringLiteral("folder"), Answer::Folder},
        {QStringLiteral("en"), 0, 1, QStringLiteral("Apply to other photos?"),
         QStringLiteral("\"IMG_1.jpg\" posizionata.\nExtend the same location to:"),
         {"This one only", "Day 2024-05-02 (+1 photos)"}, QStringLiteral("thisOnly"), Answer::ThisOnly},
        {QStringLiteral("en"), 3, 1, QStringLiteral("Apply to other photos?"),
         QStringLiteral("\"IMG_1.jpg\" posizionata.\nExtend the same location to:"),
         {"This one only", "Cartella \"DCIM/Trip\" (+3 foto)", "Day 2024-05-02 (+1 photos)"}, QString(),
         Answer::ThisOnly},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.buttons.join(QLatin1Char('|')).toStdString());
        // Set before the question is asked, so the dialog is built in the language its row
        // expects.
        setCurrentLanguage(c.language);
        UserPrompts::GeotagExtension extension{QStringLiteral("IMG_1.jpg"), QStringLiteral("DCIM/Trip"), c.folderCount,
                                               QStringLiteral("2024-05-02"), c.dayCount};
        auto task = prompts.askGeotagExtension(extension);
        QDialog *dialog = waitForTopLevel<QDialog>(QStringLiteral("geotagExtension"));
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(core->view().mapHidden);
        EXPECT_EQ(dialog->windowTitle(), c.title);
        EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("geotagExtensionText"))->text(), c.text);
        QStringList texts;
        // Starts below any possible position, so the first button passes even at y = 0. After that
        // each one must lie lower than the one before it.
        int lastY = -1;
        // Buttons come in the order of the object tree, so the loop checks two orders at once: the
        // texts against the expected list, and the positions on screen against that same order.
        for (QPushButton *button : dialog->findChildren<QPushButton *>()) {
            texts << button->text();
            EXPECT_GT(button->geometry().y(), lastY) << button->text().toStdString();
            lastY = button->geometry().y();
        }
        EXPECT_EQ(texts, c.buttons);
        // The row without a button closes the dialog directly and expects ThisOnly, the answer
        // that extends the position to no other photo.
        if (c.click.isEmpty())
            dialog->reject();
        else
            QTest::mouseClick(dialog->findChild<QPushButton *>(c.click), Qt::LeftButton);
        EXPECT_EQ(await(std::move(task)), c.expected);
        EXPECT_FALSE(core->view().mapHidden);
    }
}

} // namespace
