/*
 * Builds the main window, passes its clicks on to the core and redraws itself from the core's
 * state. The constructor builds the widgets, connects the signals and hands its prompts and hooks
 * to the core; the first paint then starts the start-up sequence, and the destructor takes the
 * hooks back. Most state changes end in updateFromState, while fast counters have smaller slots.
 * Dialogs run as coroutines: many hide the map, wait until it is gone, await the dialog and show
 * the map again, with a QPointer telling them whether the window still exists.
 */
#include "ui/main_window.h"

#include "core/safety/catalogue_archive.h"
#include "core/safety/tags_archive.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/base/async.h"
#include "core/base/db_prefs.h"
#include "core/base/i18n.h"
#include "core/base/log_service.h"
#include "core/catalogue/paths.h"
#include "core/geo/geotagger.h"
#include "core/geo/map_link.h"
#include "core/geo/pin_loader.h"
#include "core/lifecycle/ombrisca.h"
#include "core/lifecycle/window_actions.h"
#include "core/base/format.h"
#include "core/phonelink/identity/pairing.h"
#include "core/phonelink/verify/copy_verify.h"
#include "core/phonelink/transport/http_server.h"
#include "core/platform/app_paths.h"
#include "core/platform/platform.h"
#include "core/thumbs/thumb_cache.h"
#include "core/thumbs/thumb_pregen.h"
#include "core/volumes/drive_watcher.h"
#include "core/volumes/folder_indexer.h"
#include "core/volumes/scan_progress.h"
#include "core/volumes/stale_volumes.h"
#include "ui/at_risk_panel.h"
#include "ui/ghost_files_dialog.h"
#include "ui/help_dialog.h"
#include "ui/integrity_dialog.h"
#include "ui/mission_carousel.h"
#include "ui/body_panels.h"
#include "ui/dialog_await.h"
#include "ui/duplicate_cleanup_dialog.h"
#include "ui/full_image_panel.h"
#include "ui/map/map_messages.h"
#include "ui/mirror_folders_dialog.h"
#include "ui/pairing_dialog.h"
#include "ui/redraw_limiter.h"
#include "ui/settings_dialog.h"
#include "ui/side_panel.h"
#include "ui/spinner.h"
#include "ui/top_bar.h"
#include "ui/volume_browser_panel.h"
#include "ui/tray.h"
#include "ui/volume_manager_dialog.h"

// Resources compiled into a static library must be registered by hand.
static void initAssets()
{
    // The macro declares a function of its own and does not work inside a namespace, which is why
    // this helper stands outside ombrisca::ui.
    Q_INIT_RESOURCE(assets);
}

