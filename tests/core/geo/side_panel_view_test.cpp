/*
 * Checks the texts and figures shown beside the map: which pins the side panel lists and how it
 * heads them, how file names map to icons, how sizes and ages are worded, and what the dashboard
 * sums from the catalogue. The first three tests call plain functions on values built in memory.
 * The last one runs a whole core on a catalogue in a temporary profile: it writes rows with SQL,
 * asks for the pins to be refreshed, waits for the dashboard's change signal and only then reads
 * the figures. Its steps build on one another, so their order matters.
 */
#include "core/base/db_prefs.h"
#include "core/base/i18n.h"
#include "core/base/log_service.h"
#include "core/catalogue/catalogue.h"
#include "core/geo/dashboard.h"
#include "core/geo/map_view_state.h"
#include "core/geo/pin_loader.h"
#include "core/geo/side_panel_view.h"
#include "core/lifecycle/ombrisca.h"
#include "core/platform/app_paths.h"
#include "support/test_support.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace ombrisca;
using ombrisca::test::await;

namespace {

// Left out, the coordinates are NaN, which stands for a file with no position; 0 would be a real
// coordinate. The id equals the name, so pins built with the same name in two lists share an id.
geo::PinRef pin(const QString &name, double lat = std::nan(""), double lng = std::nan(""))
{
    auto out = std::make_shared<geo::PhotoPin>();
    out->id = name;
    out->name = name;
    out->lat = lat;
    out->lng = lng;
    return out;
}

} // namespace

