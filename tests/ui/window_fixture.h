#pragma once

#include <QApplication>
#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

#include "core/base/i18n.h"
#include "core/base/log_service.h"
#include "core/geo/pin_loader.h"
#include "core/lifecycle/ombrisca.h"
#include "core/volumes/folder_watcher.h"
#include "core/volumes/drive_watcher.h"
#include "core/volumes/user_prompts.h"
#include "core/volumes/volume_registry.h"
#include "core/volumes/volume_scan.h"
#include "support/test_support.h"
#include "ui/main_window.h"
#include "ui/tray.h"

// The main window over a real core in a temporary profile, for the window's
// tests.
namespace ombrisca::test {

// A tray the test drives by hand, where the test platform has none.
class FakeTray : public ui::Tray
{
public:
    explicit FakeTray(bool available) : m_available(available) {}
    bool isAvailable() const override { return m_available; }
    void install(const QIcon &icon) override
    {
        ++installs;
        EXPECT_FALSE(icon.isNull());
    }
    int installs = 0;

private:
    bool m_available;
};

// The visible window of type T with that object name, once it shows (null
// when it did not within the time).
template<typename T>
T *waitForTopLevel(const QString &name, int timeoutMs = 5000)
{
    T *found = nullptr;
    (void)QTest::qWaitFor(
        [&]() {
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                if (auto *typed = qobject_cast<T *>(widget); typed && typed->objectName() == name && typed->isVisible()) {
                    found = typed;
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return found;
}

inline void writeAgreementFlag(const TempProfile &profile)
{
    QDir().mkpath(profile.dataDir());
    QFile flag(QDir(profile.dataDir()).filePath(QStringLiteral("eula_accepted.flag")));
    ASSERT_TRUE(flag.open(QIODevice::WriteOnly));
    flag.write("2026-01-01T10:00:00");
}

class WindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LogService::resetForTesting();
        Localization::instance().setSystemLanguagesForTesting({QStringLiteral("en-US")});
        setCurrentLanguage(QStringLiteral("en"));
    }
    void TearDown() override
    {
        window.reset();
        core.reset();
        setCurrentLanguage(QString());
        Localization::instance().setSystemLanguagesForTesting({});
        LogService::resetForTesting();
    }

    // A window whose start-up has finished (the agreement accepted before).
    void startWindow(bool trayAvailable = true)
    {
        writeAgreementFlag(profile);
        create(trayAvailable);
        QSignalSpy finished(core.get(), &Ombrisca::startupFinished);
        window->show();
        ASSERT_TRUE(finished.wait(10000));
        ASSERT_TRUE(core->startupComplete);
    }

    void create(bool trayAvailable)
    {
        core = std::make_unique<Ombrisca>();
        auto fake = std::make_unique<FakeTray>(trayAvailable);
        tray = fake.get();
        window = std::make_unique<ui::MainWindow>(*core, std::move(fake));
        // The disks mounted on this machine (other tests' among them) are
        // not the window tests' business: their questions get the automatic
        // answers unless a test gives them to the window.
        core->driveWatcher().setPrompts(&automaticDrivePrompts);
        // Nor are new photos in the standard folders: the watcher would make
        // the missing ones, and the drive watcher would then count them as a
        // volume the test did not make. It watches folders outside the profile.
        core->folderWatcher().folders = {profile.root() + QStringLiteral("/watched/Pictures"),
                                         profile.root() + QStringLiteral("/watched/Videos"),
                                         profile.root() + QStringLiteral("/watched/Documents")};
    }

    TempProfile profile;
    AutomaticPrompts automaticDrivePrompts;
    // The map's browser has tests of its own; these windows go without it.
    ScopedEnv noMap{"OMBRISCA_NO_MAP", QStringLiteral("1")};
    std::unique_ptr<Ombrisca> core;
    std::unique_ptr<ui::MainWindow> window;
    FakeTray *tray = nullptr;
};

// A window over a small real catalogue: files in the profile's Pictures,
// catalogued by a real scan, and files known only from a phone.
class CatalogueWindowTest : public WindowTest
{
protected:
    QString pictures() const { return profile.homeDir() + QStringLiteral("/Pictures"); }

    void catalogue(const QList<std::pair<QString, QByteArray>> &files)
    {
        for (const auto &[name, bytes] : files)
            ASSERT_TRUE(writeFile(pictures() + QLatin1Char('/') + name, bytes));
        const qint64 id = await(core->volumeRegistry().registerVolume({.label = QStringLiteral("Pictures"),
                                                                       .rootPath = QStringLiteral("/"),
                                                                       .scanFrom = pictures(),
                                                                       .serial = QStringLiteral("PICS"),
                                                                       .type = 0}));
        ASSERT_GT(id, 0);
        const volumes::ScanResult scanned =
            await(core->volumeScanner().scanVolumeFiles(id, pictures(), 0, true, false, true));
        ASSERT_EQ(scanned.handled, files.size());
    }
    void phoneOnlyFile(const QString &hash, const QString &name)
    {
        await(core->db()->execute(
            QStringLiteral("INSERT INTO files (hash, name, size, media_type) VALUES (?, ?, 2048, 0)"), {hash, name}));
        await(core->db()->execute(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status) SELECT id, "
                                                 "'phone1', '', 1 FROM files WHERE hash = ?"),
                                  {hash}));
    }
    QString hashOf(const QString &name)
    {
        return await(core->db()->query(QStringLiteral("SELECT hash FROM files WHERE name = ?"), {name}))
            .value(0)
            .stringOr(u"hash");
    }
    qint64 count(const QString &statement)
    {
        return await(core->db()->query(statement)).value(0).intOr(u"n", -1);
    }
    // The lists and the at-risk count read again, as after a scan.
    void reload()
    {
        core->pins().showsPins = true;
        await(core->pins().refreshPinsFromDb());
        await(core->pins().refreshUnsafeCount());
    }
};

// Saves a picture of the widget where the run asks for them
// (OMBRISCA_TEST_SCREENSHOTS names the folder).
inline void screenshot(QWidget *widget, const QString &name)
{
    QTest::qWait(100); // the layout follows the new texts
    const QString dir = qEnvironmentVariable("OMBRISCA_TEST_SCREENSHOTS");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    EXPECT_TRUE(widget->grab().save(QDir(dir).filePath(name + QStringLiteral(".png"))));
}

// A picture of one colour, as a camera would write it.
inline QByteArray jpegOf(const QColor &colour, const QSize &size = QSize(200, 150))
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 100);
    return bytes;
}

} // namespace ombrisca::test
