/*
 * Compares the copies the catalogue places on this PC's disks with what the disks hold, then mends
 * the ones that differ or hands them back to the phone. The check walks the catalogue rows file by
 * file, hashes the copies in large batches on worker threads, and turns each missing or altered
 * copy into a repair item and a recorded file issue. The repair pass takes those items later, so
 * it looks at the disk again before it acts. A separate path re-requests a single file by its
 * hash. Catalogue rows and issues are changed only after the disk work for a copy has been done,
 * and copies held by a phone or lying on an unplugged disk are left alone throughout.
 */
#include "core/phonelink/verify/copy_verify.h"

#include "core/catalogue/codes.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QtConcurrent/QtConcurrentMap>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "core/base/async.h"
#include "core/base/file_names.h"
#include "core/base/format.h"
#include "core/base/log_service.h"
#include "core/media/content_hash.h"
#include "core/phonelink/verify/verify_queries.h"
#include "core/platform/platform.h"
#include "core/thumbs/file_issues.h"

namespace ombrisca::phonelink {

namespace q = verify_queries;

namespace {

// Copies hashed together off the event loop: the hop to the pool costs about
// as much as hashing one small file from the cache, and each batch waits for
// its slowest file, so batches are large.
constexpr qsizetype kBatch = 2048;

// What the disk says about one copy.
struct Probe
{
    QString path;
    bool exists = false;
    QString hash;  // "" when it could not be hashed
    QString error; // why it could not
};

// Ends in one of three states: not there (exists false), there but unreadable (error set), or
// there with its hash. Exceptions from hashing are turned into error text here, so one unreadable
// file cannot abort the parallel run over a whole batch.
Probe probe(const QString &path)
{
    Probe p;
    p.path = path;
    p.exists = pathExists(path);
    if (!p.exists)
        return p;
    try {
        p.hash = media::quickHashFilePath(path);
    } catch (const std::exception &e) {
        p.error = QString::fromUtf8(e.what());
    }
    return p;
}

// Blocks until the last path is done, so it belongs on a worker thread and not on the event loop.
// The results keep the order of the paths, which is what lets FileGroup::Copy::probe be a plain
// index.
QList<Probe> probeAll(const QStringList &paths)
{
    return QtConcurrent::blockingMapped<QList<Probe>>(paths, &probe);
}

// Whether the disk a copy lies on is connected now. Each drive is asked once
// per run: an unplugged disk answers slowly, and its answer does not change
// within a run.
class Reach
{
public:
    explicit Reach(const paths::VolumeRoots &roots) : m_roots(roots) {}

    bool online(std::optional<qint64> volumeId, const QString &storedPath)
    {
        // With a volume id the answer comes from the roots alone: a volume that has no entry there
        // counts as offline, and one with an empty folder is tested by its drive root instead.
        if (volumeId) {
            const auto root = m_roots.constFind(*volumeId);
            return root != m_roots.cend() && folderThere(root->folder.isEmpty() ? root->driveRoot : root->folder);
        }
        // A path stored with a drive letter names its drive.
        if (storedPath.size() > 2 && storedPath.at(1) == QLatin1Char(':'))
            return folderThere(storedPath.left(1).toUpper() + QStringLiteral(":\\"));
        // Neither a volume nor a drive letter: there is no disk to ask about, so the copy counts
        // as reachable. Should it be gone, the probe reports it missing.
        return true;
    }

private:
    bool folderThere(const QString &folder)
    {
        auto it = m_known.constFind(folder);
        if (it == m_known.cend())
            it = m_known.insert(folder, QFileInfo(folder).isDir());
        return *it;
    }

