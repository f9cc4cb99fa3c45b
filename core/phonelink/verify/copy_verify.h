#pragma once

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

#include "core/base/stores.h"
#include "core/catalogue/paths.h"

namespace ombrisca::thumbs {
class FileIssues;
}

namespace ombrisca::phonelink {

// What can be done about one damaged or missing copy, in this order.
enum class RepairAction { Repair, ReRequest, Lost };

// One copy whose file is gone or no longer holds its content.
struct FileRepairItem
{
    QString hash;
    QString name;
    qint64 copyId = 0;
    QString path;                    // absolute
    std::optional<QString> goodPath; // another copy of the file with the right content
    bool phoneHasIt = false;         // the phone holds a copy it could send again
    bool missing = false;            // true: no file there; false: other content there

    RepairAction action() const
    {
        return goodPath ? RepairAction::Repair : phoneHasIt ? RepairAction::ReRequest : RepairAction::Lost;
    }
};

// A catalogue file of which no copy has a path anywhere.
struct GhostFile
{
    qint64 id = 0;
    QString hash;
    QString name;
    std::optional<qint64> createdAt;
};

// What a re-request did to the file's copies.
struct ReRequestResult
{
    int handedBack = 0; // missing or not matching: status missing, no path (a damaged file is in the Trash)
    int kept = 0;       // the right content is there: left alone
    int offline = 0;    // on a disk not connected now: left alone
};

// Checks the PC's copies against their files' content hashes and mends what
// it can: a damaged copy is rewritten from a good one, a copy that only the
// phone still has is handed back to it (the next merge lists the file as
// missing and the phone sends it again). Nothing the user may still need is
// deleted: a file that does not match (maybe a photo edited on the PC) goes
// to the Trash. Copies on disks that are not connected now are neither
// damaged nor missing; they are skipped. Main thread only; the hashing runs
// on the pool, one copy at a time.
class CopyVerifier
{
public:
    CopyVerifier(const Stores &stores, const paths::VolumeRoots &roots, thumbs::FileIssues &issues);

    using FoundProgress = std::function<void(int found)>;
    using CheckProgress = std::function<void(qint64 checked, qint64 total)>;
    using FixProgress = std::function<void(int handled, int total)>;

    // Every copy on this PC and the connected disks is re-hashed; one item
    // per copy that is missing or damaged, each also recorded as a file
    // issue. A failure outside a single copy ends the run with what was found.
    QCoro::Task<QList<FileRepairItem>> retroVerifyAndroidFiles(FoundProgress found, CheckProgress checked);

    // Repairs and re-requests the items that allow it (lost ones are left);
    // how many were handled. A failing item is logged and not counted.
    QCoro::Task<int> retroApplyFixes(QList<FileRepairItem> items, FixProgress progress);

    // Asks the phone for the file again: its copies that are missing or do
    // not match are handed back; those with the right content stay.
    QCoro::Task<ReRequestResult> reRequestFileFromAndroid(QString hash);

    // A verification that found nothing: the issues of damaged and missing
    // copies it recorded before are stale.
    QCoro::Task<> removeStaleIssues();

    QCoro::Task<QList<GhostFile>> ghostFiles();
    // Drops the files with their copies and tags; how many went.
    QCoro::Task<int> removeGhostFiles(QList<qint64> fileIds);

    // A phone-side path ("/storage/…", "/sdcard/…").
    static bool isPhonePath(const QString &path);
    static bool isPhoneCopy(const sql::Row &row);

private:
    QCoro::Task<bool> applyOne(const FileRepairItem &item);

    const Stores &m_stores;
    const paths::VolumeRoots &m_roots;
    thumbs::FileIssues &m_issues;
};

// The file at `target` gets the content of `good`: written to a temporary
// name beside it and checked against `hash`, the file at `target` (if any)
// moved to the Trash, then the temporary renamed. "" on success, else why
// (nothing at `target` was changed unless it is in the Trash). Any thread.
QString replaceFromGoodCopy(const QString &good, const QString &target, const QString &hash);

} // namespace ombrisca::phonelink