namespace ombrisca::ui {

namespace {
const char *const kIconPath = ":/icons/ombrisca.svg";
constexpr int kSidePanelWidth = 440;
constexpr int kProgressRedrawMs = 250;

// The file of an at-risk row as a pin, for a row the loaded lists do not
// hold (no position; a photo, as far as the detail needs to know).
geo::PinRef pinOfEntry(const catalogue::AtRiskEntry &entry)
{
    auto pin = std::make_shared<geo::PhotoPin>();
    // The hash serves as the pin's id, the same key under which the at-risk list looks up the
    // loaded pins.
    pin->id = entry.hash;
    pin->name = entry.name;
    pin->path = entry.path;
    pin->createdAt = entry.createdAt;
    pin->copies = entry.copies;
    pin->size = double(entry.size);
    pin->mediaType = QStringLiteral("photo");
    return pin;
}
} // namespace

// The order of the steps matters: the widgets come first, then the connections that use them, then
// the hooks for the core, and last the first redraw. updateFromState touches nearly all the
// widgets, so they must exist before it can run. A null tray is replaced by a SystemTray, so
// m_tray is set from here on.
MainWindow::MainWindow(Ombrisca &core, std::unique_ptr<Tray> tray, QWidget *parent)
    : QMainWindow(parent), m_core(core), m_tray(tray ? std::move(tray) : std::make_unique<SystemTray>()),
      m_prompts(this),
      m_importPrompts(this, core.usbImport())
{
    // Window preparation: a normal (not full-screen, maximised or minimised)
    // window of 1400 × 900 that can shrink to 900 × 600.
    setWindowState(Qt::WindowNoState);
    resize(kWidth, kHeight);
    setMinimumSize(kMinWidth, kMinHeight);
    // Has to run before the first path beginning with ":/" is read, which is the window icon on
    // the next line.
    initAssets();
    setWindowIcon(QIcon(QString::fromLatin1(kIconPath)));
    setWindowTitle(QStringLiteral("Ombrisca %1").arg(QLatin1String(kBuildTag)));

    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_pages = new QStackedWidget(central);
    layout->addWidget(m_pages, 1);

    // Until start-up has finished: a spinner and one line, nothing else.
    m_startupPage = new QWidget(m_pages);
    auto *startupLayout = new QVBoxLayout(m_startupPage);
    startupLayout->addStretch(1);
    auto *spinner = new Spinner(44, m_startupPage);
    startupLayout->addWidget(spinner, 0, Qt::AlignHCenter);
    m_startupLabel = new QLabel(m_startupPage);
    m_startupLabel->setAlignment(Qt::AlignCenter);
    QFont big = m_startupLabel->font();
    big.setPointSizeF(big.pointSizeF() * 1.4);
    m_startupLabel->setFont(big);
    startupLayout->addWidget(m_startupLabel);
    startupLayout->addStretch(1);
    // Added first, so it gets index 0 and the main page gets index 1. updateFromState switches
    // between the two by these numbers.
    m_pages->addWidget(m_startupPage);

    auto *mainPage = new QWidget(m_pages);
    buildMainPage(mainPage);
    m_pages->addWidget(mainPage);

    // Lies below the page stack and not inside a page, so short messages can also appear while the
    // start-up page is shown.
    m_messageLabel = new QLabel(central);
    m_messageLabel->setObjectName(QStringLiteral("shortMessage"));
    m_messageLabel->setAlignment(Qt::AlignCenter);
    m_messageLabel->setStyleSheet(QStringLiteral("background: #263240; padding: 10px;"));
    m_messageLabel->hide();
    layout->addWidget(m_messageLabel);
    setCentralWidget(central);

    connect(&m_core, &Ombrisca::shortMessage, this, [this](const QString &text) { showShortMessage(text); });
    connect(&m_core.mapLink(), &geo::MapLink::shortMessage, this,
            [this](const QString &text) { showShortMessage(text); });
    // The search moves the map to the place its text names.
    connect(&m_core.search(), &search::SearchController::mapStatement, this, [this](const QString &statement) {
        // The map view is null until createMap has made it, and stays so when there is no web
        // engine. Statements that arrive without a map are dropped, here and in the similar slots
        // below.
        if (m_mapView)
            m_mapView->runScript(statement);
    });
    // Each part of the core's state redraws what shows it, and only that.
    const thumbs::ThumbProgress &thumbs = m_core.thumbCache().progress();
    // Two signals share this function: a change of the run's state calls it directly, the frequent
    // counts go through the limiter. It refers to the core's progress object, so the core has to
    // outlive the window.
    const auto showThumbs = [this, &thumbs]() {
        m_topBar->updateChips(m_core);
        m_topBar->updateThumbRow(thumbs);
    };
    connect(&thumbs, &thumbs::ThumbProgress::changed, this, showThumbs);
    // The file counts of a run change with every file: the row shows them a
    // few times a second.
    auto *thumbCounts = new RedrawLimiter(kProgressRedrawMs, showThumbs, this);
    connect(&thumbs, &thumbs::ThumbProgress::countsChanged, thumbCounts, &RedrawLimiter::request);
    const volumes::ScanProgress &scan = m_core.scanProgress();
    connect(&scan, &volumes::ScanProgress::progressChanged, this, [this, &scan]() { m_topBar->updateScanRow(scan); });
    // A scan that starts or ends can change firstScan(), which decides between the presentation
    // and the map and whether the map area is shown. That takes the full redraw, while mere
    // progress needs just the scan row.
    connect(&scan, &volumes::ScanProgress::runningChanged, this, &MainWindow::updateFromState);
    connect(&m_core.counts(), &catalogue::CatalogueCounts::changed, this, [this]() { m_topBar->updateCounts(m_core); });
    connect(&m_core.volumeAlerts(), &volumes::VolumeAlerts::changed, this, &MainWindow::updateFromState);
    connect(&m_core.view(), &geo::MapViewState::changed, this, &MainWindow::updateFromState);
    connect(&m_core.backup(), &safety::BackupProgress::changed, this, &MainWindow::updateFromState);
    connect(&m_core.pins(), &geo::PinLoader::pinsChanged, this, &MainWindow::updateFromState);
    connect(&m_core.phoneStatus(), &phonelink::PhoneStatus::changed, this, [this]() { m_topBar->updateChips(m_core); });
    connect(&m_core.pins(), &geo::PinLoader::mapPinsReady, this,
            [this](const QByteArray &records, geo::PinLoader::MapUpdate how) {
                if (!m_mapView)
                    return;
                // The loader decides how the map takes new pins, and each case has its own
                // statement. Only one of them is sent for a set of records.
                switch (how) {
                case geo::PinLoader::MapUpdate::Replace:
                    m_mapView->runScript(setPinsStatement(records));
                    break;
                case geo::PinLoader::MapUpdate::ReplaceAndFit:
                    m_mapView->runScript(updatePinsStatement(records));
                    break;
                case geo::PinLoader::MapUpdate::ReplaceNoFit:
                    m_mapView->runScript(updatePinsNoFitStatement(records));
                    break;
                }
            });
    // The page's own geotag mode: its banner, and the click it waits for.
    const geo::Geotagger &geotagger = m_core.geotagger();
    connect(&geotagger, &geo::Geotagger::mapGeotagOn, this, [this](const QString &name, bool folder) {
        if (m_mapView)
            m_mapView->runScript(folder ? geotagFolderStatement(name) : geotagFileStatement(name));
    });
    connect(&geotagger, &geo::Geotagger::mapGeotagOff, this, [this]() {
        if (m_mapView)
            m_mapView->runScript(geotagOffStatement());
    });
    connect(&m_core, &Ombrisca::trayRequested, this, &MainWindow::initTray);
    // "Importa da qui" in the drive dialog: the disk is registered, its
    // files are to be imported.
    connect(&m_core.driveWatcher(), &volumes::DriveWatcher::importFromVolumeRequested, this,
            &MainWindow::importFromVolumeRequested);
    // "Importa da qui": the drive's own files, straight into the import.
    connect(this, &MainWindow::importFromVolumeRequested, this, [this](const QString &mountPoint, qint64) {
        // The mount point becomes the source folder, so this import starts with a known source,
        // unlike the one from the tools menu.
        async::launch(importFromUsb(mountPoint), QStringLiteral("[Import] errore"));
    });
    // The servers start after the map: the page learns their real port then.
    connect(&m_core, &Ombrisca::startupFinished, this, [this]() {
        // A failed start stays on the start-up page with its reason. The return below keeps the
        // map's configuration from being refreshed in that case.
        if (!m_core.startupComplete && m_core.startupFailure) {
            // Said plainly, without waiting for the answer: the window stays.
            m_startupLabel->setText(tr2("Avvio non riuscito", "Start-up failed"));
            auto *box = new QMessageBox(QMessageBox::Critical, tr2("Ombrisca non può partire", "Ombrisca cannot start"),
                                        *m_core.startupFailure, QMessageBox::Ok, this);
            box->setObjectName(QStringLiteral("startupFailure"));
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->open();
            return;
        }
        async::launch(refreshMapConfig(), QStringLiteral("[MAP] configurazione errore"));
    });
    // A new language rebuilds every text at once, without a restart.
    connect(&Localization::instance(), &Localization::changed, this, [this]() {
        // Both calls are needed: retranslate sets the fixed texts, while the banner and overlay
        // texts are written only during a redraw from the state.
        retranslate();
        updateFromState();
    });
    connect(m_tray.get(), &Tray::showRequested, this, &MainWindow::showFromTray);
    connect(m_tray.get(), &Tray::quitRequested, this, &MainWindow::quitRequested);

    // Creation step: the key handler, then the core's timers; the start-up
    // sequence waits for the first frame.
    qApp->installEventFilter(this);
    m_prompts.setMapHidden = [this](bool hidden) { return setMapHiddenForPrompt(hidden); };
    // The core holds a pointer to a member of this window, and the hooks below capture the window
    // itself. The destructor has to withdraw them before the members go.
    m_core.setPrompts(&m_prompts);
    m_importPrompts.mapHidden = [this](bool hidden) { return setMapHiddenForPrompt(hidden); };
    m_core.usbImport().setPrompts(&m_importPrompts);
    m_core.createMap = [this]() { return createMap(); };
    m_core.pins().showsPins = true;
    // Called after the prompts and hooks are in place, so that the core finds them set as soon as
    // it learns of the window.
    m_core.onHostCreated();
    m_startupPage->installEventFilter(this);
    retranslate();
    updateFromState();
    // A hidden window (started minimised) draws no frame: start anyway.
    QTimer::singleShot(0, this, [this]() {
        if (!isVisible())
            startAfterFirstFrame();
    });
}

void MainWindow::buildMainPage(QWidget *page)
{
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Top to bottom: the bar, the backup countdown, the disk warnings, the
    // body.
    buildTopBar(page, layout);
    buildBackupBanner(page, layout);
    buildWarningLines(page, layout);

    m_body = new QStackedWidget(page);
    layout->addWidget(m_body, 1);
    // The body's first page: the map area and the side panel side by side.
    auto *row = new QWidget(m_body);
    auto *rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(0);
    buildMapArea(row, rowLayout);
    buildSidePanel(row, rowLayout);
    m_body->addWidget(row);
}

void MainWindow::buildTopBar(QWidget *page, QVBoxLayout *layout)
{
    // The lambdas below capture this by reference, which binds them to the core's object and not
    // to the local name. They stay usable after this function returns, for as long as the core
    // exists.
    WindowActions &actions = m_core.windowActions();
    m_topBar = new TopBar(page);
    layout->addWidget(m_topBar);
    connect(m_topBar, &TopBar::searchEdited, this, [&actions](const QString &text) { actions.setSearchText(text); });
    connect(m_topBar, &TopBar::searchSubmitted, this, [&actions](const QString &text) { actions.submitSearch(text); });
    connect(m_topBar, &TopBar::searchModeClicked, this, [&actions]() { actions.toggleExactSearch(); });
    connect(m_topBar, &TopBar::mapClicked, this, &MainWindow::onMapButton);
    connect(m_topBar, &TopBar::homeClicked, this, [this]() { m_core.windowActions().goHome(); });
    connect(m_topBar, &TopBar::browseClicked, this, [this]() { m_core.windowActions().toggleBrowserMode(); });
    connect(m_topBar, &TopBar::settingsClicked, this, [this]() {
        // A slot cannot await, so actions that are coroutines are handed to async::launch, each
        // with its own error text. Plain actions are called directly.
        async::launch(showSettingsDialog(), QStringLiteral("[Impostazioni] errore"));
    });
    connect(m_topBar, &TopBar::helpClicked, this, [this]() {
        async::launch(showHelp(), QStringLiteral("[Guida] errore"));
    });
    connect(m_topBar, &TopBar::toolChosen, this, &MainWindow::onToolChosen);
    connect(m_topBar, &TopBar::makeSafeClicked, this, [&actions]() { actions.makeSafe(); });
    connect(m_topBar, &TopBar::badgeClicked, this, [&actions]() {
        async::launch(actions.toggleShowOnlyUnsafe(), QStringLiteral("[NoSafe] errore"));
    });
    connect(m_topBar, &TopBar::stopScanClicked, this, [&actions]() { actions.stopScan(); });
    connect(m_topBar, &TopBar::stopBackupClicked, this, [&actions]() { actions.stopBackup(); });
    connect(m_topBar, &TopBar::stopThumbsClicked, this, [&actions]() { actions.stopThumbnails(); });
    connect(m_topBar, &TopBar::thumbCountdownSkipped, this, [this]() { m_core.thumbPregen().skipCountdown(); });
    connect(m_topBar, &TopBar::thumbStartNowClicked, this, [this]() { m_core.thumbPregen().startNow(); });
    connect(m_topBar, &TopBar::exportSearchRequested, this, [this]() {
        async::launch(exportSearchResults(), QStringLiteral("[EXPORT] errore"));
    });
}

// The countdown before a backup on a backup disk just connected.
void MainWindow::buildBackupBanner(QWidget *page, QVBoxLayout *layout)
{
    m_backupBanner = new QWidget(page);
    m_backupBanner->setObjectName(QStringLiteral("backupBanner"));
    m_backupBanner->setAttribute(Qt::WA_StyledBackground);
    // The id selector limits the colour to the banner. A declaration without a selector would also
    // apply to the label and the button inside it.
    m_backupBanner->setStyleSheet(QStringLiteral("#backupBanner { background: #1d3b24; }"));
    auto *bannerLayout = new QHBoxLayout(m_backupBanner);
    bannerLayout->setContentsMargins(12, 6, 12, 6);
    m_backupBannerText = new QLabel(m_backupBanner);
    bannerLayout->addWidget(m_backupBannerText);
    m_backupBannerBar = new QProgressBar(m_backupBanner);
    // The same 5 from which updateFromState subtracts the seconds left; the two have to change
    // together.
    m_backupBannerBar->setRange(0, 5);
    m_backupBannerBar->setTextVisible(false);
    m_backupBannerBar->setMaximumHeight(8);
    bannerLayout->addWidget(m_backupBannerBar, 1);
    m_backupSkip = new QPushButton(m_backupBanner);
    m_backupSkip->setObjectName(QStringLiteral("skipBackup"));
    bannerLayout->addWidget(m_backupSkip);
    connect(m_backupSkip, &QPushButton::clicked, this, [this]() { m_core.windowActions().skipBackupCountdown(); });
    layout->addWidget(m_backupBanner);
}

// Warnings about disks: a click anywhere on the line dismisses it.
void MainWindow::buildWarningLines(QWidget *page, QVBoxLayout *layout)
{
    // Each line is a push button styled like a label, so its whole width takes the click without
    // mouse handling of its own. The cross that updateFromState appends is part of the text.
    auto warningLine = [page](const QString &name) {
        auto *line = new QPushButton(page);
        line->setObjectName(name);
        line->setCursor(Qt::PointingHandCursor);
        line->setStyleSheet(QStringLiteral("QPushButton { background: #5a3a12; color: #ffd8a8; border: none; "
                                           "padding: 6px 12px; text-align: left; }"));
        return line;
    };
    m_staleLine = warningLine(QStringLiteral("staleBackupLine"));
    m_archiveLine = warningLine(QStringLiteral("archiveDiskLine"));
    layout->addWidget(m_staleLine);
    layout->addWidget(m_archiveLine);
    connect(m_staleLine, &QPushButton::clicked, this, [this]() { m_core.windowActions().dismissStaleBackupMessage(); });
    connect(m_archiveLine, &QPushButton::clicked, this, [this]() {
        async::launch(m_core.windowActions().dismissArchiveDiskMessage(), QStringLiteral("[Volume] avviso errore"));
    });
}

// The map area: the first-run presentation, a plain dark area while the map
// is not ready or a dialog is open, or the map; the backup overlay lies over
// all of them.
void MainWindow::buildMapArea(QWidget *row, QHBoxLayout *rowLayout)
{
    m_mapArea = new QWidget(row);
    m_mapArea->setObjectName(QStringLiteral("mapArea"));
    auto *mapGrid = new QGridLayout(m_mapArea);
    mapGrid->setContentsMargins(0, 0, 0, 0);
    m_mapStack = new QStackedWidget(m_mapArea);
    m_carousel = new MissionCarousel(m_mapStack);
    m_darkArea = new QWidget(m_mapStack);
    m_darkArea->setObjectName(QStringLiteral("darkArea"));
    m_darkArea->setAttribute(Qt::WA_StyledBackground);
    m_darkArea->setStyleSheet(QStringLiteral("#darkArea { background: #0f0f14; }"));
    // The map view is missing here because createMap adds it later, if it can. For this reason
    // updateFromState picks the page by its widget and not by an index.
    m_mapStack->addWidget(m_carousel);
    m_mapStack->addWidget(m_darkArea);
    mapGrid->addWidget(m_mapStack, 0, 0);
    m_backupOverlay = new QWidget(m_mapArea);
    m_backupOverlay->setObjectName(QStringLiteral("backupOverlay"));
    m_backupOverlay->setAttribute(Qt::WA_StyledBackground);
    m_backupOverlay->setStyleSheet(QStringLiteral("#backupOverlay { background: rgba(0, 0, 0, 170); }"));
    auto *overlayLayout = new QVBoxLayout(m_backupOverlay);
    overlayLayout->addStretch(1);
    overlayLayout->addWidget(new Spinner(40, m_backupOverlay), 0, Qt::AlignHCenter);
    m_backupOverlayText = new QLabel(m_backupOverlay);
    m_backupOverlayText->setAlignment(Qt::AlignCenter);
    overlayLayout->addWidget(m_backupOverlayText);
    m_backupOverlayStop = new QPushButton(m_backupOverlay);
    m_backupOverlayStop->setObjectName(QStringLiteral("backupOverlayStop"));
    overlayLayout->addWidget(m_backupOverlayStop, 0, Qt::AlignHCenter);
    overlayLayout->addStretch(1);
    // Shares the grid cell with the map stack and so covers it. It was created after the stack
    // with the same parent, which puts it on top.
    mapGrid->addWidget(m_backupOverlay, 0, 0);
    connect(m_backupOverlayStop, &QPushButton::clicked, this, [this]() {
        // The overlay appears for a running backup, but its button ends a scan as well, so one
        // click stops both.
        m_core.windowActions().stopScan();
        m_core.windowActions().stopBackup();
    });
    rowLayout->addWidget(m_mapArea, 1);
}

// The side panel: the thumbnails (or the at-risk view), or the open file's
// detail.
void MainWindow::buildSidePanel(QWidget *row, QHBoxLayout *rowLayout)
{
    m_sidePanel = new QStackedWidget(row);
    m_sidePanel->setObjectName(QStringLiteral("sidePanel"));
    m_panel = new SidePanel(m_core, m_sidePanel);
    // The at-risk view lives inside SidePanel and is not a page of this stack. The pointer is
    // fetched to connect its signals below.
    m_atRisk = m_panel->atRiskPanel();
    m_detail = new FullImagePanel(m_core, m_sidePanel);
    m_sidePanel->addWidget(m_panel);
    m_sidePanel->addWidget(m_detail);
    m_browser = new VolumeBrowserPanel(m_core.volumeBrowser(), m_sidePanel);
    m_sidePanel->addWidget(m_browser);
    rowLayout->addWidget(m_sidePanel, 1);
    WindowActions &actions = m_core.windowActions();
    connectVolumeBrowser();
    connect(m_detail, &FullImagePanel::closeRequested, this, [&actions]() { actions.closeDetail(); });
    connect(&m_detail->detail(), &geo::FileDetail::shortMessage, this,
            [this](const QString &text, int ms) { showShortMessage(text, ms); });
    // The open file is placed by a click on the map; the other files without
    // a position in its folder, or of its day, may follow it.
    connect(m_detail, &FullImagePanel::geotagRequested, this, [this](const geo::PinRef &pin) {
        m_core.geotagger().startGeotag(pin->id, pin->name, paths::dirOf(pin->path), pin->createdAt);
    });
    connect(m_detail, &FullImagePanel::deleteFromPcRequested, this,
            [&actions](const QString &hash, const QString &path, const QString &name) {
                async::launch(actions.deleteFileFromPc(hash, path, name), QStringLiteral("[Elimina] errore"));
            });
    connect(m_atRisk, &AtRiskPanel::backRequested, this, [&actions]() {
        async::launch(actions.toggleShowOnlyUnsafe(), QStringLiteral("[NoSafe] errore"));
    });
    connect(m_atRisk, &AtRiskPanel::makeSafeRequested, this, [&actions]() {
        async::launch(actions.makeUnsafeFilesSecure(), QStringLiteral("[MakeSafe] errore"));
    });
    connect(m_atRisk, &AtRiskPanel::removeRequested, this, [&actions](const QString &hash) {
        async::launch(actions.removeFromDb(hash), QStringLiteral("[NoSafe] rimozione errore"));
    });
    // The detail opened from the at-risk list steps through that list.
    connect(m_atRisk, &AtRiskPanel::entryActivated, this, [this](const catalogue::AtRiskEntry &entry) {
        QHash<QString, geo::PinRef> loaded;
        // Collects the loaded pins by id, so that a row which is already loaded opens with its
        // full data, including its position. A file in both lists keeps the pin from recentFiles,
        // because a later insert replaces an earlier one.
        for (const geo::PinList &list : {m_core.pins().gpsPins, m_core.pins().recentFiles}) {
            for (const geo::PinRef &pin : *list)
                loaded.insert(pin->id, pin);
        }
        geo::Pins rows;
        geo::PinRef opened;
        for (const catalogue::AtRiskEntry &row : std::as_const(m_core.view().unsafeFiles)) {
            rows << loaded.value(row.hash, pinOfEntry(row));
            // Remembers the very pin that went into the list, so that the opened file is an
            // element of the list the detail steps through.
            if (row.hash == entry.hash)
                opened = rows.last();
        }
        // Set before openDetail, so that the list is in place when the detail opens. If the
        // clicked row has left unsafeFiles in the meantime, a fresh pin is opened instead, and the
        // list does not contain it.
        m_core.view().detailNavList = geo::makePinList(std::move(rows));
        m_core.windowActions().openDetail(opened ? opened : pinOfEntry(entry));
    });
}

// Needs m_browser, so buildSidePanel calls it after creating that panel. The slots hand the chosen
// entry on to the window actions and keep no browsing state here.
void MainWindow::connectVolumeBrowser()
{
    WindowActions &actions = m_core.windowActions();
    connect(m_browser, &VolumeBrowserPanel::closeRequested, this, [&actions]() { actions.closeBrowserMode(); });
    connect(m_browser, &VolumeBrowserPanel::upRequested, this, [&actions]() {
        async::launch(actions.browserBack(), QStringLiteral("[Browser] errore"));
    });
    connect(m_browser, &VolumeBrowserPanel::showOnMapRequested, this, [&actions]() { actions.browserShowOnMap(); });
    connect(m_browser, &VolumeBrowserPanel::geotagFolderRequested, this, [&actions]() { actions.browserGeotagFolder(); });
    connect(m_browser, &VolumeBrowserPanel::cancelGeotagRequested, this, [this]() { m_core.geotagger().cancelGeotag(); });
    connect(m_browser, &VolumeBrowserPanel::entryActivated, this,
            [&actions](const safety::BrowserEntry &entry, int offset) {
                async::launch(actions.browserOpenEntry(entry, offset), QStringLiteral("[Browser] errore"));
            });
    connect(m_browser, &VolumeBrowserPanel::scanRequested, this, [&actions](const safety::BrowserEntry &volume) {
        async::launch(actions.browserScanNow(volume), QStringLiteral("[Browser] errore scansione"));
    });
    connect(m_browser, &VolumeBrowserPanel::deleteRequested, this, [&actions](const safety::BrowserEntry &file) {
        async::launch(actions.deleteFileFromPc(file.hash, file.path, file.name), QStringLiteral("[Elimina] errore"));
    });
    connect(m_browser, &VolumeBrowserPanel::openWithRequested, this,
            [&actions](const safety::BrowserEntry &file) { actions.browserOpenWith(file); });
    connect(m_browser, &VolumeBrowserPanel::geotagFileRequested, this,
            [&actions](const safety::BrowserEntry &file) { actions.browserGeotagFile(file); });
    connect(&m_core.volumeBrowser(), &safety::VolumeBrowser::mapStatement, this, [this](const QString &statement) {
        if (m_mapView)
            m_mapView->runScript(statement);
    });
    // The geotag mode can also change outside the browser, for example when the detail starts it,
    // so the panel follows the geotagger's signal and not its own clicks.
    connect(&m_core.geotagger(), &geo::Geotagger::changed, this,
            [this]() { m_browser->setGeotagWaiting(m_core.geotagger().state().mode); });
}

MainWindow::~MainWindow()
{
    qApp->removeEventFilter(this);
    // Someone else may have set other prompts since the constructor ran; those are left in place.
    if (m_core.prompts() == &m_prompts)
        m_core.setPrompts(nullptr);
    m_core.usbImport().setPrompts(nullptr);
    // The hook captures this window. Left in place, it would let the core call into a destroyed
    // object.
    m_core.createMap = nullptr;
    m_core.pins().showsPins = false;
    m_core.onHostDestroyed();
}

// Reached from the first paint and from the timer for a hidden window. The flag lets the first
// caller through, so the sequence is scheduled once even if a hidden window is shown and painted
// later.
void MainWindow::startAfterFirstFrame()
{
    if (m_sequenceScheduled)
        return;
    m_sequenceScheduled = true;
    // The zero delay lets the paint event that led here finish first, so the spinner is on the
    // screen before the work begins.
    QTimer::singleShot(0, this, [this]() {
        async::launch(m_core.runStartupSequence(), QStringLiteral("[STARTUP] errore"));
    });
}

void MainWindow::initTray()
{
    if (m_closeIntercepted)
        return;
    // Makes a second request do nothing, and also tells closeEvent to keep the program running
    // from now on. It is set even if there turns out to be no tray, in which case closing
    // minimises the window.
    m_closeIntercepted = true;
    QByteArray icon;
    QFile iconFile(QString::fromLatin1(kIconPath));
    if (iconFile.open(QIODevice::ReadOnly))
        icon = iconFile.readAll();
    // If the resource cannot be opened the array stays empty, and notifications are set up all the
    // same.
    platform::current().setUpNotifications(icon);
    if (m_tray->isAvailable()) {
        m_tray->install(QIcon(QString::fromLatin1(kIconPath)));
    } else {
        m_noTrayLogged = true;
        LogService::write(QStringLiteral(
            "[Tray] Area di notifica non disponibile: chiudere la finestra la riduce a icona invece di nasconderla"));
    }
}

void MainWindow::showFromTray()
{
    // show() alone would leave a minimised window minimised, and that is the state in which
    // closeEvent leaves it when there is no tray.
    if (isMinimized())
        showNormal();
    show();
    raise();
    activateWindow();
}

// Installed on the application, so it sees events for objects all over the program and catches
// Escape wherever the focus is. Returning true swallows the key; other events go on to their
// targets.
bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    // Returns false after starting the sequence, because the page still has to paint itself. The
    // flag makes later paints skip this branch.
    if (watched == m_startupPage && event->type() == QEvent::Paint && !m_sequenceScheduled) {
        startAfterFirstFrame();
        return false;
    }
    // A dialog in front keeps its own Escape (closing it).
    if (event->type() == QEvent::KeyPress && !QApplication::activeModalWidget() && handleKeyEvent(event))
        return true;
    return QMainWindow::eventFilter(watched, event);
}

