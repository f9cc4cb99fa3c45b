/*
 * Turns what the user does in the main window into changes of the shared view state and calls to
 * the app's services. A typical action edits the state behind m_app.view(), calls notify() once
 * the fields agree with each other, and sends pins to the map separately through the pin loader or
 * the volume browser. Slow work runs as coroutines: they test the database first, and several ask
 * hostAlive() after a wait, because the window can go away meanwhile. Map panel, volume browser,
 * text search and at-risk view share the same fields, so entering or leaving one often has to
 * reset parts of another.
 */
#include "core/lifecycle/window_actions.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QFileInfo>

#include <cmath>

#include "core/base/async.h"
#include "core/base/db_prefs.h"
#include "core/base/format.h"
#include "core/base/i18n.h"
#include "core/base/log_service.h"
#include "core/catalogue/catalogue_ops.h"
#include "core/catalogue/records.h"
#include "core/geo/at_risk_view.h"
#include "core/geo/geotagger.h"
#include "core/geo/pin_loader.h"
#include "core/lifecycle/ombrisca.h"
#include "core/platform/platform.h"
#include "core/safety/backup.h"
#include "core/safety/backup_schedule.h"
#include "core/safety/deletions.h"
#include "core/safety/make_safe.h"
#include "core/safety/volume_browser.h"
#include "core/search/search_export.h"
#include "core/thumbs/file_issues.h"
#include "core/thumbs/thumb_cache.h"
#include "core/thumbs/thumb_pregen.h"
#include "core/volumes/scan_progress.h"
#include "core/volumes/stale_volumes.h"
#include "core/volumes/volume_queries.h"
#include "core/volumes/volume_scan.h"

