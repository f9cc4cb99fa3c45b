/*
 * Walks the volume browser as a user would, by clicks on table cells, header and buttons, and
 * compares the rows, labels and view state after each step. Clicks go through a helper that waits
 * for loading to end, so the rows read next belong to the new folder. The walk is one continuous
 * path: the sort order chosen in a folder decides which file a later click hits. The last test
 * needs no window and checks the wording and colour limits of a scan's age.
 */
#include "core/geo/geotagger.h"
#include "core/lifecycle/window_actions.h"
#include "core/safety/volume_browser.h"
#include "ui/main_window.h"
#include "ui/theme.h"
#include "ui/top_bar.h"
#include "ui/volume_browser_panel.h"
#include "window_fixture.h"

#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableView>
#include <QToolButton>

using namespace ombrisca;
using namespace ombrisca::test;

namespace {

class VolumeBrowserWindowTest : public CatalogueWindowTest
{
protected:
    ui::VolumeBrowserPanel *panel() { return window->findChild<ui::VolumeBrowserPanel *>(); }
    // Texts in the order the model holds them, so comparing them checks sorting as well: files
    // give their name, other entries their label.
    QStringList rows()
    {
        QStringList out;
        for (const auto &e : panel()->model()->entries())
            out << (e.isFile() ? e.name : e.label);
        return out;
    }
    // Gives -1 for a name that is not in the list.
    int rowOf(const QString &name)
    {
        return int(rows().indexOf(name));
    }
    void waitLoaded()
    {
        ASSERT_TRUE(QTest::qWaitFor([this]() { return !core->volumeBrowser().loading(); }, 5000));
        // Loading has ended by now; a short turn of the event loop lets the table lay out the new
        // rows before a cell is measured.
        QTest::qWait(20);
    }
    void click(int row, int column = ui::VolumeBrowserModel::Name)
    {
        QTableView *table = panel()->table();
        // visualRect() is in viewport coordinates, so the click is sent to the viewport and not to
        // the table.
        const QRect cell = table->visualRect(panel()->model()->index(row, column));
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
        waitLoaded();
    }
};

TEST_F(VolumeBrowserWindowTest, BrowsesDownToAFolderAndBackOutInBothLanguages)
{
    ui::applyTheme(*qApp); // the screenshots as the program looks
    startWindow();
    catalogue({{QStringLiteral("2019/trip/IMG_0001.JPG"), jpegOf(Qt::red)},
               {QStringLiteral("2019/trip/IMG_0002.JPG"), jpegOf(Qt::green)},
               {QStringLiteral("2019/a.jpg"), jpegOf(Qt::blue)},
               {QStringLiteral("top.jpg"), jpegOf(Qt::yellow)}});
    reload();
    window->resize(1400, 900);

    auto *topBar = window->findChild<ui::TopBar *>();
    ASSERT_TRUE(topBar);
    Q_EMIT topBar->browseClicked();
    waitLoaded();
    auto *side = window->findChild<QStackedWidget *>(QStringLiteral("sidePanel"));
    ASSERT_TRUE(side);
    EXPECT_EQ(side->currentWidget(), panel());
    EXPECT_TRUE(core->view().browserMode);
    EXPECT_EQ(rows(), QStringList{QStringLiteral("Pictures")});
    EXPECT_EQ(panel()->findChild<QLabel *>(QStringLiteral("browserBreadcrumb"))->text(), QStringLiteral("Volumi"));
    // At the volume list there is nothing above, so the button to go up is hidden.
    EXPECT_FALSE(panel()->findChild<QToolButton *>(QStringLiteral("browserUp"))->isVisible());
    screenshot(window.get(), QStringLiteral("browser_volumes_en"));

    click(0);
    // The folder comes before the file.
    EXPECT_EQ(rows(), (QStringList{QStringLiteral("2019"), QStringLiteral("top.jpg")}));
    click(rowOf(QStringLiteral("2019")));
    click(rowOf(QStringLiteral("trip")));
    EXPECT_EQ(panel()->findChild<QLabel *>(QStringLiteral("browserBreadcrumb"))->text(),
              QStringLiteral("Volumi › Pictures › 2019 › trip"));
    EXPECT_EQ(rows(), (QStringList{QStringLiteral("IMG_0001.JPG"), QStringLiteral("IMG_0002.JPG")}));
    // No file here has a position: the folder can be placed on the map.
    auto *geotag = panel()->findChild<QPushButton *>(QStringLiteral("browserGeotag"));
    EXPECT_TRUE(geotag->isVisible());
    EXPECT_EQ(geotag->text(), QStringLiteral("Geotag this folder"));

    // Sorting by name, then the other way round.
    QHeaderView *header = panel()->table()->horizontalHeader();
    // Ten pixels in from the section's left edge keeps clear of the border, where a press would
    // resize the column. The rows already run upwards by name, so one click turns them round.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(ui::VolumeBrowserModel::Name) + 10, header->height() / 2));
    EXPECT_EQ(rows(), (QStringList{QStringLiteral("IMG_0002.JPG"), QStringLiteral("IMG_0001.JPG")}));
    EXPECT_TRUE(panel()->model()->headerData(0, Qt::Horizontal, Qt::DisplayRole).toString().endsWith(QStringLiteral("↓")));

    // The context menu offers to open the file and to place it.
    QMenu *menu = panel()->showContextMenu(0, panel()->mapToGlobal(QPoint(20, 20)));
    ASSERT_TRUE(menu);
    QStringList actions;
    for (QAction *action : menu->actions())
        actions << action->text();
    EXPECT_EQ(actions, (QStringList{QStringLiteral("Open with..."), QStringLiteral("Assegna posizione")}));
    menu->close();

    setCurrentLanguage(QStringLiteral("it"));
    window->resize(900, 600);
    // Tells the panel to read its texts again in the new language.
    core->view().notify();
    EXPECT_EQ(geotag->text(), QStringLiteral("Geotag questa cartella"));
    screenshot(window.get(), QStringLiteral("browser_folder_it_small"));

    // A click on a file opens its detail.
    click(0);
    EXPECT_TRUE(core->view().selectedPin);
    EXPECT_EQ(core->view().selectedPin->name, QStringLiteral("IMG_0002.JPG"));
    core->windowActions().closeDetail();
    EXPECT_EQ(side->currentWidget(), panel()) << "closing the detail comes back to the browser";

    // Up twice, back to the volume list; once more leaves the browser.
    for (int i = 0; i < 3; ++i) {
        QTest::mouseClick(panel()->findChild<QToolButton *>(QStringLiteral("browserUp")), Qt::LeftButton);
        waitLoaded();
    }
    EXPECT_EQ(rows(), QStringList{QStringLiteral("Pictures")});
    // Sent as a signal because the button is hidden at the volume list and cannot be clicked.
    Q_EMIT panel()->upRequested();
    waitLoaded();
    EXPECT_FALSE(core->view().browserMode);
    EXPECT_NE(side->currentWidget(), panel());
}

TEST_F(VolumeBrowserWindowTest, ScanNowOfAVolumeWhoseDiskIsAwaySaysSo)
{
    startWindow();
    // Written straight into the table, with a mount point that is not there and no scan recorded.
    await(core->db()->execute(QStringLiteral("INSERT INTO volumes (label, root_path, scan_from, serial_number) "
                                             "VALUES ('Archivio', '/media/nobody/DISK', '/Foto', 'AWAY')")));
    QStringList messages;
    QObject::connect(core.get(), &Ombrisca::shortMessage, [&messages](const QString &text) { messages << text; });
    await(core->windowActions().showVolumeBrowser());
    ASSERT_EQ(rows(), QStringList{QStringLiteral("Archivio")});
    EXPECT_EQ(panel()->model()->data(panel()->model()->index(0, ui::VolumeBrowserModel::Name),
                                     ui::VolumeBrowserModel::SecondLineRole)
                  .toString(),
              QStringLiteral("mai scansionato"));
    // The same row, but the action column: a click on the name would open the volume instead.
    click(0, ui::VolumeBrowserModel::Action);
    ASSERT_TRUE(QTest::qWaitFor([&messages]() { return !messages.isEmpty(); }, 3000));
    EXPECT_EQ(messages.first(), QStringLiteral("\"Archivio\" is not connected: plug in its disk to scan it."));
    // The message takes the place of the scan; none may be running behind it.
    EXPECT_FALSE(core->scanProgress().running());
}

TEST(ScanAge, DaysAndColours)
{
    // One fixed moment is used for both the scan and the reading, so the limits do not shift while
    // the test runs.
    const QDateTime now = QDateTime::currentDateTime();
    const qint64 day = 86'400'000;
    // The age text for a scan that many milliseconds before now.
    const auto at = [&](qint64 ms) { return ui::scanAgeText(now.toMSecsSinceEpoch() - ms, now); };
    EXPECT_EQ(ui::scanAgeText(std::nullopt, now).text, QStringLiteral("mai scansionato"));
    // Days are full spans of 24 hours, not calendar dates: one millisecond short of a day is still
    // today, and 7 days and 5 ms count as 7.
    EXPECT_EQ(at(day - 1).text, QStringLiteral("scansionato oggi"));
    EXPECT_EQ(at(day).text, QStringLiteral("scansionato ieri"));
    EXPECT_EQ(at(7 * day + 5).text, QStringLiteral("scansionato 7 giorni fa"));
    EXPECT_EQ(at(7 * day).color, at(day).color) << "green up to a week";
    // The colour changes between 7 and 8 days, and again between 30 and 31; both sides of each
    // limit are checked.
    EXPECT_NE(at(8 * day).color, at(7 * day).color);
    EXPECT_EQ(at(30 * day).color, at(8 * day).color) << "orange up to a month";
    EXPECT_EQ(at(31 * day).color, ui::scanAgeText(std::nullopt, now).color) << "red beyond, as never";
}

} // namespace
