/*
 * Drives the side panel of a real window with mouse clicks and context menus, over a catalogue
 * kept in a database and as files on disk. A test starts the window, adds files, adjusts rows by
 * SQL where it needs to, and reloads so that the panel sees them; it then compares the grid,
 * header, cards and dialogs with the core's view state. The fixture's helpers turn file names into
 * rows and rows into clicks. Much of the work finishes on the event loop, so checks often wait for
 * a condition before they read the result.
 */
#include "core/geo/geotagger.h"
#include "core/geo/map_view_state.h"
#include "core/lifecycle/window_actions.h"
#include "core/platform/linux/linux_platform.h"
#include "core/volumes/user_prompts.h"
#include "ui/at_risk_panel.h"
#include "ui/dashboard_cards.h"
#include "ui/side_panel.h"
#include "ui/theme.h"
#include "ui/thumbnail_grid.h"
#include "window_fixture.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QLabel>
#include <QPainter>
#include <QScrollBar>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>

using namespace ombrisca;
using ombrisca::test::await;

namespace {

// The desktop's open and show-in-folder, recorded instead of done.
class RecordingPlatform : public platform::LinuxPlatform
{
public:
    // Reporting success makes the caller carry on as if the desktop had opened the file, so no
    // failure message appears.
    bool openFile(const QString &file) override
    {
        opened << file;
        return true;
    }
    bool revealFile(const QString &file) override
    {
        revealed << file;
        return true;
    }
    // Paths stay in call order and are not cleared during a test, so later checks can look at a
    // position in the list or at its length.
    QStringList opened;
    QStringList revealed;
};

// Does nothing unless the environment variable names a folder, so ordinary runs write no pictures.
// The folder is created when needed, and a picture that cannot be saved fails the test without
// stopping it.
void screenshot(QWidget *widget, const QString &name)
{
    const QString dir = qEnvironmentVariable("OMBRISCA_TEST_SCREENSHOTS");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    EXPECT_TRUE(widget->grab().save(QDir(dir).filePath(name + QStringLiteral(".png"))));
}

class SidePanelTest : public test::CatalogueWindowTest
{
protected:
    // The base fixture is torn down first, while the recording platform is still installed. The
    // platform is reset only if this test replaced it.
    void TearDown() override
    {
        test::CatalogueWindowTest::TearDown();
        if (os)
            platform::setCurrent(nullptr);
    }
    // The plain pointer is taken before ownership moves to the platform module; afterwards it is
    // the test's only way to the recorded paths.
    void recordDesktop()
    {
        auto fake = std::make_unique<RecordingPlatform>();
        os = fake.get();
        platform::setCurrent(std::move(fake));
    }
    ui::SidePanel *panel() const { return window->thumbnailPanel(); }
    ui::ThumbnailGrid *grid() const { return panel()->grid(); }
    // A row in the panel's listing is used as the row in the grid's model, so the two must keep
    // the same order. An unknown name records a failure and gives -1, but the test goes on. The
    // row should be looked up again after the listing changes.
    int rowOf(const QString &name) const
    {
        const geo::Pins &pins = *panel()->listing().pins;
        for (int row = 0; row < pins.size(); ++row) {
            if (pins.at(row)->name == name)
                return row;
        }
        ADD_FAILURE() << "not listed: " << name.toStdString();
        return -1;
    }
    // The point is in viewport coordinates and moves with the scroll position, so click and menuOf
    // scroll the tile into view before they ask for it.
    QPoint centreOf(int row) const { return grid()->visualRect(grid()->model()->index(row, 0)).center(); }
    void click(int row)
    {
        grid()->scrollTo(grid()->model()->index(row, 0));
        QTest::mouseClick(grid()->viewport(), Qt::LeftButton, {}, centreOf(row));
    }
    // The tile's context menu, as a right click opens it.
    QMenu *menuOf(int row)
    {
        // The event carries both the viewport point and its screen position, as a real right click
        // would. The menu is then found by its object name, and callers check the result for null.
        grid()->scrollTo(grid()->model()->index(row, 0));
        QContextMenuEvent event(QContextMenuEvent::Mouse, centreOf(row), grid()->viewport()->mapToGlobal(centreOf(row)));
        QApplication::sendEvent(grid()->viewport(), &event);
        return test::waitForTopLevel<QMenu>(QStringLiteral("tileContextMenu"));
    }
    // The key is the action's object name, so the choice does not depend on the text shown. A
    // failed assertion leaves this helper only, and the calling test carries on.
    void choose(int row, const char *key)
    {
        QMenu *menu = menuOf(row);
        ASSERT_NE(menu, nullptr);
        auto *action = menu->findChild<QAction *>(QString::fromLatin1(key));
        ASSERT_NE(action, nullptr) << key;
        action->trigger();
        // Triggering an action from code does not close its menu, so it is closed here before the
        // next step looks for another one.
        menu->close();
    }
    void reloadAndWaitForDashboard()
    {
        // The spy must exist before the reload starts, or a signal sent during it would be missed.
        // The count is checked first because wait only notices signals that arrive after it is
        // called.
        QSignalSpy figures(&core->pins().dashboard, &geo::Dashboard::changed);
        reload();
        ASSERT_TRUE(figures.count() > 0 || figures.wait(5000));
        QTest::qWait(20);
    }

