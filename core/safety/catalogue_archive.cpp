#include "core/safety/catalogue_archive.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <QThread>

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "core/base/atomic_file.h"
#include "core/base/file_names.h"
#include "core/base/format.h"
#include "core/base/log_service.h"
#include "core/catalogue/catalogue.h"
#include "core/catalogue/schema.h"
#include "core/safety/archive_queries.h"

namespace ombrisca::safety {

namespace {

constexpr auto kImportPrefix = ".ombrisca.db.import-";
constexpr auto kExportCopyPrefix = ".ombrisca.db.export-";

QString notSqlite()
{
    return QStringLiteral("Il file non è un database SQLite valido");
}

void removeLeftovers(const QString &folder, const QString &prefix)
{
    const QDir dir(folder);
    for (const QString &name : dir.entryList({prefix + QLatin1Char('*')}, QDir::Files | QDir::Hidden))
        QFile::remove(dir.filePath(name));
}

// A new file only this user may read, under a name of ours in `folder`,
// open for reading and writing.
std::pair<QString, int> createPrivateFile(const QString &folder, const QString &prefix)
{
    for (int n = 0; n < 100; ++n) {
        const QString path = QStringLiteral("%1/%2%3-%4").arg(folder, prefix).arg(::getpid()).arg(n);
        const int fd = ::open(encodeFileName(path).constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            return {path, fd};
        if (errno != EEXIST)
            throw ArchiveError(QStringLiteral("Impossibile creare un file in %1: %2")
                                   .arg(folder, QString::fromLocal8Bit(std::strerror(errno))));
    }
    throw ArchiveError(QStringLiteral("Impossibile creare un file in %1").arg(folder));
}

// Copies the database of `source` (its snapshot, when it is in a read
// transaction) into a new file at `path` with SQLite's online backup.
void backupInto(sqlite3 *source, const QString &path)
{
    sqlite3 *target = nullptr;
    int rc = sqlite3_open_v2(path.toUtf8().constData(), &target,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_backup *backup = sqlite3_backup_init(target, "main", source, "main");
        if (backup) {
            rc = sqlite3_backup_step(backup, -1);
            sqlite3_backup_finish(backup);
            if (rc == SQLITE_DONE)
                rc = SQLITE_OK;
        } else {
            rc = sqlite3_errcode(target);
        }
    }
    const QString why = target ? QString::fromUtf8(sqlite3_errmsg(target)) : QString();
    sqlite3_close_v2(target);
    if (rc != SQLITE_OK) {
        QFile::remove(path);
        throw ArchiveError(QStringLiteral("Copia del catalogo non riuscita: %1").arg(why));
    }
    if (!syncFile(path)) {
        QFile::remove(path);
        throw ArchiveError(QStringLiteral("Copia del catalogo non riuscita: scrittura su disco"));
    }
}

// Extracts the archive's catalogue into a new file beside the catalogue and
// returns its path. Nothing of the entry is taken from its name but the
// name itself: the file is ours, named by us.
QString extractCatalogue(const QString &archivePath, const ArchivePassword &password, const QString &folder)
{
    zip_archive::Reader reader(archivePath, password);
    const auto size = reader.entrySize(QString::fromLatin1(kCatalogueEntryName));
    if (!size)
        throw ArchiveError(QStringLiteral("File ombrisca.db non trovato nel backup"));
    // Told before a byte is written, rather than by a full disk half-way.
    const QStorageInfo disk(folder);
    if (disk.isValid() && *size <= kMaxCatalogueEntryBytes && disk.bytesAvailable() < *size + (qint64(64) << 20))
        throw ArchiveError(QStringLiteral("Spazio su disco insufficiente in %1: servono %2, liberi %3")
                               .arg(folder, formatSize(*size), formatSize(disk.bytesAvailable())));
    const auto created = createPrivateFile(folder, QString::fromLatin1(kImportPrefix));
    const QString path = created.first;
    int fd = created.second;
    try {
        reader.extractEntry(QString::fromLatin1(kCatalogueEntryName), kMaxCatalogueEntryBytes, fd);
        // Longer than 14 bytes and beginning with the format's name.
        char head[15];
        if (::pread(fd, head, sizeof head, 0) != ssize_t(sizeof head) || std::memcmp(head, "SQLite format 3", 15) != 0)
            throw ArchiveError(notSqlite());
        ::close(fd);
        fd = -1;
        return path;
    } catch (...) {
        if (fd >= 0)
            ::close(fd);
        QFile::remove(path);
        throw;
    }
}

// At most so many connections check an import at once: beyond the few large
// tables, more only wait for them.
constexpr int kCheckConnections = 6;

// What keeps `path` from being this program's catalogue, if anything: a
// newer schema, missing tables, damage anywhere (the full check, run on
// several connections at once: the structure, then each table with its
// indexes).
std::optional<QString> catalogueProblem(const QString &path)
{
    QStringList tables;
    try {
        auto c = sql::Connection::open(path, {.immutable = true});
        const int version = c->userVersion();
        if (version > catalogue::kSchemaVersion)
            return QStringLiteral("Il backup viene da una versione più recente di Ombrisca (schema %1, questa "
                                  "versione arriva allo schema %2): aggiorna Ombrisca per importarlo")
                .arg(version)
                .arg(catalogue::kSchemaVersion);
        const QStringList missing = archive_queries::missingSchema(*c);
        if (!missing.isEmpty())
            return QStringLiteral("Il backup non è un catalogo di Ombrisca (mancano: %1)")
                .arg(missing.mid(0, 5).join(QStringLiteral(", ")));
        tables = archive_queries::allTables(*c);
    } catch (const sql::SqlError &e) {
        return QStringLiteral("%1 (%2)").arg(notSqlite(), errorText(e));
    }
    // The biggest tables first, so they do not start last.
    std::stable_sort(tables.begin(), tables.end(), [](const QString &a, const QString &b) {
        const auto rank = [](const QString &t) { return t == u"files" ? 0 : t == u"copies" ? 1 : 2; };
        return rank(a) < rank(b);
    });
    QStringList jobs{QString()}; // "": the structure
    jobs += tables;
    std::atomic<int> next{0};
    std::mutex found;
    QStringList problems;
    const qint64 fileSize = QFileInfo(path).size();
    auto work = [&]() {
        try {
            auto c = sql::Connection::open(path, {.immutable = true});
            // Pages read from the mapped file rather than copied one call
            // each: the check reads every page, of the indexes many times.
            archive_queries::mapWholeFile(*c, fileSize);
            catalogue::registerFunctions(*c);
            for (int i = next++; i < jobs.size(); i = next++) {
                const QStringList seen = jobs[i].isEmpty() ? archive_queries::structureProblems(*c)
                                                           : archive_queries::tableProblems(*c, jobs[i]);
                if (!seen.isEmpty()) {
                    std::lock_guard lock(found);
                    problems += seen;
                }
            }
        } catch (const std::exception &e) {
            std::lock_guard lock(found);
            problems << errorText(e);
        }
    };
    // One connection for each large table and the structure; the small
    // tables share what is left of them.
    const int threads = qBound(1, QThread::idealThreadCount(), kCheckConnections);
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i)
        pool.emplace_back(work);
    work();
    for (auto &thread : pool)
        thread.join();
    if (!problems.isEmpty())
        return QStringLiteral("Il database del backup è danneggiato: %1").arg(problems.mid(0, 3).join(QStringLiteral("; ")));
    return std::nullopt;
}

QString timeStamp(const QDateTime &when)
{
    return when.toString(QStringLiteral("yyyyMMdd_HHmmss"));
}

// Gives the catalogue file a second name, which stays when the catalogue's
// own name goes to another file. A hard link costs nothing; where the
// filesystem has none, a copy by SQLite's backup. A catalogue that cannot be
// opened (`c` null) keeps its journal beside it under the same second name.
QString keepCatalogue(sql::Connection *c, const QString &cataloguePath)
{
    const QDateTime now = QDateTime::currentDateTime();
    const QString base = keptCatalogueName(cataloguePath, now);
    for (int n = 1; n < 100; ++n) {
        const QString kept = n == 1 ? base : QStringLiteral("%1-%2").arg(base).arg(n);
        if (QFileInfo::exists(kept) || QFileInfo::exists(kept + QStringLiteral(".part")))
            continue;
        if (::link(encodeFileName(cataloguePath).constData(), encodeFileName(kept).constData()) == 0) {
            const QString journal = cataloguePath + QStringLiteral("-wal");
            if (!c && QFileInfo(journal).size() > 0)
                ::link(encodeFileName(journal).constData(), encodeFileName(kept + QStringLiteral("-wal")).constData());
            syncFolder(QFileInfo(cataloguePath).absolutePath());
            return kept;
        }
        if (errno == EEXIST)
            continue;
        // No links here: a copy, complete before it gets the name.
        const QString partial = kept + QStringLiteral(".part");
        if (c) {
            backupInto(c->handle(), partial);
        } else if (!QFile::copy(cataloguePath, partial) || !syncFile(partial)) {
            QFile::remove(partial);
            throw ArchiveError(QStringLiteral("Impossibile conservare il catalogo attuale"));
        }
        QString why;
        if (moveToNewName(partial, kept, &why) == NewFileResult::Written)
            return kept;
        QFile::remove(partial);
        throw ArchiveError(QStringLiteral("Impossibile conservare il catalogo attuale: %1").arg(why));
    }
    throw ArchiveError(QStringLiteral("Impossibile conservare il catalogo attuale"));
}

// Holds the catalogue exclusively: no other program reads or writes it
// until the swap is done.
struct Exclusive
{
    sql::Connection &c;
    explicit Exclusive(sql::Connection &connection) : c(connection) { archive_queries::lockExclusively(c); }
    ~Exclusive()
    {
        try {
            archive_queries::unlock(c);
        } catch (const std::exception &) {
            // The connection closes right after.
        }
    }
    Exclusive(const Exclusive &) = delete;
    Exclusive &operator=(const Exclusive &) = delete;
};

// Puts the kept catalogue back under the catalogue's name (it keeps its
// second name too).
void restoreKept(const QString &kept, const QString &cataloguePath)
{
    const QString back = cataloguePath + QStringLiteral(".restore");
    QFile::remove(back);
    if (::link(encodeFileName(kept).constData(), encodeFileName(back).constData()) != 0
        && !QFile::copy(kept, back))
        return;
    ::rename(encodeFileName(back).constData(), encodeFileName(cataloguePath).constData());
    syncFolder(QFileInfo(cataloguePath).absolutePath());
}

} // namespace

QString keptCatalogueName(const QString &cataloguePath, const QDateTime &when)
{
    return QStringLiteral("%1.before-import-%2").arg(cataloguePath, timeStamp(when));
}

QString CatalogueArchive::exportFileName(const QDateTime &when)
{
    return QStringLiteral("ombrisca_db_%1.zip").arg(timeStamp(when));
}

CatalogueArchive::CatalogueArchive(volumes::VolumeContext context, QObject *parent)
    : QObject(parent), m_ctx(context)
{
}

Database &CatalogueArchive::openDatabase() const
{
    Database *db = m_ctx.stores.db();
    if (!db || db->isClosed())
        throw ArchiveError(QStringLiteral("Il catalogo non è aperto"));
    return *db;
}

namespace {
// One export or import at a time.
struct Running
{
    bool &flag;
    explicit Running(bool &f) : flag(f)
    {
        if (flag)
            throw ArchiveError(QStringLiteral("Un'altra esportazione o importazione è in corso"));
        flag = true;
    }
    ~Running() { flag = false; }
};
} // namespace

QCoro::Task<QString> CatalogueArchive::exportDatabase(ArchivePassword password)
{
    Running running(m_running);
    Database &db = openDatabase();
    const QString cataloguePath = db.path();
    const QString folder = QFileInfo(cataloguePath).absolutePath();
    if (!QFileInfo::exists(cataloguePath))
        throw ArchiveError(QStringLiteral("File DB non trovato: %1").arg(cataloguePath));
    const QString target = QDir(folder).filePath(exportFileName(QDateTime::currentDateTime()));
    // Everything committed goes into the file, and a snapshot taken at once
    // keeps every later checkpoint out of it while it is read: the worker
    // (and the phone) go on meanwhile.
    struct Snapshot
    {
        std::shared_ptr<sql::Connection> reader;
        // The journal held nothing when the snapshot began: the file alone
        // is the snapshot (another program may have written in between).
        bool fileAlone = false;
    };
    const Snapshot taken = co_await db.run([cataloguePath](sql::Connection &c) {
        archive_queries::checkpointWholly(c);
        std::shared_ptr<sql::Connection> reader = sql::Connection::open(cataloguePath, {.readOnly = true});
        archive_queries::beginSnapshot(*reader);
        return Snapshot{reader, QFileInfo(cataloguePath + QStringLiteral("-wal")).size() == 0};
    });
    const std::shared_ptr<sql::Connection> snapshot = taken.reader;
    const bool fileAlone = taken.fileAlone;
    co_return co_await async::runPure([snapshot, fileAlone, cataloguePath, folder, target, &password]() {
        struct End
        {
            sql::Connection &c;
            ~End()
            {
                try {
                    archive_queries::endSnapshot(c);
                } catch (const std::exception &) {
                    // Ends with the connection anyway.
                }
            }
        } end{*snapshot};
        removeLeftovers(folder, QString::fromLatin1(kExportCopyPrefix));
        // Otherwise the snapshot gets a copy of its own.
        if (fileAlone)
            return zip_archive::writeNewArchive(target, QString::fromLatin1(kCatalogueEntryName),
                                                {.file = cataloguePath, .bytes = {}}, password);
        auto [copy, fd] = createPrivateFile(folder, QString::fromLatin1(kExportCopyPrefix));
        ::close(fd);
        QFile::remove(copy);
        struct Remove
        {
            QString path;
            ~Remove() { QFile::remove(path); }
        } remove{copy};
        backupInto(snapshot->handle(), copy);
        return zip_archive::writeNewArchive(target, QString::fromLatin1(kCatalogueEntryName), {.file = copy, .bytes = {}},
                                            password);
    });
}

QCoro::Task<CatalogueImport> CatalogueArchive::importDatabase(QString archivePath, ArchivePassword password)
{
    Running running(m_running);
    if (busyReason) {
        if (const auto busy = busyReason())
            throw ArchiveError(*busy);
    }
    Database &db = openDatabase();
    const QString cataloguePath = db.path();
    const QString folder = QFileInfo(cataloguePath).absolutePath();
    const auto step = stepReached;
    const auto reached = [step](ImportStep s) {
        if (step)
            step(s);
    };

    // Extracted and checked apart from the catalogue, while the worker opens
    // the current one for the swap (which a command-line session has not
    // done yet: its own check of that file then costs nothing here).
    QElapsedTimer clock;
    clock.start();
    QCoro::Task<bool> currentOpened = db.run([](sql::Connection &) { return true; });
    std::exception_ptr failure;
    QString incoming;
    try {
        incoming = co_await async::runPure([archivePath, folder, reached, &password]() {
            removeLeftovers(folder, QString::fromLatin1(kImportPrefix));
            QElapsedTimer phase;
            phase.start();
            const QString path = extractCatalogue(archivePath, password, folder);
            const qint64 extractedMs = phase.restart();
            reached(ImportStep::Extracted);
            // Flushed to the disk while it is checked, from the cache.
            bool flushed = false;
            std::optional<QString> problem;
            {
                std::jthread flush([&flushed, path]() { flushed = syncFile(path); });
                problem = catalogueProblem(path);
            }
            if (problem || !flushed) {
                QFile::remove(path);
                throw ArchiveError(problem ? *problem : QStringLiteral("Scrittura non riuscita in %1").arg(folder));
            }
            LogService::write(QStringLiteral("[Import DB] estratto in %1 ms, controllato in %2 ms")
                                  .arg(argText(extractedMs), argText(phase.elapsed())));
            reached(ImportStep::Checked);
            return path;
        });
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        co_await currentOpened;
    } catch (const std::exception &) {
        // One that does not open is replaced unopened.
    }
    if (failure)
        std::rethrow_exception(failure);
    // Not checked again when the worker opens it.
    catalogue::markChecked(incoming);

    // Swapped on the worker, with nothing else reading the catalogue.
    QString kept;
    try {
        kept = co_await db.replaceFile([cataloguePath, incoming, reached](sql::Connection *c) {
            std::optional<Exclusive> exclusive;
            if (c) {
                archive_queries::checkpointWholly(*c);
                // Out of write-ahead journaling the file is whole by itself,
                // so its second name keeps all of it; and this fails while
                // another program has it open, which would go on writing to
                // the old one.
                if (!archive_queries::leaveWal(*c))
                    throw ArchiveError(QStringLiteral("Il catalogo è aperto anche da un altro programma (per "
                                                      "esempio ombrisca-cli o un'altra Ombrisca): chiudilo e riprova"));
                exclusive.emplace(*c);
            }
            const QString keptPath = keepCatalogue(c, cataloguePath);
            reached(ImportStep::KeptOld);
            // A journal of the old file must never be read as the new one's.
            for (const char *suffix : {"-wal", "-shm", "-journal"})
                QFile::remove(cataloguePath + QLatin1String(suffix));
            if (::rename(encodeFileName(incoming).constData(), encodeFileName(cataloguePath).constData()) != 0)
                throw ArchiveError(QStringLiteral("Impossibile mettere il nuovo catalogo al suo posto: %1")
                                       .arg(QString::fromLocal8Bit(std::strerror(errno))));
            syncFolder(QFileInfo(cataloguePath).absolutePath());
            reached(ImportStep::Replaced);
            return keptPath;
        });
    } catch (...) {
        catalogue::markChecked(QString());
        QFile::remove(incoming);
        throw;
    }
    LogService::write(QStringLiteral("[Import DB] catalogo sostituito dopo %1 ms; il precedente è in %2")
                          .arg(argText(clock.elapsed()), argText(kept)));

    // The next statement opens the new file (its schema brought up to date).
    std::optional<QString> openError;
    try {
        for (const QString &statement : catalogue::startupTableStatements())
            co_await db.execute(statement);
    } catch (const std::exception &e) {
        openError = errorText(e);
    }
    if (openError) {
        LogService::write(QStringLiteral("[Import DB] il nuovo catalogo non si apre (%1): rimesso il precedente")
                              .arg(*openError));
        co_await db.replaceFile([kept, cataloguePath](sql::Connection *) { restoreKept(kept, cataloguePath); });
        throw ArchiveError(QStringLiteral("Il catalogo importato non si apre: %1. Il catalogo precedente è stato "
                                          "rimesso al suo posto.")
                               .arg(*openError));
    }
    reached(ImportStep::Reopened);
    LogService::write(QStringLiteral("[Import DB] catalogo riaperto dopo %1 ms").arg(clock.elapsed()));
    if (afterReplace && m_ctx.life.alive()) {
        co_await afterReplace();
        LogService::write(QStringLiteral("[Import DB] catalogo riletto dopo %1 ms").arg(clock.elapsed()));
    }
    co_return CatalogueImport{kept};
}

} // namespace ombrisca::safety
