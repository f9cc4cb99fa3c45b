#include "core/platform/app_paths.h"

#include "core/platform/platform.h"

#include <QDir>
#include <QFile>

#include <stdexcept>

namespace ombrisca {

QString getAppDataDir()
{
    const QString overridden = qEnvironmentVariable("OMBRISCA_DATA_DIR");
    if (!overridden.isEmpty())
        return QDir::cleanPath(overridden);
    const QString base = platform::current().appDataBase();
    // With no known home the folder is relative to the working folder, as
    // the program has always done when the system gave no data location.
    if (base.isEmpty())
        return QStringLiteral("Ombrisca");
    return base + QStringLiteral("/Ombrisca");
}

QString ensureAppDataDir()
{
    const QString dir = getAppDataDir();
    if (!QDir().mkpath(dir)) {
        throw std::runtime_error(
            QStringLiteral("cannot create the application-data folder \"%1\"")
                .arg(QDir::toNativeSeparators(QDir(dir).absolutePath()))
                .toStdString());
    }
    // The catalogue, the log, the thumbnails and the TLS key are the user's
    // alone: other accounts of the PC may not even list the folder. An older
    // folder made readable by all is closed again at every start.
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return dir;
}

QString userProfileDir()
{
    return platform::current().userProfileDir();
}

QString tempDir()
{
    return platform::current().tempDir();
}

QString webEngineDataDir()
{
    return getAppDataDir() + QStringLiteral("/WebEngine");
}

quint16 portWithOffset(quint16 basePort)
{
    const QString text = qEnvironmentVariable("OMBRISCA_PORT_OFFSET");
    if (text.isEmpty())
        return basePort;
    // Any free port: for test runs side by side, which ask each server
    // where it listens.
    if (text == QLatin1String("any"))
        return 0;
    bool ok = false;
    const qlonglong offset = text.toLongLong(&ok, 10);
    if (!ok)
        return basePort;
    const qlonglong moved = static_cast<qlonglong>(basePort) + offset;
    if (moved < 1 || moved > 65535)
        return basePort;
    return static_cast<quint16>(moved);
}

} // namespace ombrisca