// What the panel lists and what its header says, for each view.
TEST(SidePanelView, EachViewListsItsFilesAndSaysWhichTheyAre)
{
    geo::MapViewState view;
    const geo::PinList gps = geo::makePinList({pin("a", 44.5, 11.3), pin("b", 0, 9.1), pin("c", 45.0, 7.6)});
    // Differs from the list above by "d", which has no position, so a mix-up of the two lists
    // shows in the pins as well as in the count.
    const geo::PinList recent = geo::makePinList({pin("d"), pin("a", 44.5, 11.3), pin("b", 0, 9.1), pin("c", 45.0, 7.6)});
    view.filteredPins = gps;

    // The default view lists every file, with a position or without; with
    // no such list yet, the view's own.
    geo::PanelListing listing = geo::panelListing(view, recent);
    EXPECT_EQ(listing.kind, geo::PanelKind::Recent);
    EXPECT_EQ(listing.pins, recent);
    EXPECT_EQ(geo::panelListing(view, geo::makePinList()).pins, gps);
    EXPECT_EQ(geo::panelListing(view, nullptr).pins, gps);

    struct Case
    {
        const char *what;
        std::function<void(geo::MapViewState &)> set;
        geo::PanelKind kind;
        QString header;
    };
    // "3 con GPS" is the length of the list, "b" with latitude 0 included, while the search header
    // counts positions pin by pin and so reaches 2 for the same three pins.
    const Case cases[] = {
        {"map shown", [](geo::MapViewState &v) { v.showMapPanel = true; }, geo::PanelKind::WithPosition, "3 con GPS"},
        {"area", [](geo::MapViewState &v) { v.mapFiltered = true; }, geo::PanelKind::MapArea, "3 in quest'area"},
        // Latitude 0 does not count as a position here.
        {"search", [](geo::MapViewState &v) { v.textSearchActive = true; }, geo::PanelKind::SearchResult,
         "3 trovati · 2 con GPS"},
        {"search with a place",
         [](geo::MapViewState &v) {
             v.textSearchActive = true;
             v.mapFiltered = true; // "#nosafe" sets both: the search wins
             v.geoPlace = QStringLiteral("Bologna, Italia");
         },
         geo::PanelKind::SearchResult, "3 trovati · 2 con GPS · mappa su Bologna, Italia"},
        {"volume folder", [](geo::MapViewState &v) { v.listedFolder = QStringLiteral("Foto › 2024"); },
         geo::PanelKind::VolumeFolder, "Foto › 2024 · 3 file"},
        {"at risk",
         [](geo::MapViewState &v) {
             // Both flags are set to pin down the precedence: at risk wins over search, just as
             // search wins over the map area in the case above.
             v.showOnlyUnsafe = true;
             v.textSearchActive = true;
         },
         geo::PanelKind::AtRisk, "3 con GPS"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh state for each case, since the setters only switch flags on and one left over
        // could win over the flag under test.
        geo::MapViewState state;
        state.filteredPins = gps;
        c.set(state);
        listing = geo::panelListing(state, recent);
        EXPECT_EQ(listing.kind, c.kind);
        EXPECT_EQ(listing.pins, gps) << "outside the default view the view's own list";
        EXPECT_FALSE(listing.isDefault());
        EXPECT_EQ(geo::panel_texts::headerText(listing, state), c.header);
    }

    // QString treats null and empty as equal, so either passes. The singular form holds for 1
    // alone.
    EXPECT_EQ(geo::panel_texts::unsafeSuffix(0), QString());
    EXPECT_EQ(geo::panel_texts::unsafeSuffix(1), QStringLiteral("· 1 non ancora salvato"));
    EXPECT_EQ(geo::panel_texts::unsafeSuffix(7), QStringLiteral("· 7 non ancora salvati"));
    EXPECT_EQ(geo::panel_texts::selectionText(1), QStringLiteral("1 selezionato"));
    EXPECT_EQ(geo::panel_texts::selectionText(2), QStringLiteral("2 selezionati"));
    EXPECT_EQ(geo::panel_texts::emptyText(true), QStringLiteral("Seleziona un'area sulla mappa"));
    EXPECT_EQ(geo::panel_texts::emptyText(false), QStringLiteral("Per ora nessun file con GPS"));
    // With both lists empty there is no fallback left, which is how the log line comes to its
    // "(vuoto)" form.
    view.filteredPins = geo::makePinList();
    EXPECT_EQ(geo::panel_texts::displayPinsLogLine(geo::panelListing(view, geo::makePinList()), view, 0),
              QStringLiteral("[displayPins] isDefaultMode=true showOnlyUnsafe=false textSearchActive=false "
                             "mapFiltered=false showMapPanel=false recentFiles.len=0 filteredPins.len=0 "
                             "displayPins.first=(vuoto)"));
}

TEST(SidePanelView, DocumentsGetIconsAndEverythingElseAThumbnail)
{
    const struct
    {
        const char *name;
        // Kept apart from the icon: a PDF has an icon of its own but is not a document here, so it
        // falls on the thumbnail side.
        bool document;
        geo::DocIcon icon;
        const char *label;
    } cases[] = {
        {"note.TXT", true, geo::DocIcon::Text, "TXT"},
        {"conti.xlsx", true, geo::DocIcon::Table, "XLSX"},
        {"talk.odp", true, geo::DocIcon::Slides, "ODP"},
        {"song.opus", true, geo::DocIcon::Music, "OPUS"},
        {"manual.pdf", false, geo::DocIcon::Pdf, "PDF"},
        {"IMG_1.jpg", false, geo::DocIcon::Generic, "JPG"},
        {"clip.mp4", false, geo::DocIcon::Generic, "MP4"},
        {"README", false, geo::DocIcon::Generic, ""},
        {"archive.tar.gz", false, geo::DocIcon::Generic, "GZ"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(geo::isNonImageFile(QString::fromUtf8(c.name)), c.document);
        EXPECT_EQ(geo::docIcon(QString::fromUtf8(c.name)), c.icon);
        // The label is the last suffix in capitals: "archive.tar.gz" gives "GZ", and a name
        // without a dot gives an empty label.
        EXPECT_EQ(geo::extensionLabel(QString::fromUtf8(c.name)), QString::fromUtf8(c.label));
    }
}

TEST(DashboardTexts, SizesAndDaysAgo)
{
    namespace texts = geo::dashboard_texts;
    // Units are decimal, and the unit is chosen before rounding: 999'999 bytes is still below a
    // megabyte, so it reads "1000 KB" and not "1 MB". Negative sizes are shown as zero.
    const std::pair<qint64, const char *> sizes[] = {
        {0, "0 KB"},          {-5, "0 KB"},           {400, "0 KB"},     {999'999, "1000 KB"},
        {1'000'000, "1 MB"},  {1'500'000'000, "1.5 GB"}, {2'340'000'000'000, "2.3 TB"},
    };
    for (const auto &[bytes, text] : sizes)
        EXPECT_EQ(texts::formatSize(bytes), QString::fromUtf8(text)) << bytes;
    // A fixed present keeps the results independent of the clock.
    const qint64 now = 1'760'000'000'000;
    const qint64 hour = 3'600'000;
    EXPECT_EQ(texts::formatDaysAgo(std::nullopt, now), QStringLiteral("mai"));
    EXPECT_EQ(texts::formatDaysAgo(now - 23 * hour, now), QStringLiteral("oggi"));
    // Days are whole spans of 24 hours rounded down, not calendar days: 47 hours make 1. A time in
    // the future, as in the last check, counts as today.
    EXPECT_EQ(texts::formatDaysAgo(now - 47 * hour, now), QStringLiteral("1 giorno fa"));
    EXPECT_EQ(texts::formatDaysAgo(now - 24 * 5 * hour - 1, now), QStringLiteral("5 giorni fa"));
    EXPECT_EQ(texts::formatDaysAgo(now + hour, now), QStringLiteral("oggi"));

    setCurrentLanguage(QStringLiteral("it"));
    EXPECT_EQ(texts::catalogueTitle(12, 30), QStringLiteral("12 file in 30 posizioni"));
    EXPECT_EQ(texts::riskTitle(0), QStringLiteral("Tutto al sicuro"));
    EXPECT_EQ(texts::riskTitle(3), QStringLiteral("3 a rischio"));
    setCurrentLanguage(QStringLiteral("en"));
    EXPECT_EQ(texts::catalogueTitle(12, 30), QStringLiteral("12 files in 30 copies"));
    EXPECT_EQ(texts::riskTitle(0), QStringLiteral("All safe"));
    EXPECT_EQ(texts::riskTitle(1), QStringLiteral("1 at risk"));
    EXPECT_EQ(texts::riskSubtitle(0, 0), QStringLiteral("✓"));
    EXPECT_EQ(texts::riskSubtitle(2, 3'000'000), QStringLiteral("3 MB"));
    EXPECT_EQ(texts::backupTitle(), QStringLiteral("Last backup"));
    // The language is shared by the whole process and would outlast this test; the checks above
    // the first switch expect Italian with none chosen.
    setCurrentLanguage(QString());
}

// The dashboard's figures from a small catalogue, read again with the pins
// after it changed.
class DashboardTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LogService::resetForTesting();
        core.setDb(catalogue::openCatalogue(catalogue::defaultCataloguePath()));
        // Needs the database set on the line before, because the preferences are built on a
        // reference to it.
        core.setPrefs(std::make_unique<DbPrefs>(*core.db()));
        core.pins().showsPins = true;
        core.onHostCreated();
    }
    void TearDown() override
    {
        core.onHostDestroyed();
        LogService::resetForTesting();
    }
    // Waits for the statement to finish, so the next one, or a reload, finds its rows in place.
    void exec(const QString &sqlText, const sql::Params &params = {}) { await(core.db()->execute(sqlText, params)); }
    geo::DashboardFigures reloaded()
    {
        // The spy must exist before the refresh starts, or a signal sent while awaiting it would
        // be missed.
        QSignalSpy changed(&core.pins().dashboard, &geo::Dashboard::changed);
        await(core.pins().refreshPinsFromDb());
        // The count is tried first because wait() only notices a later signal; if the change had
        // already come, it would sit out the five seconds and fail.
        EXPECT_TRUE(changed.count() > 0 || changed.wait(5000));
        return core.pins().dashboard.figures();
    }

    // Declared before the core, so it is built first and destroyed last, and the profile outlives
    // the database opened in it.
    test::TempProfile profile;
    Ombrisca core;
};

TEST_F(DashboardTest, FiguresFollowTheCatalogue)
{
    exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from, is_backup, last_seen) VALUES "
                        "(1, 'Foto', '/', '/Foto', 0, 5000), (2, 'Backup', '/', '/Backup', 1, NULL)"));
    // A photo on the plain volume and the phone, a video on the plain volume,
    // a document also on the backup disk, and an "other" file (never at
    // risk) with no size.
    exec(QStringLiteral("INSERT INTO files (id, hash, name, size, media_type, created_at) VALUES "
                        "(1, 'h1', 'a.jpg', 1000000, 0, 1), (2, 'h2', 'b.mp4', 2500000, 1, 2), "
                        "(3, 'h3', 'c.pdf', 300000, 3, 3), (4, 'h4', 'd.bin', NULL, 4, 4)"));
    exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES "
                        "(1, '1', 'a.jpg', 1, 1), (1, 'phone', '', 1, NULL), (2, '1', 'b.mp4', 1, 1), "
                        "(3, '1', 'c.pdf', 1, 1), (3, '2', 'c.pdf', 2, 2), (4, '1', 'd.bin', 1, 1)"));
    geo::DashboardFigures figures = reloaded();
    EXPECT_EQ(figures.fileCount, 4);
    // Counts rows whatever their status, the phone's copy with no volume included.
    EXPECT_EQ(figures.copyCount, 6);
    // 1'000'000 + 2'500'000 + 300'000; the NULL size adds nothing.
    EXPECT_EQ(figures.totalBytes, 3'800'000);
    EXPECT_EQ(figures.unsafeBytes, 3'500'000) << "the photo and the video";
    EXPECT_FALSE(figures.lastBackupMs) << "the backup disk was never seen";

    exec(QStringLiteral("UPDATE volumes SET last_seen = 90000 WHERE id = 2"));
    // The video gains a copy on the backup volume and leaves the sum at risk, which drops from
    // 3'500'000 to the photo's 1'000'000. The photo's second copy, on the phone, does not make it
    // safe.
    exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (2, '2', 'b.mp4', 0, 2)"));
    figures = reloaded();
    EXPECT_EQ(figures.copyCount, 7);
    EXPECT_EQ(figures.unsafeBytes, 1'000'000);
    EXPECT_EQ(figures.lastBackupMs, 90000);

    // A backup volume that goes away leaves the last time known.
    exec(QStringLiteral("DELETE FROM copies WHERE volume_id = 2"));
    exec(QStringLiteral("DELETE FROM volumes WHERE id = 2"));
    figures = reloaded();
    // With the backup copies gone the document is at risk again: 1'000'000 + 2'500'000 + 300'000.
    EXPECT_EQ(figures.unsafeBytes, 3'800'000);
    // No volume row holds this value any more, so it cannot be worked out from the volumes table
    // alone.
    EXPECT_EQ(figures.lastBackupMs, 90000);
}