bool MainWindow::handleKeyEvent(QEvent *event)
{
    if (event->type() != QEvent::KeyPress)
        return false;
    auto *key = static_cast<QKeyEvent *>(event);
    if (key->key() != Qt::Key_Escape)
        return false;
    // Escape stops the work that runs first; with none, it closes the open
    // detail.
    const bool working = m_core.geotagger().state().mode || m_core.scanProgress().running() || m_core.backup().running
                         || m_core.thumbCache().progress().pregenRunning();
    // With a detail open while thumbnails are being made, Escape goes to the core and the detail
    // stays. Pressed again when no work is running, it closes the detail. The visibility test
    // covers a selected file whose panel is not in front.
    if (!working && m_core.view().selectedPin && m_detail->isVisible()) {
        m_core.windowActions().closeDetail();
        return true;
    }
    // The core's answer decides whether the key is used up; on false it travels on to the focused
    // widget.
    return m_core.handleEscape();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (!m_closeIntercepted) {
        // Before start-up reaches the tray nothing would bring the window
        // back: closing it ends the program.
        event->accept();
        Q_EMIT quitRequested();
        return;
    }
    // The program keeps serving the phone and watching drives in the
    // background; only an explicit quit ends it. Without a tray icon a
    // hidden window could never come back, so it only shrinks to the
    // task bar.
    event->ignore();
    if (m_tray->isAvailable())
        hide();
    else
        showMinimized();
}

