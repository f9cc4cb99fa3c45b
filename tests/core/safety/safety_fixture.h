#pragma once

#include <QDir>
#include <QList>
#include <QString>

#include <gtest/gtest.h>

#include <utility>

#include "core/base/db_prefs.h"
#include "core/base/log_service.h"
#include "core/catalogue/catalogue.h"
#include "core/lifecycle/ombrisca.h"
#include "core/platform/app_paths.h"
#include "core/volumes/volume_registry.h"
#include "core/volumes/volume_scan.h"
#include "support/test_support.h"

namespace ombrisca::test {

// The program without a window on a fresh profile, with the catalogue open:
// photos catalogued by a real scan of the profile's Pictures, and a backup
// disk that is a folder of its own.
class SafetyFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LogService::resetForTesting();
        LogService::init(ensureAppDataDir);
        app.appDataDir = profile.dataDir();
        app.setDb(catalogue::openCatalogue(catalogue::defaultCataloguePath()));
        app.setPrefs(std::make_unique<DbPrefs>(*app.db()));
        app.onHostCreated(Ombrisca::StartupScan::Off);
    }
    void TearDown() override
    {
        app.onHostDestroyed();
        LogService::resetForTesting();
    }

    QString pictures() const { return profile.homeDir() + QStringLiteral("/Pictures"); }

    // A folder registered as a volume of its own and scanned.
    qint64 catalogueFolder(const QString &folder, const QString &label, const QString &serial)
    {
        const qint64 id = await(app.volumeRegistry().registerVolume(
            {.label = label, .rootPath = QStringLiteral("/"), .scanFrom = folder, .serial = serial, .type = 0}));
        await(app.volumeScanner().scanVolumeFiles(id, folder, 0, true, false, true));
        return id;
    }
    // Files written into the profile's Pictures, then catalogued.
    qint64 catalogue(const QList<std::pair<QString, QByteArray>> &files)
    {
        for (const auto &[name, bytes] : files)
            EXPECT_TRUE(writeFile(pictures() + QLatin1Char('/') + name, bytes));
        return catalogueFolder(pictures(), QStringLiteral("Pictures"), QStringLiteral("PICS"));
    }
    // A backup disk: a folder of its own, registered as backup.
    qint64 backupDisk()
    {
        disk = profile.root() + QStringLiteral("/disk");
        QDir().mkpath(disk + QStringLiteral("/Backup"));
        return await(app.volumeRegistry().registerVolume({.label = QStringLiteral("Backup"),
                                                          .rootPath = QStringLiteral("/"),
                                                          .scanFrom = disk,
                                                          .serial = QStringLiteral("BK"),
                                                          .type = 1,
                                                          .backupPath = disk + QStringLiteral("/Backup"),
                                                          .isBackup = true}));
    }
    qint64 count(const QString &sqlText) { return await(app.db()->query(sqlText)).first().at(0).toLongLong(); }

    TempProfile profile;
    Ombrisca app;
    QString disk;
};

} // namespace ombrisca::test
