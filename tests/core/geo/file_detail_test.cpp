/*
 * Exercises the detail view of one file: its texts, its copies and safety line, stepping to
 * neighbours, tags, title and opening from disk. The plain TEST cases call free functions on bare
 * values, while the TEST_F cases run a FileDetail against a real catalogue opened for each test.
 * Rows are first written with awaited SQL, then show() is given a pin and starts reading the
 * copies in the background, so a test must wait for copiesLoaded() before it looks at the list.
 * Pins and rows are made separately and meet only through the hash. Navigation is driven by
 * setting the shared view state and pin lists directly.
 */
#include "core/base/i18n.h"
#include "core/base/log_service.h"
#include "core/catalogue/catalogue.h"
#include "core/geo/file_detail.h"
#include "core/geo/map_view_state.h"
#include "core/geo/pin_loader.h"
#include "core/lifecycle/ombrisca.h"
#include "core/lifecycle/window_actions.h"
#include "core/platform/app_paths.h"
#include "core/platform/linux/linux_platform.h"
#include "support/test_support.h"

#include <QDateTime>
#include <QSignalSpy>
#include <QTest>

#include <cmath>

#include <gtest/gtest.h>

using namespace ombrisca;
using ombrisca::test::await;

namespace {

// The real platform, except that opening a file is only recorded.
class RecordingPlatform : public platform::LinuxPlatform
{
public:
    // Returns true so that the caller takes the opening as done; no external program starts.
    bool openFile(const QString &file) override
    {
        opened << file;
        return true;
    }
    // Paths in the order they were opened, kept for the whole test, so a later check sees earlier
    // openings too.
    QStringList opened;
};

// Makes a pin in memory only. A test that needs the catalogue to know the file must also call
// file() with the same hash; the navigation test does without, as it works from lists of pins
// alone.
geo::PinRef pinOf(const QString &hash, const QStringList &tags = {})
{
    auto pin = std::make_shared<geo::PhotoPin>();
    pin->id = hash;
    pin->name = hash + QStringLiteral(".jpg");
    pin->tags = tags;
    pin->mediaType = QStringLiteral("photo");
    return pin;
}

class FileDetailTest : public ::testing::Test
{
protected:
    // The order matters: the preferences are built on the open database, so setDb() comes before
    // setPrefs(), and both are in place before onHostCreated(). The volumes are inserted last,
    // through that same database.
    void SetUp() override
    {
        LogService::resetForTesting();
        LogService::init(ensureAppDataDir);
        setCurrentLanguage(QStringLiteral("en"));
        auto fake = std::make_unique<RecordingPlatform>();
        // The raw pointer is taken before the move, because ownership then goes to the platform
        // holder. It is meant for use up to TearDown(), where the platform is replaced by null.
        os = fake.get();
        platform::setCurrent(std::move(fake));
        core.setDb(catalogue::openCatalogue(catalogue::defaultCataloguePath()));
        core.setPrefs(std::make_unique<DbPrefs>(*core.db()));
        core.pins().showsPins = true;
        core.onHostCreated();
        // One volume for each case the tests need: 1 is the only backup, 2 an ordinary disk
        // scanned from /Photos, 3 a disk whose scan folder /old is cut from the paths shown.
        exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from, is_backup) VALUES "
                            "(1, 'Backup', '/', '/Backup', 1), (2, 'Foto', '/', '/Photos', 0), "
                            "(3, '', '/mnt/old', '/old', 0)"));
    }
    // Undoes the global state (platform, language, log) so that the next test starts clean. The
    // host is shut down first, while the platform is still there.
    void TearDown() override
    {
        core.onHostDestroyed();
        platform::setCurrent(nullptr);
        setCurrentLanguage(QString());
        LogService::resetForTesting();
    }

    void exec(const QString &sqlText, const sql::Params &params = {}) { await(core.db()->execute(sqlText, params)); }
    // Adds the catalogue row that copy() looks up by hash, so it must run before copy() for the
    // same file.
    void file(const QString &hash, int mediaType = 0)
    {
        exec(QStringLiteral("INSERT INTO files (hash, name, size, media_type, created_at) VALUES (?, ?, 2048, ?, ?)"),
             sql::params(hash, hash + QStringLiteral(".jpg"), mediaType, QDateTime::currentMSecsSinceEpoch()));
    }
    // The file's id comes from a SELECT on the hash. With an unknown hash the SELECT yields no
    // row, so nothing is inserted and no error is raised. Leaving out the volume stores NULL, as
    // for a copy on a phone or the local PC.
    void copy(const QString &hash, const QString &device, const QString &path, int status,
              std::optional<qint64> volume = std::nullopt)
    {
        // The hash is bound last because its placeholder stands in the WHERE clause, after the
        // four selected values.
        exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) "
                            "SELECT id, ?, ?, ?, ? FROM files WHERE hash = ?"),
             sql::params(device, path, status, volume ? QVariant(*volume) : QVariant(), hash));
    }
    // Waits by running the event loop, up to five seconds. A failed ASSERT here leaves only this
    // helper, not the test that called it, so the checks after the call still run.
    void showAndLoad(const geo::PinRef &pin)
    {
        detail.show(pin);
        ASSERT_TRUE(QTest::qWaitFor([&]() { return detail.copiesLoaded(); }, 5000));
    }
    // Reads the column named t, so each query passed in must alias its result with AS t.
    QStringList texts(const QString &sqlText)
    {
        return sql::texts(await(core.db()->query(sqlText)), u"t");
    }

    // Members are built in this order and destroyed in reverse. The profile comes before the core
    // and outlives it, and the detail comes last because it is built from the core's context and
    // pins.
    test::TempProfile profile;
    RecordingPlatform *os = nullptr;
    Ombrisca core;
    geo::FileDetail detail{core.geoContext(), core.pins()};
};

