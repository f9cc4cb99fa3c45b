#include "ui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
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

#include "core/base/app_paths.h"
#include "core/base/async.h"
#include "core/base/i18n.h"
#include "core/base/log_service.h"
#include "core/lifecycle/ombrisca.h"
#include "core/phonelink/pairing.h"
#include "core/platform/platform.h"
#include "ui/dialog_await.h"
#include "ui/pairing_dialog.h"
#include "ui/settings_dialog.h"
#include "ui/tray.h"

// Resources compiled into a static library must be registered by hand.
static void initAssets()
{
    Q_INIT_RESOURCE(assets);
}

namespace ombrisca::ui {

namespace {
const char *const kIconPath = ":/icons/ombrisca.svg";
} // namespace

MainWindow::MainWindow(Ombrisca &core, std::unique_ptr<Tray> tray, QWidget *parent)
    : QMainWindow(parent), m_core(core), m_tray(tray ? std::move(tray) : std::make_unique<SystemTray>()),
      m_prompts(this)
{
    // Window preparation: a normal (not full-screen, maximised or minimised)
    // window of 1400 × 900 that can shrink to 900 × 600.
    setWindowState(Qt::WindowNoState);
    resize(kWidth, kHeight);
    setMinimumSize(kMinWidth, kMinHeight);
    initAssets();
    setWindowIcon(QIcon(QString::fromLatin1(kIconPath)));
    setWindowTitle(QStringLiteral("Ombrisca %1").arg(QLatin1String(kBuildTag)));

    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);

    // A small top bar until the full one: the settings and the menu.
    auto *topBar = new QWidget(central);
    auto *topLayout = new QHBoxLayout(topBar);
    topLayout->setContentsMargins(12, 6, 12, 6);
    auto *name = new QLabel(QStringLiteral("Ombrisca"), topBar);
    QFont nameFont = name->font();
    nameFont.setBold(true);
    name->setFont(nameFont);
    topLayout->addWidget(name);
    topLayout->addStretch(1);
    m_settingsButton = new QToolButton(topBar);
    m_settingsButton->setObjectName(QStringLiteral("settings"));
    m_settingsButton->setText(QStringLiteral("\u2699"));
    m_settingsButton->setAutoRaise(true);
    topLayout->addWidget(m_settingsButton);
    m_menuButton = new QToolButton(topBar);
    m_menuButton->setObjectName(QStringLiteral("menu"));
    m_menuButton->setText(QStringLiteral("\u2630"));
    m_menuButton->setAutoRaise(true);
    m_menuButton->setPopupMode(QToolButton::InstantPopup);
    auto *menu = new QMenu(m_menuButton);
    m_pairAction = menu->addAction(QString());
    m_pairAction->setObjectName(QStringLiteral("pair"));
    m_languageAction = menu->addAction(QString());
    m_languageAction->setObjectName(QStringLiteral("language"));
    menu->addSeparator();
    m_quitAction = menu->addAction(QString());
    m_quitAction->setObjectName(QStringLiteral("quit"));
    m_menuButton->setMenu(menu);
    topLayout->addWidget(m_menuButton);
    QFont buttonFont = m_settingsButton->font();
    buttonFont.setPointSizeF(buttonFont.pointSizeF() * 1.4);
    m_settingsButton->setFont(buttonFont);
    m_menuButton->setFont(buttonFont);
    layout->addWidget(topBar);
    connect(m_settingsButton, &QToolButton::clicked, this, [this]() {
        async::launch(showSettingsDialog(), QStringLiteral("[Impostazioni] errore"));
    });
    connect(m_languageAction, &QAction::triggered, this, [this]() {
        async::launch(showLanguageDialog(), QStringLiteral("[Lingua] errore"));
    });
    connect(m_quitAction, &QAction::triggered, this, &MainWindow::quitRequested);
    connect(m_pairAction, &QAction::triggered, this, [this]() {
        async::launch(openPairingDialog(), QStringLiteral("[Pairing] errore"));
    });

    m_pages = new QStackedWidget(central);
    layout->addWidget(m_pages, 1);

    m_startupPage = new QWidget(m_pages);
    auto *startupLayout = new QVBoxLayout(m_startupPage);
    m_startupLabel = new QLabel(m_startupPage);
    m_startupLabel->setAlignment(Qt::AlignCenter);
    QFont big = m_startupLabel->font();
    big.setPointSizeF(big.pointSizeF() * 1.6);
    m_startupLabel->setFont(big);
    startupLayout->addWidget(m_startupLabel);
    m_pages->addWidget(m_startupPage);

    auto *readyPage = new QWidget(m_pages);
    auto *readyLayout = new QVBoxLayout(readyPage);
    m_readyLabel = new QLabel(readyPage);
    m_readyLabel->setAlignment(Qt::AlignCenter);
    m_readyLabel->setFont(big);
    readyLayout->addWidget(m_readyLabel);
    m_pages->addWidget(readyPage);

    m_messageLabel = new QLabel(central);
    m_messageLabel->setAlignment(Qt::AlignCenter);
    m_messageLabel->setStyleSheet(QStringLiteral("background: #263240; padding: 10px;"));
    m_messageLabel->hide();
    layout->addWidget(m_messageLabel);
    setCentralWidget(central);

    connect(&m_core, &Ombrisca::changed, this, &MainWindow::updateFromState);
    connect(&m_core, &Ombrisca::shortMessage, this, &MainWindow::showShortMessage);
    connect(&m_core, &Ombrisca::trayRequested, this, &MainWindow::initTray);
    // A new language rebuilds every text at once, without a restart.
    connect(&Localization::instance(), &Localization::changed, this, [this]() {
        retranslate();
        updateFromState();
    });
    connect(m_tray.get(), &Tray::showRequested, this, &MainWindow::showFromTray);
    connect(m_tray.get(), &Tray::quitRequested, this, &MainWindow::quitRequested);

