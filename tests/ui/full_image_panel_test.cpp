/*
 * Drives the detail panel of a file inside a real catalogue window, by keys, clicks and signals,
 * and compares what it shows with the catalogue, the database and sampled pixels. The tests start
 * the window, catalogue their files and then open one, mostly through open(), which looks up the
 * pin in memory and hands it to the window actions. Changes made to the files table by direct SQL
 * need reload() before open(), because the pins are a loaded copy of those rows. Copies, tags and
 * decoded images arrive after the opening call, so the tests poll for them, for up to five
 * seconds, before comparing.
 */
#include "core/geo/map_view_state.h"
#include "core/geo/pin_loader.h"
#include "core/lifecycle/window_actions.h"
#include "core/thumbs/thumb_cache.h"
#include "ui/at_risk_panel.h"
#include "ui/full_image_panel.h"
#include "ui/theme.h"
#include "window_fixture.h"

#include <QBuffer>
#include <QDateTime>
#include <QPainter>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>

#include <gtest/gtest.h>

using namespace ombrisca;
using test::await;

namespace {

// Adds to the window fixture the steps that these tests share: a catalogue with a known order,
// opening by name, and reading the panel's children by object name. Those object names are a
// contract with the panel: renaming a widget there breaks the lookups here.
class FullPanelTest : public test::CatalogueWindowTest
{
protected:
    // The files of the catalogue, the first one named the newest.
    void catalogueInOrder(const QList<std::pair<QString, QByteArray>> &files)
    {
        catalogue(files);
        // Each file is dated one day before the one listed ahead of it: with three files, index 0
        // gets 14 July 2024 at 18:05, index 1 gets 13 July and index 2 gets 12 July. Distinct
        // dates leave no ties, so previous and next have one defined order.
        const QDateTime first(QDate(2024, 7, 14), QTime(18, 5));
        for (qsizetype i = 0; i < files.size(); ++i)
            await(core->db()->execute(QStringLiteral("UPDATE files SET created_at = ? WHERE name = ?"),
                                      {first.addDays(-i).toMSecsSinceEpoch(), files[i].first}));
        // The dates were changed behind the loaded pins, so without this the list would keep the
        // order it had before the updates.
        reload();
    }
    // Searches the recent files by exact name and gives null when none matches. With duplicate
    // names the first one wins, so the tests use distinct names.
    geo::PinRef pinNamed(const QString &name)
    {
        for (const geo::PinRef &pin : *core->pins().recentFiles) {
            if (pin->name == name)
                return pin;
        }
        return nullptr;
    }
    // Opens the detail as the application does, through the window actions, and returns the panel.
    // An unknown name records a failure and returns null, so callers check the pointer before
    // using it. A hidden panel also records a failure but is still returned, because EXPECT does
    // not stop the test.
    ui::FullImagePanel *open(const QString &name)
    {
        const geo::PinRef pin = pinNamed(name);
        EXPECT_TRUE(pin) << name.toStdString();
        if (!pin)
            return nullptr;
        core->windowActions().openDetail(pin);
        auto *panel = window->findChild<ui::FullImagePanel *>(QStringLiteral("detailPanel"));
        EXPECT_TRUE(panel && panel->isVisible());
        return panel;
    }
    // The label is dereferenced without a check, so the name must be that of a QLabel that exists
    // in the panel, even if it is hidden or still empty.
    QString text(QWidget *panel, const char *name) { return panel->findChild<QLabel *>(QLatin1String(name))->text(); }
    QPushButton *button(QWidget *panel, const char *name)
    {
        return panel->findChild<QPushButton *>(QLatin1String(name));
    }
    // Collects the "tag" property of the visible chips, not their caption, in the order
    // findChildren gives. Chips that are filtered out or retired may remain as hidden children, so
    // counting them would give wrong lists.
    QStringList chips(QWidget *panel, const char *name)
    {
        QStringList out;
        for (const QPushButton *chip : panel->findChildren<QPushButton *>(QLatin1String(name))) {
            if (chip->isVisible())
                out << chip->property("tag").toString();
        }
        return out;
    }
};

// The detail of a picture: its name, date and size, its copy and whether it
// is safe, the picture itself decoded to fit the panel; previous and next
// (buttons and arrows) stop at both ends of the list; Escape closes.
TEST_F(FullPanelTest, ShowsThePictureAndStepsThroughItsList)
{
    startWindow();
    window->resize(1400, 900);
    // 4000 by 3000 is far larger than the 1400 by 900 window, so an image decoded at full size
    // would fail the size limits below.
    const QByteArray big = test::jpegOf(Qt::red, QSize(4000, 3000));
    catalogueInOrder({{QStringLiteral("uno.jpg"), big},
                      {QStringLiteral("due.jpg"), test::jpegOf(Qt::green)},
                      {QStringLiteral("tre.jpg"), test::jpegOf(Qt::blue)}});
    ui::FullImagePanel *panel = open(QStringLiteral("uno.jpg"));
    ASSERT_TRUE(panel);
    EXPECT_EQ(text(panel, "detailName"), QStringLiteral("uno.jpg"));
    EXPECT_EQ(text(panel, "detailFacts"),
              QStringLiteral("2024-07-14 18:05  ·  ") + geo::detailSizeText(double(big.size())));
    // The catalogued picture has no coordinates, and in that case the GPS label is hidden rather
    // than left blank.
    EXPECT_TRUE(panel->findChild<QLabel *>(QStringLiteral("detailGps"))->isHidden());
    // The list of copies is filled in after the panel opens, so both the safety text and the
    // copies are read only once it is there.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return !text(panel, "detailCopies").isEmpty(); }, 5000));
    EXPECT_EQ(text(panel, "detailSafety"), QStringLiteral("1 instance (no external backup)"));
    EXPECT_EQ(text(panel, "detailCopies"), QStringLiteral("Pictures  uno.jpg"));

    ui::PreviewView *preview = panel->preview();
    // Waits for an image wider than 480 pixels, so that a smaller one shown in the meantime does
    // not end the wait too early.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return preview->showsImage() && preview->imageSize().width() > 480; }, 5000));
    // Decoded at the panel's size, not the picture's.
    const QSize box = preview->size() * preview->devicePixelRatioF();
    EXPECT_LE(preview->imageSize().width(), std::max(box.width(), 1200));
    EXPECT_LE(preview->imageSize().height(), std::max(box.height(), 900));
    const QImage shown = preview->grab().toImage();
    // JPEG does not keep colours exactly, so the centre is tested against thresholds and not for
    // equality with pure red.
    const QColor centre = shown.pixelColor(shown.width() / 2, shown.height() / 2);
    EXPECT_GT(centre.red(), 200);
    EXPECT_LT(centre.green(), 60);

    QPushButton *previous = button(panel, "previousFile");
    QPushButton *next = button(panel, "nextFile");
    EXPECT_FALSE(previous->isEnabled());
    EXPECT_TRUE(next->isEnabled());
    // At the first file the Left key must leave the selection alone: it neither wraps to the last
    // file nor closes the panel.
    QTest::keyClick(panel, Qt::Key_Left);
    EXPECT_EQ(core->view().selectedPin->name, QStringLiteral("uno.jpg"));
    QTest::keyClick(panel, Qt::Key_Right);
    EXPECT_EQ(core->view().selectedPin->name, QStringLiteral("due.jpg"));
    EXPECT_EQ(text(panel, "detailName"), QStringLiteral("due.jpg"));
    EXPECT_TRUE(previous->isEnabled());
    // The second step uses the button where the first used the key, so both routes are shown to
    // move through the same list.
    QTest::mouseClick(next, Qt::LeftButton);
    EXPECT_EQ(core->view().selectedPin->name, QStringLiteral("tre.jpg"));
    EXPECT_FALSE(next->isEnabled());
    QTest::keyClick(panel, Qt::Key_Right);
    EXPECT_EQ(core->view().selectedPin->name, QStringLiteral("tre.jpg"));
    // showsImage() alone could still be true for the previous green picture. The blue centre pixel
    // proves that the third one has replaced it.
    ASSERT_TRUE(QTest::qWaitFor(
        [&]() {
            const QImage now = preview->grab().toImage();
            return preview->showsImage() && now.pixelColor(now.width() / 2, now.height() / 2).blue() > 200;
        },
        5000));

    // Changing the language does not by itself redraw the open panel here; the notification makes
    // it refresh. The texts are read straight afterwards with no wait, so the refresh has to
    // finish within notify().
    setCurrentLanguage(QStringLiteral("it"));
    core->view().notify();
    EXPECT_EQ(text(panel, "detailSafety"), QStringLiteral("1 posizione (no backup esterno)"));
    EXPECT_EQ(button(panel, "closeDetail")->toolTip(), QStringLiteral("Chiudi (Esc)"));
    EXPECT_EQ(previous->toolTip(), QStringLiteral("Precedente (←)"));

    // Closing has two effects that must agree: the selection in the view state is cleared and the
    // panel is hidden.
    QTest::keyClick(panel, Qt::Key_Escape);
    EXPECT_FALSE(core->view().selectedPin);
    EXPECT_FALSE(panel->isVisible());
}

// Opened from a row of the at-risk list, the detail steps through that list.
TEST_F(FullPanelTest, OpenedFromTheAtRiskListStepsThroughIt)
{
    startWindow();
    catalogueInOrder({{QStringLiteral("uno.jpg"), test::jpegOf(Qt::red)},
                      {QStringLiteral("due.jpg"), test::jpegOf(Qt::green)},
                      {QStringLiteral("tre.jpg"), test::jpegOf(Qt::blue)}});
    // None of the three files has a second copy, so all three are listed as unsafe. The rows are
    // kept in a local list, and the later steps are compared with that order rather than with the
    // order of the dates.
    await(core->windowActions().toggleShowOnlyUnsafe());
    const QList<catalogue::AtRiskEntry> rows = core->view().unsafeFiles;
    ASSERT_EQ(rows.size(), 3);
    auto *list = window->findChild<ui::AtRiskPanel *>(QStringLiteral("atRiskPanel"));
    ASSERT_NE(list, nullptr);
    // Sends the list's own signal for the middle row, which leaves one neighbour on each side:
    // previous is enabled at once, and one step to the right reaches the end. Pins are matched to
    // rows by hash, since a pin's id is the hash.
    Q_EMIT list->entryActivated(rows.at(1));
    ASSERT_TRUE(core->view().selectedPin);
    EXPECT_EQ(QString(core->view().selectedPin->id), rows.at(1).hash);
    // The navigation list must be set when the detail is opened from here; the next key press
    // moves within it.
    ASSERT_TRUE(core->view().detailNavList);
    auto *panel = window->findChild<ui::FullImagePanel *>(QStringLiteral("detailPanel"));
    ASSERT_TRUE(panel->isVisible());
    EXPECT_TRUE(button(panel, "previousFile")->isEnabled());
    QTest::keyClick(panel, Qt::Key_Right);
    EXPECT_EQ(QString(core->view().selectedPin->id), rows.at(2).hash);
    EXPECT_FALSE(button(panel, "nextFile")->isEnabled());
}

// Tags typed, suggested and removed, and the title, through the panel's own
// controls; what was saved is there when the file is opened again.
TEST_F(FullPanelTest, TagsAndTitleAreSavedAndReadBack)
{
    startWindow();
    catalogueInOrder({{QStringLiteral("mare.jpg"), test::jpegOf(Qt::cyan)}});
    // Fills the dictionary that suggestions come from. The use counts of 4 and 2 go with the order
    // expected below, "estate" before "Liguria".
    await(core->db()->execute(
        QStringLiteral("INSERT INTO tag_dictionary (tag, use_count) VALUES ('estate', 4), ('Liguria', 2)")));
    ui::FullImagePanel *panel = open(QStringLiteral("mare.jpg"));
    ASSERT_TRUE(panel);
    ASSERT_TRUE(QTest::qWaitFor([&]() { return chips(panel, "tagSuggestion").size() == 2; }, 5000));
    EXPECT_EQ(chips(panel, "tagSuggestion"), (QStringList{QStringLiteral("estate"), QStringLiteral("Liguria")}));

    auto *input = panel->findChild<QLineEdit *>(QStringLiteral("tagInput"));
    EXPECT_EQ(input->placeholderText(), QStringLiteral("Add tag"));
    // Lower-case "lig" has to find "Liguria", so the filter ignores case, and "estate" has to
    // disappear from the visible suggestions.
    QTest::keyClicks(input, QStringLiteral("lig"));
    EXPECT_EQ(chips(panel, "tagSuggestion"), QStringList{QStringLiteral("Liguria")});
    input->clear();
    // The spaces around the word are deliberate: the chip must read "tramonto", so the input is
    // trimmed before it becomes a tag. The field must also be empty again once the tag is added.
    QTest::keyClicks(input, QStringLiteral(" tramonto "));
    QTest::keyClick(input, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&]() { return chips(panel, "tagChip") == QStringList{"tramonto"}; }, 5000));
    EXPECT_TRUE(input->text().isEmpty());
    for (QPushButton *chip : panel->findChildren<QPushButton *>(QStringLiteral("tagSuggestion"))) {
        if (chip->isVisible() && chip->property("tag") == QStringLiteral("estate"))
            QTest::mouseClick(chip, Qt::LeftButton);
    }
    ASSERT_TRUE(QTest::qWaitFor([&]() { return chips(panel, "tagChip").size() == 2; }, 5000));
    // A tag that the file already has is no longer suggested, so taking "estate" leaves "Liguria"
    // alone.
    EXPECT_EQ(chips(panel, "tagSuggestion"), QStringList{QStringLiteral("Liguria")});
    // Clicking a chip of the file's own tags removes that tag, whereas clicking a suggestion adds
    // it.
    for (QPushButton *chip : panel->findChildren<QPushButton *>(QStringLiteral("tagChip"))) {
        if (chip->isVisible() && chip->property("tag") == QStringLiteral("tramonto"))
            QTest::mouseClick(chip, Qt::LeftButton);
    }
    ASSERT_TRUE(QTest::qWaitFor([&]() { return chips(panel, "tagChip") == QStringList{"estate"}; }, 5000));

    auto *title = panel->findChild<QPlainTextEdit *>(QStringLiteral("titleInput"));
    EXPECT_EQ(title->placeholderText(), QStringLiteral("Title..."));
    title->setFocus();
    QTest::keyClicks(title, QStringLiteral("Sera a Camogli"));
    // Return normally inserts a line break in a QPlainTextEdit. Here it has to save the title, and
    // the stored text is expected without a trailing break.
    QTest::keyClick(title, Qt::Key_Return);
    // Reads the title from the database rather than from the widget, so the wait proves that it
    // was stored. The query needs no condition because the catalogue holds a single file, and
    // COALESCE turns a title not yet saved into an empty string.
    const auto saved = [&]() {
        return await(core->db()->query(QStringLiteral("SELECT COALESCE(description, '') AS d FROM files")))
            .value(0)
            .stringOr(u"d");
    };
    ASSERT_TRUE(QTest::qWaitFor([&]() { return saved() == QStringLiteral("Sera a Camogli"); }, 5000));
    EXPECT_EQ(sql::texts(await(core->db()->query(QStringLiteral("SELECT tag FROM tags"))), u"tag"),
              QStringList{QStringLiteral("estate")});

    // Closed and opened again from the reloaded pins.
    core->windowActions().closeDetail();
    // open() passes on the pin held in memory, so the test waits until that pin carries the new
    // description. Opening earlier could hand the panel the old title.
    ASSERT_TRUE(QTest::qWaitFor(
        [&]() { return pinNamed(QStringLiteral("mare.jpg"))->description == QStringLiteral("Sera a Camogli"); },
        5000));
    panel = open(QStringLiteral("mare.jpg"));
    // The title pointer dates from the first opening, so this also relies on the panel and its
    // controls being reused rather than built anew.
    EXPECT_EQ(title->toPlainText(), QStringLiteral("Sera a Camogli"));
    EXPECT_EQ(chips(panel, "tagChip"), QStringList{QStringLiteral("estate")});
}

