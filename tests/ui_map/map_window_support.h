#pragma once

// What the tests of the window with its real map share: a tray that is
// always there, the tile service's stand-in, running scripts in the page and
// pictures of the window where the run asks for them.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>

#include <gtest/gtest.h>

#include "core/lifecycle/ombrisca.h"
#include "core/volumes/drive_watcher.h"
#include "ui/tray.h"

namespace ombrisca::test {

// The disks mounted on this machine (other tests' among them) are not these
// tests' business: their questions get the automatic answers instead of the
// window's dialogs. Call once the window exists.
inline void leaveDisksAlone(Ombrisca &core)
{
    static AutomaticPrompts automatic;
    core.driveWatcher().setPrompts(&automatic);
}

class NoTray : public ui::Tray
{
public:
    bool isAvailable() const override { return true; }
    void install(const QIcon &) override {}
};

// The map's tile service stood in for on loopback (tests/app/tile_server.py).
class TileServer
{
public:
    TileServer()
    {
        m_process.setProgram(QStringLiteral("python3"));
        m_process.setArguments({QStringLiteral(OMBRISCA_TILE_SERVER_SCRIPT), m_dir.filePath(QStringLiteral("port"))});
        m_process.start();
        (void)QTest::qWaitFor([this]() { return !port().isEmpty(); }, 10000);
    }
    ~TileServer()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:") + port(); }
    QString port() const
    {
        QFile file(m_dir.filePath(QStringLiteral("port")));
        return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).trimmed() : QString();
    }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
};

// Runs a script in the page and waits for its value.
inline QVariant evaluate(QWebEngineView *view, const QString &script)
{
    QVariant result;
    bool done = false;
    view->page()->runJavaScript(script, [&](const QVariant &value) {
        result = value;
        done = true;
    });
    (void)QTest::qWaitFor([&]() { return done; }, 10000);
    return result;
}

} // namespace ombrisca::test
