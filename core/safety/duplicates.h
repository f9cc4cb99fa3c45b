#pragma once

#include <QList>
#include <QString>

#include <functional>
#include <vector>

#include "core/base/async.h"
#include "core/base/database.h"
#include "core/catalogue/paths.h"
#include "core/safety/duplicate_queries.h"

// Finding duplicate photos and videos: the same content twice on one volume
// (in two folders, or under two names in one folder), and different photos
// taken within seconds of each other.
namespace ombrisca::safety {

// One pair of copies of one file.
struct FilePair
{
    qint64 rowidA = 0; // the copy in folder A
    qint64 rowidB = 0;
    QString name;
    QString hash;
    qint64 size = 0;
    // Where the copies are now (same-folder pairs only; empty otherwise).
    QString pathA;
    QString pathB;
};

// The pairs of one volume and one folder pair.
struct FolderPairGroup
{
    QString volumeName;
    QString folderA;
    QString folderB; // folder A again for copies renamed in one folder
    qint64 fileCount = 0;
    QList<FilePair> files;
    // Where the folders are now; empty when the volume is not connected.
    QString folderPathA;
    QString folderPathB;

    // Volume name, folder A and folder B apart by U+0000.
    QString key() const;
    QString shortA() const;
    QString shortB() const;
};

// One photo taken close to another.
struct TimePhoto
{
    qint64 mfId = 0;
    qint64 fcId = 0;
    QString hash;
    QString name;
    QString path; // where its representative copy is now
    QString folder;
    qint64 size = 0;
    qint64 createdAt = 0;
};

// What the three searches found.
struct DuplicatesFound
{
    QList<FolderPairGroup> groups;         // same content in different folders
    QList<FolderPairGroup> sameNameGroups; // same content renamed in one folder
    QList<TimePhoto> timePhotos;           // taken within 5 seconds of another

    // Nothing to show: no group and fewer than two close photos.
    bool isEmpty() const { return groups.isEmpty() && sameNameGroups.isEmpty() && timePhotos.size() < 2; }
};

// The last two components of a folder joined by `separator` (one component
// alone; the path itself when it has none).
QString shortFolder(const QString &path, QChar separator);

// "1.5 GB", "12 MB", "3 KB", "512 B".
QString fmtSize(qint64 bytes);

// Photos closer than this to a neighbour are candidates, and a time shared
// by more photos than kMaxSameTime is a camera's default date, not a burst.
inline constexpr qint64 kCloseMs = 5000;
inline constexpr int kMaxSameTime = 5;

// The indexes of the candidates among times in ascending order: each row's
// nearest neighbours (skipping excluded times) within kCloseMs. Linear.
std::vector<qsizetype> closeTimeCandidates(const std::vector<qint64> &sortedTimes);

// The searches, each on its own: kind 1 and 2 on the catalogue's worker,
// the capture-time scan on a read-only connection of its own on the pool.
// Paths are resolved with the volume roots given.
QCoro::Task<QList<FolderPairGroup>> findContentDuplicates(Database &db, paths::VolumeRoots roots = {});
QCoro::Task<QList<FolderPairGroup>> findRenamedDuplicates(Database &db, paths::VolumeRoots roots);
QCoro::Task<QList<TimePhoto>> findDuplicatesByTime(Database &db, paths::VolumeRoots roots);

// The group and pair records from the rows of the queries.
// Same-folder pairs (`withPaths`) also get where their copies are now.
QList<FolderPairGroup> groupsFromRows(const QList<duplicate_queries::GroupRow> &rows,
                                      const paths::VolumeRoots &roots, bool withPaths);
QList<TimePhoto> timePhotosFromRows(const std::vector<duplicate_queries::TimeRow> &rows,
                                    const paths::VolumeRoots &roots);

// The whole search as the window runs it, with its log lines: content,
// then capture times, then renamed copies. `step` is told before each
// search starts (and may wait, to let a progress dialog draw); a search that
// fails is logged and leaves its list empty.
enum class DuplicateStep { Content, Time, Renamed };
QCoro::Task<DuplicatesFound> findAllDuplicates(Database &db, paths::VolumeRoots roots,
                                               std::function<QCoro::Task<>(DuplicateStep)> step = {});

} // namespace ombrisca::safety