    // Creation step: the key handler, then the core's timers; the start-up
    // sequence waits for the first frame.
    qApp->installEventFilter(this);
    m_core.prompts = &m_prompts;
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

MainWindow::~MainWindow()
{
    qApp->removeEventFilter(this);
    if (m_core.prompts == &m_prompts)
        m_core.prompts = nullptr;
    m_core.onHostDestroyed();
}

void MainWindow::startAfterFirstFrame()
{
    if (m_sequenceScheduled)
        return;
    m_sequenceScheduled = true;
    QTimer::singleShot(0, this, [this]() {
        async::launch(m_core.runStartupSequence(), QStringLiteral("[STARTUP] errore"));
    });
}

void MainWindow::initTray()
{
    if (m_closeIntercepted)
        return;
    m_closeIntercepted = true;
    QByteArray icon;
    QFile iconFile(QString::fromLatin1(kIconPath));
    if (iconFile.open(QIODevice::ReadOnly))
        icon = iconFile.readAll();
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
    if (isMinimized())
        showNormal();
    show();
    raise();
    activateWindow();
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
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
    m_settingsButton->setToolTip(QStringLiteral("Impostazioni"));
    m_menuButton->setToolTip(tr2("Menu", "Menu"));
    m_languageAction->setText(tr2("Lingua", "Language"));
    m_pairAction->setText(tr2("Accoppia un dispositivo", "Pair a device"));
    m_quitAction->setText(tr2("Esci", "Quit"));
}

void MainWindow::updateFromState()
{
    m_startupLabel->setText(tr2("Avvio in corso...", "Starting up..."));
    if (m_core.startupComplete) {
        m_readyLabel->setText(tr2("Catalogo: %1 file", "Catalogue: %1 files").arg(m_core.totalFiles));
        m_pages->setCurrentIndex(1);
    } else {
        m_pages->setCurrentIndex(0);
    }
}

void MainWindow::showShortMessage(const QString &text)
{
    m_messageLabel->setText(text);
    m_messageLabel->show();
    QTimer::singleShot(4000, m_messageLabel, [label = m_messageLabel, text]() {
        if (label->text() == text)
            label->hide();
    });
}

QCoro::Task<> MainWindow::showSettingsDialog()
{
    if (m_dialogOpen)
        co_return;
    m_dialogOpen = true;
    QPointer<SettingsDialog> dialog = new SettingsDialog(m_core, this);
    dialog->setObjectName(QStringLiteral("settingsDialog"));
    co_await DialogFinished(dialog);
    delete dialog.data();
    m_dialogOpen = false;
    m_core.refresh();
}

QCoro::Task<> MainWindow::showLanguageDialog()
{
    if (m_dialogOpen || !m_core.prefs())
        co_return;
    m_dialogOpen = true;
    const QPointer<MainWindow> self(this);
    DbPrefs *prefs = m_core.prefs();
    const auto stored = co_await prefs->getString(QStringLiteral("ui_locale"));
    if (!self)
        co_return;
    QPointer<LanguageDialog> dialog = new LanguageDialog(stored, this);
    dialog->setObjectName(QStringLiteral("languageDialog"));
    co_await DialogFinished(dialog);
    if (!self)
        co_return;
    const std::optional<QString> choice = dialog ? dialog->choice() : std::nullopt;
    delete dialog.data();
    m_dialogOpen = false;
    if (!choice)
        co_return;
    // Applied at once; stored for the next start.
    Localization::instance().setDisplayLocale(choice->isEmpty() ? std::nullopt : choice);
    co_await prefs->setString(QStringLiteral("ui_locale"), *choice);
    if (self)
        m_core.refresh();
}

QCoro::Task<bool> MainWindow::showOnboardingIfNeeded()
{
    const QString marker = QDir(m_core.appDataDir.isEmpty() ? getAppDataDir() : m_core.appDataDir)
                               .filePath(QStringLiteral("onboarding_shown.flag"));
    if (QFile::exists(marker))
        co_return true;
    if (!isVisible())
        co_return false;
    QPointer<OnboardingDialog> dialog = new OnboardingDialog(this);
    dialog->setObjectName(QStringLiteral("onboardingDialog"));
    const int result = co_await DialogFinished(dialog);
    delete dialog.data();
    if (result != QDialog::Accepted)
        co_return false;
    QDir().mkpath(QFileInfo(marker).absolutePath());
    QFile file(marker);
    if (file.open(QIODevice::WriteOnly))
        file.write("ok");
    co_return true;
}

QCoro::Task<> MainWindow::openPairingDialog()
{
    if (m_core.volumeScanRunning || m_dialogOpen)
        co_return;
    m_dialogOpen = true;
    const QPointer<MainWindow> self(this);
    const bool proceed = co_await showOnboardingIfNeeded();
    if (!self)
        co_return;
    const auto offer = proceed ? m_core.newPairingOffer() : std::nullopt;
    if (!offer) {
        m_dialogOpen = false;
        co_return;
    }
    // A signal left by an earlier run would close the new dialog at once.
    QFile::remove(phonelink::pairedSignalPath());
    QPointer<PairingDialog> dialog = new PairingDialog(offer->code, offer->payload, this);
    dialog->setObjectName(QStringLiteral("pairingDialog"));
    co_await DialogFinished(dialog);
    if (!self)
        co_return;
    delete dialog.data();
    m_dialogOpen = false;
    m_core.refresh();
}

} // namespace ombrisca::ui
