#pragma once

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include "core/base/async.h"
#include "core/base/database.h"
#include "core/catalogue/paths.h"
#include "core/safety/duplicate_queries.h"
#include "core/safety/duplicates.h"

// What the duplicate clean-up decides and does, without a window: the keep
// choices and marks, what they would remove, and the run that moves the
// removed copies to the Trash and out of the catalogue.
namespace ombrisca::safety {

using duplicate_queries::Annotations;

// How one copy's removal ended.
enum class CopyRemoval {
    Trashed,  // it was the catalogued content and is in the Trash now
    Absent,   // nothing was there: only the catalogue forgets it
    Error,    // it could not be trashed, or another file is there now: kept
    Refused,  // the copy to keep is not there, or the disk is not connected
    NoRow,    // the catalogue no longer has that copy
};

// Moves one catalogued copy to the Trash and drops its row: when
// `keepCopyId` is given, only while that other copy is live, reachable and
// still the content, so the last copy of a file is never the one removed.
// With `forgetFileWhenLast` a file left without copies leaves the catalogue
// with its tags. A file that is not the catalogued content is never touched.
QCoro::Task<CopyRemoval> trashCatalogueCopy(Database &db, paths::VolumeRoots roots, qint64 copyId,
                                            std::optional<qint64> keepCopyId, bool forgetFileWhenLast);

// What a delete run did.
struct CleanupReport
{
    qint64 removed = 0; // every success, the already absent included
    qint64 absent = 0;
    qint64 errors = 0;
    qint64 refused = 0;
    QList<int> removedPhotos; // indexes into the time photos

    QStringList lines() const;
    QString text() const { return lines().join(QStringLiteral(" · ")); }
};

class DuplicateCleanup
{
public:
    static inline const QString kKeepA = QStringLiteral("a");
    static inline const QString kKeepB = QStringLiteral("b");
    static inline const QString kKeepBoth = QStringLiteral("both");

    DuplicateCleanup(DuplicatesFound found, paths::VolumeRoots roots);

    const QList<FolderPairGroup> &groups() const { return m_found.groups; }
    const QList<FolderPairGroup> &sameNameGroups() const { return m_found.sameNameGroups; }
    const QList<TimePhoto> &timePhotos() const { return m_found.timePhotos; }
    const paths::VolumeRoots &roots() const { return m_roots; }

    // The keep choice of a group (its key) or a same-folder pair
    // (pairKey); "both" when none was made.
    QString choice(const QString &key) const;
    void setChoice(const QString &key, const QString &value);
    // A same-folder pair is chosen within its own folder: the same file
    // renamed in two folders is two decisions.
    static QString pairKey(const FolderPairGroup &group, const FilePair &pair);
    // The same-folder chips: choosing the side already chosen keeps both.
    void toggleSameNameChoice(const FolderPairGroup &group, const FilePair &pair, const QString &side);

    bool isMarked(int index) const { return m_selectedTime.contains(index); }
    void setMarked(int index, bool marked);
    const QSet<int> &marked() const { return m_selectedTime; }

    // What the delete button counts: files and bytes.
    qint64 toDeleteCount() const;
    qint64 toDeleteSize() const;

    // The annotations to warn about before storing a choice or marking a
    // photo; empty when no warning is due (keeping both, the choice already
    // in force, unmarking, or nothing annotated).
    QCoro::Task<Annotations> annotationsBeforeChoice(Database &db, const FolderPairGroup &group,
                                                     QString choice) const;
    QCoro::Task<Annotations> annotationsBeforeMark(Database &db, int index) const;

    // The run over everything chosen and marked, one file at a time;
    // `progress` hears each file's name before it is handled and the count
    // after. Works on its own copies, so the caller may go away meanwhile.
    using Progress = std::function<void(const QString &name, qint64 done, qint64 total)>;
    QCoro::Task<CleanupReport> deleteSelected(Database &db, Progress progress) const;
    // After a run: the handled groups and pairs and the removed photos leave
    // the lists, the marks and the handled choices go.
    void finishRun(const CleanupReport &report);

private:
    DuplicatesFound m_found;
    paths::VolumeRoots m_roots;
    QHash<QString, QString> m_choices;
    QSet<int> m_selectedTime;
};

} // namespace ombrisca::safety