    // Not owned here. It stays null in tests that do not call recordDesktop, and TearDown uses
    // that to tell whether to reset the platform.
    RecordingPlatform *os = nullptr;
};

} // namespace

// The default view lists every file, placed or not, under the dashboard,
// whose figures follow each reload; the map beside the panel narrows it to
// the files with a position.
TEST_F(SidePanelTest, DefaultViewListsEveryFileUnderTheDashboard)
{
    startWindow();
    // The mp3 brings 2,000,000 bytes, which is the 2 MB that the cards show; the two pictures add
    // too little to change the figure.
    catalogue({{QStringLiteral("mare.jpg"), test::jpegOf(Qt::blue)},
               {QStringLiteral("monti.jpg"), test::jpegOf(Qt::green)},
               {QStringLiteral("canzone.mp3"), QByteArray(2'000'000, 'x')}});
    await(core->db()->execute(QStringLiteral("UPDATE files SET lat = 44.1, lng = 9.8 WHERE name = 'mare.jpg'")));
    reloadAndWaitForDashboard();

    EXPECT_EQ(panel()->listing().kind, geo::PanelKind::Recent);
    EXPECT_EQ(grid()->model()->rowCount(), 3) << "the files without a position are listed too";
    EXPECT_EQ(panel()->headerText(), QString());
    ui::DashboardCards *cards = panel()->dashboard();
    ASSERT_TRUE(cards->isVisible());
    EXPECT_EQ(cards->catalogueCard()->title(), QStringLiteral("3 files in 3 copies"));
    EXPECT_EQ(cards->catalogueCard()->subtitle(), QStringLiteral("2 MB"));
    // Each file has a single copy and no volume is marked as a backup yet, so all three count as
    // at risk. The update of volumes further down is what turns this to zero.
    EXPECT_EQ(cards->riskCard()->title(), QStringLiteral("3 at risk"));
    EXPECT_EQ(cards->riskCard()->subtitle(), QStringLiteral("2 MB"));
    EXPECT_EQ(cards->riskCard()->iconColour(), QColor(0xff, 0x8c, 0x1a));
    EXPECT_EQ(cards->backupCard()->title(), QStringLiteral("Last backup"));
    EXPECT_EQ(cards->backupCard()->subtitle(), QStringLiteral("mai"));

    // The at-risk card opens the at-risk list.
    QTest::mouseClick(cards->riskCard(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&]() { return panel()->atRiskPanel()->isVisible(); }, 5000));
    EXPECT_EQ(panel()->atRiskPanel()->model()->rowCount(), 3);
    EXPECT_FALSE(cards->isVisible());
    // The card switched showOnlyUnsafe on. It has to be off again here, or the later check that a
    // click on the card does nothing would prove nothing.
    await(core->windowActions().toggleShowOnlyUnsafe());
    ASSERT_FALSE(core->view().showOnlyUnsafe);

    // Everything on a backup disk seen 47 hours ago.
    await(core->db()->execute(QStringLiteral("UPDATE volumes SET is_backup = 1, last_seen = ?"),
                              {QDateTime::currentMSecsSinceEpoch() - 47 * 3'600'000LL}));
    reloadAndWaitForDashboard();
    // The unsafe count is waited for separately, because the dashboard's signal alone does not
    // show that it has been refreshed.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return core->counts().unsafeCount() == 0; }, 5000));
    EXPECT_EQ(cards->riskCard()->title(), QStringLiteral("All safe"));
    EXPECT_EQ(cards->riskCard()->subtitle(), QStringLiteral("✓"));
    EXPECT_EQ(cards->riskCard()->iconColour(), QColor(0x3c, 0xcf, 0x5a));
    // 47 hours is one whole day with 23 hours left over, and the remainder is dropped. Rounding to
    // the nearest day would give two.
    EXPECT_EQ(cards->backupCard()->subtitle(), QStringLiteral("1 giorno fa"));
    QTest::mouseClick(cards->riskCard(), Qt::LeftButton);
    // There is no event to wait for when nothing should happen, so a fixed pause gives a wrong
    // reaction time to show itself.
    QTest::qWait(200);
    EXPECT_FALSE(core->view().showOnlyUnsafe) << "nothing at risk: the card does nothing";

    // Full width, then 440 pixels beside the map.
    window->resize(1400, 900);
    QTest::qWait(50);
    EXPECT_EQ(grid()->columns(), 10);
    core->view().showMapPanel = true;
    // Writing the field does not tell anyone by itself; the window lays itself out again once
    // notify is called.
    core->view().notify();
    QTest::qWait(50);
    EXPECT_EQ(window->sidePanel()->width(), 440);
    EXPECT_EQ(grid()->columns(), 3);
    EXPECT_EQ(panel()->listing().kind, geo::PanelKind::WithPosition);
    // Only mare.jpg was given coordinates, so the list drops from three rows to one while the map
    // is shown.
    EXPECT_EQ(grid()->model()->rowCount(), 1);
    EXPECT_EQ(panel()->headerText(), QStringLiteral("1 con GPS"));
    EXPECT_FALSE(cards->isVisible());
}

