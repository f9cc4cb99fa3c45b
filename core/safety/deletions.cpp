/*
 * Removes catalogued files from the disks and from the catalogue. In the PC deletions one
 * transaction reads what is needed and forgets the rows, and the disk work follows on the thread
 * pool, where each file's size and hash are checked before it goes. The backup pass works in the
 * opposite order: disk first, then the pending deletions are applied in the database. A
 * DeletionReport is handed from step to step by value and gathers the counts. The volume context
 * supplies the database, the disk roots and the life flag, which is read again after a wait for
 * the user and before the final callback.
 */
#include "core/safety/deletions.h"

#include <QDateTime>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core/base/file_names.h"
#include "core/base/format.h"
#include "core/base/log_service.h"
#include "core/catalogue/catalogue_ops.h"
#include "core/catalogue/paths.h"
#include "core/media/content_hash.h"
#include "core/platform/platform.h"
#include "core/safety/deletion_queries.h"
#include "core/volumes/user_prompts.h"

namespace ombrisca::safety {

namespace {

using deletion_queries::CopyOnDisk;

// Where a copy is on the disks connected now; none for a copy on a volume
// that is not connected, or a phone's copy.
std::optional<QString> absolutePathOf(const paths::VolumeRoots &roots, const CopyOnDisk &copy)
{
    const paths::PathStyle style = platform::current().pathStyle();
    // An unconnected volume has no entry in the roots, so its copies end here, before a path is
    // built.
    if (copy.volumeId && !roots.contains(*copy.volumeId))
        return std::nullopt;
    const QString path = paths::resolvePinPath(roots, copy.path, copy.scanFrom, copy.rootPath, copy.volumeId);
    // A copy without a volume must come out absolute by this platform's rules. A relative path
    // would otherwise be taken from the process's working directory and could name an unrelated
    // file.
    if (path.isEmpty() || (!copy.volumeId && !paths::isAbsolutePath(style, path)))
        return std::nullopt;
    return path;
}

// One file to remove, with the size and hash it must still have. They travel with the path because
// the catalogue row they came from may already be forgotten when the disk job runs.
struct DiskTarget
{
    QString path;
    qint64 size = 0;
    QString hash;
    Removal how = Removal::Unlink;
};

// Runs the disk deletions on the pool and logs what was kept.
QCoro::Task<DeletionReport> deleteOnDisk(QList<DiskTarget> targets, DeletionReport report)
{
    if (targets.isEmpty())
        co_return report;
    // The job owns a copy of the list and appends one outcome per target in the same order, which
    // is what lets the loop below match outcomes and targets by index.
    const QList<DiskDeletion> outcomes = co_await QtConcurrent::run([targets]() {
        QList<DiskDeletion> out;
        for (const DiskTarget &t : targets)
            out << deleteIfCatalogued(t.path, t.size, t.hash, t.how);
        return out;
    });
    for (qsizetype i = 0; i < targets.size(); ++i) {
        switch (outcomes.at(i)) {
        case DiskDeletion::Removed:
            ++report.removedFromDisk;
            break;
        // Absent raises no counter: three targets that end as Removed, Absent and Different give
        // removedFromDisk 1, keptDifferent 1 and failed 0.
        case DiskDeletion::Absent:
            break;
        case DiskDeletion::Different:
            ++report.keptDifferent;
            LogService::write(
                QStringLiteral("[Elimina] %1 non eliminato: non è più il file catalogato").arg(targets.at(i).path));
            break;
        case DiskDeletion::Failed:
            ++report.failed;
            LogService::write(
                QStringLiteral("[Elimina] %1 non eliminato: rimozione non riuscita").arg(targets.at(i).path));
            break;
        }
    }
    co_return report;
}

} // namespace

DiskDeletion deleteIfCatalogued(const QString &path, qint64 size, const QString &hash, Removal how)
{
    const QByteArray bytes = encodeFileName(path);
    struct stat st
    {
    };
    // lstat does not follow links, so a symbolic link at the path is reported as Absent and
    // neither the link nor its target is touched.
    if (::lstat(bytes.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return DiskDeletion::Absent;
    // The size is compared first because it costs nothing more, while the hash has to read the
    // file.
    if (st.st_size != size)
        return DiskDeletion::Different;
    // A file that cannot be hashed is not proven to be the catalogued one, so it stays. Catching
    // here also lets the remaining targets of the same job be handled.
    try {
        if (media::quickHash(path, size) != hash)
            return DiskDeletion::Different;
    } catch (const std::exception &) {
        return DiskDeletion::Failed;
    }
    // moveToTrash answers with a string, and an empty one is taken as success.
    if (how == Removal::Trash)
        return platform::current().moveToTrash(path).isEmpty() ? DiskDeletion::Removed : DiskDeletion::Failed;
    // ENOENT means the file vanished after the checks above, which is the same result as not
    // finding it at the start.
    if (::unlink(bytes.constData()) != 0)
        return errno == ENOENT ? DiskDeletion::Absent : DiskDeletion::Failed;
    return DiskDeletion::Removed;
}

Deletions::Deletions(volumes::VolumeContext context, QObject *parent) : QObject(parent), m_ctx(context) {}

QCoro::Task<std::optional<DeletionReport>> Deletions::deleteSelectedPins(QStringList hashes)
{
    if (hashes.isEmpty() || !m_prompts)
        co_return std::nullopt;
    const UserPrompts::DeleteAnswer answer = co_await m_prompts->askDeleteSelection(int(hashes.size()));
    // The answer can take long to come, so the context's life is checked again before anything is
    // deleted. The caller gets the same empty result as for a cancel.
    if (answer == UserPrompts::DeleteAnswer::Cancel || !m_ctx.life.alive())
        co_return std::nullopt;
    co_return co_await deleteFiles(hashes,
                                   answer == UserPrompts::DeleteAnswer::Everywhere ? Scope::Everywhere : Scope::PcOnly);
}

QCoro::Task<DeletionReport> Deletions::deleteFiles(QStringList hashes, Scope scope)
{
    DeletionReport report;
    Database *db = m_ctx.stores.db();
    if (!db || db->isClosed())
        co_return report;
    // A snapshot of the roots, so each path in this run is resolved against the same set of disks.
    const paths::VolumeRoots roots = m_ctx.roots;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const bool everywhere = scope == Scope::Everywhere;
    // The paths are read and the rows removed in one job, so no copy
    // recorded meanwhile is forgotten without its path being known.
    struct Forgotten
    {
        QList<DiskTarget> targets;
        qint64 files = 0;
        qint64 pending = 0;
    };
    const Forgotten forgotten = co_await db->transaction([hashes, roots, now, everywhere](sql::Connection &c) {
        Forgotten out;
        QSet<QString> seen;
        for (const QString &hash : hashes) {
            // A hash without a known size is neither counted nor looked for on disk, but with
            // Everywhere its deletion is still recorded below.
            if (const auto size = deletion_queries::fileSize(c, hash)) {
                ++out.files;
                // Two copy rows can resolve to the same path. Keeping one target for it avoids a
                // second attempt that would find the file already gone.
                QSet<QString> paths;
                for (const CopyOnDisk &copy : deletion_queries::copiesWithPath(c, hash)) {
                    const auto path = absolutePathOf(roots, copy);
                    if (path && !paths.contains(*path)) {
                        paths.insert(*path);
                        out.targets << DiskTarget{*path, *size, hash};
                    }
                }
                // This has to come after the copies are read, since the paths are known only from
                // the catalogue.
                catalogue::forgetFile(c, hash);
            }
            // A hash repeated in the request is recorded once: x, x, y with Everywhere gives
            // pending 2.
            if (everywhere && !seen.contains(hash)) {
                seen.insert(hash);
                catalogue::recordPendingDeletion(c, hash, now);
                ++out.pending;
            }
        }
        return out;
    });
    report.files = forgotten.files;
    report.pendingRecorded = forgotten.pending;
    for (const QString &hash : std::as_const(hashes)) {
        if (dropThumbnail)
            dropThumbnail(hash);
    }
    // The report goes in with files and pendingRecorded set and comes back with the disk counts
    // added. The catalogue has already forgotten the files, so a disk failure shows up in the
    // counts and the log, not as a returned row.
    report = co_await deleteOnDisk(forgotten.targets, report);
    LogService::write(
        QStringLiteral("[Elimina] %1 file eliminati (%2 dal disco, %3 lasciati "
                       "perché diversi)%4")
            .arg(argText(report.files), argText(report.removedFromDisk), argText(report.keptDifferent),
                 everywhere ? QStringLiteral(", eliminazione richiesta anche su telefono e backup") : QString()));
    co_await finish(hashes);
    co_return report;
}

QCoro::Task<bool> Deletions::deleteFileFromPc(QString hash, QString path, QString name)
{
    if (hash.isEmpty() || !m_prompts)
        co_return false;
    if (!co_await m_prompts->askDeleteFromPc(name) || !m_ctx.life.alive())
        co_return false;
    // The report is dropped here: true means the user agreed and the removal ran, not that the
    // file has left the disk.
    co_await removeFileFromPc(hash, path);
    co_return true;
}

QCoro::Task<DeletionReport> Deletions::removeFileFromPc(QString hash, QString path)
{
    DeletionReport report;
    Database *db = m_ctx.stores.db();
    if (!db || db->isClosed() || hash.isEmpty())
        co_return report;
    // The size is read before the row is forgotten, in the same transaction, because the disk
    // check needs it afterwards.
    const std::optional<qint64> size = co_await db->transaction([hash](sql::Connection &c) {
        const auto known = deletion_queries::fileSize(c, hash);
        catalogue::forgetFile(c, hash);
        return known;
    });
    if (size)
        report.files = 1;
    // With an empty path or an unknown hash the disk is left alone.
    if (size && !path.isEmpty())
        report = co_await deleteOnDisk({DiskTarget{path, *size, hash}}, report);
    if (dropThumbnail)
        dropThumbnail(hash);
    co_await finish({hash});
    co_return report;
}

QCoro::Task<qint64> Deletions::applyPendingDeletionsOnBackup(qint64 volumeId)
{
    Database *db = m_ctx.stores.db();
    if (!db || db->isClosed())
        co_return 0;
    const QList<CopyOnDisk> rows = co_await db->readOnly(
        [volumeId](sql::Connection &c) { return deletion_queries::pendingOnVolume(c, volumeId); });
    if (rows.isEmpty())
        co_return 0;
    QList<DiskTarget> targets;
    // A copy whose path cannot be resolved yields no target but remains in rows, which the later
    // steps and the result are based on.
    for (const CopyOnDisk &copy : rows) {
        if (const auto path = absolutePathOf(m_ctx.roots, copy))
            targets << DiskTarget{*path, copy.size, copy.hash, Removal::Trash};
    }
    DeletionReport report = co_await deleteOnDisk(targets, {});
    // Several copies on the volume can share one hash, and the database step is done once for each
    // hash.
    QStringList hashes;
    for (const CopyOnDisk &copy : rows) {
        if (!hashes.contains(copy.hash))
            hashes << copy.hash;
    }
    // If the run stops before this point, the pending rows are still there for the next pass, and
    // files already trashed will then come out as Absent.
    co_await db->transaction([hashes, volumeId](sql::Connection &c) {
        for (const QString &hash : hashes)
            deletion_queries::applyPendingOnVolume(c, hash, volumeId);
    });
    LogService::write(
        QStringLiteral("[PENDING_DEL] Eliminati %1 file dal backup %2").arg(argText(rows.size()), argText(volumeId)));
    if (report.keptDifferent > 0)
        LogService::write(QStringLiteral("[PENDING_DEL] %1 file lasciati sul backup %2: "
                                         "contenuto diverso da quello "
                                         "catalogato")
                              .arg(argText(report.keptDifferent), argText(volumeId)));
    // Rows are counted, not files moved: 5 pending copies of which 1 was kept as different still
    // return 5.
    co_return qint64(rows.size());
}

QCoro::Task<> Deletions::finish(QStringList hashes)
{
    // The disk work may have taken a while, so the life flag is read again before calling out. An
    // unset callback is simply skipped.
    if (afterDelete && m_ctx.life.alive())
        co_await afterDelete(hashes);
}

} // namespace ombrisca::safety
