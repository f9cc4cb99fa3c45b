#pragma once

#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/geo/photo_pin.h"
#include "core/safety/duplicates.h"
#include "core/safety/volume_browser.h"

namespace ombrisca {

class Ombrisca;

// What the main window's top bar, banners and Tools menu start, and the
// texts they show. The window only calls these and draws the state; the
// program without a window can run the same flows.
class WindowActions
{
public:
    explicit WindowActions(Ombrisca &app);

    // ---- Texts --------------------------------------------------------------
    // "12 file · 3 pin" / "12 files · 3 pins".
    static QString counterText(qint64 files, qint64 pins);
    // The at-risk badge: "Tutti al sicuro!" / "All files safe!", or the count
    // in the language's singular or plural.
    static QString unsafeBadgeText(qint64 unsafe);
    // The backup row: "Backup: 3 / 8  (38%)", or "Backup in corso..." while
    // the total is not known.
    static QString backupRowText(qint64 processed, qint64 total);
    // The scan row's first line.
    static QString scanRowText(bool firstScan, const QString &volume, int filesDone);

    // ---- Top bar -------------------------------------------------------------
    // The map button. Returns false, changing nothing, when the map cannot be
    // shown on this machine (the window explains why).
    bool toggleMapPanel();
    // Back to the plain home view: no search, no filter, no map, no detail.
    void goHome();
    // Whether the home button is shown.
    static bool homeButtonShown(const Ombrisca &app);
    // The browse button: into the volume browser, or out of it.
    void toggleBrowserMode();

    // ---- Volume browser -------------------------------------------------------
    // Opens it at the volume list in the side panel, across the body (the map
    // steps aside), and closes the detail.
    QCoro::Task<> showVolumeBrowser();
    // Leaves it; the map comes back as it was.
    void closeBrowserMode();
    // A click on an entry: into a volume or folder (the list's offset kept
    // for the way back); a file's detail when its pin is loaded (the map
    // moves to it), else the file opens in its application.
    QCoro::Task<> browserOpenEntry(safety::BrowserEntry entry, int scrollOffset);
    // Up one level; from the volume list, out of the browser.
    QCoro::Task<> browserBack();
    // The level's placed files on the map, beside the browser.
    void browserShowOnMap();
    // Scans the volume now (a volume whose disk is not connected is not:
    // the user is told), then the pins and the level are read again.
    QCoro::Task<> browserScanNow(safety::BrowserEntry volume);
    // Places the level's files without a position with one click on the map.
    void browserGeotagFolder();
    // Places one file (its context menu).
    void browserGeotagFile(const safety::BrowserEntry &file);
    // Opens a file in its application when it is on a connected disk.
    void browserOpenWith(const safety::BrowserEntry &file);
    // The search field's text as typed: a search follows a pause in the
    // typing, an emptied field puts every pin back.
    void setSearchText(const QString &text);
    // The search mode: exact file name, or partial; a text in the field is
    // searched again at once (without a new place lookup).
    void toggleExactSearch();
    // Enter in the search field: a text that is not blank is searched now,
    // out of the volume browser.
    void submitSearch(const QString &text);
    // The counter's right click while a search result is shown: the report
    // of the search on the Desktop. The notice to show for it, when one was
    // written; none when nothing was asked or it failed (logged).
    QCoro::Task<std::optional<QString>> exportSearchResults();
    // Whether the counter offers that export now.
    static bool searchExportOffered(const Ombrisca &app);

    // ---- Detail and map ---------------------------------------------------------
    void openDetail(const geo::PinRef &pin);
    void closeDetail();
    // A dialog is over the map: it shows a plain dark area meanwhile.
    void setMapHidden(bool hidden);

    // ---- Backups -------------------------------------------------------------
    // The top bar's "Metti al sicuro" / "Make safe": a backup run to every
    // backup volume with a backup folder, all started at once.
    void makeSafe();
    // Whether a usable backup volume exists (a backup folder, not ignored):
    // what enables that button.
    QCoro::Task<> checkBackupVolume();

    // ---- At-risk files and deleting ------------------------------------------
    // The badge, the dashboard's at-risk entry and the view's back button:
    // the at-risk view on or off.
    QCoro::Task<> toggleShowOnlyUnsafe();
    // Back to the normal view (a make-safe run changed things, the search
    // was cleared): nothing when the at-risk view is not shown.
    void leaveUnsafeView();
    // "#nosafe" in the search field: every file without a backup copy.
    QCoro::Task<> searchNosafe();
    // The at-risk view's "Metti al sicuro" / "Make safe".
    QCoro::Task<> makeUnsafeFilesSecure();
    // The at-risk view's remove button, on a file known only from a phone.
    QCoro::Task<> removeFromDb(QString hash);
    // The selection bar's delete (the selection as content hashes).
    QCoro::Task<> deleteSelectedPins(QStringList hashes);
    // A tile's "Remove from Ombrisca": with files selected, this one joins
    // them and all go with one question; otherwise this file alone, after
    // the question for one file.
    QCoro::Task<> removeFromOmbrisca(QString hash, QString name);
    // A tile's "select": in the selection, or out of it.
    void togglePinSelection(const QString &hash);
    // The first place this file is found on the drives connected now: its
    // own path, else its copies, those on a backup volume first. None, after
    // the notice "File non raggiungibile: …", when it is nowhere.
    QCoro::Task<std::optional<QString>> firstReachablePath(geo::PinRef pin);
    // A tile's "Open with..." and "Show in Explorer" at that place.
    QCoro::Task<> openPinFile(geo::PinRef pin);
    QCoro::Task<> revealPinFile(geo::PinRef pin);
    // One file from this PC's disk.
    QCoro::Task<> deleteFileFromPc(QString hash, QString path, QString name);

    // ---- Stop buttons --------------------------------------------------------
    void stopScan();
    void stopBackup();
    void stopThumbnails();
    // The tools menu's "Miniature": stops a run, or asks and starts one.
    QCoro::Task<> chooseThumbnails();

    // ---- Banners -------------------------------------------------------------
    void skipBackupCountdown();
    void dismissStaleBackupMessage();
    // Also remembers the disk, so that it is not warned about again.
    QCoro::Task<> dismissArchiveDiskMessage();

    // ---- Tools menu ----------------------------------------------------------
    // Scans every volume that is connected, after asking whether to look at
    // all files or only for new ones. Does nothing while a scan runs.
    QCoro::Task<> scanAllVolumes();
    // "Trova e rimuovi duplicati": the three duplicate searches on the
    // volumes connected now; `step` is told before each one.
    QCoro::Task<safety::DuplicatesFound> findDuplicates(std::function<QCoro::Task<>(safety::DuplicateStep)> step);
    // Whether the Tools menu offers to reset the alerts now.
    static bool resetAlertsOffered(const Ombrisca &app);
    QCoro::Task<> resetAlerts();

private:
    // Whether the map was shown when the browser opened, for its close.
    bool m_mapShownBeforeBrowser = false;
    // No search, no area filter: the panel lists every pin again.
    void clearSearch();
    // The map's visibility for this run (start-up forgets it).
    void storeMapShown(bool shown);

    Ombrisca &m_app;
};

} // namespace ombrisca
