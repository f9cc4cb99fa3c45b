#include "ui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "core/base/async.h"
#include "core/base/i18n.h"
#include "core/lifecycle/ombrisca.h"

// Resources compiled into a static library must be registered by hand.
static void initAssets()
{
    Q_INIT_RESOURCE(assets);
}

namespace ombrisca::ui {

MainWindow::MainWindow(Ombrisca &core, QWidget *parent) : QMainWindow(parent), m_core(core)
{
    // Window preparation: a normal (not full-screen, maximised or minimised)
    // window of 1400 × 900 that can shrink to 900 × 600.
    setWindowState(Qt::WindowNoState);
    resize(kWidth, kHeight);
    setMinimumSize(kMinWidth, kMinHeight);
    initAssets();
    setWindowIcon(QIcon(QStringLiteral(":/icons/ombrisca.svg")));
    setWindowTitle(QStringLiteral("Ombrisca %1").arg(QLatin1String(kBuildTag)));

    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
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

    // Creation step: the key handler, then the core's timers; the start-up
    // sequence waits for the first frame.
    qApp->installEventFilter(this);
    m_core.onHostCreated();
    m_startupPage->installEventFilter(this);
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
    // The program keeps serving the phone and watching drives in the
    // background; only an explicit quit ends it.
    event->ignore();
    hide();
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

} // namespace ombrisca::ui