namespace ombrisca {

WindowActions::WindowActions(Ombrisca &app) : m_app(app) {}

QString WindowActions::counterText(qint64 files, qint64 pins)
{
    return tr2("%1 file · %2 pin", "%1 files · %2 pins").arg(argText(files), argText(pins));
}

// Zero, one and more are three separate sentences because the Italian adjective changes with the
// number as well: "salvato" for 1, "salvati" for 2.
QString WindowActions::unsafeBadgeText(qint64 unsafe)
{
    if (unsafe == 0)
        return tr2("Tutti al sicuro!", "All files safe!");
    if (unsafe == 1)
        return tr2("%1 file non ancora salvato", "%1 file not yet saved").arg(unsafe);
    return tr2("%1 file non ancora salvati", "%1 files not yet saved").arg(unsafe);
}

QString WindowActions::backupRowText(qint64 processed, qint64 total)
{
    // A total of zero or less means there is nothing to divide by yet, so the row shows plain text
    // without numbers.
    if (total <= 0)
        return tr2("Backup in corso...", "Backup in progress...");
    // Rounded to the nearest whole, not cut off: 1 of 3 gives 33, and 199 of 200 is 99.5 and
    // already reads 100 before the last file is done.
    const auto percent = qint64(std::lround(100.0 * double(processed) / double(total)));
    return QStringLiteral("Backup: %1 / %2  (%3%)").arg(argText(processed), argText(total), argText(percent));
}

QString WindowActions::scanRowText(bool firstScan, const QString &volume, int filesDone)
{
    if (firstScan)
        return tr2("Scansione iniziale... %1 posizioni", "Initial scan... %1 positions").arg(filesDone);
    // Both values go in through a single arg() call, so a volume label that itself contains "%2"
    // is shown as it is and not filled in with the count.
    return tr2("Scansione volume %1... %2 posizioni", "Scanning volume %1... %2 positions").arg(argText(volume),
                                                                                                argText(filesDone));
}

// Returns false, with nothing changed, when the map cannot be shown at all. From the browser it
// does not toggle: it leaves the browser for the map, whatever the panel's state was. Otherwise it
// flips the panel, stores the new choice and then settles what the at-risk view and the search
// need from the change.
bool WindowActions::toggleMapPanel()
{
    if (!m_app.view().webView2Available)
        return false;
    if (m_app.view().browserMode) {
        m_app.view().browserMode = false;
        m_app.view().showMapPanel = true;
        m_app.view().mapHidden = false;
        storeMapShown(true);
        m_app.view().notify();
        return true;
    }
    m_app.view().showMapPanel = !m_app.view().showMapPanel;
    storeMapShown(m_app.view().showMapPanel);
    // Tested after the flip, so this runs on the way to hidden. The detail goes too, as it may
    // have been opened from the at-risk list.
    if (!m_app.view().showMapPanel && m_app.view().showOnlyUnsafe) {
        // The at-risk view lives on the map; hiding the map ends it.
        m_app.view().showOnlyUnsafe = false;
        m_app.view().selectedPin.reset();
        m_app.view().detailNavList.reset();
    }
    // mapHiddenBySearch is set by searchNosafe() when it takes the panel away. clearSearch()
    // resets it, so the next toggle is an ordinary one.
    if (m_app.view().showMapPanel && m_app.view().mapHiddenBySearch) {
        // The search had hidden the map because none of its hits had a
        // position: showing the map again ends that search.
        clearSearch();
    } else if (m_app.view().showMapPanel && !m_app.view().searchText.trimmed().isEmpty()) {
        // Once the map is there, the search's hits are put on it.
        m_app.search().searchFieldAgainLater(400, true, false);
    }
    m_app.view().notify();
    return true;
}

// Back to the start state: no search, no at-risk view, no listed folder, no detail and no map. The
// hidden map is stored as the user's choice, just as when toggling the panel.
void WindowActions::goHome()
{
    clearSearch();
    m_app.view().showOnlyUnsafe = false;
    m_app.view().listedFolder.reset();
    m_app.view().selectedPin.reset();
    m_app.view().detailNavList.reset();
    m_app.view().showMapPanel = false;
    storeMapShown(false);
    m_app.view().notify();
}

// Resets the search fields without calling notify(): the callers change more of the view
// afterwards and redraw once at the end. The at-risk view is not touched here.
void WindowActions::clearSearch()
{
    // What is still under way for the search put away is dropped as it ends.
    m_app.search().dropSearchesUnderWay();
    m_app.view().geoPlace.reset();
    m_app.view().searchText.clear();
    // The map showed the search's hits: it shows every pin again, as the
    // panel does.
    if (m_app.view().textSearchActive)
        m_app.pins().sendToMap(*m_app.pins().gpsPins, geo::PinLoader::MapUpdate::Replace);
    // Must come after the test above, which needs the old value to know whether the map still
    // shows search hits.
    m_app.view().textSearchActive = false;
    m_app.view().mapFiltered = false;
    m_app.view().mapHiddenBySearch = false;
    // Shares the loader's own list and makes no copy of it.
    m_app.view().filteredPins = m_app.pins().gpsPins;
}

// Saves the panel choice in the background, so the caller does not wait for the database. Without
// preferences it does nothing, and a failed write ends up in the log under the given label.
void WindowActions::storeMapShown(bool shown)
{
    if (DbPrefs *prefs = m_app.prefs())
        async::launch(prefs->setBool(QStringLiteral("pref_show_map_pc"), shown),
                      QStringLiteral("[Mappa] impostazione non salvata"));
}

bool WindowActions::homeButtonShown(const Ombrisca &app)
{
    return app.view().showOnlyUnsafe || app.view().textSearchActive || app.view().mapFiltered || app.view().showMapPanel;
}

void WindowActions::toggleBrowserMode()
{
    if (m_app.view().browserMode)
        closeBrowserMode();
    else
        async::launch(showVolumeBrowser(), QStringLiteral("[Browser] errore"));
}

// Opens the browser in place of the map panel. The view is redrawn before open() is awaited, so
// the browser appears at once and fills in when the volumes have been read.
QCoro::Task<> WindowActions::showVolumeBrowser()
{
    geo::MapViewState &view = m_app.view();
    // Remembered on entry alone. A second call while the browser is open would find the panel
    // already hidden and overwrite the true answer with false.
    if (!view.browserMode)
        m_mapShownBeforeBrowser = view.showMapPanel;
    view.browserMode = true;
    view.browserNavAt = QDateTime::currentDateTime();
    view.showMapPanel = false;
    view.selectedPin.reset();
    view.detailNavList.reset();
    view.notify();
    co_await m_app.volumeBrowser().open();
}

void WindowActions::closeBrowserMode()
{
    geo::MapViewState &view = m_app.view();
    if (!view.browserMode)
        return;
    view.browserMode = false;
    // The panel comes back if it was there before the browser, and stays if browserShowOnMap()
    // opened it meanwhile. With both false it remains hidden.
    view.showMapPanel = m_mapShownBeforeBrowser || view.showMapPanel;
    m_app.volumeBrowser().clear();
    view.notify();
}

namespace {

// The loaded pin of a file, from the lists the window holds.
geo::PinRef loadedPin(const geo::PinLoader &pins, const QString &hash)
{
    for (const geo::PinList &list : {pins.gpsPins, pins.recentFiles})
        for (const geo::PinRef &pin : *list)
            if (pin->id == hash)
                return pin;
    return nullptr;
}

// Both coordinates must be present and finite. Exactly 0, 0 counts as no position, while a single
// zero is fine: latitude 0 with longitude 9.5 can be placed.
bool placeable(const std::optional<double> &lat, const std::optional<double> &lng)
{
    return lat && lng && std::isfinite(*lat) && std::isfinite(*lng) && !(*lat == 0 && *lng == 0);
}

} // namespace

// A folder or volume is entered, a file with a loaded pin opens in the detail, and another file
// goes to the desktop's own program. The entry is taken by value because the coroutine may still
// need it after the caller's copy is gone.
QCoro::Task<> WindowActions::browserOpenEntry(safety::BrowserEntry entry, int scrollOffset)
{
    if (!entry.isFile()) {
        co_await m_app.volumeBrowser().navigate(std::move(entry), scrollOffset);
        co_return;
    }
    if (const geo::PinRef pin = loadedPin(m_app.pins(), entry.hash)) {
        openDetail(pin);
        if (placeable(entry.lat, entry.lng)) {
            // The move this makes is the browser's own: it stays open.
            m_app.view().browserNavAt = QDateTime::currentDateTime();
            // Zooms in to at least 8 but never out: from zoom 5 the map goes to 8, from 12 it
            // stays at 12. Seventeen significant digits carry a double over to the script without
            // loss.
            Q_EMIT m_app.volumeBrowser().mapStatement(
                QStringLiteral("map.setView([%1,%2], Math.max(map.getZoom(), 8))")
                    .arg(*entry.lat, 0, 'g', 17)
                    .arg(*entry.lng, 0, 'g', 17));
        }
        co_return;
    }
    browserOpenWith(entry);
}

QCoro::Task<> WindowActions::browserBack()
{
    // back() answers false when it has no step back to take, and then the same button leaves the
    // browser.
    if (!co_await m_app.volumeBrowser().back())
        closeBrowserMode();
}

void WindowActions::browserShowOnMap()
{
    // Empty records mean there is nothing to place, so the panel is not opened for an empty map.
    const QString records = safety::browserMapRecords(m_app.volumeBrowser().entries());
    if (records.isEmpty())
        return;
    // The map comes beside the browser to show them.
    m_app.view().showMapPanel = true;
    m_app.view().mapHidden = false;
    // The map fits itself to them: the browser's own move, which leaves it open.
    m_app.view().browserNavAt = QDateTime::currentDateTime();
    m_app.view().notify();
    Q_EMIT m_app.volumeBrowser().mapStatement(QStringLiteral("updatePins(%1)").arg(records));
}

// Scans the one volume chosen in the browser, then reloads pins, alerts and the browser's list in
// that order, so that what is shown comes from the finished scan. It gives up silently when the
// database is unavailable or another scan is running.
QCoro::Task<> WindowActions::browserScanNow(safety::BrowserEntry volume)
{
    Database *db = m_app.db();
    if (!db || db->isClosed() || m_app.scanProgress().running())
        co_return;
    // A stored folder has no drive: only a connected volume can be scanned,
    // or another disk's folder would be taken for it.
    const auto folder = volume.scanFrom
                            ? paths::volAbs(platform::current().pathStyle(), m_app.volumeRoots, volume.id,
                                            *volume.scanFrom)
                            : std::nullopt;
    if (!folder) {
        LogService::write(QStringLiteral("[Scan] %1 non collegato, scan saltata").arg(volume.label));
        Q_EMIT m_app.shortMessage(tr2("\"%1\" non è collegato: collega il disco per scansionarlo.",
                                      "\"%1\" is not connected: plug in its disk to scan it.")
                                      .arg(volume.label));
        co_return;
    }
    // beginScans() and endScans() enclose the work on the volume, and there is no early return
    // between them, so a scan that has begun is also ended.
    co_await m_app.volumeScanner().beginScans();
    volumes::ScanTotals totals;
    totals.add(co_await m_app.volumeScanner().scanVolumeFiles(volume.id, *folder, volume.volType, true, false, true));
    // On a backup volume, deletions that were waiting for it are carried out now that it is
    // connected, before the pins are read again from the database.
    if (volume.isBackup)
        co_await m_app.deletions().applyPendingDeletionsOnBackup(volume.id);
    co_await m_app.volumeScanner().endScans(totals);
    co_await m_app.pins().refreshPinsFromDb();
    if (m_app.hostAlive())
        co_await m_app.volumeAlerts().check();
    co_await m_app.volumeBrowser().load();
}

// Works on the level the browser stands in. At the list of volumes there is no level, hence no
// folder to tag.
void WindowActions::browserGeotagFolder()
{
    const auto level = m_app.volumeBrowser().level();
    if (!level)
        return;
    m_app.geotagger().startGeotagFolder(safety::browserGeotagFolder(*level), level->label, level->id);
}

// Unlike the folder variant this goes on without a level: the folder is then empty and the volume
// id absent, and the file is identified by its hash.
void WindowActions::browserGeotagFile(const safety::BrowserEntry &file)
{
    const auto level = m_app.volumeBrowser().level();
    m_app.geotagger().startGeotag(file.hash, file.name, level ? safety::browserGeotagFolder(*level) : QString(),
                                  file.createdAt, level ? std::optional<qint64>(level->id) : std::nullopt);
}

// Does nothing, without a message, when the path is empty, is a folder or no longer exists, for
// instance because the disk was unplugged after the list was read.
void WindowActions::browserOpenWith(const safety::BrowserEntry &file)
{
    // The path goes to the desktop's opener as one argument, never through
    // a command interpreter.
    if (!file.path.isEmpty() && QFileInfo(file.path).isFile())
        platform::current().openFile(file.path);
}

void WindowActions::setSearchText(const QString &text)
{
    m_app.view().searchText = text;
    // The emptied field also ends the at-risk view; the search's own
    // clearing redraws.
    if (text.trimmed().isEmpty())
        leaveUnsafeView();
    // Called after leaveUnsafeView(), so the search starts from the full pin list and not from the
    // at-risk one. It is called for blank text too, which lets the search clear itself.
    m_app.search().onSearchChanged(text);
}

// Flips the option and redraws at once. A search in the field is run again because its hits were
// found under the other rule; with blank text there is nothing to repeat.
void WindowActions::toggleExactSearch()
{
    m_app.view().exactSearch = !m_app.view().exactSearch;
    m_app.view().notify();
    if (!m_app.view().searchText.trimmed().isEmpty())
        async::launch(m_app.search().searchPins(m_app.view().searchText, false), QStringLiteral("[SEARCH] errore"));
}

void WindowActions::submitSearch(const QString &text)
{
    // Ends the wait after the last keystroke, so the search the typing had lined up does not run
    // on top of the one submitted here. This happens for blank text as well.
    m_app.search().stopTypingPause();
    if (text.trimmed().isEmpty())
        return;
    m_app.view().searchText = text;
    if (text.trimmed() == QLatin1String("#nosafe"))
        async::launch(searchNosafe(), QStringLiteral("[SEARCH] #nosafe errore"));
    if (m_app.view().browserMode) {
        m_app.view().browserMode = false;
        m_app.view().notify();
    }
    async::launch(m_app.search().searchPins(text), QStringLiteral("[SEARCH] errore"));
}

bool WindowActions::searchExportOffered(const Ombrisca &app)
{
    return app.view().textSearchActive && !app.view().filteredPins->isEmpty();
}

// Gives the notice to show to the user, or nothing when there are no hits, the database is
// unavailable, no report came back or the window has gone. The search text is read before the
// wait, so typing during the export does not alter it.
QCoro::Task<std::optional<QString>> WindowActions::exportSearchResults()
{
    Database *db = m_app.db();
    const QString text = m_app.view().searchText.trimmed();
    if (text.isEmpty() || m_app.view().filteredPins->isEmpty() || !db || db->isClosed())
        co_return std::nullopt;
    // Logs what it wrote, or why it could not.
    const search::SearchExportOutcome outcome = co_await search::exportSearchResults(*db, text);
    if (!outcome.report || !m_app.hostAlive())
        co_return std::nullopt;
    co_return outcome.report->notice();
}

// Shows the pin in the detail and notes the moment of opening. The time is set before notify(), so
// whoever reacts to the redraw already finds it up to date.
void WindowActions::openDetail(const geo::PinRef &pin)
{
    m_app.view().detailOpenedAt = QDateTime::currentDateTime();
    m_app.view().selectedPin = pin;
    m_app.view().notify();
}

void WindowActions::closeDetail()
{
    m_app.view().selectedPin.reset();
    m_app.view().detailNavList.reset();
    // A reload that comes back empty in the next moments is a passing state
    // (the pins shown behind the detail stay).
    m_app.scanProgress().setLastEnd(QDateTime::currentDateTime());
    m_app.view().notify();
}

// mapHidden covers the map for a moment, as scanAllVolumes() does around its question. It is
// separate from showMapPanel, the user's choice, and is not stored.
void WindowActions::setMapHidden(bool hidden)
{
    m_app.view().mapHidden = hidden;
    m_app.view().notify();
}

// Switching off is immediate; switching on has to read the at-risk files from the database. The
// view changes after that read, so the old one stays on screen until the new list is complete.
QCoro::Task<> WindowActions::toggleShowOnlyUnsafe()
{
    Database *db = m_app.db();
    if (!db || db->isClosed())
        co_return;
    geo::MapViewState &view = m_app.view();
    const bool on = !view.showOnlyUnsafe;
    if (!on) {
        leaveUnsafeView();
        view.notify();
        co_return;
    }
    // The map gets the loaded pins not marked safe. The list of files comes from the database
    // instead, so it does not depend on which pins are loaded.
    geo::Pins unsafe;
    for (const geo::PinRef &pin : *m_app.pins().gpsPins) {
        if (!pin->isSafe)
            unsafe << pin;
    }
    QList<catalogue::AtRiskEntry> entries = co_await geo::loadAtRiskEntries(*db);
    // Two quick clicks can both get here, since the flag is still off while the first one waits.
    // The first to finish switches the view on and the other stops.
    if (!m_app.hostAlive() || view.showOnlyUnsafe)
        co_return;
    view.showOnlyUnsafe = true;
    view.unsafeFiles = std::move(entries);
    view.filteredPins = geo::makePinList(unsafe);
    view.notify();
    m_app.pins().sendToMap(unsafe, geo::PinLoader::MapUpdate::ReplaceNoFit);
}

// Puts the full pin list back in the panel and on the map. It does not call notify(), which is
// left to the caller, and does nothing when the view is already off, so it can be called without
// asking first.
void WindowActions::leaveUnsafeView()
{
    geo::MapViewState &view = m_app.view();
    if (!view.showOnlyUnsafe)
        return;
    view.showOnlyUnsafe = false;
    view.unsafeFiles.clear();
    view.filteredPins = geo::makePinList(*m_app.pins().gpsPins);
    m_app.pins().sendToMap(*m_app.pins().gpsPins, geo::PinLoader::MapUpdate::Replace);
}

QCoro::Task<> WindowActions::searchNosafe()
{
    Database *db = m_app.db();
    if (!db || db->isClosed())
        co_return;
    geo::MapViewState &view = m_app.view();
    // Takes a number for this run. If the counter stood at 4, this run holds 5; another run
    // started during the wait makes it 6, and this one then drops its results.
    const int generation = ++view.searchGeneration;
    const geo::Pins results = co_await geo::loadNosafePins(*db);
    // A newer search has taken over meanwhile.
    if (!m_app.hostAlive() || generation != view.searchGeneration)
        co_return;
    // Hits without a position stay in the list of results but cannot go on the map, so the two
    // sets are kept apart.
    geo::Pins placed;
    for (const geo::PinRef &pin : results) {
        if (pin->hasPosition())
            placed << pin;
    }
    LogService::write(QStringLiteral("[SEARCH] #nosafe → %1 file senza backup (%2 con GPS)")
                          .arg(argText(results.size()), argText(placed.size())));
    view.searchResults = geo::makePinList(results);
    view.filteredPins = view.searchResults;
    view.textSearchActive = true;
    view.mapFiltered = true;
    // With hits but none to place, the map would stand empty beside the list. The panel is hidden
    // without storeMapShown(), so the saved choice stays the user's own.
    if (placed.isEmpty() && !results.isEmpty() && view.showMapPanel) {
        view.showMapPanel = false;
        view.mapHiddenBySearch = true;
    }
    if (!placed.isEmpty()) {
        // Moves the counter on once more, so a run of this search holding an earlier number can no
        // longer replace these results.
        ++view.searchGeneration;
        view.searchKeepUntil = QDateTime::currentDateTime().addMSecs(2'200);
        // Set before the pins are sent, because fitting the map to them moves it, and that move is
        // not the user's.
        view.suppressNextMapMove = true;
    }
    view.notify();
    if (!placed.isEmpty())
        m_app.pins().sendToMap(placed, geo::PinLoader::MapUpdate::ReplaceAndFit);
}

QCoro::Task<> WindowActions::makeUnsafeFilesSecure()
{
    // The dialogs hide the map while they are open (the prompts' own
    // business); the search itself runs with the map shown.
    co_await m_app.makeSafe().makeUnsafeFilesSecure();
}

// Forgets the file in the catalogue within one transaction and then drops its thumbnail; the file
// on disk is not touched here. The pin is taken out of the loaded lists first, and the reload from
// the database follows.
QCoro::Task<> WindowActions::removeFromDb(QString hash)
{
    Database *db = m_app.db();
    if (hash.isEmpty() || !db || db->isClosed())
        co_return;
    co_await db->transaction([hash](sql::Connection &c) { catalogue::forgetFile(c, hash); });
    m_app.dropThumbnail(hash);
    if (!m_app.hostAlive())
        co_return;
    m_app.pins().removePins({hash});
    co_await m_app.pins().refreshPinsFromDb();
}

QCoro::Task<> WindowActions::deleteSelectedPins(QStringList hashes)
{
    if (hashes.isEmpty())
        co_return;
    // Cancelled, the selection stays as it was.
    const auto report = co_await m_app.deletions().deleteSelectedPins(hashes);
    if (!report || !m_app.hostAlive())
        co_return;
    m_app.view().selection.clear();
    m_app.view().notify();
}

QCoro::Task<> WindowActions::removeFromOmbrisca(QString hash, QString name)
{
    if (hash.isEmpty())
        co_return;
    // With a selection present, the file joins it and the whole set goes through the group
    // deletion: a and b selected, c clicked, makes three. As a set it holds a hash once, even if
    // the clicked file was already selected.
    if (!m_app.view().selection.isEmpty()) {
        QSet<QString> all = m_app.view().selection;
        all.insert(hash);
        co_await deleteSelectedPins(QStringList(all.cbegin(), all.cend()));
        co_return;
    }
    UserPrompts *prompts = m_app.prompts();
    // Without prompts the user cannot be asked, and nothing is deleted unasked.
    if (!prompts)
        co_return;
    const UserPrompts::DeleteAnswer answer = co_await prompts->askDeleteOne(name);
    if (answer == UserPrompts::DeleteAnswer::Cancel || !m_app.hostAlive())
        co_return;
    // Deleting everywhere needs that exact answer; another answer that is not Cancel is limited to
    // the PC.
    co_await m_app.deletions().deleteFiles({hash}, answer == UserPrompts::DeleteAnswer::Everywhere
                                                       ? safety::Deletions::Scope::Everywhere
                                                       : safety::Deletions::Scope::PcOnly);
}

void WindowActions::togglePinSelection(const QString &hash)
{
    QSet<QString> &selection = m_app.view().selection;
    // remove() tells whether the hash was there. If it was, it is now deselected; if not, it gets
    // selected.
    if (!selection.remove(hash))
        selection.insert(hash);
    m_app.view().notify();
}

// Tries the pin's own path first, which needs no database, and then the other live copies of the
// same content, returning the first that exists. When all fail the user gets a message and the
// caller an empty result; a null pin gives an empty result without a message.
QCoro::Task<std::optional<QString>> WindowActions::firstReachablePath(geo::PinRef pin)
{
    if (!pin)
        co_return std::nullopt;
    geo::PinLoader &pins = m_app.pins();
    if (!pin->path.isEmpty()) {
        const QString own = pins.resolvedPinPath(*pin);
        if (pins.fileExists(own))
            co_return own;
    }
    Database *db = m_app.db();
    if (db && !db->isClosed()) {
        QList<catalogue::LiveCopy> copies = co_await catalogue::liveCopies(*db, catalogue::FileKey::byHash(pin->id));
        if (!m_app.hostAlive())
            co_return std::nullopt;
        // Backup copies move to the front and the order within each group is kept: PC a, backup b,
        // PC c, backup d becomes b, d, a, c.
        std::stable_partition(copies.begin(), copies.end(), [](const catalogue::LiveCopy &c) { return c.onBackup; });
        for (const catalogue::LiveCopy &copy : std::as_const(copies)) {
            // A phone's copy names a path on the phone, not on this PC.
            if (copy.path.isEmpty() || (!copy.volumeId && copy.deviceId != QLatin1String("pc_local")))
                continue;
            // Stored paths are resolved against the current volume roots, since a disk may be
            // mounted elsewhere than when it was scanned.
            const QString path =
                paths::resolvePinPath(m_app.volumeRoots, copy.path, copy.scanFrom, copy.rootPath, copy.volumeId);
            if (pins.fileExists(path))
                co_return path;
        }
    }
    Q_EMIT m_app.shortMessage(tr2("File non raggiungibile: ", "File not reachable: ") + pin->name);
    co_return std::nullopt;
}

// firstReachablePath() has already told the user when no copy can be reached, so an empty result
// needs no further message here.
QCoro::Task<> WindowActions::openPinFile(geo::PinRef pin)
{
    if (const std::optional<QString> path = co_await firstReachablePath(pin))
        platform::current().openFile(*path);
}

QCoro::Task<> WindowActions::revealPinFile(geo::PinRef pin)
{
    if (const std::optional<QString> path = co_await firstReachablePath(pin))
        platform::current().revealFile(*path);
}

QCoro::Task<> WindowActions::deleteFileFromPc(QString hash, QString path, QString name)
{
    co_await m_app.deletions().deleteFileFromPc(hash, path, name);
}

// Only asks for the stop. scanAllVolumes() looks at the request before each volume and still
// finishes through endScans().
void WindowActions::stopScan()
{
    if (m_app.scanProgress().running())
        m_app.scanProgress().requestCancel();
}

void WindowActions::stopBackup()
{
    if (!m_app.backup().running)
        return;
    m_app.backup().cancelRequested = true;
    m_app.backup().notify();
}

void WindowActions::stopThumbnails()
{
    m_app.thumbPregen().requestStop();
}

// One button for both directions: a running generation is stopped, otherwise the user is asked and
// it starts. Where there are no prompts it starts without asking.
QCoro::Task<> WindowActions::chooseThumbnails()
{
    thumbs::ThumbPregen &pregen = m_app.thumbPregen();
    if (m_app.thumbCache().progress().pregenRunning()) {
        pregen.requestStop();
        co_return;
    }
    // Comes before the question, so a retry that was waiting cannot start while the user is
    // deciding. It stays cancelled if the answer is no.
    pregen.cancelRetry();
    if (UserPrompts *prompts = m_app.prompts(); prompts && !co_await prompts->askStartThumbnails())
        co_return;
    if (m_app.hostAlive())
        pregen.startNow();
}

void WindowActions::skipBackupCountdown()
{
    m_app.backupSchedule().skipCountdown();
    Q_EMIT m_app.backupCountdownSkipped();
}

void WindowActions::dismissStaleBackupMessage()
{
    m_app.volumeAlerts().dismissStaleBackupMessage();
}

// Hides the message first and then remembers the volume, so it disappears even when there are no
// preferences to write to.
QCoro::Task<> WindowActions::dismissArchiveDiskMessage()
{
    const std::optional<qint64> volumeId = m_app.volumeAlerts().dismissArchiveDiskMessage();
    DbPrefs *prefs = m_app.prefs();
    if (!volumeId || !prefs)
        co_return;
    const QString key = QStringLiteral("archive_disk_warn_dismissed_ids");
    // The ids are kept as a JSON array of strings: ["7"] becomes ["7","12"] when volume 12 is
    // dismissed. Stored text that does not parse gives an empty array and is replaced by one with
    // this id alone.
    QJsonArray ids;
    if (const auto stored = co_await prefs->getString(key))
        ids = QJsonDocument::fromJson(stored->toUtf8()).array();
    const QString id = QString::number(*volumeId);
    for (const QJsonValue &value : std::as_const(ids)) {
        if (value.toString() == id)
            co_return;
    }
    ids.append(id);
    co_await prefs->setString(key, QString::fromUtf8(QJsonDocument(ids).toJson(QJsonDocument::Compact)));
}

// Asks for the kind of scan, then goes through the connected volumes one after another under a
// single beginScans() and endScans(). Ignored volumes and those without a folder to scan are
// passed over; a volume that is not connected is skipped with a line in the log.
QCoro::Task<> WindowActions::scanAllVolumes()
{
    Database *db = m_app.db();
    volumes::ScanProgress &scan = m_app.scanProgress();
    if (scan.running() || !db || db->isClosed())
        co_return;
    m_app.view().mapHidden = true;
    m_app.view().notify();
    // Without prompts the value stays false and the scan runs in that mode. An empty answer from
    // the prompt is different: it means no scan at all.
    std::optional<bool> fullScan = false;
    if (UserPrompts *prompts = m_app.prompts())
        fullScan = co_await prompts->askScanMode();
    // The question is answered: the map shows again, and the new pins appear
    // on it while the scan runs.
    m_app.view().mapHidden = false;
    // running() is asked a second time because another scan may have started while the question
    // was open.
    if (!fullScan || scan.running()) {
        m_app.view().notify();
        co_return;
    }
    co_await m_app.volumeScanner().beginScans();
    m_app.view().notify();
    volumes::ScanTotals totals;
    // An error ends the loop but not the method. The totals of the volumes already done are kept
    // and endScans() below is still reached.
    try {
        const auto rows = co_await volumes::volume_queries::allVolumes(*db);
        const paths::PathStyle style = platform::current().pathStyle();
        for (const sql::Row &row : rows) {
            if (scan.cancelRequested() || !m_app.hostAlive())
                break;
            const auto volume = catalogue::Volume::fromRow(row);
            if (volume.ignored || !volume.scanFrom || volume.scanFrom->isEmpty())
                continue;
            // A stored folder has no drive: only a connected volume can be
            // scanned, or another disk's folder would be taken for it.
            const auto folder = paths::volAbs(style, m_app.volumeRoots, volume.id, *volume.scanFrom);
            if (!folder) {
                LogService::write(QStringLiteral("[Scan] %1 non collegato, scan saltata").arg(volume.label));
                continue;
            }
            totals.add(
                co_await m_app.volumeScanner().scanVolumeFiles(volume.id, *folder, volume.type, true, *fullScan, true));
        }
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("[Scan] Errore scansione volumi: %1").arg(QString::fromUtf8(e.what())));
    }
    // A stop asked for between two volumes leaves the loop without any scan reporting it, so the
    // request itself is added to the totals.
    totals.cancelled = totals.cancelled || scan.cancelRequested();
    // The pins and the at-risk count are reloaded here when the scans
    // changed anything, and the user is told what they found.
    co_await m_app.volumeScanner().endScans(totals, volumes::VolumeScanner::Outcome::Tell);
    // The stale-volume warnings are checked again as the scans end.
    m_app.view().mapHidden = false;
    m_app.view().notify();
    // The thumbnails of what the scans brought in, a moment later.
    if (m_app.hostAlive())
        co_await m_app.thumbPregen().scheduleAutoThumbGen();
}

// Starts a backup on each volume that is marked as backup and has a backup path. It returns at
// once: the list of volumes is read in the background as well.
void WindowActions::makeSafe()
{
    Database *db = m_app.db();
    if (!db || db->isClosed())
        return;
    // The app is passed as an argument and not captured. A coroutine keeps its parameters in its
    // own frame, while captures belong to the lambda object, which is gone when makeSafe()
    // returns. The inner lambda follows the same rule with its id and path.
    auto start = [](Ombrisca *app) -> QCoro::Task<> {
        const auto rows = co_await volumes::volume_queries::allVolumes(*app->db());
        for (const sql::Row &row : rows) {
            const auto backupPath = row.optString(u"backup_path");
            if (row.intOr(u"is_backup", 0) == 0 || !backupPath)
                continue;
            // Not waited for: each disk's run goes on by itself.
            async::launch([](Ombrisca *a, qint64 id, QString path) -> QCoro::Task<> {
                co_await a->backupRunner().backupToVolume(id, path);
            }(app, row.intOr(u"id", 0), *backupPath),
                          QStringLiteral("[Backup] Errore"));
        }
    };
    async::launch(start(&m_app), QStringLiteral("[Backup] Errore avvio"));
}

// Sets hasBackupVolume from the catalogue: one volume marked as backup, with a backup path and not
// ignored, is enough. Whether the disk is connected plays no part.
QCoro::Task<> WindowActions::checkBackupVolume()
{
    Database *db = m_app.db();
    if (!db || db->isClosed())
        co_return;
    bool usable = false;
    for (const sql::Row &row : co_await volumes::volume_queries::allVolumes(*db)) {
        if (row.intOr(u"is_backup", 0) != 0 && row.optString(u"backup_path") && row.intOr(u"ignored", 0) == 0)
            usable = true;
    }
    if (!m_app.hostAlive())
        co_return;
    m_app.backup().hasBackupVolume = usable;
    m_app.backup().notify();
}

// Offered while there is a stale-volume or stale-backup warning that has not already been
// dismissed today.
bool WindowActions::resetAlertsOffered(const Ombrisca &app)
{
    const volumes::VolumeAlerts::State &alerts = app.volumeAlerts().state();
    return (alerts.staleVolumeCount > 0 || alerts.staleBackupMessage) && !alerts.staleDismissedToday;
}

QCoro::Task<> WindowActions::resetAlerts()
{
    m_app.volumeAlerts().dismissForToday();
    DbPrefs *prefs = m_app.prefs();
    if (!prefs)
        co_return;
    // Stores the day and not a plain flag, so the dismissal can be told apart from one made on
    // another day.
    co_await prefs->setString(QStringLiteral("stale_dismissed_day"), DbPrefs::today());
    co_await m_app.fileIssues().resetAll();
}

// Hands the search for duplicates its database and volume roots, with step called back as it
// proceeds. Without an open database the result is empty, the same as a default one.
QCoro::Task<safety::DuplicatesFound> WindowActions::findDuplicates(
    std::function<QCoro::Task<>(safety::DuplicateStep)> step)
{
    Database *db = m_app.db();
    if (!db || db->isClosed())
        co_return safety::DuplicatesFound{};
    co_return co_await safety::findAllDuplicates(*db, m_app.volumeRoots, std::move(step));
}

} // namespace ombrisca