// Videos and PDFs show their thumbnail (a video with a play mark over it),
// music a note, and a file on no connected disk the disc with its notice.
TEST_F(FullPanelTest, PreviewOfAVideoAPdfAndFilesElsewhere)
{
    startWindow();
    // The contents are filler with no playable or printable media in them. What the preview shows
    // for the video and the PDF must therefore come from the thumbnails written below.
    catalogueInOrder({{QStringLiteral("gita.mp4"), QByteArray(40'000, 'v')},
                      {QStringLiteral("ricevuta.pdf"), QByteArray("%PDF-1.4\n") + QByteArray(4000, ' ')},
                      {QStringLiteral("canzone.mp3"), QByteArray(5000, 'a')}});
    phoneOnlyFile(QStringLiteral("ffffffffffffffffffff"), QStringLiteral("telefono.jpg"));
    reload();
    // The thumbnails go where the cache looks for each file's hash, before the files are opened.
    // Their different colours tell which one is on screen.
    ASSERT_TRUE(test::writeFile(core->thumbCache().cachePath(hashOf(QStringLiteral("gita.mp4"))),
                                test::jpegOf(Qt::blue)));
    ASSERT_TRUE(test::writeFile(core->thumbCache().cachePath(hashOf(QStringLiteral("ricevuta.pdf"))),
                                test::jpegOf(Qt::green)));
    // Samples 60 pixels to the right of the centre, to read the thumbnail beside the play mark
    // rather than the mark itself: a grab 600 pixels wide is read at x = 360.
    const auto centre = [](ui::PreviewView *preview) {
        const QImage image = preview->grab().toImage();
        return image.pixelColor(image.width() / 2 + 60, image.height() / 2);
    };

    ui::FullImagePanel *panel = open(QStringLiteral("gita.mp4"));
    ASSERT_TRUE(panel);
    ui::PreviewView *preview = panel->preview();
    ASSERT_TRUE(QTest::qWaitFor([&]() { return preview->showsImage(); }, 5000));
    EXPECT_EQ(preview->icon(), ui::PreviewView::Icon::Play);
    EXPECT_GT(centre(preview).blue(), 200);
    test::screenshot(panel, QStringLiteral("full_panel_video"));

    panel = open(QStringLiteral("ricevuta.pdf"));
    // The same preview widget still held the video's image a moment ago, so the wait also asks for
    // a green pixel.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return preview->showsImage() && centre(preview).green() > 200; }, 5000));
    EXPECT_EQ(preview->icon(), ui::PreviewView::Icon::None);

    panel = open(QStringLiteral("canzone.mp3"));
    // Checked without a wait: opening a music file must clear the PDF's image and set the note and
    // caption before open() returns.
    EXPECT_FALSE(preview->showsImage());
    EXPECT_EQ(preview->icon(), ui::PreviewView::Icon::Music);
    EXPECT_EQ(preview->caption(), QStringLiteral("canzone.mp3"));
    test::screenshot(panel, QStringLiteral("full_panel_audio"));

    panel = open(QStringLiteral("telefono.jpg"));
    // There is no event to wait for when nothing should appear, so a late image is given 300 ms to
    // turn up before its absence is checked.
    QTest::qWait(300);
    EXPECT_FALSE(preview->showsImage());
    EXPECT_EQ(preview->icon(), ui::PreviewView::Icon::Disc);
    EXPECT_EQ(preview->caption(), QStringLiteral("Disco non connesso"));
    EXPECT_EQ(text(panel, "detailSafety"), QStringLiteral("1 instance (phone only)"));
    // The file has no copy on the computer, so there is nothing there to delete and the button
    // must be disabled.
    EXPECT_FALSE(button(panel, "deleteFromPc")->isEnabled());
    test::screenshot(panel, QStringLiteral("full_panel_phone_only"));
}

// A photograph-like picture: a sky, a sea and a sun.
QByteArray landscape(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient sky(0, 0, 0, size.height());
    sky.setColorAt(0, QColor(0x2b, 0x4d, 0x8c));
    // The stops at 0.6 and 0.61 lie so close together that the gradient turns into a horizon: at a
    // height of 2000 the sky becomes sea between rows 1200 and 1220.
    sky.setColorAt(0.6, QColor(0xf2, 0xa6, 0x5a));
    sky.setColorAt(0.61, QColor(0x1d, 0x4e, 0x6b));
    sky.setColorAt(1, QColor(0x0b, 0x22, 0x33));
    p.fillRect(image.rect(), sky);
    p.setBrush(QColor(0xff, 0xe0, 0x8a));
    p.setPen(Qt::NoPen);
    // The sun scales with the picture: at 3000 by 2000 its centre is (1860, 1000) and its radius
    // 160, so it ends at row 1160, just above the horizon.
    p.drawEllipse(QPointF(size.width() * 0.62, size.height() * 0.5), size.height() * 0.08, size.height() * 0.08);
    // Painting is ended before the image is encoded, so that no painter is still active on it when
    // it is saved.
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    return bytes;
}

// At the window's full and smallest sizes, beside the map and across the
// window, in both languages: every control of the panel lies inside it and
// the preview keeps a useful height. Pictures for a look at it are saved
// where the run asks.
TEST_F(FullPanelTest, FitsTheWindowAtEverySize)
{
    startWindow();
    catalogueInOrder({{QStringLiteral("IMG_20240714_180512.jpg"), landscape(QSize(3000, 2000))},
                      {QStringLiteral("IMG_20240713_101010.jpg"), landscape(QSize(800, 600))}});
    const QString hash = hashOf(QStringLiteral("IMG_20240714_180512.jpg"));
    await(core->db()->execute(QStringLiteral("UPDATE files SET lat = 44.3491, lng = 9.1545, description = 'Tramonto a "
                                             "Camogli, dalla spiaggia' WHERE hash = ?"),
                              {hash}));
    // Joins the one matching file with three tag names, which inserts three rows, one for each
    // tag.
    await(core->db()->execute(QStringLiteral("INSERT INTO tags (file_id, tag) SELECT id, t FROM files, (SELECT "
                                             "'mare' AS t UNION SELECT 'Liguria' UNION SELECT 'estate 2024') "
                                             "WHERE hash = ?"),
                              {hash}));
    // Eight known tags, three of them already on the file, give the suggestions enough chips to
    // put the layout under strain.
    await(core->db()->execute(QStringLiteral(
        "INSERT INTO tag_dictionary (tag, use_count) VALUES ('mare', 9), ('Liguria', 5), ('estate 2024', 3), "
        "('famiglia', 8), ('montagna', 4), ('Natale', 2), ('gatto', 2), ('compleanno', 1)")));
    // The coordinates and the title were written by SQL, so the pins must be loaded again before
    // the panel can show them.
    reload();

    ui::applyTheme(*qApp);
    for (const bool beside : {false, true}) {
        // The map area (dark here, the map itself has tests of its own) with
        // the side panel beside it.
        core->view().showMapPanel = beside;
        // Two placements, two sizes and two languages make eight rounds. Each has its own name,
        // such as full_panel_side_it_900, used for the screenshot and, through SCOPED_TRACE, in
        // failure messages.
        for (const QSize size : {QSize(1400, 900), QSize(900, 600)}) {
            for (const char *language : {"it", "en"}) {
                const QString name = QStringLiteral("full_panel_%1_%2_%3")
                                         .arg(beside ? QStringLiteral("side") : QStringLiteral("wide"),
                                              QLatin1String(language), QString::number(size.width()));
                SCOPED_TRACE(name.toStdString());
                setCurrentLanguage(QLatin1String(language));
                window->resize(size);
                ui::FullImagePanel *panel = open(QStringLiteral("IMG_20240714_180512.jpg"));
                ASSERT_TRUE(panel);
                ui::PreviewView *preview = panel->preview();
                // The picture fills the preview's width or its height.
                ASSERT_TRUE(QTest::qWaitFor(
                    [&]() {
                        // A picture that keeps its proportions touches the box on one axis only,
                        // so either is enough: a 3:2 picture in a box of 600 by 300 becomes 450 by
                        // 300 and fills the height. Two pixels are allowed for rounding.
                        const QSize box = preview->size() * preview->devicePixelRatioF();
                        return preview->showsImage()
                            && (preview->imageSize().width() >= box.width() - 2
                                || preview->imageSize().height() >= box.height() - 2);
                    },
                    5000));
                ASSERT_TRUE(QTest::qWaitFor([&]() { return !text(panel, "detailCopies").isEmpty(); }, 5000));
                // This works in both directions: beside the map the panel may be at most 440 wide,
                // and across the window it must be wider than that.
                EXPECT_EQ(beside, panel->width() <= 440);
                EXPECT_GE(preview->height(), 150);
                for (QWidget *child : panel->findChildren<QWidget *>()) {
                    // Hidden children may keep an old geometry, and a child that is a window of
                    // its own is not laid out inside the panel, so neither is measured.
                    if (!child->isVisible() || child->isWindow())
                        continue;
                    // Children may be nested at different depths, so each rectangle is converted
                    // to the panel's coordinates before the comparison.
                    const QRect at(child->mapTo(panel, QPoint(0, 0)), child->size());
                    EXPECT_TRUE(panel->rect().contains(at))
                        << child->objectName().toStdString() << " " << child->metaObject()->className();
                }
                EXPECT_EQ(text(panel, "detailGps"), QStringLiteral("GPS: 44.3491, 9.1545"));
                test::screenshot(window.get(), name);
                // Closes the detail so that the next round opens it afresh at its own size and
                // language.
                core->windowActions().closeDetail();
            }
        }
    }
}

} // namespace