// Selecting by the context menu starts selection mode: clicks then select
// instead of opening, the bar counts, and a removal through a tile's menu
// takes the whole selection with it.
TEST_F(SidePanelTest, SelectionModeAndItsRemoval)
{
    startWindow();
    catalogue({{QStringLiteral("a.jpg"), test::jpegOf(Qt::red)},
               {QStringLiteral("b.jpg"), test::jpegOf(Qt::green)},
               {QStringLiteral("c.jpg"), test::jpegOf(Qt::blue)},
               {QStringLiteral("d.jpg"), test::jpegOf(Qt::yellow)}});
    reload();
    ASSERT_EQ(grid()->model()->rowCount(), 4);
    // The name is read from the listing, so the test does not depend on how the four files are
    // sorted.
    const QString first = panel()->listing().pins->at(0)->name;

    // Outside selection mode a click opens the detail.
    click(0);
    ASSERT_TRUE(core->view().selectedPin);
    EXPECT_EQ(core->view().selectedPin->name, first);
    // Closing the detail clears selectedPin, so that finding it empty after the next clicks shows
    // that they opened nothing.
    core->windowActions().closeDetail();

    choose(0, "select");
    EXPECT_EQ(core->view().selection.size(), 1);
    EXPECT_EQ(panel()->headerText(), QStringLiteral("1 selezionato"));
    QMenu *menu = menuOf(0);
    ASSERT_NE(menu, nullptr);
    // The same action serves both ways and only its text changes. The menu is closed without
    // triggering it, so the first tile stays selected.
    EXPECT_EQ(menu->findChild<QAction *>(QStringLiteral("select"))->text(), QStringLiteral("Deselect"));
    menu->close();
    click(1);
    click(2);
    EXPECT_FALSE(core->view().selectedPin) << "in selection mode a click only selects";
    // One tile came from the menu and two from clicks, which makes three.
    EXPECT_EQ(core->view().selection.size(), 3);
    EXPECT_EQ(panel()->headerText(), QStringLiteral("3 selezionati"));

    // The bar's Remove asks for all three; cancelled, nothing changes.
    auto *remove = panel()->findChild<QPushButton *>(QStringLiteral("removeSelected"));
    ASSERT_TRUE(remove && remove->isVisible());
    EXPECT_EQ(remove->text(), QStringLiteral("Remove"));
    QTest::mouseClick(remove, Qt::LeftButton);
    QMessageBox *box = test::waitForTopLevel<QMessageBox>(QStringLiteral("deleteSelection"));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), UserPrompts::deleteSelectionText(3));
    QTest::mouseClick(box->findChild<QPushButton *>(QStringLiteral("cancel")), Qt::LeftButton);
    QTest::qWait(200);
    // Cancelling must leave the database rows as well as the selection untouched; the pause before
    // this gives an unwanted removal time to happen.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS n FROM files")), 4);
    EXPECT_EQ(core->view().selection.size(), 3) << "a cancelled removal keeps the selection";

    // Removing the fourth, unselected file takes the other three along.
    choose(3, "delete");
    box = test::waitForTopLevel<QMessageBox>(QStringLiteral("deleteSelection"));
    ASSERT_NE(box, nullptr);
    // The tile whose menu was used joins the selection, so the question is about 3 + 1 = 4 files.
    EXPECT_EQ(box->text(), UserPrompts::deleteSelectionText(4));
    QTest::mouseClick(box->findChild<QPushButton *>(QStringLiteral("pcOnly")), Qt::LeftButton);
    // The rows leave the database first and the grid follows, so each has its own wait. The
    // selection and the header are read only after both have settled.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return count(QStringLiteral("SELECT COUNT(*) AS n FROM files")) == 0; }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&]() { return grid()->model()->rowCount() == 0; }, 5000));
    EXPECT_TRUE(core->view().selection.isEmpty());
    EXPECT_EQ(panel()->headerText(), QString());
    // The removal reaches the disk too: the pictures folder must hold no files, not just the
    // catalogue no rows.
    EXPECT_TRUE(QDir(pictures()).entryList(QDir::Files).isEmpty());
}

