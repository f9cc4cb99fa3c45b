/*
 * Turns the user's keep choices and marks into a list of removals and carries them out one at a
 * time. deleteSelected flattens folder groups, same-folder pairs and marked photos into steps;
 * runSteps awaits trashCatalogueCopy for each step and tallies the outcomes. That function reads
 * the rows afresh, checks the copy to keep, moves the file to the Trash and drops the row last.
 * After a run the caller hands the report to finishRun, and the lists must not change in between,
 * because the report names photos by their index. Choices share one map in which a missing key
 * means that both copies are kept.
 */
#include "core/safety/duplicate_cleanup.h"

#include <QFileInfo>

#include <algorithm>

#include "core/base/format.h"
#include "core/base/log_service.h"
#include "core/catalogue/app_database.h"
#include "core/media/content_hash.h"
#include "core/platform/platform.h"
#include "core/safety/deletions.h"

namespace ombrisca::safety {

namespace {

using duplicate_queries::CopyRow;

// Where a copy is on this PC now; none on a disk that is not connected or
// on a phone.
std::optional<QString> whereNow(const paths::VolumeRoots &roots, const CopyRow &copy)
{
    if (copy.path.isEmpty())
        return std::nullopt;
    if (copy.volumeId) {
        // Without a root for its volume the copy cannot be reached now, whatever its path looks
        // like.
        if (!roots.contains(*copy.volumeId))
            return std::nullopt;
        return paths::resolvePinPath(roots, copy.path, copy.scanFrom, copy.rootPath, copy.volumeId);
    }
    // A phone's path can look absolute here too, so the device id has to say that the copy belongs
    // to this PC before its path is used.
    if (copy.deviceId != QLatin1String("pc_local")
        || !paths::isAbsolutePath(platform::current().pathStyle(), copy.path))
        return std::nullopt;
    return copy.path;
}

// Whether the copy to keep is really there. A symbolic link does not count, because it could point
// at the very file that is about to go.
bool holdsContent(const QString &path, qint64 size, const QString &hash)
{
    const QFileInfo info(path);
    if (!info.isFile() || info.isSymLink() || info.size() != size)
        return false;
    // A hash that cannot be computed proves nothing, so the answer is no and the removal is
    // refused.
    try {
        return media::quickHash(path, size) == hash;
    } catch (const std::exception &) {
        return false;
    }
}

// One removal the run will do.
struct Step
{
    qint64 copyId = 0;
    // Empty for a time photo, which is removed without requiring another copy to remain.
    std::optional<qint64> keepCopyId;
    QString name;
    int photoIndex = -1; // a time photo: its file leaves when no copy is left
};

// Apart from the database, the arguments are taken by value, so the coroutine holds its own copies
// across its waits. The database is a reference and must outlive the run.
QCoro::Task<CleanupReport> runSteps(Database &db, paths::VolumeRoots roots, QList<Step> steps,
                                    DuplicateCleanup::Progress progress)
{
    CleanupReport report;
    const qint64 total = steps.size();
    qint64 done = 0;
    if (progress)
        progress(QStringLiteral("Avvio..."), 0, total);
    for (const Step &step : steps) {
        if (progress)
            progress(step.name, done, total);
        const CopyRemoval outcome =
            co_await trashCatalogueCopy(db, roots, step.copyId, step.keepCopyId, step.photoIndex >= 0);
        switch (outcome) {
        // An absent file is also a success, so it is counted in both absent and removed.
        case CopyRemoval::Absent:
            ++report.absent;
            [[fallthrough]];
        case CopyRemoval::Trashed:
            ++report.removed;
            if (step.photoIndex >= 0)
                report.removedPhotos << step.photoIndex;
            break;
        case CopyRemoval::Error:
            ++report.errors;
            break;
        case CopyRemoval::Refused:
            ++report.refused;
            break;
        // The row was already gone, so nothing is counted: removed, errors and refused together
        // can be less than the number of steps.
        case CopyRemoval::NoRow:
            break;
        }
        // Advances whatever the outcome, so the progress reaches the total even when steps fail.
        ++done;
        if (progress)
            progress(step.name, done, total);
    }
    co_return report;
}

} // namespace

// The catalogue changes last, and only after Trashed or Absent, so a refusal or an error leaves
// the copy's row in place for another try.
QCoro::Task<CopyRemoval> trashCatalogueCopy(Database &db, paths::VolumeRoots roots, qint64 copyId,
                                            std::optional<qint64> keepCopyId, bool forgetFileWhenLast)
{
    using Rows = std::pair<std::optional<CopyRow>, std::optional<CopyRow>>;
    // The rows are read at each step, not once for the run, because earlier steps change them. If
    // one step keeps a and removes b, and a later one keeps b and removes c, the later one finds
    // no row for b and is refused, so c stays.
    const Rows rows = co_await db.run([copyId, keepCopyId](sql::Connection &c) {
        return Rows{duplicate_queries::copyById(c, copyId),
                    keepCopyId ? duplicate_queries::copyById(c, *keepCopyId) : std::nullopt};
    });
    if (!rows.first)
        co_return CopyRemoval::NoRow;
    const CopyRow copy = *rows.first;
    const std::optional<QString> path = whereNow(roots, copy);
    std::optional<QString> keepPath;
    if (keepCopyId) {
        // The copy to keep must be a row of the same file and not have status 2; otherwise
        // keepPath stays empty and the removal is refused.
        if (rows.second && rows.second->status != 2 && rows.second->fileId == copy.fileId)
            keepPath = whereNow(roots, *rows.second);
        // Two rows that resolve to one path are a single file on disk, and trashing it would take
        // the kept copy with it.
        if (!keepPath || keepPath == path) {
            LogService::write(QStringLiteral("[Doppioni] %1 non spostato: la copia da mantenere non è disponibile")
                                  .arg(path.value_or(copy.path)));
            co_return CopyRemoval::Refused;
        }
    }
    if (!path) {
        LogService::write(
            QStringLiteral("[Doppioni] %1 non spostato: il disco non è collegato").arg(copy.path));
        co_return CopyRemoval::Refused;
    }
    // The empty fallback is never compared with a file: keepPath is set only when the second row
    // exists.
    const CopyRow keep = rows.second.value_or(CopyRow{});
    const CopyRemoval outcome = co_await async::runPure([path = *path, keepPath, copy, keep]() {
        // The kept copy is hashed just before the other one is trashed, since the catalogue row
        // alone does not show that the content is still on disk.
        if (keepPath && !holdsContent(*keepPath, keep.size, keep.hash))
            return CopyRemoval::Refused;
        switch (deleteIfCatalogued(path, copy.size, copy.hash, Removal::Trash)) {
        case DiskDeletion::Removed:
            // Done is when nothing is at the path any more.
            return QFileInfo::exists(path) ? CopyRemoval::Error : CopyRemoval::Trashed;
        case DiskDeletion::Absent:
            return CopyRemoval::Absent;
        // Both cases leave the file where it is and keep its row, and are reported as an error.
        case DiskDeletion::Different:
        case DiskDeletion::Failed:
            break;
        }
        return CopyRemoval::Error;
    });
    switch (outcome) {
    case CopyRemoval::Refused:
        LogService::write(
            QStringLiteral("[Doppioni] %1 non spostato: la copia da mantenere non è più il file catalogato")
                .arg(*path));
        co_return outcome;
    case CopyRemoval::Error:
        LogService::write(QStringLiteral("[Doppioni] %1 non spostato nel Cestino (in uso, senza permesso, o non è "
                                         "più il file catalogato)")
                              .arg(*path));
        co_return outcome;
    // Trashed and Absent go on to the catalogue step.
    default:
        break;
    }
    // The file is in the Trash (or was gone): the catalogue forgets the copy.
    // Nothing is deleted from the disk here.
    if (forgetFileWhenLast)
        co_await catalogue::AppDatabase::deleteFileCopy(db, copy.id, QString(), copy.fileId);
    else
        co_await db.run([id = copy.id](sql::Connection &c) { duplicate_queries::deleteCopy(c, id); });
    co_return outcome;
}

QStringList CleanupReport::lines() const
{
    QStringList out;
    // removed includes the absent files, so they are taken out here: removed 5 with absent 2
    // prints 3 in the Trash and 2 already gone. Zero counts print no line, so a run that did
    // nothing gives an empty text.
    if (removed - absent > 0)
        out << QStringLiteral("✓ %1 file nel Cestino").arg(argText(removed - absent));
    if (absent > 0)
        out << QStringLiteral("✓ %1 rimossi dall'app (file già assenti)").arg(argText(absent));
    if (errors > 0)
        out << QStringLiteral("⚠ %1 errori (file in uso)").arg(argText(errors));
    if (refused > 0)
        out << QStringLiteral("⚠ %1 lasciati (copia da mantenere o disco non disponibile)").arg(argText(refused));
    return out;
}

DuplicateCleanup::DuplicateCleanup(DuplicatesFound found, paths::VolumeRoots roots)
    : m_found(std::move(found)), m_roots(std::move(roots))
{
}

QString DuplicateCleanup::choice(const QString &key) const
{
    return m_choices.value(key, kKeepBoth);
}

void DuplicateCleanup::setChoice(const QString &key, const QString &value)
{
    // Keeping both is stored as no entry, which matches the default that choice() returns. Values
    // should be one of the three constants, because the run takes whatever is neither "both" nor
    // "a" as keeping B.
    if (value == kKeepBoth)
        m_choices.remove(key);
    else
        m_choices.insert(key, value);
}

QString DuplicateCleanup::pairKey(const FolderPairGroup &group, const FilePair &pair)
{
    // Group keys and pair keys live in the same map. The NUL character marks where the group's key
    // ends and the hash begins.
    return group.key() + QChar(0) + pair.hash;
}

void DuplicateCleanup::toggleSameNameChoice(const FolderPairGroup &group, const FilePair &pair, const QString &side)
{
    const QString key = pairKey(group, pair);
    setChoice(key, choice(key) == side ? kKeepBoth : side);
}

void DuplicateCleanup::setMarked(int index, bool marked)
{
    // The index is not checked here; the code that counts, sizes and runs the marks skips those
    // outside the list.
    if (marked)
        m_selectedTime.insert(index);
    else
        m_selectedTime.remove(index);
}

// Each chosen pair loses exactly one copy, whichever side is kept. A chosen group of 4 pairs, 1
// chosen same-folder pair and 2 valid marks give 7.
qint64 DuplicateCleanup::toDeleteCount() const
{
    qint64 count = 0;
    for (const FolderPairGroup &group : m_found.groups)
        if (choice(group.key()) != kKeepBoth)
            count += group.fileCount;
    for (const FolderPairGroup &group : m_found.sameNameGroups)
        for (const FilePair &pair : group.files)
            if (choice(pairKey(group, pair)) != kKeepBoth)
                ++count;
    for (const int index : m_selectedTime)
        if (index >= 0 && index < m_found.timePhotos.size())
            ++count;
    return count;
}

qint64 DuplicateCleanup::toDeleteSize() const
{
    qint64 bytes = 0;
    // Both sides of a pair are the same content, so one size per pair is the space freed,
    // whichever side goes.
    for (const FolderPairGroup &group : m_found.groups)
        if (choice(group.key()) != kKeepBoth)
            for (const FilePair &pair : group.files)
                bytes += pair.size;
    for (const FolderPairGroup &group : m_found.sameNameGroups)
        for (const FilePair &pair : group.files)
            if (choice(pairKey(group, pair)) != kKeepBoth)
                bytes += pair.size;
    for (const int index : m_selectedTime)
        if (index >= 0 && index < m_found.timePhotos.size())
            bytes += m_found.timePhotos.at(index).size;
    return bytes;
}

QCoro::Task<Annotations> DuplicateCleanup::annotationsBeforeChoice(Database &db, const FolderPairGroup &group,
                                                                   QString value) const
{
    // Choosing the side already in force changes nothing, so no warning is repeated.
    if (value == kKeepBoth || value == choice(group.key()))
        co_return Annotations{};
    // The hashes are copied out before the wait, so the database job does not depend on the group
    // reference staying valid.
    QStringList hashes;
    for (const FilePair &pair : group.files)
        hashes << pair.hash;
    co_return co_await db.run([hashes](sql::Connection &c) {
        Annotations notes;
        for (const QString &hash : hashes)
            duplicate_queries::addAnnotations(c, hash, notes);
        return notes;
    });
}

QCoro::Task<Annotations> DuplicateCleanup::annotationsBeforeMark(Database &db, int index) const
{
    // A photo that is already marked is about to be unmarked, which removes nothing.
    if (isMarked(index) || index < 0 || index >= m_found.timePhotos.size())
        co_return Annotations{};
    const QString hash = m_found.timePhotos.at(index).hash;
    co_return co_await db.run([hash](sql::Connection &c) {
        Annotations notes;
        duplicate_queries::addAnnotations(c, hash, notes);
        return notes;
    });
}

QCoro::Task<CleanupReport> DuplicateCleanup::deleteSelected(Database &db, Progress progress) const
{
    // The steps are taken now, so the run needs nothing of this object.
    QList<Step> steps;
    for (const FolderPairGroup &group : m_found.groups) {
        const QString c = choice(group.key());
        if (c == kKeepBoth)
            continue;
        for (const FilePair &pair : group.files) {
            // The first id is the copy to remove, the second the one to keep: with rowidA 10 and
            // rowidB 20, choice "a" gives a step that removes 20 and keeps 10.
            const bool keepA = c == kKeepA;
            steps << Step{keepA ? pair.rowidB : pair.rowidA, keepA ? pair.rowidA : pair.rowidB, pair.name};
        }
    }
    for (const FolderPairGroup &group : m_found.sameNameGroups) {
        for (const FilePair &pair : group.files) {
            // Here the choice is looked up for each pair, not once for the group as above.
            const QString c = choice(pairKey(group, pair));
            if (c == kKeepBoth)
                continue;
            const bool keepA = c == kKeepA;
            steps << Step{keepA ? pair.rowidB : pair.rowidA, keepA ? pair.rowidA : pair.rowidB, pair.name};
        }
    }
    // A QSet has no defined order, so the indexes are sorted to make the run follow the photo
    // list.
    QList<int> marked(m_selectedTime.begin(), m_selectedTime.end());
    std::sort(marked.begin(), marked.end());
    for (const int index : marked) {
        if (index < 0 || index >= m_found.timePhotos.size())
            continue;
        const TimePhoto &photo = m_found.timePhotos.at(index);
        // The index does double duty: it lets the report name the photo, and being 0 or more it
        // makes the run forget the file once its last copy is gone.
        steps << Step{photo.fcId, std::nullopt, photo.name, index};
    }
    // This is a plain function that returns the task of runSteps, not a coroutine. The choices are
    // read before it returns, and the roots are copied into the task.
    return runSteps(db, m_roots, std::move(steps), std::move(progress));
}

void DuplicateCleanup::finishRun(const CleanupReport &report)
{
    QList<int> removed = report.removedPhotos;
    // Highest index first, so a removal does not shift those still to come: with 2 and 5, taking 2
    // first would move the photo at 5 to 4.
    std::sort(removed.begin(), removed.end(), std::greater<>());
    for (const int index : removed)
        if (index >= 0 && index < m_found.timePhotos.size())
            m_found.timePhotos.removeAt(index);
    // Chosen groups leave by their choice, not by the outcome of their steps. The stored choice
    // goes too, so a group with the same key starts again from keeping both.
    m_found.groups.removeIf([this](const FolderPairGroup &group) {
        if (choice(group.key()) == kKeepBoth)
            return false;
        m_choices.remove(group.key());
        return true;
    });
    for (FolderPairGroup &group : m_found.sameNameGroups) {
        group.files.removeIf([&](const FilePair &pair) {
            const QString key = pairKey(group, pair);
            if (choice(key) == kKeepBoth)
                return false;
            m_choices.remove(key);
            return true;
        });
        // The count is stored apart from the list and has to follow it when pairs leave.
        group.fileCount = group.files.size();
    }
    m_found.sameNameGroups.removeIf([](const FolderPairGroup &group) { return group.files.isEmpty(); });
    // The remaining photos may have moved to other indexes, so an old mark could now point at a
    // different photo.
    m_selectedTime.clear();
}

} // namespace ombrisca::safety
