#include "core/catalogue/catalogue.h"

#include <QDir>
#include <QFileInfo>

#include <mutex>

#include "core/catalogue/schema.h"
#include "core/platform/app_paths.h"

namespace ombrisca::catalogue {

namespace {
std::mutex g_pathMutex;
QString g_path;
} // namespace

QString defaultCataloguePath()
{
    return QDir(getAppDataDir()).filePath(QString::fromLatin1(kCatalogueFileName));
}

std::unique_ptr<Database> openCatalogue(const QString &path)
{
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath()))
        throw std::runtime_error(QStringLiteral("cannot create the folder %1").arg(info.absolutePath()).toStdString());
    {
        std::lock_guard lock(g_pathMutex);
        g_path = info.absoluteFilePath();
    }
    Database::Options options;
    options.path = info.absoluteFilePath();
    options.onOpenWorker = [](sql::Connection &c) {
        registerFunctions(c);
        ensureSchema(c);
    };
    options.onOpenReadOnly = [](sql::Connection &c) { registerFunctions(c); };
    return std::make_unique<Database>(std::move(options));
}

QString cataloguePath()
{
    std::lock_guard lock(g_pathMutex);
    return g_path;
}

} // namespace ombrisca::catalogue
