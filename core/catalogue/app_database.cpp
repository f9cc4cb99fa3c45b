/*
 * Counts a file's copies and deletes one of them, first from disk and then from the catalogue.
 * Both entry points share countCopies, which runs on the connection of the surrounding job, so the
 * delete counts what is left after its own uncommitted change.
 */
#include "core/catalogue/app_database.h"

#include <QFile>
#include <QFileInfo>

namespace ombrisca::catalogue {

namespace {
qint64 countCopies(sql::Connection &c, qint64 fileId)
{
    const auto rows = c.query(QStringLiteral("SELECT COUNT(*) as cnt FROM copies WHERE file_id = ?"), {fileId});
    return rows.isEmpty() ? 0 : rows.first().intOr(u"cnt", 0);
}
} // namespace

QCoro::Task<qint64> AppDatabase::copyCount(Database &db, qint64 fileId)
{
    co_return co_await db.run([fileId](sql::Connection &c) { return countCopies(c, fileId); });
}

QCoro::Task<> AppDatabase::deleteFileCopy(Database &db, qint64 copyId, QString absolutePath, qint64 fileId)
{
    if (!absolutePath.isEmpty()) {
        co_await async::runPure([absolutePath]() {
            const QFileInfo info(absolutePath);
            // Never follow a link or remove a folder: only the copy itself.
            if (info.exists() && (info.isFile() || info.isSymLink()))
                QFile::remove(absolutePath);
        });
    }
    co_await db.transaction([copyId, fileId](sql::Connection &c) {
        c.execute(QStringLiteral("DELETE FROM copies WHERE id = ?"), {copyId});
        // With two copies this gives 1 and the file stays; with one it gives 0. Foreign keys are
        // off, so the tags need their own delete.
        if (countCopies(c, fileId) == 0) {
            c.execute(QStringLiteral("DELETE FROM tags WHERE file_id = ?"), {fileId});
            c.execute(QStringLiteral("DELETE FROM files WHERE id = ?"), {fileId});
        }
    });
}

} // namespace ombrisca::catalogue
