#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include "core/base/sqlite.h"

// The statements of the duplicate search and of its clean-up.
namespace ombrisca::safety::duplicate_queries {

// One pair of copies of one file, as the catalogue holds it: the copies'
// stored paths (relative to their volume's scan folder).
struct PairRow
{
    qint64 rowidA = 0;
    qint64 rowidB = 0;
    QString name;
    QString hash;
    qint64 size = 0;
    QString storedPathA;
    QString storedPathB;
};

// The pairs of one volume and one folder pair.
struct GroupRow
{
    qint64 volumeId = 0;
    QString volumeName;
    std::optional<QString> scanFrom;
    std::optional<QString> rootPath;
    QString folderA;
    QString folderB;
    qint64 fileCount = 0;
    QList<PairRow> pairs;
};

// Photos and videos with two live copies on one volume in different
// folders, folder A being the smaller text; by volume name, then the
// largest groups first.
QList<GroupRow> contentGroups(sql::Connection &c);

// The same with the copies in one folder under different names: one group
// per volume, folder and file.
QList<GroupRow> renamedGroups(sql::Connection &c);

// Every photo with a capture time and its representative copy (the oldest
// copy with a path), by capture time.
struct TimeRow
{
    qint64 mfId = 0;
    std::optional<qint64> fcId;
    QString hash;
    QString name;
    QString path;
    std::optional<QString> scanFrom;
    std::optional<QString> rootPath;
    std::optional<qint64> volumeId;
    QString folder;
    qint64 size = 0;
    qint64 createdAt = 0;
};
// Unordered, the same rows in the table's own order.
std::vector<TimeRow> photosByTime(sql::Connection &c, bool ordered = true);

// One copy with what is needed to find it on disk and to tell whether the
// file there is still its content.
struct CopyRow
{
    qint64 id = 0;
    qint64 fileId = 0;
    QString deviceId;
    QString path;
    int status = 0;
    std::optional<qint64> volumeId;
    std::optional<QString> scanFrom;
    std::optional<QString> rootPath;
    QString hash;
    qint64 size = 0;
};
std::optional<CopyRow> copyById(sql::Connection &c, qint64 copyId);
void deleteCopy(sql::Connection &c, qint64 copyId);

// A file's annotations: its non-empty tags and its trimmed description.
struct Annotations
{
    QStringList tags;
    QStringList descriptions;
    bool isEmpty() const { return tags.isEmpty() && descriptions.isEmpty(); }
};
void addAnnotations(sql::Connection &c, const QString &hash, Annotations &into);

} // namespace ombrisca::safety::duplicate_queries
