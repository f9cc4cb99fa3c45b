#include "ui/tray.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

namespace ombrisca::ui {

SystemTray::SystemTray(QObject *parent) : Tray(parent) {}

SystemTray::~SystemTray()
{
    delete m_menu; // a menu has no parent object to take it along
}

bool SystemTray::isAvailable() const
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void SystemTray::install(const QIcon &icon)
{
    if (m_icon)
        return;
    m_menu = new QMenu;
    // The menu speaks Italian only, like the program's first language.
    QAction *show = m_menu->addAction(QStringLiteral("Apri Ombrisca"));
    show->setObjectName(QStringLiteral("show"));
    m_menu->addSeparator();
    QAction *quit = m_menu->addAction(QStringLiteral("Esci"));
    quit->setObjectName(QStringLiteral("quit"));
    connect(show, &QAction::triggered, this, &Tray::showRequested);
    connect(quit, &QAction::triggered, this, &Tray::quitRequested);

    m_icon = new QSystemTrayIcon(icon, this);
    m_icon->setToolTip(QStringLiteral("Ombrisca"));
    m_icon->setContextMenu(m_menu);
    // The right button opens the menu by itself; only the left one shows
    // the window.
    connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            Q_EMIT showRequested();
    });
    m_icon->show();
}

} // namespace ombrisca::ui
