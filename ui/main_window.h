#pragma once

#include <QMainWindow>

#include <memory>

#include <qcoro/qcorotask.h>

#include "ui/tray.h"
#include "ui/window_prompts.h"

class QLabel;
class QStackedWidget;
class QToolButton;

namespace ombrisca {
class Ombrisca;
}

namespace ombrisca::ui {

// The single main window. It observes the state object and holds no logic:
// the start-up sequence, timers and flags all live in Ombrisca. Once start-up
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
    void showShortMessage(const QString &text);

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

Q_SIGNALS:
    // The program should end (the tray's "Esci", or a close before the tray
    // exists). The host quits its event loop and then destroys the window.
    void quitRequested();

protected:
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void updateFromState();
    void retranslate();
    void startAfterFirstFrame();

    Ombrisca &m_core;
    std::unique_ptr<Tray> m_tray;
    WindowPrompts m_prompts;
    QStackedWidget *m_pages = nullptr;
    QWidget *m_startupPage = nullptr;
    QLabel *m_startupLabel = nullptr;
    QLabel *m_readyLabel = nullptr;
    QLabel *m_messageLabel = nullptr;
    QToolButton *m_settingsButton = nullptr;
    QToolButton *m_menuButton = nullptr;
    QAction *m_languageAction = nullptr;
    QAction *m_pairAction = nullptr;
    QAction *m_quitAction = nullptr;
    bool m_sequenceScheduled = false;
    bool m_closeIntercepted = false;
    bool m_noTrayLogged = false;
    bool m_dialogOpen = false;
};

} // namespace ombrisca::ui
