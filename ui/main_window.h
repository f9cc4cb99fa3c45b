#pragma once

#include <QMainWindow>
#include <QStackedWidget>

#include <memory>

#include <qcoro/qcorotask.h>

#include "ui/archive_dialogs.h"
#include "ui/map/map_view.h"
#include "ui/tray.h"
#include "ui/usb_import_prompts.h"
#include "ui/window_prompts.h"

class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;
class QToolButton;

namespace ombrisca {
class Ombrisca;
}

namespace ombrisca::ui {

class AtRiskPanel;
class FullImagePanel;
class MissionCarousel;
class SidePanel;
class PlaceholderPanel;
class VolumeBrowserPanel;
class TopBar;

// The single main window. It subscribes to the state objects of what it shows
// and redraws only that, acts through the window actions, and holds no logic:
// the start-up sequence and the timers live in Ombrisca. Once start-up
// has set up the tray, closing the window only hides it (or minimises it
// where the desktop has no tray); the program ends through quitRequested().
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    static constexpr int kWidth = 1400;
    static constexpr int kHeight = 900;
    static constexpr int kMinWidth = 900;
    static constexpr int kMinHeight = 600;

    // `tray` defaults to the desktop's own.
    explicit MainWindow(Ombrisca &core, std::unique_ptr<Tray> tray = nullptr, QWidget *parent = nullptr);
    ~MainWindow() override;

    // Every key event of the application passes here; returns whether it
    // was handled (only Escape is).
    bool handleKeyEvent(QEvent *event);

    // Shows a short message at the bottom of the window for a few seconds.
    void showShortMessage(const QString &text, int ms = 4000);

    // Start-up's tray step: closing only hides from now on, the tray's
    // entries show the window or quit, notifications are set up.
    void initTray();
    bool closeIntercepted() const { return m_closeIntercepted; }
    Tray &tray() const { return *m_tray; }

    // Brings the window back from the tray: restored, shown, activated.
    void showFromTray();

    // The two preference dialogs; each completes when it is closed.
    QCoro::Task<> showSettingsDialog();
    QCoro::Task<> showLanguageDialog();
    // Pairing a phone: the notice on first use, then the QR code. Does
    // nothing while a volume scan runs.
    QCoro::Task<> openPairingDialog();
    // True when pairing may go on (the notice was accepted, now or before).
    QCoro::Task<bool> showOnboardingIfNeeded();

    // Replaces the map by a plain area (so that nothing of the browser shows
    // through a dialog) and completes once that has been drawn.
    QCoro::Task<> hideMapAndWait();
    // "Trova e rimuovi duplicati": the searches behind a progress dialog,
    // then the clean-up dialog (or the word that there is nothing to clean).
    QCoro::Task<> showDuplicateCleanupDialog();
    // "Importa da USB": a card or stick into an archive volume. With a
    // folder (the drive dialog's "import from here") the introduction and
    // the folder picker are left out.
    QCoro::Task<> importFromUsb(QString sourceFolder = QString());
    // "Verifica integrità" and "Pulisci file fantasma", over the hidden map.
    QCoro::Task<> showIntegrityDialog();
    QCoro::Task<> showGhostFilesDialog();
    // "Guida rapida", and the presentation it can replay.
    QCoro::Task<> showHelp();
    QCoro::Task<> replayPresentation();
    // The first-run presentation in the map area.
    MissionCarousel *carousel() const { return m_carousel; }
    // "Cartelle da copiare sul backup": the mirror folders' settings.
    QCoro::Task<> showMirrorFoldersDialog();
    WindowImportPrompts &importPrompts() { return m_importPrompts; }

    // The dialogs that answer the core's questions.
    WindowPrompts &prompts() { return m_prompts; }
    // Tools, "db" and "tags": export or import, with the map hidden behind
    // the dialogs. Completes when the action is done.
    QCoro::Task<> runArchiveAction(bool catalogue);

    TopBar *topBar() const { return m_topBar; }
    MapView *mapView() const { return m_mapView; }
    // The map area (null while the map is not shown) and the side panel.
    QWidget *mapArea() const { return m_mapArea; }
    QWidget *sidePanel() const { return m_sidePanel; }
    // The thumbnail panel inside it.
    SidePanel *thumbnailPanel() const { return m_panel; }

Q_SIGNALS:
    // The program should end (the tray's "Esci", or a close before the tray
    // exists). The host quits its event loop and then destroys the window.
    void quitRequested();
    // The drive dialog's "Importa da qui": the disk at `mountPoint` was
    // registered as the ignored volume `volumeId`; its files are to be
    // imported from there.
    void importFromVolumeRequested(QString mountPoint, qint64 volumeId);

protected:
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void updateFromState();
    void retranslate();
    void startAfterFirstFrame();
    void buildMainPage(QWidget *page);
    void buildTopBar(QWidget *page, QVBoxLayout *layout);
    void buildBackupBanner(QWidget *page, QVBoxLayout *layout);
    void buildWarningLines(QWidget *page, QVBoxLayout *layout);
    void buildMapArea(QWidget *row, QHBoxLayout *rowLayout);
    void buildSidePanel(QWidget *row, QHBoxLayout *rowLayout);
    void connectVolumeBrowser();
    QCoro::Task<bool> createMap();
    QCoro::Task<MapPageConfig> mapConfig();
    // The loopback server's address and this run's key, where the map page
    // and the lists get their thumbnails.
    QString thumbBaseUrl() const;
    QString thumbKey() const;
    // The prompts' way of hiding the map behind a question.
    QCoro::Task<> setMapHiddenForPrompt(bool hidden);
    QCoro::Task<> refreshMapConfig();
    void onToolChosen(const QString &key);
    void onMapButton();
    QCoro::Task<> exportSearchResults();
    // A message box with the map hidden behind it while it is open.
    QCoro::Task<> showMessageOverMap(QString name, QString title, QString text, Qt::TextFormat format);
    QCoro::Task<> showUsbHelp();

    Ombrisca &m_core;
    std::unique_ptr<Tray> m_tray;
    WindowPrompts m_prompts;
    WindowArchivePrompts m_archivePrompts{this};
    WindowImportPrompts m_importPrompts;
    QStackedWidget *m_pages = nullptr;
    QWidget *m_startupPage = nullptr;
    QLabel *m_startupLabel = nullptr;
    QLabel *m_messageLabel = nullptr;
    TopBar *m_topBar = nullptr;
    QWidget *m_backupBanner = nullptr;
    QLabel *m_backupBannerText = nullptr;
    QProgressBar *m_backupBannerBar = nullptr;
    QPushButton *m_backupSkip = nullptr;
    QPushButton *m_staleLine = nullptr;
    QPushButton *m_archiveLine = nullptr;
    QStackedWidget *m_body = nullptr;
    QWidget *m_mapArea = nullptr;
    QStackedWidget *m_mapStack = nullptr;
    MissionCarousel *m_carousel = nullptr;
    QWidget *m_darkArea = nullptr;
    MapView *m_mapView = nullptr;
    QWidget *m_backupOverlay = nullptr;
    QLabel *m_backupOverlayText = nullptr;
    QPushButton *m_backupOverlayStop = nullptr;
    QStackedWidget *m_sidePanel = nullptr;
    SidePanel *m_panel = nullptr;
    AtRiskPanel *m_atRisk = nullptr;
    FullImagePanel *m_detail = nullptr;
    VolumeBrowserPanel *m_browser = nullptr;
    bool m_sequenceScheduled = false;
    bool m_closeIntercepted = false;
    bool m_noTrayLogged = false;
    bool m_dialogOpen = false;
};

} // namespace ombrisca::ui
