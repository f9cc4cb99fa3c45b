#pragma once

#include <QHash>

#include "core/base/async.h"
#include "core/base/database.h"

// The volume manager's figures about the copies on each volume.
namespace ombrisca::safety::volume_manager_queries {

struct CopyFigures
{
    // Copies of a file beyond the first distinct path on the same volume,
    // and the bytes they take.
    qint64 extraCopies = 0;
    qint64 wastedBytes = 0;
    // The bytes of every copy with a path.
    qint64 trackedBytes = 0;
};

// Per volume id, in one pass over the copies that have a path.
QCoro::Task<QHash<qint64, CopyFigures>> copyFigures(Database &db);

} // namespace ombrisca::safety::volume_manager_queries
