#pragma once

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/base/database.h"

// The statements of geotagging: placing files by a click on the map writes
// only files.lat and files.lng.
namespace ombrisca::geo::geotag_queries {

// A file without a position that may take one, with the stored path of one
// of its live copies on this PC or a volume ("" when it has none).
struct Placeable
{
    QString hash;
    QString name;
    QString path;
};

// The LIKE pattern (with "\" as its escape) of every stored path under
// `folder`, at any depth: the folder's own name escaped, then "/" and the
// wildcard, so that "Trip" holds "Trip/a.jpg" and "Trip/day1/b.jpg" but not
// "Trip2/c.jpg".
QString folderPattern(const QString &folder);

// The stored path of one live copy of the file that is not a phone's,
// preferring one under the user's profile folder; "" when there is none.
QCoro::Task<QString> livePath(Database &db, QString hash, QString profile);

// Gives the file its position; the number of rows written (0: no such file).
QCoro::Task<qint64> setPosition(Database &db, QString hash, double lat, double lng);

// The copies under `folder` of files without a position other than
// `exceptHash` (a file with two such copies counts twice). With a volume, only
// that volume's copies, and an empty folder is the whole volume.
QCoro::Task<qint64> countFolderCandidates(Database &db, QString folder, QString exceptHash,
                                          std::optional<qint64> volumeId = std::nullopt);

// The files without a position other than `exceptHash` created on `day`
// (YYYY-MM-DD) as a UTC calendar date.
QCoro::Task<qint64> countDayCandidates(Database &db, QString day, QString exceptHash);

// Every file without a position that has a copy under `folder`, once each
// (on the volume, when one is given, as above).
QCoro::Task<QList<Placeable>> unplacedInFolder(Database &db, QString folder, QString profile,
                                               std::optional<qint64> volumeId = std::nullopt);

// Every file without a position created on `day` as a UTC calendar date.
QCoro::Task<QList<Placeable>> unplacedOnDay(Database &db, QString day, QString profile);

} // namespace ombrisca::geo::geotag_queries