// Each menu entry reaches what it names; a file that is gone shows the
// missing mark, and a document that is gone says it cannot be reached.
TEST_F(SidePanelTest, ContextMenuAndDocumentsReachTheirTargets)
{
    // Installed before the window starts, so that no step of the test launches a real program on
    // the desktop.
    recordDesktop();
    startWindow();
    catalogue({{QStringLiteral("mare.jpg"), test::jpegOf(Qt::blue)},
               {QStringLiteral("canzone.mp3"), QByteArray(3'000, 'x')},
               {QStringLiteral("lago.jpg"), test::jpegOf(Qt::cyan)},
               {QStringLiteral("vecchia.mp3"), QByteArray(4'000, 'y')},
               {QStringLiteral("ponte.jpg"), test::jpegOf(Qt::magenta)}});
    // Three files whose copy on this PC lies where nothing is any more; one
    // of them also on a phone.
    await(core->db()->execute(QStringLiteral("UPDATE copies SET path = 'perso/' || path WHERE file_id IN (SELECT id "
                                             "FROM files WHERE name IN ('lago.jpg', 'vecchia.mp3', 'ponte.jpg'))")));
    // This second copy has no path on this PC. It is the reason ponte.jpg escapes the missing mark
    // below, even though the path of its other copy leads nowhere.
    await(core->db()->execute(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status) SELECT id, "
                                             "'phone1', '', 1 FROM files WHERE name = 'ponte.jpg'")));
    reload();
    const QString photo = pictures() + QStringLiteral("/mare.jpg");
    const QString note = pictures() + QStringLiteral("/canzone.mp3");

    choose(rowOf(QStringLiteral("mare.jpg")), "open");
    // Opening from the menu finishes later on the event loop, so the list is waited for. The
    // document clicked further down is recorded before click returns and needs no wait.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return !os->opened.isEmpty(); }, 5000));
    EXPECT_EQ(os->opened, QStringList{photo});
    choose(rowOf(QStringLiteral("mare.jpg")), "explorer");
    ASSERT_TRUE(QTest::qWaitFor([&]() { return !os->revealed.isEmpty(); }, 5000));
    EXPECT_EQ(os->revealed, QStringList{photo});
    choose(rowOf(QStringLiteral("mare.jpg")), "geotag");
    EXPECT_TRUE(core->geotagger().state().mode);
    EXPECT_EQ(core->geotagger().state().hash, hashOf(QStringLiteral("mare.jpg")));
    // Geotag mode is ended before anything else is clicked, so that the following steps start from
    // an ordinary view.
    core->geotagger().cancelGeotag();
    // Placing a file shows the map; back to the whole list.
    core->windowActions().goHome();
    // A document opens at once, without the detail.
    click(rowOf(QStringLiteral("canzone.mp3")));
    // Index 1 follows mare.jpg at index 0. Reading with value gives an empty string if nothing was
    // recorded, so the check fails instead of reading past the end.
    EXPECT_EQ(os->opened.value(1), note);
    EXPECT_FALSE(core->view().selectedPin);
    // A document that opens shows no dialog, so the map stays visible; compare the unreachable one
    // below, which hides it while its message is up.
    EXPECT_FALSE(core->view().mapHidden);

    const int row = rowOf(QStringLiteral("lago.jpg"));
    // The disk is asked off the event loop; the marks come with its answer.
    for (const char *name : {"lago.jpg", "mare.jpg", "ponte.jpg", "vecchia.mp3"})
        grid()->gridModel()->factsAt(rowOf(QString::fromLatin1(name)));
    // The calls in the loop above are made to start the checks and their results are ignored. The
    // facts are read again once no check is pending, when the answers are in.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return grid()->gridModel()->checksPending() == 0; }, 5000));
    EXPECT_TRUE(grid()->gridModel()->factsAt(row).missing);
    // The tooltip may go on with further lines; taking sections 0 to 1 compares the name and the
    // warning only.
    EXPECT_EQ(grid()->model()->index(row, 0).data(Qt::ToolTipRole).toString().section(QLatin1Char('\n'), 0, 1),
              QStringLiteral("lago.jpg\n⚠ File not found on disk"));
    EXPECT_FALSE(grid()->gridModel()->factsAt(rowOf(QStringLiteral("mare.jpg"))).missing);
    EXPECT_FALSE(grid()->gridModel()->factsAt(rowOf(QStringLiteral("ponte.jpg"))).missing) << "the phone may have it";
    EXPECT_FALSE(grid()->gridModel()->factsAt(rowOf(QStringLiteral("vecchia.mp3"))).missing) << "documents never";
    click(rowOf(QStringLiteral("vecchia.mp3")));
    QMessageBox *box = test::waitForTopLevel<QMessageBox>(QStringLiteral("fileUnavailable"));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), QStringLiteral("File unavailable"));
    EXPECT_EQ(box->text(), QStringLiteral("vecchia.mp3\n\nThe file is not reachable. It may be on a disconnected "
                                          "external drive."));
    EXPECT_TRUE(core->view().mapHidden);
    box->accept();
    // The map comes back after the message is accepted, not necessarily at once, hence the wait.
    EXPECT_TRUE(QTest::qWaitFor([&]() { return !core->view().mapHidden; }, 2000));
    choose(rowOf(QStringLiteral("lago.jpg")), "open");
    auto *notice = window->findChild<QLabel *>(QStringLiteral("shortMessage"));
    ASSERT_TRUE(QTest::qWaitFor([&]() { return notice->isVisible(); }, 5000));
    EXPECT_EQ(notice->text(), QStringLiteral("File not reachable: lago.jpg"));
    // Still the two earlier files: neither vecchia.mp3 nor lago.jpg was handed to the desktop.
    EXPECT_EQ(os->opened.size(), 2);
}

