#pragma once

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

// Removes what interrupted phone uploads left in the user's media folders:
// the upload's temporary file (".{name}.ombrisca-part"), a whole-file
// write's temporary (".ombrisca_XXXXXX.part") and chunk records
// ("{name}.c{n}", holding our record line) whose file never arrived. Only
// these names, only when older than two hours; any other ".tmp" or ".part"
// is somebody else's and stays.
namespace ombrisca::volumes {

struct TempCleanupResult
{
    QStringList removedTemporaries;
    QStringList removedChunks;
};

// The folders under `profile` the uploads write to, files older than
// `cutoffMs` (ms since 1970). Blocking: run it off the event loop.
TempCleanupResult removeUploadLeftovers(const QString &profile, qint64 cutoffMs);

// The start-up clean-up: two hours back from now, off the event loop, each
// removal logged.
QCoro::Task<TempCleanupResult> cleanupTempFiles(QString profile);

} // namespace ombrisca::volumes