void MainWindow::retranslate()
{
    // A failed start keeps its message when the language changes, instead of going back to the
    // text for a start in progress.
    m_startupLabel->setText(m_core.startupFailure ? tr2("Avvio non riuscito", "Start-up failed")
                                                  : tr2("Avvio in corso...", "Starting up..."));
    m_browser->retranslate();
    m_backupSkip->setText(tr2("Salta", "Skip"));
    m_backupOverlayStop->setText(tr2("Interrompi (ESC)", "Stop (ESC)"));
}

// Sets the visible parts from the core's current state and does not depend on which signal called
// it, so signals may come in any order or more than once. A new part that depends on that state
// belongs here, or needs a slot of its own.
void MainWindow::updateFromState()
{
    // 0 is the start-up page, 1 the main page, in the order in which the constructor added them.
    m_pages->setCurrentIndex(m_core.startupComplete ? 1 : 0);
    m_topBar->updateFrom(m_core);

    m_backupBanner->setVisible(m_core.backup().countdownVisible);
    if (m_core.backup().countdownVisible) {
        m_backupBannerText->setText(tr2("Disco backup collegato", "Backup disk connected"));
        // The bar fills while the seconds run down: with 5 left it stands at 0, with 2 left at 3.
        // The clamp keeps a longer countdown at 0 instead of a negative value.
        m_backupBannerBar->setValue(std::clamp(5 - m_core.backup().countdownSeconds, 0, 5));
    }
    const volumes::VolumeAlerts::State &alerts = m_core.volumeAlerts().state();
    // The old-backup warning gives way while the countdown is visible, and returns afterwards if
    // its message is still set.
    const bool stale = alerts.staleBackupMessage.has_value() && !m_core.backup().countdownVisible;
    m_staleLine->setVisible(stale);
    if (stale)
        m_staleLine->setText(QStringLiteral("⚠  %1   ✕").arg(*alerts.staleBackupMessage));
    m_archiveLine->setVisible(alerts.archiveDiskMessage.has_value());
    if (alerts.archiveDiskMessage)
        m_archiveLine->setText(QStringLiteral("⚠  %1   ✕").arg(*alerts.archiveDiskMessage));

    // The body: the map with the side panel beside it; or the side panel
    // (the detail, the volume browser or the file list) across the whole
    // width.
    const bool firstScan = m_core.scanProgress().firstScan();
    // The first scan forces the map area open even when the map panel is switched off, because the
    // presentation is a page of that area.
    const bool mapShown = m_core.view().showMapPanel || firstScan;
    m_mapArea->setVisible(mapShown);
    if (mapShown)
        m_sidePanel->setFixedWidth(kSidePanelWidth);
    else {
        // setFixedWidth sets the minimum and the maximum to the same value, so both have to be
        // released before the panel can take the whole width.
        m_sidePanel->setMinimumWidth(0);
        m_sidePanel->setMaximumWidth(QWIDGETSIZE_MAX);
    }
    // The first scan wins even over a map that is ready. After that, the map needs three things:
    // the page is ready, nothing hides it, and the view exists. If one of them fails, the dark
    // area is shown.
    if (firstScan)
        m_mapStack->setCurrentWidget(m_carousel);
    else if (!m_core.view().mapReady || m_core.view().mapHidden || !m_mapView)
        m_mapStack->setCurrentWidget(m_darkArea);
    else
        m_mapStack->setCurrentWidget(m_mapView);
    m_backupOverlay->setVisible(mapShown && m_core.backup().running);
    if (m_core.backup().running)
        m_backupOverlayText->setText(tr2("Backup in corso...", "Backup in progress..."));

    // The open detail comes first; then the thumbnails or the at-risk view.
    if (m_core.view().selectedPin) {
        // The file is set last, so the panel already has the current address, key and geotag
        // setting when it receives the pin. Geotagging is offered only with a map, since it waits
        // for a click there.
        m_detail->setThumbnailSource(thumbBaseUrl(), thumbKey());
        m_detail->setGeotagAvailable(m_core.view().webView2Available && m_mapView);
        m_detail->setPin(m_core.view().selectedPin);
        m_sidePanel->setCurrentWidget(m_detail);
    } else if (m_core.view().browserMode) {
        // Clears the file, so the detail holds on to no pin while another page is in front.
        m_detail->setPin(nullptr);
        m_browser->setThumbnailSource(thumbBaseUrl(), thumbKey());
        m_sidePanel->setCurrentWidget(m_browser);
    } else {
        m_detail->setPin(nullptr);
        m_sidePanel->setCurrentWidget(m_panel);
    }
    // Runs whichever page is in front, so the file list is up to date when the user comes back to
    // it.
    m_panel->setThumbnailSource(thumbBaseUrl(), thumbKey());
    m_panel->refresh();
}

