/*
 * Tests the list of files at risk, from its text helpers up to the whole window. The first tests
 * need no window: they call the size and date helpers and read an AtRiskModel filled by hand. The
 * others start a window through the fixture, put files into its catalogue and reload, then click
 * the unsafe badge, which sets showOnlyUnsafe on the view; the panel takes its rows from the
 * view's unsafeFiles. The large-list test sets those two fields itself and calls notify() to have
 * them drawn.
 */
#include "core/catalogue/catalogue_counts.h"
#include "core/geo/map_view_state.h"
#include "core/lifecycle/window_actions.h"
#include "core/phonelink/transport/http_server.h"
#include "core/thumbs/thumb_cache.h"
#include "core/volumes/user_prompts.h"
#include "ui/at_risk_panel.h"
#include "ui/side_panel.h"
#include "ui/thumbnail_fetcher.h"
#include "ui/top_bar.h"
#include "window_fixture.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableView>

#include <gtest/gtest.h>

using namespace ombrisca;
using test::await;

namespace {

using AtRiskViewTest = test::CatalogueWindowTest;

// The unit changes just after 1024, not at it: 1024 is still "1024 B" and 1'048'576 still "1024
// KB", one byte more moves to the next unit. Kilobytes are rounded to whole numbers, so 1535
// (1.499 KB) gives 1 and 1536 (1.5 KB) gives 2. Megabytes keep one decimal: 9.95 MB is
// 10'433'331.2 bytes, so the two neighbouring cases fall on either side of it, as 9.9 and 10.0.
TEST(AtRiskTexts, SizesInBytesKilobytesAndMegabytes)
{
    const struct
    {
        qint64 bytes;
        const char *text;
    } cases[] = {
        {0, "0 B"},
        {1, "1 B"},
        {1024, "1024 B"},
        {1025, "1 KB"},
        {1535, "1 KB"},
        {1536, "2 KB"},
        {500'000, "488 KB"},
        {1'048'576, "1024 KB"},
        {1'048'577, "1.0 MB"},
        {1'572'864, "1.5 MB"},
        {10'433'331, "9.9 MB"},
        {10'433'332, "10.0 MB"},
        {5'000'000'000, "4768.4 MB"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ui::atRiskSizeText(c.bytes), QString::fromLatin1(c.text)) << c.bytes;
}

// Seconds are cut off, not rounded: 08:05:59 must read 08:05, and 23:59:30 on 31 December must
// stay in 1999. The expected text comes from QDateTime in local time, so the test holds in
// whatever time zone it runs.
TEST(AtRiskTexts, DatesAreLocalToTheMinute)
{
    geo::LocalClock clock;
    // A file without a date gives an empty text, not the date of the epoch.
    EXPECT_EQ(ui::atRiskDateText(std::nullopt, clock), QString());
    // Winter and summer time, and the last minute of a year.
    for (const QDateTime &when : {QDateTime(QDate(2024, 1, 15), QTime(8, 5, 59)),
                                  QDateTime(QDate(2024, 7, 14), QTime(21, 30, 1)),
                                  QDateTime(QDate(1999, 12, 31), QTime(23, 59, 30))}) {
        EXPECT_EQ(ui::atRiskDateText(when.toMSecsSinceEpoch(), clock), when.toString(QStringLiteral("yyyy-MM-dd HH:mm")));
    }
}

// The badge opens the at-risk view over the catalogue's own answer: files on
// the PC first with their date, size and path, the phone's file last with
// its remove button; thumbnails come from the program's loopback server; a
// click opens a file, the remove button forgets a phone's file, the back
// button leaves.
// Under each name, where the file stands; at the row's end the remove
// button for a file known only from a phone, else whether a volume holds
// a copy.
TEST(AtRiskRows, SecondLineAndEndMark)
{
    // Only the fields that decide the second line and the end mark vary; the name is the same for
    // each row, and size and date keep their defaults.
    const auto entry = [](bool volumeCopy, const char *path, qint64 copies) {
        catalogue::AtRiskEntry e;
        e.hash = QStringLiteral("h%1%2").arg(volumeCopy).arg(copies);
        e.name = QStringLiteral("a.jpg");
        e.hasVolCopy = volumeCopy;
        e.path = QString::fromLatin1(path);
        e.copies = copies;
        return e;
    };
    ui::ThumbnailFetcher thumbs(QSize(36, 36));
    ui::AtRiskModel model(&thumbs);
    // Row 0 is known only from a phone, row 1 has a copy but an empty path, row 2 has both a copy
    // and a path, and row 3 has a path but no copies. Rows 2 and 3 have the same hasVolCopy, so
    // what sets their end marks apart is copies, 1 against 0.
    model.setEntries({entry(false, "", 0), entry(true, "", 1), entry(true, "DCIM/a.jpg", 1), entry(true, "x.jpg", 0)});
    const auto cell = [&model](int row, int column, int role) { return model.index(row, column).data(role); };
    EXPECT_EQ(cell(0, ui::AtRiskModel::Name, ui::AtRiskModel::SecondLineRole).toString(), QStringLiteral("solo dispositivo"));
    EXPECT_EQ(cell(1, ui::AtRiskModel::Name, ui::AtRiskModel::SecondLineRole).toString(),
              QStringLiteral("salvato — da copiare su backup"));
    EXPECT_EQ(cell(2, ui::AtRiskModel::Name, ui::AtRiskModel::SecondLineRole).toString(), QString());
    EXPECT_NE(qvariant_cast<QColor>(cell(0, ui::AtRiskModel::Name, ui::AtRiskModel::SecondLineColourRole)),
              qvariant_cast<QColor>(cell(1, ui::AtRiskModel::Name, ui::AtRiskModel::SecondLineColourRole)));
    // The end cell holds either the cross as text or a picture, never both in row 0: a decoration
    // there would be drawn beside the button.
    EXPECT_EQ(cell(0, ui::AtRiskModel::Remove, Qt::DisplayRole).toString(), QStringLiteral("✕"));
    EXPECT_FALSE(cell(0, ui::AtRiskModel::Remove, Qt::DecorationRole).isValid());
    // Compared as images, because two pixmaps cannot be compared by content. Both must be non-null
    // first, or a missing picture against a present one would pass as a difference.
    const QImage cloud = qvariant_cast<QPixmap>(cell(2, ui::AtRiskModel::Remove, Qt::DecorationRole)).toImage();
    const QImage warning = qvariant_cast<QPixmap>(cell(3, ui::AtRiskModel::Remove, Qt::DecorationRole)).toImage();
    ASSERT_FALSE(cloud.isNull());
    ASSERT_FALSE(warning.isNull());
    EXPECT_NE(cloud, warning) << "a volume copy, or none";
}

TEST_F(AtRiskViewTest, ListsTheCataloguesFilesAtRiskAndLeaves)
{
    startWindow();
    ASSERT_NE(core->loopbackServer(), nullptr);
    const QByteArray red = test::jpegOf(Qt::red);
    // The second file needs no real picture, only its size: 3'000'000 / 1'048'576 is 2.86, shown
    // as "2.9 MB" further down.
    catalogue({{QStringLiteral("mare.jpg"), red}, {QStringLiteral("monti.jpg"), QByteArray(3'000'000, 'm')}});
    phoneOnlyFile(QStringLiteral("ffffffffffffffffffff"), QStringLiteral("telefono.jpg"));
    const QDateTime taken(QDate(2024, 7, 14), QTime(10, 30, 45));
    // The dates are set so that the order of the rows is known: mare.jpg is a day newer than
    // monti.jpg and comes first. They are written straight to the database, so the reload below
    // has to follow before the window can show them.
    await(core->db()->execute(QStringLiteral("UPDATE files SET created_at = ? WHERE name = 'mare.jpg'"),
                              {taken.toMSecsSinceEpoch()}));
    await(core->db()->execute(QStringLiteral("UPDATE files SET created_at = ? WHERE name = 'monti.jpg'"),
                              {taken.addDays(-1).toMSecsSinceEpoch()}));
    reload();
    ASSERT_EQ(core->counts().unsafeCount(), 3);
    // The thumbnail the server has for the photo: a red picture.
    const QString mare = hashOf(QStringLiteral("mare.jpg"));
    // The picture has to reach the cache's minimum size to be usable as a thumbnail, so the test
    // stops here if the generated JPEG is too small.
    ASSERT_GE(red.size(), thumbs::ThumbCache::kMinUsableBytes);
    // Written under the photo's hash before the view opens, so it is in place when the first row
    // asks for it.
    ASSERT_TRUE(test::writeFile(core->thumbCache().cachePath(mare), red));

    auto *badge = window->findChild<QLabel *>(QStringLiteral("unsafeBadge"));
    ASSERT_NE(badge, nullptr);
    QTest::mouseClick(badge, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&]() { return core->view().showOnlyUnsafe; }));
    auto *panel = window->findChild<ui::AtRiskPanel *>(QStringLiteral("atRiskPanel"));
    ASSERT_NE(panel, nullptr);
    auto *side = qobject_cast<QStackedWidget *>(window->sidePanel());
    EXPECT_TRUE(side->currentWidget() == window->thumbnailPanel() && panel->isVisible());
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->findChild<QLabel *>(QStringLiteral("atRiskCount"))->text(),
              QStringLiteral("3 file non ancora salvati"));
    auto *back = panel->findChild<QPushButton *>(QStringLiteral("atRiskBack"));
    EXPECT_EQ(back->text(), QStringLiteral("Back to normal view"));
    EXPECT_EQ(panel->findChild<QPushButton *>(QStringLiteral("atRiskMakeSafe"))->text(), QStringLiteral("Make safe"));

    // This pointer is kept to the end of the test: the same model is expected to lose a row and
    // then to be emptied, not to be replaced.
    const QAbstractItemModel *model = panel->table()->model();
    QStringList headers;
    // Remove is the column right after the titled ones, so it serves as the end of the loop and
    // its own header is not read.
    for (int column = 0; column < ui::AtRiskModel::Remove; ++column)
        headers << model->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
    EXPECT_EQ(headers, (QStringList{"Name", "Modified", "Size"}));
    const auto cell = [&](int row, int column, int role = Qt::DisplayRole) {
        return model->index(row, column).data(role);
    };
    // What each row must show, in order. The tooltip is compared by its end only, since a file on
    // the PC may have folders in front of its name. The phone's file has no date and is the only
    // one that can be removed.
    const struct
    {
        QString name, date, size, tooltip;
        bool removable;
    } rows[] = {
        {"mare.jpg", "2024-07-14 10:30", ui::atRiskSizeText(red.size()), "mare.jpg", false},
        {"monti.jpg", "2024-07-13 10:30", "2.9 MB", "monti.jpg", false},
        {"telefono.jpg", "", "2 KB", "(solo dispositivo — non ancora sincronizzato sul PC)", true},
    };
    ASSERT_EQ(model->rowCount(), 3);
    for (int row = 0; row < 3; ++row) {
        SCOPED_TRACE(rows[row].name.toStdString());
        EXPECT_EQ(cell(row, ui::AtRiskModel::Name).toString(), rows[row].name);
        EXPECT_EQ(cell(row, ui::AtRiskModel::Modified).toString(), rows[row].date);
        EXPECT_EQ(cell(row, ui::AtRiskModel::Size).toString(), rows[row].size);
        EXPECT_TRUE(cell(row, ui::AtRiskModel::Name, Qt::ToolTipRole).toString().endsWith(rows[row].tooltip))
            << cell(row, ui::AtRiskModel::Name, Qt::ToolTipRole).toString().toStdString();
        // Comparing two booleans checks both directions: the phone's file must have this tooltip,
        // and a file on the PC must not.
        EXPECT_EQ(cell(row, ui::AtRiskModel::Remove, Qt::ToolTipRole).toString() ==
                      QStringLiteral("Rimuovi dal DB (non presente sul PC)"),
                  rows[row].removable);
        EXPECT_EQ(cell(row, ui::AtRiskModel::Remove).toString().isEmpty(), !rows[row].removable);
    }

    // The row drawn asks for its thumbnail; it comes from the server.
    const auto centre = [&]() {
        // Reading the decoration is also what asks for the thumbnail, so polling this is enough to
        // get it loaded. Until it arrives the colour is an invalid one whose red is 0, which keeps
        // the wait below going.
        const QPixmap thumb = cell(0, ui::AtRiskModel::Name, Qt::DecorationRole).value<QPixmap>();
        return thumb.isNull() ? QColor() : thumb.toImage().pixelColor(thumb.width() / 2, thumb.height() / 2);
    };
    // Bounds instead of pure red, because JPEG does not keep colours exactly.
    EXPECT_TRUE(QTest::qWaitFor([&]() { return centre().red() > 200 && centre().green() < 60; }, 5000))
        << centre().name().toStdString();
    const QPixmap thumb = cell(0, ui::AtRiskModel::Name, Qt::DecorationRole).value<QPixmap>();
    // The picture is 4:3, so fitted into a 36 by 36 square it becomes 36 wide and 36 * 3 / 4 = 27
    // high.
    EXPECT_EQ(thumb.width(), 36) << "scaled to fit the row, keeping its shape";
    EXPECT_EQ(thumb.height(), 27);

    // The row is scrolled into view first, as visualRect() gives its place relative to the
    // viewport and a row out of sight lies outside it. The click goes to the viewport because that
    // is the widget that receives an item view's mouse events.
    const auto click = [&](int row, int column) {
        QTableView *table = panel->table();
        const QModelIndex index = table->model()->index(row, column);
        table->scrollTo(index);
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(index).center());
    };
    // The remove button forgets the phone's file, and its row goes.
    click(2, ui::AtRiskModel::Remove);
    // The row and the count are waited for together, so the database is read only after the
    // removal has gone through.
    EXPECT_TRUE(QTest::qWaitFor([&]() { return model->rowCount() == 2 && core->counts().unsafeCount() == 2; }));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS n FROM files WHERE name = 'telefono.jpg'")), 0);
    EXPECT_EQ(panel->findChild<QLabel *>(QStringLiteral("atRiskCount"))->text(),
              QStringLiteral("2 file non ancora salvati"));
    // The remove cell of a file on the PC is no button.
    click(1, ui::AtRiskModel::Remove);
    // There is no signal for something not happening, so a wrong removal gets a moment to show
    // itself before the files are counted.
    QTest::qWait(100);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS n FROM files")), 2);

