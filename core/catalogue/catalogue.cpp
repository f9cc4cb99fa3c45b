#include "core/catalogue/catalogue.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/atomic_file.h"
#include "core/base/file_names.h"
#include "core/catalogue/schema.h"
#include "core/platform/app_paths.h"

namespace ombrisca::catalogue {

namespace {
std::mutex g_pathMutex;
QString g_path;

// A file as it is now: which one it is, how long, when last written.
using FileIdentity = std::tuple<dev_t, ino_t, off_t, qint64>;
std::optional<FileIdentity> identityOf(const QString &path)
{
    struct stat st {};
    if (::stat(encodeFileName(path).constData(), &st) != 0)
        return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino, st.st_size, qint64(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}
std::mutex g_checkedMutex;
std::optional<FileIdentity> g_checked;

// Whether `path` is the file last marked checked; the mark goes either way.
bool takeChecked(const QString &path)
{
    std::lock_guard lock(g_checkedMutex);
    const bool same = g_checked && g_checked == identityOf(path);
    g_checked.reset();
    return same;
}

QString existenceFlagPath(const QString &cataloguePath)
{
    return cataloguePath + QStringLiteral(".exists");
}

// Remembers beside the catalogue that it was made: an empty file where a
// catalogue was is a lost catalogue, not a new one.
void markCatalogueExists(const QString &path)
{
    const QString flag = existenceFlagPath(path);
    if (!QFileInfo::exists(flag))
        writeWholeFile(flag, QDateTime::currentDateTime().toString(Qt::ISODate).toUtf8(),
                       QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

} // namespace

std::optional<QString> lostCatalogue(const QString &path)
{
    // Empty, with no journal that holds its content yet, where a catalogue
    // was made before.
    if (QFileInfo(path).size() == 0 && QFileInfo(path + QStringLiteral("-wal")).size() == 0
        && QFileInfo::exists(existenceFlagPath(path)))
        return QStringLiteral("il file è vuoto, ma un catalogo c'era");
    return std::nullopt;
}

void markChecked(const QString &path)
{
    std::lock_guard lock(g_checkedMutex);
    g_checked = path.isEmpty() ? std::nullopt : identityOf(path);
}

std::optional<QString> integrityProblem(sql::Connection &c)
{
    QStringList problems;
    try {
        for (const sql::Row &row : c.query(QStringLiteral("PRAGMA quick_check")))
            problems << row.at(0).toString();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
    if (problems == QStringList{QStringLiteral("ok")})
        return std::nullopt;
    return problems.mid(0, 3).join(QStringLiteral("; "));
}

QString damagedCatalogueMessage(const QString &path, const QString &problem)
{
    return QStringLiteral("Il catalogo %1 è danneggiato (%2). Ombrisca non vi scrive più e lo lascia com'è. Per "
                          "ripristinarlo, chiudi Ombrisca e metti al suo posto il file ombrisca.db di "
                          "un'esportazione; oppure spostalo altrove per ripartire da un catalogo vuoto.")
        .arg(path, problem);
}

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
    // A new catalogue starts as an empty file only its owner may read;
    // SQLite gives its journal files the same mode.
    if (!info.exists()) {
        // No file at all is a fresh start the user chose (or a first run):
        // the mark of an earlier catalogue goes with it.
        QFile::remove(existenceFlagPath(info.absoluteFilePath()));
        const int fd = ::open(encodeFileName(info.absoluteFilePath()).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
    }
    Database::Options options;
    options.path = info.absoluteFilePath();
    // Checked once, when the writing connection opens (on the database
    // thread): a damaged catalogue is never written to, and every later job
    // meets the same refusal without checking again.
    auto damaged = std::make_shared<std::optional<QString>>();
    options.beforeOpenWorker = [damaged, path = info.absoluteFilePath()]() {
        if (!*damaged)
            *damaged = lostCatalogue(path);
        if (*damaged)
            throw sql::SqlError(SQLITE_CORRUPT, damagedCatalogueMessage(path, **damaged));
    };
    options.onOpenWorker = [damaged, path = info.absoluteFilePath()](sql::Connection &c) {
        if (!*damaged && !takeChecked(path))
            *damaged = integrityProblem(c);
        if (*damaged)
            throw sql::SqlError(SQLITE_CORRUPT, damagedCatalogueMessage(path, **damaged));
        registerFunctions(c);
        ensureSchema(c);
        markCatalogueExists(path);
    };
    options.onOpenReadOnly = [](sql::Connection &c) { registerFunctions(c); };
    // A catalogue put in place by an import is checked anew when it opens.
    options.afterFileReplaced = [damaged]() { damaged->reset(); };
    return std::make_unique<Database>(std::move(options));
}

QString cataloguePath()
{
    std::lock_guard lock(g_pathMutex);
    return g_path;
}

} // namespace ombrisca::catalogue