QString MainWindow::thumbBaseUrl() const
{
    // Before the server exists its expected port is used; afterwards the real one counts. The two
    // may differ, which is why the map's configuration is compared again after start-up.
    const quint16 port =
        m_core.loopbackServer() ? m_core.loopbackServer()->port() : portWithOffset(Ombrisca::kLoopbackPort);
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

QString MainWindow::thumbKey() const
{
    return QString::fromLatin1(m_core.phoneIdentity.loopbackKey);
}

QCoro::Task<MapPageConfig> MainWindow::mapConfig()
{
    MapPageConfig config;
    config.thumbBaseUrl = thumbBaseUrl();
    config.thumbKey = thumbKey();
    // Without stored preferences the result has just the thumbnail address and key, and the other
    // fields keep the defaults of MapPageConfig.
    if (DbPrefs *prefs = m_core.prefs()) {
        // The two reads suspend, and the window may be destroyed meanwhile. The configuration
        // lives in the coroutine's frame and can still be returned as far as it is filled, so
        // callers have to test for the window themselves.
        const QPointer<MainWindow> self(this);
        const auto key = co_await prefs->getString(QStringLiteral("map_service_key"));
        const auto tiles = co_await prefs->getString(QStringLiteral("map_tile_base_url"));
        if (!self)
            co_return config;
        config.apiKey = key.value_or(QString()).trimmed();
        // An address that is absent or only blanks leaves the default tile server in place,
        // whereas an absent key becomes an empty one.
        if (tiles && !tiles->trimmed().isEmpty())
            config.tileBaseUrl = tiles->trimmed();
    }
    co_return config;
}

// Reports whether there is a map view. A call after it has been made answers true and builds
// nothing.
QCoro::Task<bool> MainWindow::createMap()
{
    if (m_mapView)
        co_return true;
    // The environment variable switches the map off, whatever its value. In both cases the view
    // stays null, the map area stays dark and statements for the page are dropped.
    if (qEnvironmentVariableIsSet("OMBRISCA_NO_MAP") || !checkWebEngineAvailable())
        co_return false;
    const QPointer<MainWindow> self(this);
    MapPageConfig config = co_await mapConfig();
    if (!self)
        co_return false;
    m_mapView = new MapView(preloadMapAssets(), std::move(config), m_mapStack);
    m_mapView->setObjectName(QStringLiteral("mapView"));
    m_mapStack->addWidget(m_mapView);
    connect(m_mapView, &MapView::messagePosted, this, [this](const QString &text) {
        async::launch(deliverMapMessage(m_core.mapLink(), text), QStringLiteral("[MAP] messaggio errore"));
    });
    connect(m_mapView, &MapView::pageFinished, this, [this]() {
        async::launch(m_core.mapLink().onPageFinished(), QStringLiteral("[MAP] onPageFinished errore"));
    });
    // Comes after the connections above, so that the page's first messages and the end of its
    // loading are not missed.
    m_mapView->initMap();
    co_return true;
}

QCoro::Task<> MainWindow::refreshMapConfig()
{
    if (!m_mapView)
        co_return;
    const QPointer<MainWindow> self(this);
    const MapPageConfig config = co_await mapConfig();
    // Tested again because the preferences were read in between, and this may have gone on beyond
    // the window's end.
    if (!self || !m_mapView)
        co_return;
    // The map gets a new configuration only if one of these four values differs. Closing the
    // settings without a change therefore leaves the page as it is. A further field in
    // MapPageConfig has to be compared here too, or a change to it alone would have no effect.
    const MapPageConfig &shown = m_mapView->config();
    if (config.thumbBaseUrl != shown.thumbBaseUrl || config.thumbKey != shown.thumbKey
        || config.tileBaseUrl != shown.tileBaseUrl
        || config.apiKey != shown.apiKey)
        m_mapView->setConfig(config);
}

// The first half of a pair: the caller has to call setMapHidden(false) when its dialog is done, or
// the dark area stays. The wait is 2 × 17 + 200 = 234 ms, long enough for the window to be
// destroyed, so callers test a QPointer before they go on.
QCoro::Task<> MainWindow::hideMapAndWait()
{
    m_core.windowActions().setMapHidden(true);
    // Two frames for the plain area to be drawn, then a little more.
    co_await async::sleepMs(2 * 17 + 200);
}

// Hiding takes the full wait, so that a prompt does not open over a map still on the screen.
// Showing the map again does not wait.
QCoro::Task<> MainWindow::setMapHiddenForPrompt(bool hidden)
{
    if (hidden)
        co_await hideMapAndWait();
    else
        m_core.windowActions().setMapHidden(false);
}

void MainWindow::onMapButton()
{
    // When the toggle reports success there is nothing more to do. On false the user is told what
    // the map needs.
    if (m_core.windowActions().toggleMapPanel())
        return;
    // Opened without waiting for an answer, so no coroutine owns the box; it deletes itself when
    // closed.
    auto *box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("mapUnavailable"));
    box->setIcon(QMessageBox::Information);
    box->setWindowTitle(tr2("Componente mappa non disponibile", "Map component unavailable"));
    box->setText(tr2("La mappa richiede il componente del browser integrato (Qt WebEngine, il runtime che su "
                     "Windows è \"Microsoft Edge WebView2\"), che su questo PC non è presente o non si avvia.\n\n"
                     "Installalo gratuitamente (pochi MB) con il gestore dei pacchetti del sistema, per esempio "
                     "il pacchetto \"libqt6webenginewidgets6\", poi riavvia Ombrisca.\n\n"
                     "Funziona anche se Microsoft Edge o Chromium non è il browser predefinito.",
                     "The map needs the embedded browser component (Qt WebEngine, the runtime that on Windows is "
                     "\"Microsoft Edge WebView2\"), which is missing on this PC or does not start.\n\n"
                     "Install it for free (a few MB) with the system's package manager, for example the package "
                     "\"libqt6webenginewidgets6\", then restart Ombrisca.\n\n"
                     "It works even when Microsoft Edge or Chromium is not the default browser."));
    box->setStandardButtons(QMessageBox::Ok);
    box->open();
}