    // Held by reference: the roots must outlive this object.
    const paths::VolumeRoots &m_roots;
    // Keeps refusals as well as successes, so a disk plugged in after it was first asked about
    // still counts as away until a new Reach is made.
    QHash<QString, bool> m_known;
};

// Empty when the row cannot be resolved to an absolute path in the platform's own style. Callers
// skip such a copy, since a relative path would be looked up in the process's working directory.
QString absolutePathOf(const paths::VolumeRoots &roots, const sql::Row &row)
{
    const QString resolved = paths::resolvePinPath(roots, row.stringOr(u"path"), row.optString(u"scan_from"),
                                                   row.optString(u"root_path"), row.optInt(u"volume_id"));
    return paths::isAbsolutePath(platform::current().pathStyle(), resolved) ? resolved : QString();
}

// One file's copies as the verification sees them.
struct FileGroup
{
    QString hash;
    QString name;
    // Set from the file's phone rows, which are not themselves added to copies.
    bool phoneHasIt = false;
    struct Copy
    {
        qint64 id;
        QString path;
        qsizetype probe; // index into the batch's probes
    };
    QList<Copy> copies;
};

// Reads errno as it stands, so it has to be called before any other system call can overwrite it.
QString errnoText() { return QString::fromLocal8Bit(std::strerror(errno)); }

// Copies `from` to `to` (a new file) and flushes it to the disk.
QString copyFlushed(const QString &from, const QString &to)
{
    const int in = ::open(encodeFileName(from).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return QStringLiteral("%1: %2").arg(from, errnoText());
    // O_EXCL makes the open fail if something already has that name, so an existing file or link
    // is never written through.
    const int out = ::open(encodeFileName(to).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        // The text is built before close(), which may change errno.
        const QString why = QStringLiteral("%1: %2").arg(to, errnoText());
        ::close(in);
        return why;
    }
    QString why;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            why = QStringLiteral("%1: %2").arg(from, errnoText());
            break;
        }
        if (n == 0)
            break;
        // write() may take less than it was given: of 1048576 bytes it may accept 4096, and the
        // next turn then starts at offset 4096 with 1044480 left. An interrupted call changes
        // nothing and is simply tried again.
        for (ssize_t done = 0; done < n && why.isEmpty();) {
            const ssize_t w = ::write(out, buffer.data() + done, size_t(n - done));
            if (w < 0 && errno != EINTR)
                why = QStringLiteral("%1: %2").arg(to, errnoText());
            else if (w > 0)
                done += w;
        }
        if (!why.isEmpty())
            break;
    }
    // Without the flush, a power cut after the later rename could leave the final name on a file
    // whose data never reached the disk.
    if (why.isEmpty() && ::fsync(out) != 0)
        why = QStringLiteral("%1: %2").arg(to, errnoText());
    ::close(in);
    // Some file systems report a failed write only at close, so its result counts too, unless an
    // earlier error is already being reported.
    if (::close(out) != 0 && why.isEmpty())
        why = QStringLiteral("%1: %2").arg(to, errnoText());
    return why;
}

// An unreadable file gives an empty string, which callers see as a mismatch with the expected
// hash.
QString contentHash(const QString &path)
{
    try {
        return media::quickHashFilePath(path);
    } catch (const std::exception &) {
        return QString();
    }
}

} // namespace

// Returns an empty string on success, else the reason. The order protects the target: the new
// content is written beside it and checked first, and only then does the old file go to the Trash
// and the new one take its name.
QString replaceFromGoodCopy(const QString &good, const QString &target, const QString &hash)
{
    const QFileInfo info(target);
    // A missing copy may have lost its folder as well. mkpath also succeeds when the folder is
    // already there.
    if (!QDir().mkpath(info.absolutePath()))
        return QStringLiteral("cartella non creata: %1").arg(info.absolutePath());
    // In the target's own folder, so the rename stays within one file system; for a.jpg the name
    // is .a.jpg.ombrisca-repair.
    const QString temporary = info.absoluteDir().filePath(QStringLiteral(".%1.ombrisca-repair").arg(info.fileName()));
    // A leftover from an interrupted repair would make the exclusive open in copyFlushed fail.
    QFile::remove(temporary);
    QString why = copyFlushed(good, temporary);
    // Hashing the temporary and not the source covers both a good copy that has changed since the
    // check and bytes that went wrong on the way.
    if (why.isEmpty() && contentHash(temporary) != hash)
        why = QStringLiteral("la copia buona %1 non ha più l'impronta attesa").arg(good);
    // rename() would replace the target without a trace, so the old file is moved to the Trash
    // first. If that fails the repair stops and the target stays where it is.
    if (why.isEmpty() && pathExists(target)) {
        const QString trashed = platform::current().moveToTrash(target);
        if (!trashed.isEmpty())
            why = QStringLiteral("%1 non spostato nel cestino: %2").arg(target, trashed);
    }
    if (why.isEmpty() && std::rename(encodeFileName(temporary).constData(), encodeFileName(target).constData()) != 0)
        why = QStringLiteral("rename %1: %2").arg(target, errnoText());
    if (!why.isEmpty())
        QFile::remove(temporary);
    return why;
}

