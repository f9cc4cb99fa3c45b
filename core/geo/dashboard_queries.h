#pragma once

#include <optional>

#include "core/base/sqlite.h"

// The dashboard's own reading of the catalogue.
namespace ombrisca::geo::dashboard_queries {

qint64 totalBytes(sql::Connection &c);
qint64 copyCount(sql::Connection &c);
qint64 fileCount(sql::Connection &c);
// The sizes of the files at risk (the at-risk definition of the catalogue).
qint64 unsafeBytes(sql::Connection &c);
// The latest time a backup volume was seen; none when none ever was.
std::optional<qint64> lastBackupSeen(sql::Connection &c);

} // namespace ombrisca::geo::dashboard_queries
