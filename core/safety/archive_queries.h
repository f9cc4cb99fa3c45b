#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

#include "core/base/sqlite.h"

// The statements of the catalogue and tags archives.
namespace ombrisca::safety::archive_queries {

// Moves every committed change into the catalogue file and empties its
// journal; false when another connection kept it from finishing.
bool checkpointWholly(sql::Connection &c);

// Takes a read snapshot on `c` (a read transaction that has read a page):
// until it ends, no checkpoint writes into the catalogue file.
void beginSnapshot(sql::Connection &c);
void endSnapshot(sql::Connection &c);

// What SQLite's full check finds wrong (empty: nothing): of the whole file's
// structure without the indexes' content, or of one table and its indexes.
QStringList structureProblems(sql::Connection &c);
QStringList tableProblems(sql::Connection &c, const QString &table);
// Lets `c` read its file through a map of at most `bytes`.
void mapWholeFile(sql::Connection &c, qint64 bytes);
// Every table of the file.
QStringList allTables(sql::Connection &c);

// The tables (and their columns) of the catalogue's schema that `c` lacks.
QStringList missingSchema(sql::Connection &c);

// Leaves write-ahead journaling (the catalogue becomes one self-contained
// file). False when another connection has the file open.
bool leaveWal(sql::Connection &c);
void lockExclusively(sql::Connection &c);
void unlock(sql::Connection &c);

// The tags with their file's content hash, by file id and tag.
struct TagRow
{
    QString hash;
    QString tag;
};
QList<TagRow> taggedFiles(sql::Connection &c);
// Every file with a description that is neither null nor empty.
struct DescriptionRow
{
    QString hash;
    QString description;
};
QList<DescriptionRow> describedFiles(sql::Connection &c);

std::optional<qint64> fileIdByHash(sql::Connection &c, const QString &hash);
void addTag(sql::Connection &c, qint64 fileId, const QString &tag);
void setDescription(sql::Connection &c, const QString &hash, const QString &description);

} // namespace ombrisca::safety::archive_queries
