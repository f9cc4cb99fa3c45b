#pragma once

#include <QString>

#include <optional>

#include "core/base/sqlite.h"

// The statements of the make-safe procedure (which files it looks at comes
// from the catalogue's own at-risk definitions).
namespace ombrisca::safety::make_safe_queries {

struct FileFacts
{
    qint64 id = 0;
    qint64 size = 0;
};
std::optional<FileFacts> fileByHash(sql::Connection &c, const QString &hash);

// The file's copies written out for the phone-only diagnosis: device_id,
// path, status and volume_id of each, joined with " | ".
QString copiesDiagnosis(sql::Connection &c, qint64 fileId);

// In how many places the file lies: its distinct volumes, and one more when
// a copy lies on no volume (a phone's).
qint64 placeCount(sql::Connection &c, qint64 fileId);

// The first live copy with a path, with its volume's folders.
struct SourceCopy
{
    QString path;
    std::optional<qint64> volumeId;
    std::optional<QString> scanFrom;
    std::optional<QString> rootPath;
};
std::optional<SourceCopy> firstLiveCopy(sql::Connection &c, qint64 fileId);

// Whether the catalogue already knows the file as live (ok or local) at the
// stored path on the volume, under whatever device name.
bool isLiveCopyAt(sql::Connection &c, qint64 fileId, qint64 volumeId, const QString &path);

// Whether the file already has a copy at the stored path on the volume,
// under whatever device name; if so its status becomes `status`.
bool reviveCopyAt(sql::Connection &c, qint64 fileId, qint64 volumeId, const QString &path, int status);

} // namespace ombrisca::safety::make_safe_queries