    // A file opens in the detail, which wins over the view while it is open.
    click(1, ui::AtRiskModel::Name);
    ASSERT_TRUE(core->view().selectedPin);
    EXPECT_EQ(core->view().selectedPin->id, hashOf(QStringLiteral("monti.jpg")));
    EXPECT_EQ(core->view().selectedPin->name, QStringLiteral("monti.jpg"));
    EXPECT_FALSE(panel->isVisible());
    // showOnlyUnsafe was left set while the detail was open, so closing the detail brings the list
    // back without another click on the badge.
    core->windowActions().closeDetail();
    EXPECT_TRUE(side->currentWidget() == window->thumbnailPanel() && panel->isVisible());

    QTest::mouseClick(back, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&]() { return !core->view().showOnlyUnsafe; }));
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(model->rowCount(), 0) << "the rows are let go with the view";
}

// All safe: the badge opens nothing. At risk: it does, and a second click
// leaves again.
TEST_F(AtRiskViewTest, TheBadgeOpensTheViewOnlyWhenFilesAreAtRisk)
{
    startWindow();
    auto *badge = window->findChild<QLabel *>(QStringLiteral("unsafeBadge"));
    // A count of 0 says something only once it is known; before that it could just mean that
    // nothing has been counted yet.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return core->counts().unsafeKnown(); }));
    ASSERT_EQ(core->counts().unsafeCount(), 0);
    EXPECT_EQ(badge->cursor().shape(), Qt::ArrowCursor);
    QTest::mouseClick(badge, Qt::LeftButton);
    // Time for a wrongly opened view to appear before its absence is checked.
    QTest::qWait(200);
    EXPECT_FALSE(core->view().showOnlyUnsafe);

    catalogue({{QStringLiteral("a.jpg"), QByteArray(2'000, 'a')}});
    reload();
    ASSERT_EQ(core->counts().unsafeCount(), 1);
    EXPECT_EQ(badge->cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseClick(badge, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&]() { return core->view().showOnlyUnsafe; }));
    EXPECT_EQ(core->view().unsafeFiles.size(), 1);

    // The view's "Make safe" asks before it looks for the file; declined,
    // the view stays as it was.
    auto *panel = window->findChild<ui::AtRiskPanel *>(QStringLiteral("atRiskPanel"));
    QTest::mouseClick(panel->findChild<QPushButton *>(QStringLiteral("atRiskMakeSafe")), Qt::LeftButton);
    auto *question = test::waitForTopLevel<QMessageBox>(QStringLiteral("makeSafeQuestion"));
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(question->text(), UserPrompts::makeSafeQuestionText(1, 0));
    QTest::mouseClick(question->findChild<QPushButton *>(QStringLiteral("cancel")), Qt::LeftButton);
    // The map's return is the sign that the question is over, so the checks after it see the state
    // that declining left behind.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return !core->view().mapHidden; }));
    EXPECT_TRUE(core->view().showOnlyUnsafe);
    EXPECT_EQ(panel->table()->model()->rowCount(), 1);

    QTest::mouseClick(badge, Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&]() { return !core->view().showOnlyUnsafe; }));
}

// Fifty thousand rows: shown at once and scrolled to the end without
// measuring every row; redrawing the view leaves the list where it was.
TEST_F(AtRiskViewTest, ALargeListStaysQuick)
{
    startWindow();
    QList<catalogue::AtRiskEntry> entries;
    constexpr int kRows = 50'000;
    entries.reserve(kRows);
    for (int i = 0; i < kRows; ++i) {
        catalogue::AtRiskEntry entry;
        // Twenty hex digits padded with zeros, so row 255 ends in "00ff". Each row needs a hash of
        // its own, or the removal at the end would not take exactly one.
        entry.hash = QStringLiteral("%1").arg(i, 20, 16, QLatin1Char('0'));
        entry.name = QStringLiteral("IMG_%1.jpg").arg(i);
        entry.size = 1'000 + i;
        // Each row is a minute older than the one before. The cast matters: 49'999 * 60'000 is
        // 2'999'940'000, more than a 32-bit int can hold.
        entry.createdAt = 1'700'000'000'000 - qint64(i) * 60'000;
        entry.path = QStringLiteral("Pictures/IMG_%1.jpg").arg(i);
        entry.hasVolCopy = i % 7 != 0;
        entries << entry;
    }
    // Started after the entries are built, so that only showing, scrolling and painting count
    // towards the limit.
    QElapsedTimer clock;
    clock.start();
    core->view().showOnlyUnsafe = true;
    core->view().unsafeFiles = entries;
    core->view().notify();
    auto *panel = window->findChild<ui::AtRiskPanel *>(QStringLiteral("atRiskPanel"));
    // Checked without waiting: the model must be filled by the time notify() returns.
    ASSERT_EQ(panel->table()->model()->rowCount(), kRows);
    QTableView *table = panel->table();
    table->scrollToBottom();
    QApplication::processEvents();
    // repaint() paints at once, where update() would only schedule it, so the time measured
    // includes drawing the last rows.
    table->viewport()->repaint();
    EXPECT_LT(clock.elapsed(), 2'000);
    // rowAt() gives -1 where there is no row, which fails the check below just as a list that
    // stopped short would.
    const int last = table->rowAt(table->viewport()->height() - 1);
    EXPECT_GT(last, kRows - 40) << "the end of the list is on screen";
    // Another change of the view draws the same list without loading it
    // again (the list keeps where it was scrolled to).
    const int top = table->rowAt(0);
    core->view().notify();
    EXPECT_EQ(table->rowAt(0), top);
    // A file leaving takes its row only.
    core->pins().removePins({entries.at(kRows - 1).hash});
    EXPECT_EQ(table->model()->rowCount(), kRows - 1);
    EXPECT_NEAR(table->rowAt(0), top, 1);
}

} // namespace