CopyVerifier::CopyVerifier(const Stores &stores, const paths::VolumeRoots &roots, thumbs::FileIssues &issues)
    : m_stores(stores), m_roots(roots), m_issues(issues)
{
}

bool CopyVerifier::isPhonePath(const QString &path)
{
    return path.startsWith(QLatin1String("/storage")) || path.startsWith(QLatin1String("/sdcard"));
}

// A phone's copy: one on no volume that is not the PC's own upload. The
// catalogue keeps phone paths without their storage prefix ("/DCIM/a.jpg"),
// so the path alone does not tell; such a path must never be taken for a
// file of this PC, to be hashed, trashed or written over.
bool CopyVerifier::isPhoneCopy(const sql::Row &row)
{
    return isPhonePath(row.stringOr(u"path"))
           || (!row.optInt(u"volume_id") && row.stringOr(u"device_id") != codes::kPcLocalDevice);
}

// Returns what was found up to the point of a failure: an exception ends the run and is logged,
// but the items gathered so far still reach the caller.
QCoro::Task<QList<FileRepairItem>> CopyVerifier::retroVerifyAndroidFiles(FoundProgress found, CheckProgress checked)
{
    QList<FileRepairItem> items;
    std::optional<QString> failure;
    try {
        const sql::Rows rows = co_await q::copiesToVerify(*m_stores.db());
        qint64 total = 0;
        for (const sql::Row &row : rows) {
            if (!row.stringOr(u"path").isEmpty() && !isPhoneCopy(row))
                ++total;
        }
        if (checked)
            checked(0, total);
        qint64 done = 0;
        Reach reach(m_roots);

        // Files are gathered until a batch of copies is due, hashed together,
        // then judged one file after another.
        QList<FileGroup> groups;
        QStringList batch;
        // Takes both lists by value so that they live in the coroutine's frame: the pointers in
        // noted refer to copies inside files and must survive the suspensions below.
        auto judge = [&](QList<FileGroup> files, QList<Probe> probes) -> QCoro::Task<> {
            for (const FileGroup &file : files) {
                QStringList goodPaths;
                QList<std::pair<const FileGroup::Copy *, bool>> noted; // copy, missing
                for (const FileGroup::Copy &copy : file.copies) {
                    const Probe &p = probes.at(copy.probe);
                    ++done;
                    if (checked)
                        checked(done, total);
                    if (!p.exists) {
                        LogService::write(QStringLiteral("⚠️ FILE MANCANTE: %1  path=%2").arg(file.name, copy.path));
                        noted.append({&copy, true});
                    } else if (!p.error.isEmpty()) {
                        // A copy that cannot be read proves nothing: it is neither offered as a
                        // good source nor listed for repair.
                        LogService::write(QStringLiteral("[retroVerify] riga saltata (fc_id=%1): %2")
                                              .arg(argText(copy.id), p.error));
                    } else if (p.hash == file.hash) {
                        goodPaths << copy.path;
                    } else {
                        LogService::write(QStringLiteral("⚠️ IMPRONTA ERRATA: %1\n  path=%2\n  attesa=%3 trovata=%4")
                                              .arg(file.name, copy.path, file.hash.left(8), p.hash.left(8)));
                        noted.append({&copy, false});
                    }
                }
                // Done only after all copies of the file have been judged, because the good copy
                // may come after the bad one. With A missing, B altered and C intact, both A and B
                // get C as their goodPath.
                for (const auto &[copy, missing] : noted) {
                    FileRepairItem item{file.hash, file.name, copy->id, copy->path, std::nullopt, file.phoneHasIt,
                                        missing};
                    for (const QString &good : goodPaths) {
                        if (good != copy->path) {
                            item.goodPath = good;
                            break;
                        }
                    }
                    items.append(item);
                    if (found)
                        found(int(items.size()));
                    co_await m_issues.addFileIssue(file.hash, file.name, copy->path,
                                                   missing ? thumbs::FileIssues::kFileMissing
                                                           : thumbs::FileIssues::kHashMismatch);
                }
            }
        };
        auto flush = [&]() -> QCoro::Task<> {
            // Emptying batch and groups in the same flush keeps the probe indexes right: the next
            // file's first copy starts again at 0.
            QList<Probe> probes = co_await async::runPure([paths = std::exchange(batch, {})]() { return probeAll(paths); });
            co_await judge(std::exchange(groups, {}), std::move(probes));
        };

        for (qsizetype i = 0; i < rows.size();) {
            const qint64 fileId = rows[i].intOr(u"file_id", 0);
            FileGroup file;
            file.hash = rows[i].stringOr(u"hash");
            file.name = rows[i].stringOr(u"name");
            qsizetype end = i;
            // Relies on the rows of one file being adjacent. If they were scattered, the file
            // would be split into several groups, and a bad copy might not be matched with a good
            // one.
            for (; end < rows.size() && rows[end].intOr(u"file_id", 0) == fileId; ++end) {
                const sql::Row &row = rows[end];
                const QString path = row.stringOr(u"path");
                // A row with no status differs from Missing too, so it counts as held by the
                // phone.
                const auto status = row.optInt(u"status");
                // This program records what a phone holds with status 1 ("present
                // elsewhere"); only a copy known to be gone does not count.
                if (isPhoneCopy(row) && !path.isEmpty() && status != codes::CopyStatus::Missing)
                    file.phoneHasIt = true;
                if (path.isEmpty() || isPhoneCopy(row))
                    continue;
                if (!reach.online(row.optInt(u"volume_id"), path))
                    continue;
                const QString absolute = absolutePathOf(m_roots, row);
                if (absolute.isEmpty())
                    continue;
                // The index is the batch's size before the path is appended, so these two lines
                // must stay together and in this order.
                file.copies.append({row.intOr(u"cid", 0), absolute, batch.size()});
                batch << absolute;
            }
            i = end;
            if (!file.copies.isEmpty())
                groups.append(std::move(file));
            // Tested only between files, so a file's copies always share one batch. The batch may
            // exceed the limit: 2047 copies followed by a file with three make 2050.
            if (batch.size() >= kBatch)
                co_await flush();
        }
        if (!groups.isEmpty())
            co_await flush();
        LogService::write(QStringLiteral("[retroVerify] %1 copie controllate, %2 da sistemare")
                              .arg(argText(done), argText(items.size())));
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    if (failure)
        LogService::write(QStringLiteral("[retroVerify] errore: %1").arg(*failure));
    co_return items;
}

// Either completes and returns true or throws; retroApplyFixes catches the exception and goes on
// with the next item.
QCoro::Task<bool> CopyVerifier::applyOne(const FileRepairItem &item)
{
    const RepairAction action = item.action();
    // What is at the path now: it may have been mended since the check.
    const QString now = co_await async::runPure([path = item.path]() {
        return pathExists(path) ? contentHash(path) : QString();
    });
    // A missing or unreadable file gives an empty hash and falls through to the action chosen at
    // the check.
    if (now == item.hash) {
        co_await q::restoreCopy(*m_stores.db(), item.copyId);
        co_await m_issues.removeFileIssue(item.hash);
        co_return true;
    }
    if (action == RepairAction::Repair) {
        // goodPath is dereferenced without a test, so it must be set whenever action() says
        // Repair. The values are copied into the lambda because it runs on another thread.
        const QString why = co_await async::runPure(
            [good = *item.goodPath, path = item.path, hash = item.hash]() { return replaceFromGoodCopy(good, path, hash); });
        if (!why.isEmpty())
            throw std::runtime_error(why.toStdString());
        co_await q::restoreCopy(*m_stores.db(), item.copyId);
        co_await m_issues.removeFileIssue(item.hash);
        co_return true;
    }
    // Handed back to the phone; the file that is there (maybe edited on
    // purpose) goes to the Trash, where the user can still find it.
    if (pathExists(item.path)) {
        const QString why = platform::current().moveToTrash(item.path);
        if (!why.isEmpty())
            LogService::write(QStringLiteral("[retroApply] %1 non spostato nel cestino: %2").arg(item.path, why));
    }
    co_await q::handBack(*m_stores.db(), {item.copyId});
    co_return true;
}

// Lost items are left out of the total as well as the work. A failed item does not advance the
// count: with three items and the second failing, progress reports 0, 1, 1 and 2 of 3.
QCoro::Task<int> CopyVerifier::retroApplyFixes(QList<FileRepairItem> items, FixProgress progress)
{
    QList<FileRepairItem> todo;
    for (const FileRepairItem &item : items)
        if (item.action() != RepairAction::Lost)
            todo.append(item);
    const int total = int(todo.size());
    int handled = 0;
    if (progress)
        progress(0, total);
    for (const FileRepairItem &item : todo) {
        std::optional<QString> failure;
        try {
            if (co_await applyOne(item))
                ++handled;
        } catch (const std::exception &e) {
            failure = QString::fromUtf8(e.what());
        }
        if (failure)
            LogService::write(QStringLiteral("[retroApply] errore su %1: %2").arg(item.name, *failure));
        if (progress)
            progress(handled, total);
    }
    co_return handled;
}

// Sorts each copy on this PC into offline, kept or handed back. Only copies that are gone, or
// whose wrong content has reached the Trash, are handed back.
QCoro::Task<ReRequestResult> CopyVerifier::reRequestFileFromAndroid(QString hash)
{
    ReRequestResult result;
    std::optional<QString> failure;
    try {
        const sql::Rows rows = co_await q::liveCopiesOf(*m_stores.db(), hash);
        Reach reach(m_roots);
        QList<qint64> handBack;
        for (const sql::Row &row : rows) {
            const QString stored = row.stringOr(u"path");
            if (isPhoneCopy(row))
                continue;
            if (!reach.online(row.optInt(u"volume_id"), stored)) {
                ++result.offline;
                continue;
            }
            const QString path = absolutePathOf(m_roots, row);
            if (path.isEmpty())
                continue;
            const Probe p = co_await async::runPure([path]() { return probe(path); });
            if (p.exists && (p.hash == hash || !p.error.isEmpty())) {
                // The right content, or a file we cannot read to tell: kept.
                ++result.kept;
                continue;
            }
            if (p.exists) {
                const QString why = platform::current().moveToTrash(path);
                if (!why.isEmpty()) {
                    LogService::write(QStringLiteral("[reRequest] %1 non spostato nel cestino: %2").arg(path, why));
                    // The wrong file is still in place, so its row stays as it is and the copy
                    // enters none of the three counts.
                    continue;
                }
            }
            handBack << row.intOr(u"cid", 0);
        }
        co_await q::handBack(*m_stores.db(), handBack);
        // Set only once the catalogue has accepted the change, so a failed update does not report
        // copies as handed back.
        result.handedBack = int(handBack.size());
        LogService::write(QStringLiteral("[reRequest] %1: %2 copie restituite al telefono, %3 integre tenute, "
                                         "%4 su dischi non collegati")
                              .arg(hash, argText(result.handedBack), argText(result.kept), argText(result.offline)));
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    if (failure)
        LogService::write(QStringLiteral("[reRequest] errore: %1").arg(*failure));
    co_return result;
}

QCoro::Task<> CopyVerifier::removeStaleIssues()
{
    // Removing is by file: another kind of issue of the same file (a
    // thumbnail that fails) is put back as it was.
    QList<thumbs::FileIssue> keep;
    QStringList stale;
    const QList<thumbs::FileIssue> issues = co_await m_issues.getFileIssues();
    for (const thumbs::FileIssue &issue : issues)
        if (issue.reason == thumbs::FileIssues::kHashMismatch || issue.reason == thumbs::FileIssues::kFileMissing)
            stale << issue.hash;
    // A second pass, since an issue to keep may be listed before the one that makes its file
    // stale. It has to finish before the removals below, which take all of a file's issues with
    // them.
    for (const thumbs::FileIssue &issue : issues)
        if (stale.contains(issue.hash) && issue.reason != thumbs::FileIssues::kHashMismatch
            && issue.reason != thumbs::FileIssues::kFileMissing)
            keep << issue;
    // A file with several bad copies is listed once for each of them, but one removal clears them
    // all.
    stale.removeDuplicates();
    for (const QString &hash : stale)
        co_await m_issues.removeFileIssue(hash);
    for (const thumbs::FileIssue &issue : keep)
        co_await m_issues.addFileIssue(issue.hash, issue.name, issue.path, issue.reason);
}

QCoro::Task<QList<GhostFile>> CopyVerifier::ghostFiles()
{
    QList<GhostFile> ghosts;
    for (const sql::Row &row : co_await q::ghostFiles(*m_stores.db()))
        ghosts.append({row.intOr(u"id", 0), row.stringOr(u"hash"), row.stringOr(u"name"), row.optInt(u"created_at")});
    co_return ghosts;
}

QCoro::Task<int> CopyVerifier::removeGhostFiles(QList<qint64> fileIds)
{
    const int removed = co_await q::removeFiles(*m_stores.db(), std::move(fileIds));
    LogService::write(QStringLiteral("[Fantasmi] %1 file fantasma rimossi dal database").arg(removed));
    co_return removed;
}

} // namespace ombrisca::phonelink