QCoro::Task<> MainWindow::exportSearchResults()
{
    const QPointer<MainWindow> self(this);
    // No text means that there is nothing to tell the user. A notice stays for 8 seconds, and is
    // dropped if the window went away during the export.
    const std::optional<QString> notice = co_await m_core.windowActions().exportSearchResults();
    if (self && notice)
        showShortMessage(*notice, 8000);
}

void MainWindow::onToolChosen(const QString &key)
{
    // The keys have to match those the top bar sends; an unknown one passes through the whole
    // chain and does nothing. Actions that wait are launched as coroutines, the log export and the
    // quit run directly.
    if (key == QLatin1String("pair")) {
        async::launch(openPairingDialog(), QStringLiteral("[Pairing] errore"));
    } else if (key == QLatin1String("usb")) {
        async::launch(showUsbHelp(), QStringLiteral("[USB] errore"));
    } else if (key == QLatin1String("import_usb")) {
        async::launch(importFromUsb(), QStringLiteral("[Import] errore"));
    } else if (key == QLatin1String("mirror_folders")) {
        async::launch(showMirrorFoldersDialog(), QStringLiteral("[Mirror] errore"));
    } else if (key == QLatin1String("index_folder")) {
        async::launch(m_core.folderIndexer().indexFolder(), QStringLiteral("[Indicizza] errore"));
    } else if (key == QLatin1String("volumes")) {
        async::launch(showVolumeManager(m_core, m_prompts, this), QStringLiteral("[Volume] errore gestione volumi"));
    } else if (key == QLatin1String("scan")) {
        async::launch(m_core.windowActions().scanAllVolumes(), QStringLiteral("[Scan] errore"));
    } else if (key == QLatin1String("thumb")) {
        async::launch(m_core.windowActions().chooseThumbnails(), QStringLiteral("[ThumbPreGen] errore"));
    } else if (key == QLatin1String("db") || key == QLatin1String("tags")) {
        // Both archive tools share one routine: true stands for the database, false for tags and
        // descriptions.
        async::launch(runArchiveAction(key == QLatin1String("db")), QStringLiteral("[Backup DB] errore"));
    } else if (key == QLatin1String("dupes")) {
        async::launch(showDuplicateCleanupDialog(), QStringLiteral("[Doppioni] Errore imprevisto"));
    } else if (key == QLatin1String("integrity")) {
        async::launch(showIntegrityDialog(), QStringLiteral("[retroVerify] errore"));
    } else if (key == QLatin1String("ghosts")) {
        async::launch(showGhostFilesDialog(), QStringLiteral("[Fantasmi] errore"));
    } else if (key == QLatin1String("export_log")) {
        m_core.exportLog();
    } else if (key == QLatin1String("language")) {
        async::launch(showLanguageDialog(), QStringLiteral("[Lingua] errore"));
    } else if (key == QLatin1String("reset_alerts")) {
        async::launch(m_core.windowActions().resetAlerts(), QStringLiteral("[Avvisi] errore"));
    } else if (key == QLatin1String("quit")) {
        Q_EMIT quitRequested();
    }
}

QCoro::Task<> MainWindow::runArchiveAction(bool catalogue)
{
    const QPointer<MainWindow> self(this);
    co_await hideMapAndWait();
    if (!self)
        co_return;
    // 0 means export and 1 import. A cancelled question gives no value, which matches none of the
    // branches below, so the map is simply shown again.
    const std::optional<int> choice = co_await m_archivePrompts.askExportOrImport(catalogue);
    // The order of the tests matters. For tags with choice 0, the first two fail because catalogue
    // is false, and the third runs the tag export. Without the catalogue test in the first two,
    // tags would end up in the database routines.
    if (self && choice == 0 && catalogue)
        co_await safety::exportDatabase(m_core.catalogueArchive(), m_archivePrompts);
    else if (self && choice == 1 && catalogue)
        co_await safety::importDatabase(m_core.catalogueArchive(), m_archivePrompts);
    else if (self && choice == 0)
        co_await safety::exportTagsAndDescriptions(m_core.tagsArchive(), m_archivePrompts, m_core.hostLife());
    else if (self && choice == 1)
        co_await safety::importTagsAndDescriptions(m_core.tagsArchive(), m_archivePrompts);
    if (self)
        m_core.windowActions().setMapHidden(false);
}

// The parameters are taken by value because they are used only after the wait for the map; the
// copies live in the coroutine's frame, whatever happens to the caller's strings.
QCoro::Task<> MainWindow::showMessageOverMap(QString name, QString title, QString text, Qt::TextFormat format)
{
    const QPointer<MainWindow> self(this);
    co_await hideMapAndWait();
    if (!self)
        co_return;
    QPointer<QMessageBox> box = new QMessageBox(this);
    box->setObjectName(name);
    box->setWindowTitle(title);
    box->setTextFormat(format);
    box->setText(text);
    box->setStandardButtons(QMessageBox::Ok);
    // The box is a child of the window and is destroyed with it. The QPointer is then null and the
    // delete does nothing; otherwise the box is freed here. The other dialogs below follow the
    // same pattern.
    co_await DialogFinished(box);
    delete box.data();
    if (!self)
        co_return;
    m_core.windowActions().setMapHidden(false);
}