// Kilobytes are cut, not rounded: 1,048,575 / 1024 is 1023.999 and still reads 1023 KB, and 500
// bytes read 0 KB. From 1,048,576 on, the text has one decimal in MB, then GB, where 1.25 goes up
// to 1.3.
TEST(FileDetailTexts, HeaderSizeAndPosition)
{
    const struct
    {
        double bytes;
        const char *text;
    } sizes[] = {{500, "0 KB"},           {1'048'575, "1023 KB"},         {1'048'576, "1.0 MB"},
                 {5.5 * 1'048'576, "5.5 MB"}, {1'073'741'824.0 * 1.25, "1.3 GB"}};
    for (const auto &size : sizes)
        EXPECT_EQ(geo::detailSizeText(size.bytes), QLatin1String(size.text)) << size.bytes;

    // Each part is left out when its value is unset or zero, and the separator appears only when
    // both date and size are there. The time is built and shown as local time, so the result does
    // not depend on the machine's zone; the seconds are dropped.
    geo::PhotoPin pin;
    EXPECT_EQ(geo::detailFactsText(pin), QString());
    pin.size = 500;
    EXPECT_EQ(geo::detailFactsText(pin), QStringLiteral("0 KB"));
    pin.createdAt = QDateTime(QDate(2024, 7, 14), QTime(18, 5, 42)).toMSecsSinceEpoch();
    EXPECT_EQ(geo::detailFactsText(pin), QStringLiteral("2024-07-14 18:05  ·  0 KB"));
    pin.size = 0;
    EXPECT_EQ(geo::detailFactsText(pin), QStringLiteral("2024-07-14 18:05"));

    EXPECT_EQ(geo::detailGpsText(pin), QString());
    // A position of exactly 0, 0 counts as no position, the same as a pin with none set.
    pin.lat = 0;
    pin.lng = 0;
    EXPECT_EQ(geo::detailGpsText(pin), QString());
    // Four decimals in both directions: 45.464213 is shortened to 45.4642 and -9.19 is padded to
    // -9.1900.
    pin.lat = 45.464213;
    pin.lng = -9.19;
    EXPECT_EQ(geo::detailGpsText(pin), QStringLiteral("GPS: 45.4642, -9.1900"));
}

// Only the name's extension decides, in any letter case; no file of these names exists. An unknown
// extension and a missing one both end as File.
TEST(FileDetailTexts, PreviewKindByName)
{
    EXPECT_EQ(geo::previewKindOf(QStringLiteral("a.JPG")), geo::PreviewKind::Image);
    EXPECT_EQ(geo::previewKindOf(QStringLiteral("a.heic")), geo::PreviewKind::Image);
    EXPECT_EQ(geo::previewKindOf(QStringLiteral("a.mov")), geo::PreviewKind::Video);
    EXPECT_EQ(geo::previewKindOf(QStringLiteral("a.pdf")), geo::PreviewKind::Pdf);
    EXPECT_EQ(geo::previewKindOf(QStringLiteral("a.flac")), geo::PreviewKind::Audio);
    EXPECT_EQ(geo::previewKindOf(QStringLiteral("a.docx")), geo::PreviewKind::File);
    EXPECT_EQ(geo::previewKindOf(QStringLiteral("noextension")), geo::PreviewKind::File);
}

// Where the copies are: missing ones left out, those with a path first, one
// per volume or device, each with its place and folder; the safety line
// counts them.
TEST_F(FileDetailTest, CopiesListedWithTheirPlaceAndTheSafetyLine)
{
    // Seven rows become four lines. The second row on volume 2 gives way to the first, the status
    // 2 row on volume 1 counts as missing, and the phone's row without a path gives way to its
    // later one with DCIM/Camera.
    file(QStringLiteral("h1"));
    copy(QStringLiteral("h1"), QStringLiteral("pixel"), QString(), 1);
    copy(QStringLiteral("h1"), QStringLiteral("2"), QStringLiteral("2024/Trip/h1.jpg"), 1, 2);
    copy(QStringLiteral("h1"), QStringLiteral("2"), QStringLiteral("other/h1.jpg"), 1, 2);
    copy(QStringLiteral("h1"), QStringLiteral("1"), QStringLiteral("Dump/h1.jpg"), 2, 1);
    // This path is stored with the volume's scan folder in front; the listing cuts /old and the
    // file name, leaving Archive/x.
    copy(QStringLiteral("h1"), QStringLiteral("3"), QStringLiteral("/old/Archive/x/h1.jpg"), 1, 3);
    // There is no folder in this path, so the line shows the file name instead.
    copy(QStringLiteral("h1"), QStringLiteral("pc_local"), QStringLiteral("h1.jpg"), 1);
    copy(QStringLiteral("h1"), QStringLiteral("pixel"), QStringLiteral("DCIM/Camera/h1.jpg"), 1);
    exec(QStringLiteral("INSERT INTO settings (device_id, key, value) VALUES ('pixel', 'device_name', 'Pixel 8')"));

    geo::PinRef pin = pinOf(QStringLiteral("h1"));
    // The count of 9 disagrees with the table on purpose, so the text tells whether it came from
    // the pin or from the copies read.
    pin->path = QStringLiteral("2024/Trip/h1.jpg");
    pin->copies = 9;
    detail.show(pin);
    // Until the copies are read, the pin speaks.
    EXPECT_EQ(detail.safety().text, QStringLiteral("9 instances (no external backup)"));
    ASSERT_TRUE(QTest::qWaitFor([&]() { return detail.copiesLoaded(); }, 5000));
    EXPECT_EQ(detail.copyLines(), (QStringList{QStringLiteral("Foto  2024/Trip"), QStringLiteral("/mnt/old  Archive/x"),
                                               QStringLiteral("PC locale  h1.jpg"),
                                               QStringLiteral("Pixel 8  DCIM/Camera")}));
    EXPECT_EQ(detail.safety().text, QStringLiteral("4 instances (no external backup)"));
    EXPECT_EQ(detail.safety().icon, geo::SafetyLine::Icon::Cloud);

    // A copy that is there on the backup disk makes it safe.
    exec(QStringLiteral("UPDATE copies SET status = 0 WHERE volume_id = 1"));
    // Leaving the file first makes the next show() start afresh. Otherwise copiesLoaded() could
    // still be true from the earlier read and the wait would end before the changed status was
    // seen.
    detail.show(nullptr);
    showAndLoad(pin);
    // The backup's line leads although its row was inserted after Foto's, and the count goes from
    // 4 to 5.
    EXPECT_EQ(detail.copyLines().first(), QStringLiteral("Backup  Dump"));
    EXPECT_EQ(detail.safety().text, QStringLiteral("5 instances (safe)"));
    EXPECT_EQ(detail.safety().icon, geo::SafetyLine::Icon::Safe);
}

TEST_F(FileDetailTest, APhotoOnlyOnThePhone)
{
    setCurrentLanguage(QStringLiteral("it"));
    file(QStringLiteral("p1"));
    // The phone has neither a stored path nor a device_name setting here, so the line falls back
    // to the general word for a device and to DCIM/Camera.
    copy(QStringLiteral("p1"), QStringLiteral("pixel"), QString(), 1);
    geo::PinRef pin = pinOf(QStringLiteral("p1"));
    pin->copies = 1;
    showAndLoad(pin);
    EXPECT_EQ(detail.safety().text, QStringLiteral("1 posizione (solo dispositivo mobile)"));
    EXPECT_EQ(detail.safety().icon, geo::SafetyLine::Icon::Warning);
    EXPECT_EQ(detail.copyLines(), QStringList{QStringLiteral("Dispositivo  DCIM/Camera")});

    // Nothing left anywhere: no place at all.
    pin->copies = 0;
    // Calls the function directly with no copies, so the pin's own count of 0 decides.
    EXPECT_EQ(geo::safetyLine(*pin, {}).text, QStringLiteral("Nessuna posizione sicura"));
}

// Stepping to another file before the first one's copies came back: the
// late answer does not show under the new file.
TEST_F(FileDetailTest, CopiesOfAFileNoLongerShownAreDropped)
{
    file(QStringLiteral("a"));
    file(QStringLiteral("b"));
    copy(QStringLiteral("a"), QStringLiteral("2"), QStringLiteral("A/a.jpg"), 1, 2);
    copy(QStringLiteral("b"), QStringLiteral("1"), QStringLiteral("B/b.jpg"), 0, 1);
    QList<QStringList> shown;
    // Records the list at every change signalled while copies are loaded, so even a brief showing
    // of the wrong file's copies would leave an extra entry.
    QObject::connect(&detail, &geo::FileDetail::changed, [&]() {
        if (detail.copiesLoaded())
            shown << detail.copyLines();
    });
    detail.show(pinOf(QStringLiteral("a")));
    detail.show(pinOf(QStringLiteral("b")));
    ASSERT_TRUE(QTest::qWaitFor([&]() { return detail.copiesLoaded(); }, 5000));
    // Gives a late answer for the first file time to arrive after the second one's is in; without
    // this pause the test could end too early to notice it.
    QTest::qWait(50);
    EXPECT_EQ(shown, QList<QStringList>{QStringList{QStringLiteral("Backup  B")}});
}

// Previous and next follow the at-risk list when the detail came from it,
// else the side panel's list when it holds the file, else the recent files.
TEST_F(FileDetailTest, PreviousAndNextInTheListItWasOpenedFrom)
{
    const geo::PinRef a = pinOf(QStringLiteral("a")), b = pinOf(QStringLiteral("b")), c = pinOf(QStringLiteral("c"));
    const geo::PinRef lone = pinOf(QStringLiteral("lone"));
    geo::MapViewState &view = core.view();
    // The panel lists the map's area.
    view.mapFiltered = true;
    view.filteredPins = geo::makePinList({a, b, c});
    // c is in both lists on purpose. The panel's list wins, so c has no next there, although lone
    // follows it among the recent files. Only lone falls through to the recent list, where c comes
    // before it.
    core.pins().recentFiles = geo::makePinList({c, lone});

    const struct
    {
        geo::PinRef pin;
        bool previous;
        bool next;
    } cases[] = {{a, false, true}, {b, true, true}, {c, true, false}, {lone, true, false}};
    for (const auto &step : cases) {
        detail.show(step.pin);
        EXPECT_EQ(detail.browse().hasPrevious(), step.previous) << QString(step.pin->id).toStdString();
        EXPECT_EQ(detail.browse().hasNext(), step.next) << QString(step.pin->id).toStdString();
    }
    // From a map pin that neither list holds: nowhere to go.
    detail.show(pinOf(QStringLiteral("elsewhere")));
    EXPECT_FALSE(detail.browse().hasPrevious());
    EXPECT_FALSE(detail.browse().hasNext());
    EXPECT_FALSE(detail.showNext());

    // Stepping writes the neighbour into view.selectedPin and returns true; at the end of the list
    // it returns false and leaves the selection alone. The test hands the new selection to show()
    // before it steps again.
    view.selectedPin = a;
    detail.show(a);
    EXPECT_FALSE(detail.showPrevious());
    EXPECT_EQ(view.selectedPin, a);
    EXPECT_TRUE(detail.showNext());
    EXPECT_EQ(view.selectedPin, b);
    detail.show(view.selectedPin);
    EXPECT_TRUE(detail.showNext());
    EXPECT_EQ(view.selectedPin, c);
    detail.show(c);
    EXPECT_FALSE(detail.showNext());

    // Opened from the at-risk list: that list, even where the panel's holds
    // the file too.
    view.detailNavList = geo::makePinList({b, a});
    // The order is reversed against the panel's: here a is last, with b before it, while in the
    // panel a is first. The results can therefore only come from the at-risk list.
    detail.show(a);
    EXPECT_TRUE(detail.browse().hasPrevious());
    EXPECT_FALSE(detail.browse().hasNext());
    EXPECT_TRUE(detail.showPrevious());
    EXPECT_EQ(view.selectedPin, b);
    // Closing clears the at-risk list along with the selection. The steps below rely on that,
    // since a list left behind would still take precedence.
    core.windowActions().closeDetail();
    EXPECT_FALSE(view.detailNavList);
    EXPECT_FALSE(view.selectedPin);

    // The default view lists every file, placed or not: the steps go through
    // the files without a position too.
    view.mapFiltered = false;
    view.filteredPins = geo::makePinList({a, c});
    core.pins().recentFiles = geo::makePinList({a, lone, c});
    // The filtered pins would lead from a straight to c; reaching lone shows that the recent files
    // are used.
    detail.show(a);
    EXPECT_TRUE(detail.showNext());
    EXPECT_EQ(view.selectedPin, lone);
}

TEST_F(FileDetailTest, TagsAddedRemovedAndSuggested)
{
    file(QStringLiteral("h1"));
    // The names come back by falling use count, with Mare before mercato at the tie of 3.
    exec(QStringLiteral("INSERT INTO tag_dictionary (tag, use_count) VALUES ('montagna', 5), ('Mare', 3), "
                        "('mercato', 3), ('', 9), ('neve', 1)"));
    // The tag neve is only on the pin, with no row in the tags table. That is why it shows in
    // detail.tags() below but not in the queries on that table.
    showAndLoad(pinOf(QStringLiteral("h1"), {QStringLiteral("neve")}));
    // The dictionary is waited for separately, as loaded copies do not mean that the tag names are
    // there.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return !detail.allTagNames().isEmpty(); }, 5000));
    EXPECT_EQ(detail.allTagNames(), (QStringList{QStringLiteral("montagna"), QStringLiteral("Mare"),
                                                 QStringLiteral("mercato"), QStringLiteral("neve")}));
    // The file's own tags are not offered; the typed text matches in any case.
    EXPECT_EQ(detail.suggestions(QString()), (QStringList{QStringLiteral("montagna"), QStringLiteral("Mare"),
                                                          QStringLiteral("mercato")}));
    EXPECT_EQ(detail.suggestions(QStringLiteral("MA")), (QStringList{QStringLiteral("Mare")}));
    QStringList many;
    for (int i = 0; i < 20; ++i)
        many << QStringLiteral("t%1").arg(i);
    // The offer stops at 12 of the 20 names.
    EXPECT_EQ(geo::tagSuggestions(many, {}, QString()).size(), 12);

    // The tag is trimmed before it is stored. A new name goes to the front of the known names at
    // once, even though its use count is only 1.
    EXPECT_TRUE(await(detail.addTag(QStringLiteral("  tramonto "))));
    EXPECT_EQ(detail.tags(), (QStringList{QStringLiteral("neve"), QStringLiteral("tramonto")}));
    EXPECT_EQ(detail.allTagNames().first(), QStringLiteral("tramonto"));
    // Already there, or blank: nothing is written.
    EXPECT_FALSE(await(detail.addTag(QStringLiteral("tramonto"))));
    EXPECT_FALSE(await(detail.addTag(QStringLiteral("   "))));
    EXPECT_TRUE(await(detail.addTag(QStringLiteral("Mare"))));
    EXPECT_EQ(texts(QStringLiteral("SELECT tag AS t FROM tags ORDER BY tag")),
              (QStringList{QStringLiteral("Mare"), QStringLiteral("tramonto")}));
    // Mare goes from 3 to 4, and tramonto stays at 1 because the refused second attempt is not
    // counted.
    EXPECT_EQ(texts(QStringLiteral("SELECT tag || '=' || use_count AS t FROM tag_dictionary WHERE tag IN "
                                   "('Mare', 'tramonto') ORDER BY tag")),
              (QStringList{QStringLiteral("Mare=4"), QStringLiteral("tramonto=1")}));
    // The reload gives the file's pin its tags.
    ASSERT_EQ(core.pins().recentFiles->size(), 1);
    // The two are Mare and tramonto, read back from the table; neve was never written there.
    EXPECT_EQ(core.pins().recentFiles->first()->tags.size(), 2);

    EXPECT_TRUE(await(detail.removeTag(QStringLiteral("Mare"))));
    EXPECT_EQ(detail.tags(), (QStringList{QStringLiteral("neve"), QStringLiteral("tramonto")}));
    EXPECT_EQ(texts(QStringLiteral("SELECT tag AS t FROM tags")), QStringList{QStringLiteral("tramonto")});
    // Removing a tag does not lower its use count, so Mare stays at 4.
    EXPECT_EQ(texts(QStringLiteral("SELECT use_count AS t FROM tag_dictionary WHERE tag = 'Mare'")),
              QStringList{QStringLiteral("4")});

    // A file gone from the catalogue meanwhile: nothing changes.
    exec(QStringLiteral("DELETE FROM files"));
    EXPECT_FALSE(await(detail.addTag(QStringLiteral("porto"))));
    EXPECT_FALSE(detail.tags().contains(QStringLiteral("porto")));
    // The dictionary is a separate table, so this checks that a refused tag does not get in there
    // either.
    EXPECT_TRUE(texts(QStringLiteral("SELECT tag AS t FROM tag_dictionary WHERE tag = 'porto'")).isEmpty());
}

TEST_F(FileDetailTest, TitleSavedAndReadBack)
{
    file(QStringLiteral("h1"));
    showAndLoad(pinOf(QStringLiteral("h1")));
    // Spaces and the line break at the ends are trimmed, both in what is shown and in what is
    // stored.
    EXPECT_TRUE(await(detail.saveDescription(QStringLiteral("  Tramonto a Camogli \n"))));
    EXPECT_EQ(detail.description(), QStringLiteral("Tramonto a Camogli"));
    ASSERT_EQ(core.pins().recentFiles->size(), 1);
    const geo::PinRef reloaded = core.pins().recentFiles->first();
    EXPECT_EQ(reloaded->description, QStringLiteral("Tramonto a Camogli"));

    // Opened again, it shows the saved title; an empty one clears it.
    geo::FileDetail again(core.geoContext(), core.pins());
    again.show(reloaded);
    EXPECT_EQ(again.description(), QStringLiteral("Tramonto a Camogli"));
    EXPECT_TRUE(await(again.saveDescription(QStringLiteral("  "))));
    // COALESCE would turn NULL into a dash, so this also tells that clearing the title stores an
    // empty text, not NULL.
    EXPECT_EQ(texts(QStringLiteral("SELECT COALESCE(description, '-') AS t FROM files")), QStringList{QString()});

    exec(QStringLiteral("DELETE FROM files"));
    // With the row gone the save reports false and the title shown stays as it was, not the text
    // that was refused.
    EXPECT_FALSE(await(again.saveDescription(QStringLiteral("lost"))));
    EXPECT_EQ(again.description(), QString());
}

// Opening takes the newest copy that is on a connected disk; without one
// the user is told.
TEST_F(FileDetailTest, OpenTakesTheNewestCopyOnDisk)
{
    const QString photos = profile.root() + QStringLiteral("/Photos");
    // Volume 2 ("/Photos" on its disk) is connected, its disk mounted at the
    // test's folder.
    core.volumeRoots.insert(2, paths::VolumeRoot{profile.root(), photos});
    // Only the old and new copies get a real file. The gone one has just a catalogue row, although
    // that row is the newest on this volume.
    ASSERT_TRUE(test::writeFile(photos + QStringLiteral("/old/h1.jpg"), "x"));
    ASSERT_TRUE(test::writeFile(photos + QStringLiteral("/new/h1.jpg"), "x"));
    file(QStringLiteral("h1"));
    copy(QStringLiteral("h1"), QStringLiteral("2"), QStringLiteral("old/h1.jpg"), 1, 2);
    copy(QStringLiteral("h1"), QStringLiteral("2"), QStringLiteral("new/h1.jpg"), 1, 2);
    copy(QStringLiteral("h1"), QStringLiteral("2"), QStringLiteral("gone/h1.jpg"), 1, 2);
    copy(QStringLiteral("h1"), QStringLiteral("1"), QStringLiteral("h1.jpg"), 0, 1); // backup disk not connected
    QSignalSpy notices(&detail, &geo::FileDetail::shortMessage);
    detail.show(pinOf(QStringLiteral("h1")));
    // Called right after show(), without waiting for the copies to be listed. Newest means the row
    // added last: the backup row is passed over since its volume has no root, then gone since its
    // file does not exist, which leaves new.
    await(detail.openFile());
    EXPECT_EQ(os->opened, QStringList{photos + QStringLiteral("/new/h1.jpg")});
    EXPECT_EQ(notices.size(), 0);

    // The pattern matches new/h1.jpg by its final w, and old/h1.jpg is named outright. The two
    // rows left untouched have no file that can be reached, so nothing remains to open.
    exec(QStringLiteral("UPDATE copies SET status = 2 WHERE path LIKE '%w/h1.jpg' OR path = 'old/h1.jpg'"));
    await(detail.openFile());
    // Still the one opening from before: the second call added none and sent a message instead.
    EXPECT_EQ(os->opened.size(), 1);
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices.at(0).at(0).toString(), QStringLiteral("Nessuna copia di questo file trovata su disco al momento."));
    EXPECT_EQ(notices.at(0).at(1).toInt(), 4000);
}

} // namespace