// End to end on a few hundred real pictures: the grid with its thumbnails,
// the dashboard, a detail, the selection and the at-risk list, at the
// largest and the smallest window, in Italian and English.
TEST_F(SidePanelTest, AFewHundredPicturesAtBothSizesInBothLanguages)
{
    // The program's own look, as the user sees it.
    ui::applyTheme(*qApp);
    startWindow();
    QList<std::pair<QString, QByteArray>> files;
    for (int i = 0; i < 300; ++i) {
        QImage image(640, 480, QImage::Format_RGB32);
        QPainter painter(&image);
        QLinearGradient gradient(0, 0, 640, 480);
        // The hue moves on by 37 degrees for each picture and wraps at 360, so picture 10 starts
        // at 370 - 360 = 10. As 37 and 360 share no factor, no starting hue repeats within 300
        // pictures, and the number drawn on top sets them apart as well.
        gradient.setColorAt(0, QColor::fromHsv((i * 37) % 360, 160, 230));
        gradient.setColorAt(1, QColor::fromHsv((i * 37 + 120) % 360, 200, 90));
        painter.fillRect(image.rect(), gradient);
        painter.setPen(Qt::white);
        QFont font = painter.font();
        font.setPixelSize(120);
        painter.setFont(font);
        painter.drawText(image.rect(), Qt::AlignCenter, QString::number(i));
        // Painting has to end before the image is encoded, so that the painter no longer holds it.
        painter.end();
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPEG", 85);
        // The number is padded to four digits, so picture 7 is IMG_0007.jpg. The search for IMG_00
        // further down relies on this: it finds 0000 to 0099, exactly 100 files.
        files.append({QStringLiteral("IMG_%1.jpg").arg(i, 4, 10, QLatin1Char('0')), bytes});
    }
    files.append({QStringLiteral("relazione.pdf"), QByteArray("%PDF-1.4 non davvero")});
    files.append({QStringLiteral("canzone.mp3"), QByteArray(9'000, 'x')});
    catalogue(files);
    // Distinct dates: the newest first, a third of them placed on the map.
    await(core->db()->execute(QStringLiteral("UPDATE files SET created_at = 1700000000000 + id * 3600000")));
    // Dividing by 1000.0 keeps the fraction: id 3 gives 44.403, while whole-number division would
    // put these files at the same latitude.
    await(core->db()->execute(QStringLiteral("UPDATE files SET lat = 44.4 + id / 1000.0, lng = 11.3 WHERE id % 3 = 0")));
    phoneOnlyFile(QStringLiteral("aaaaaaaaaaaaaaaaaaaa"), QStringLiteral("dal_telefono.jpg"));
    reloadAndWaitForDashboard();
    // 300 pictures, two documents and the file known only from the phone make 303.
    ASSERT_EQ(grid()->model()->rowCount(), 303);
    // The positions depend on ids that the database hands out, so the number of placed files among
    // the first hundred is counted instead of assumed.
    const qint64 placed =
        count(QStringLiteral("SELECT COUNT(*) AS n FROM files WHERE name LIKE 'IMG_00%' AND lat IS NOT NULL"));

    // True once the pictures in sight have their thumbnails. Tiles whose name does not start with
    // IMG_ are passed over, so the documents and the phone's file cannot hold up the wait. It is
    // evaluated again and again while waiting, as scrolling changes which tiles are visible.
    const auto thumbnailsShown = [&]() {
        for (const QString &hash : grid()->visibleHashes()) {
            const geo::Pins &pins = *panel()->listing().pins;
            const auto pin = std::find_if(pins.cbegin(), pins.cend(), [&](const geo::PinRef &p) { return p->id == hash; });
            if (pin != pins.cend() && (*pin)->name.startsWith(QLatin1String("IMG_"))
                && !panel()->thumbnails()->thumbnail(hash, QString()))
                return false;
        }
        return true;
    };
    // Compares each visible label's width with the width of its text on one line in its own font.
    // Hidden and empty labels and those showing a picture are skipped, and each clipped text is
    // reported without stopping the pass.
    const auto fits = [](QWidget *root) {
        for (QLabel *label : root->findChildren<QLabel *>()) {
            if (!label->isVisible() || label->text().isEmpty() || !label->pixmap().isNull())
                continue;
            EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()))
                << "clipped: " << label->text().toStdString();
        }
    };
    for (const char *language : {"it", "en"}) {
        setCurrentLanguage(QString::fromLatin1(language));
        for (const QSize size : {QSize(1400, 900), QSize(900, 600)}) {
            // The tag, such as it_1400x900, names the screenshots and marks failures, so that one
            // pass of the four can be told from another.
            const QString tag = QStringLiteral("%1_%2x%3").arg(QLatin1String(language)).arg(size.width()).arg(size.height());
            SCOPED_TRACE(tag.toStdString());
            window->resize(size);
            QTest::qWait(100);
            grid()->scrollToTop();
            ASSERT_TRUE(QTest::qWaitFor(thumbnailsShown, 30000)) << "the thumbnails in sight arrive";
            QTest::qWait(100);
            fits(panel()->dashboard());
            screenshot(window.get(), QStringLiteral("grid_home_%1").arg(tag));

            // Halfway down, other tiles come into view, so their thumbnails have to be waited for
            // again.
            grid()->verticalScrollBar()->setValue(grid()->verticalScrollBar()->maximum() / 2);
            ASSERT_TRUE(QTest::qWaitFor(thumbnailsShown, 30000));
            core->windowActions().togglePinSelection(panel()->listing().pins->at(0)->id);
            core->windowActions().togglePinSelection(panel()->listing().pins->at(150)->id);
            QTest::qWait(100);
            fits(panel());
            screenshot(window.get(), QStringLiteral("grid_selection_%1").arg(tag));
            // The selection has to be emptied before the next click, which would otherwise select
            // the tile instead of opening its detail.
            core->view().selection.clear();
            core->view().notify();

            click(150);
            ASSERT_TRUE(core->view().selectedPin);
            QTest::qWait(100);
            screenshot(window.get(), QStringLiteral("grid_detail_%1").arg(tag));
            core->windowActions().closeDetail();
            QTest::qWait(50);
            // The click on row 150 scrolled the grid down to it. A value of 0 here would mean that
            // closing the detail had thrown the user back to the top.
            EXPECT_GT(grid()->verticalScrollBar()->value(), 0) << "the grid is where it was";

            await(core->windowActions().toggleShowOnlyUnsafe());
            ASSERT_TRUE(QTest::qWaitFor([&]() { return panel()->atRiskPanel()->isVisible(); }, 5000));
            QTest::qWait(500);
            screenshot(window.get(), QStringLiteral("grid_atrisk_%1").arg(tag));
            // The second toggle undoes the first, so that the search starts from the ordinary
            // list.
            await(core->windowActions().toggleShowOnlyUnsafe());

            core->windowActions().submitSearch(QStringLiteral("IMG_00"));
            ASSERT_TRUE(QTest::qWaitFor([&]() { return core->view().textSearchActive; }, 10000));
            QTest::qWait(300);
            // The three figures have different scopes: files found, those among them with a
            // position, and the files not yet safe in the whole catalogue, which is why the last
            // stays at 303.
            EXPECT_EQ(panel()->headerText(), QStringLiteral("100 trovati · %1 con GPS · 303 non ancora salvati").arg(placed));
            fits(panel());
            screenshot(window.get(), QStringLiteral("grid_search_%1").arg(tag));
            // Leaving the search restores the full list for the next pass, which reads rows 0 and
            // 150 of the listing again.
            core->windowActions().goHome();
        }
    }
}