QCoro::Task<> MainWindow::importFromUsb(QString sourceFolder)
{
    // An empty folder stands for "no source given" and is passed as no value, not as an empty
    // path.
    co_await m_core.usbImport().importFromUsb(sourceFolder.isEmpty() ? std::nullopt
                                                                     : std::optional<QString>(sourceFolder));
}

QCoro::Task<> MainWindow::showMirrorFoldersDialog()
{
    const QPointer<MainWindow> self(this);
    co_await hideMapAndWait();
    if (!self)
        co_return;
    // The callback uses the window without a test of its own. It relies on the dialog being the
    // window's child, and so not outliving it.
    QPointer<MirrorFoldersDialog> dialog =
        new MirrorFoldersDialog(m_core.mirrorFolders(), [this](const QString &text) { showShortMessage(text); }, this);
    co_await DialogFinished(dialog);
    delete dialog.data();
    if (self)
        m_core.windowActions().setMapHidden(false);
}

QCoro::Task<> MainWindow::showDuplicateCleanupDialog()
{
    const QPointer<MainWindow> self(this);
    co_await hideMapAndWait();
    if (!self)
        co_return;
    try {
        // Shown and not awaited: the search below runs in this same coroutine while the modal box
        // stays in front and keeps the user from starting something else.
        QPointer<QDialog> progress = new QDialog(this);
        progress->setObjectName(QStringLiteral("duplicateProgress"));
        progress->setModal(true);
        progress->setWindowTitle(tr2("Trova e rimuovi duplicati", "Find and remove duplicates"));
        auto *layout = new QHBoxLayout(progress);
        layout->addWidget(new Spinner(32, progress));
        auto *text = new QLabel(progress);
        text->setMinimumWidth(380);
        layout->addWidget(text);
        progress->show();
        const safety::DuplicatesFound found =
            co_await m_core.windowActions().findDuplicates([progress, text](safety::DuplicateStep step) -> QCoro::Task<> {
                // Null once the box has been destroyed, for example together with the window. The
                // label is its child, so this one test covers both. Closing the box merely hides
                // it, and the search goes on.
                if (!progress)
                    co_return;
                switch (step) {
                case safety::DuplicateStep::Content:
                    text->setText(QStringLiteral("Ricerca doppioni per contenuto…"));
                    break;
                case safety::DuplicateStep::Time:
                    text->setText(QStringLiteral("Ricerca foto ravvicinate (date di scatto)…"));
                    break;
                case safety::DuplicateStep::Renamed:
                    text->setText(QStringLiteral("Ricerca copie con nome diverso nella stessa cartella…"));
                    break;
                }
                // One frame for the text to be drawn.
                co_await async::sleepMs(17);
            });
        // Taken away before the result appears, so that two modal windows do not lie on top of
        // each other.
        delete progress.data();
        if (!self)
            co_return;
        if (found.isEmpty()) {
            QPointer<QMessageBox> box = new QMessageBox(this);
            box->setObjectName(QStringLiteral("noDuplicates"));
            box->setWindowTitle(tr2("Nessun duplicato", "No duplicates found"));
            box->setText(QStringLiteral("Non ci sono foto o video duplicati:\n• nessuna copia in cartelle diverse\n"
                                        "• nessuna copia rinominata nella stessa cartella\n• nessuna foto scattata "
                                        "entro 5 secondi da un'altra"));
            box->setStandardButtons(QMessageBox::Ok);
            co_await DialogFinished(box);
            delete box.data();
        } else {
            // Collects what the cleanup dialog needs to reach the database and the pictures. The
            // address and key are read now, and are not updated while the dialog is open.
            DuplicateCleanupDialog::Sources sources{m_core.db(), &m_core.thumbCache(), &m_core.shellThumbnail(),
                                                    thumbBaseUrl(), thumbKey()};
            // Declared before it is assigned, because the first callback refers to this variable.
            // It lives in the coroutine's frame, which stays in place while the dialog is awaited.
            QPointer<DuplicateCleanupDialog> dialog;
            dialog = new DuplicateCleanupDialog(
                found, m_core.volumeRoots, sources,
                [&dialog, this]() {
                    // This callback ends the dialog and reloads the pins, while the second one
                    // reloads them and leaves the dialog open.
                    if (dialog)
                        dialog->done(QDialog::Accepted);
                    m_core.reloadPinsInBackground();
                },
                [this]() { m_core.reloadPinsInBackground(); }, this);
            co_await DialogFinished(dialog);
            delete dialog.data();
        }
    } catch (const std::exception &e) {
        // The error is logged and not passed on, so the code below still runs and brings the map
        // back.
        LogService::write(QStringLiteral("[Doppioni] Errore imprevisto: %1").arg(QString::fromUtf8(e.what())));
    }
    if (!self)
        co_return;
    m_core.windowActions().setMapHidden(false);
    // The page takes the keys again once it is shown.
    QTimer::singleShot(150, this, [this]() {
        if (m_mapView && m_core.view().mapReady)
            m_mapView->runScript(QStringLiteral("try{window.focus();}catch(e){}"));
    });
}

QCoro::Task<> MainWindow::showUsbHelp()
{
    co_await showMessageOverMap(
        QStringLiteral("usbHelp"), tr2("Copia via cavo USB", "Copy via USB cable"),
        QStringLiteral("Collega il telefono al PC con il cavo USB.\nSul telefono scegli \"Trasferimento file\" (MTP).\n"
                       "Nel Esplora file trasascina le cartelle DCIM/Camera e Movies nel volume di destinazione.\n\n"
                       "Poi esegui \"Scansiona volumi\" per indicizzarle."),
        Qt::PlainText);
}

QCoro::Task<> MainWindow::showHelp()
{
    const QPointer<MainWindow> self(this);
    co_await hideMapAndWait();
    if (!self)
        co_return;
    QPointer<HelpDialog> dialog = new HelpDialog(m_core.fileIssues(), m_core.copyVerifier(), this);
    // The result code also carries the user's wish. It is read before the dialog is deleted and
    // acted on after the map has been shown again; replaying the presentation hides the map anew
    // by itself.
    const int result = co_await DialogFinished(dialog);
    delete dialog.data();
    if (!self)
        co_return;
    m_core.windowActions().setMapHidden(false);
    if (result == HelpDialog::ClearThumbnails)
        m_core.thumbCache().clear();
    else if (result == HelpDialog::ReplayPresentation)
        co_await replayPresentation();
}

QCoro::Task<> MainWindow::replayPresentation()
{
    const QPointer<MainWindow> self(this);
    // The map area stays a plain dark area behind the presentation.
    m_core.windowActions().setMapHidden(true);
    co_await async::sleepMs(300);
    if (!self)
        co_return;
    QPointer<QDialog> dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("presentationDialog"));
    dialog->setWindowTitle(QStringLiteral("Ombrisca"));
    dialog->setFixedSize(900, 560);
    // The dialog has no frame and a transparent background, so only the inner widget with its
    // rounded corners is seen. Without a title bar it needs the close button below.
    dialog->setWindowFlag(Qt::FramelessWindowHint);
    dialog->setAttribute(Qt::WA_TranslucentBackground);
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *frame = new QWidget(dialog);
    frame->setObjectName(QStringLiteral("presentationFrame"));
    frame->setAttribute(Qt::WA_StyledBackground);
    frame->setStyleSheet(QStringLiteral("#presentationFrame { background: #0f0f14; border-radius: 16px; }"));
    auto *frameLayout = new QVBoxLayout(frame);
    auto *close = new QPushButton(QStringLiteral("✕"), frame);
    close->setObjectName(QStringLiteral("presentationClose"));
    close->setFlat(true);
    connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
    frameLayout->addWidget(close, 0, Qt::AlignRight);
    frameLayout->addWidget(new MissionCarousel(frame), 1);
    layout->addWidget(frame);
    co_await DialogFinished(dialog);
    delete dialog.data();
    if (self)
        m_core.windowActions().setMapHidden(false);
}

