#pragma once

#include <QList>
#include <QString>

#include <optional>

#include "core/base/async.h"
#include "core/catalogue/records.h"
#include "core/volumes/volume_context.h"

// What the volume manager shows of each volume and what its edit dialog
// writes; the dialogs themselves belong to the window.
namespace ombrisca::safety {

struct VolumeEntry
{
    catalogue::Volume volume;
    qint64 extraCopies = 0;  // copies of a file under a second path on the volume
    qint64 wastedBytes = 0;  // the bytes those take
    qint64 trackedBytes = 0; // the bytes of every copy with a path

    bool hasWastedDuplicates() const { return extraCopies > 0; }
    // The line under the label: folder, size, when it was seen, and the
    // wasted duplicates when there are any.
    QString subtitle() const;
};

// Every volume, the watched ones first, then by label in character-code
// order, each with its copies' figures.
QCoro::Task<QList<VolumeEntry>> loadVolumeEntries(Database &db);

// "d/M/yyyy" (no leading zeros) of a time in ms, "mai" without one.
QString formatVolumeDate(std::optional<qint64> ms);
// "archive", "backup", "mobile" or "other" for the type code.
QString volumeTypeName(int type);
// The edit dialog's second header line: "{root}  ·  {type}", " (backup)".
QString volumeHeaderLine(const catalogue::Volume &volume);

// What the edit dialog's fields hold when "Salva" is pressed.
struct VolumeForm
{
    QString name;
    QString scanFolder; // as typed
    bool ignored = false;
    bool backup = false;
};

// The scan folder as it is stored: trimmed, and an absolute folder on a
// mounted disk without that disk's mount point (every volume folder is
// stored so); "" stays "".
QString storedScanFolder(const QString &typed);

// Writes the form onto the volume: the trimmed name, the scan folder, the
// two switches, and, when the backup switch is on and the volume had no
// backup folder, its scan folder as backup folder (one it had is kept). A
// connected volume's current folder follows the new scan folder. False,
// and nothing written, for a blank name.
QCoro::Task<bool> saveVolumeForm(volumes::VolumeContext context, catalogue::Volume volume, VolumeForm form);

// Removes the volume's row; the copies recorded on it stay in the
// catalogue.
QCoro::Task<> deleteVolumeRow(volumes::VolumeContext context, qint64 volumeId);

} // namespace ombrisca::safety
