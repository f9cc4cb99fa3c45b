#pragma once

#include <QIcon>
#include <QObject>

class QMenu;
class QSystemTrayIcon;

namespace ombrisca::ui {

// The program's icon in the desktop's notification area, with its two-entry
// menu. An interface so that the window's tray paths can be driven where the
// test platform has no tray.
class Tray : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Whether the desktop shows tray icons at all.
    virtual bool isAvailable() const = 0;
    // Shows the icon with the tooltip "Ombrisca" and the menu
    // "Apri Ombrisca" / separator / "Esci".
    virtual void install(const QIcon &icon) = 0;

Q_SIGNALS:
    // A left click on the icon, or the menu's "Apri Ombrisca".
    void showRequested();
    // The menu's "Esci".
    void quitRequested();
};

class SystemTray : public Tray
{
    Q_OBJECT
public:
    explicit SystemTray(QObject *parent = nullptr);
    ~SystemTray() override;

    bool isAvailable() const override;
    void install(const QIcon &icon) override;

private:
    QSystemTrayIcon *m_icon = nullptr;
    QMenu *m_menu = nullptr;
};

} // namespace ombrisca::ui