QCoro::Task<> MainWindow::showIntegrityDialog()
{
    const QPointer<MainWindow> self(this);
    co_await hideMapAndWait();
    if (!self)
        co_return;
    QPointer<IntegrityDialog> dialog = new IntegrityDialog(m_core.copyVerifier(), this);
    co_await DialogFinished(dialog);
    delete dialog.data();
    if (!self)
        co_return;
    m_core.windowActions().setMapHidden(false);
    // Reloaded whatever the dialog's result was, since a check or its repairs may have changed the
    // records before it was closed.
    m_core.reloadPinsInBackground();
}

QCoro::Task<> MainWindow::showGhostFilesDialog()
{
    const QPointer<MainWindow> self(this);
    co_await hideMapAndWait();
    if (!self)
        co_return;
    const QList<phonelink::GhostFile> ghosts = co_await m_core.copyVerifier().ghostFiles();
    if (!self)
        co_return;
    if (ghosts.isEmpty()) {
        QPointer<QMessageBox> box = new QMessageBox(this);
        box->setObjectName(QStringLiteral("noGhostFiles"));
        box->setWindowTitle(tr2("Pulisci file fantasma", "Clean up ghost files"));
        box->setText(tr2("Nessun file fantasma trovato: ogni file nel database ha almeno un percorso reale conosciuto.",
                         "No ghost files found: every file in the database has at least one known real path."));
        box->setStandardButtons(QMessageBox::Ok);
        co_await DialogFinished(box);
        delete box.data();
    } else {
        QPointer<GhostFilesDialog> dialog = new GhostFilesDialog(ghosts, this);
        const int result = co_await DialogFinished(dialog);
        // Read before the dialog is deleted. If it is already gone, the list stays empty and
        // nothing is removed.
        const QList<qint64> chosen = dialog ? dialog->checkedIds() : QList<qint64>();
        delete dialog.data();
        if (!self)
            co_return;
        // Confirming without a ticked file does nothing, and no closing message appears.
        if (result == QDialog::Accepted && !chosen.isEmpty()) {
            const int removed = co_await m_core.copyVerifier().removeGhostFiles(chosen);
            if (!self)
                co_return;
            // The pins are reloaded before the message, so the window no longer shows the removed
            // files when it reports them gone. Each wait is followed by its own test, as the
            // window may vanish during any of them.
            co_await m_core.pins().refreshPinsFromDb();
            if (!self)
                co_return;
            QPointer<QMessageBox> box = new QMessageBox(this);
            box->setObjectName(QStringLiteral("ghostFilesDone"));
            box->setWindowTitle(tr2("Fatto", "Done"));
            box->setText(argText(removed) + tr2(" file fantasma rimossi dal database.",
                                                " ghost files removed from the database."));
            box->setStandardButtons(QMessageBox::Ok);
            co_await DialogFinished(box);
            delete box.data();
        }
    }
    if (self)
        m_core.windowActions().setMapHidden(false);
}

void MainWindow::showShortMessage(const QString &text, int ms)
{
    m_messageLabel->setText(text);
    m_messageLabel->show();
    // Hides the label only if it still shows the text this timer was started for. If message A
    // runs for 3 seconds and B replaces it after 2, A's timer finds B and leaves it alone. The
    // label is also the timer's context, so nothing fires once it is destroyed.
    QTimer::singleShot(ms, m_messageLabel, [label = m_messageLabel, text]() {
        if (label->text() == text)
            label->hide();
    });
}

QCoro::Task<> MainWindow::showSettingsDialog()
{
    // The flag is shared with the language and pairing dialogs: while one of the three is open,
    // requests for another are dropped and not queued.
    if (m_dialogOpen)
        co_return;
    m_dialogOpen = true;
    QPointer<SettingsDialog> dialog = new SettingsDialog(m_core, this);
    dialog->setObjectName(QStringLiteral("settingsDialog"));
    co_await DialogFinished(dialog);
    delete dialog.data();
    m_dialogOpen = false;
    m_core.view().notify();
    // A new map key or tile server shows at once.
    co_await refreshMapConfig();
}

QCoro::Task<> MainWindow::showLanguageDialog()
{
    if (m_dialogOpen || !m_core.prefs())
        co_return;
    // Set before the stored value is read, because that read suspends and a second click in the
    // meantime would open the dialog twice.
    m_dialogOpen = true;
    const QPointer<MainWindow> self(this);
    // Kept as a local, so that the choice can be written further down without going through the
    // window again.
    DbPrefs *prefs = m_core.prefs();
    const auto stored = co_await prefs->getString(QStringLiteral("ui_locale"));
    if (!self)
        co_return;
    QPointer<LanguageDialog> dialog = new LanguageDialog(stored, this);
    dialog->setObjectName(QStringLiteral("languageDialog"));
    co_await DialogFinished(dialog);
    if (!self)
        co_return;
    // No value means that the dialog was closed without a choice, and nothing changes. An empty
    // string is a real choice: no fixed language. It is applied as no value but stored as an empty
    // string.
    const std::optional<QString> choice = dialog ? dialog->choice() : std::nullopt;
    delete dialog.data();
    m_dialogOpen = false;
    if (!choice)
        co_return;
    // Applied at once; stored for the next start.
    Localization::instance().setDisplayLocale(choice->isEmpty() ? std::nullopt : choice);
    co_await prefs->setString(QStringLiteral("ui_locale"), *choice);
    if (self)
        m_core.view().notify();
}

// Answers whether pairing may go on. The marker file's existence is what counts; its content is
// not read here. Without a folder set in the core, the standard data folder is used.
QCoro::Task<bool> MainWindow::showOnboardingIfNeeded()
{
    const QString marker = QDir(m_core.appDataDir.isEmpty() ? getAppDataDir() : m_core.appDataDir)
                               .filePath(QStringLiteral("onboarding_shown.flag"));
    if (QFile::exists(marker))
        co_return true;
    // A hidden window cannot show the introduction, so pairing stops here and no marker is
    // written.
    if (!isVisible())
        co_return false;
    QPointer<OnboardingDialog> dialog = new OnboardingDialog(this);
    dialog->setObjectName(QStringLiteral("onboardingDialog"));
    const int result = co_await DialogFinished(dialog);
    delete dialog.data();
    // Closing the introduction in another way writes no marker, so it comes back at the next
    // attempt.
    if (result != QDialog::Accepted)
        co_return false;
    // The data folder may not exist yet. If the marker cannot be written, pairing goes on
    // regardless and the introduction is shown again next time.
    QDir().mkpath(QFileInfo(marker).absolutePath());
    QFile file(marker);
    if (file.open(QIODevice::WriteOnly))
        file.write("ok");
    co_return true;
}

QCoro::Task<> MainWindow::openPairingDialog()
{
    // Pairing is refused while a scan runs, and while another of the dialogs sharing the flag is
    // open.
    if (m_core.scanProgress().running() || m_dialogOpen)
        co_return;
    m_dialogOpen = true;
    const QPointer<MainWindow> self(this);
    const bool proceed = co_await showOnboardingIfNeeded();
    if (!self)
        co_return;
    // There is no offer if the introduction was not accepted or if the core has none to give. Both
    // cases end below, where the flag has to be released, or these dialogs could no longer be
    // opened.
    const auto offer = proceed ? m_core.newPairingOffer() : std::nullopt;
    if (!offer) {
        m_dialogOpen = false;
        co_return;
    }
    // A signal left by an earlier run would close the new dialog at once.
    QFile::remove(phonelink::pairedSignalPath());
    // Gets the first offer ready-made, together with a function to fetch a new one while it is
    // open.
    QPointer<PairingDialog> dialog = new PairingDialog(
        *offer, [this]() { return m_core.newPairingOffer(); }, m_core.phoneIdentity.pairingCodes, this);
    dialog->setObjectName(QStringLiteral("pairingDialog"));
    co_await DialogFinished(dialog);
    // If the window is gone, its child dialog went with it and the flag no longer exists, so there
    // is nothing left to tidy up.
    if (!self)
        co_return;
    delete dialog.data();
    m_dialogOpen = false;
    m_core.view().notify();
}

} // namespace ombrisca::ui
