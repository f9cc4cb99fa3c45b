#pragma once

#include <QList>
#include <QString>
#include <QVariant>

#include <optional>
#include <span>
#include <vector>

#include "core/base/sqlite.h"
#include "core/catalogue/paths.h"

// The statements of the thumbnail pre-generation.
namespace ombrisca::thumbs::pregen_queries {

// One copy of a file that may lie on this PC, with what its path is resolved
// from.
struct CandidateCopy
{
    QString path;
    std::optional<qint64> volumeId;
    std::optional<QString> scanFrom;
    std::optional<QString> rootPath;
    bool onBackup = false;
};

// One catalogued file with its copies, best first.
struct Candidate
{
    qint64 id = 0;
    QString hash;
    QString name;
    qint64 size = 0;
    QVariant mediaType;
    QList<CandidateCopy> copies;
};

// Where the copies of the working disks are: which connected volume sits on
// the drive that holds the user's profile.
struct CopyRanking
{
    paths::VolumeRoots roots;
    QString profileDriveRoot;
};

// The ids of every file with a live copy (ok or local) whose path is not a
// phone's, newest first (files without a capture time last): the walk's
// order, eight bytes a file. The files themselves are read a page at a time
// with candidatesOf.
std::vector<qint64> walkOrder(sql::Connection &c);

// The files of these ids that still have such a copy, in the order given
// (a file gone since, or left without such a copy, is not there). Each
// file's copies: those off any volume or on a working disk first, backup
// disks last; within each, those on the profile's drive first.
QList<Candidate> candidatesOf(sql::Connection &c, std::span<const qint64> ids, const CopyRanking &ranking);

} // namespace ombrisca::thumbs::pregen_queries
