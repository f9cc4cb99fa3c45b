#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include "core/base/async.h"
#include "core/base/database.h"
#include "core/volumes/volume_context.h"

namespace ombrisca::volumes {

inline constexpr auto kMarkerFileName = ".ombrisca";

// Drive serials as the catalogue stores them: upper case, only A–Z and 0–9
// ("1a2b-3c4d" → "1A2B3C4D"); "" means the drive has no usable serial.
QString normalizeSerial(const QString &serial);

// The serial named by the marker file at a drive root, when the marker is a
// JSON object written by this program; none otherwise (no file, unreadable,
// another program's, no serial).
std::optional<QString> readMarkerSerial(const QString &driveRoot);

// Where a stored volume's scan folder (its drive root when it has none) is on
// this machine now; none when it is not there. A volume with a serial is
// found on the mounted drive with that serial; a serial-less one only when
// its stored folder lies on the root filesystem, where no other disk can be
// mounted in its place. `volume` is a whole `volumes` row.
std::optional<QString> currentFolderOf(const sql::Row &volume);

// What an edit of a volume changes; what is not given stays as it is.
struct VolumeEdit
{
    std::optional<QString> label; // trimmed before it is stored
    std::optional<bool> ignored;
    // Makes it a backup volume with this folder: an absolute folder on the
    // disk the volume is connected on now, created when missing.
    std::optional<QString> backupFolder;
    // Makes it an ordinary volume without a backup folder.
    bool clearBackup = false;
};

enum class VolumeEditError { None, UnknownVolume, EmptyLabel, NotAbsolute, NotConnected, OtherDisk, CannotCreate };

struct VolumeEditResult
{
    VolumeEditError error = VolumeEditError::None;
    QString message; // why the edit was refused, in one line
    bool ok() const { return error == VolumeEditError::None; }
};

// Registration of drives and folders as volumes, and the questions about
// them that several subsystems ask. Works on the program state it is given;
// main thread only.
class VolumeRegistry
{
public:
    explicit VolumeRegistry(VolumeContext context) : m_ctx(context) {}

    struct Registration
    {
        QString label;
        QString rootPath; // absolute, with its drive root
        QString scanFrom; // absolute folder to catalogue
        QString serial;
        int type = 0;
        qint64 totalSize = 0;
        qint64 freeSize = 0;
        bool ignored = false;
        std::optional<QString> backupPath; // absolute
        bool isBackup = false;
    };

    // Registers a volume, or refreshes and returns the one that already has
    // this serial. Paths are stored without their drive root. Throws when the
    // catalogue cannot be written, or when two volumes already share the
    // serial (the caller must not guess which one is meant).
    QCoro::Task<qint64> registerVolume(Registration volume);
    // Told when registerVolume() added a backup volume that is not ignored,
    // with its absolute scan folder and type: the program starts its backup.
    std::function<void(qint64 volumeId, QString scanFolder, int type)> backupVolumeRegistered;

    // Writes ".ombrisca" at a drive root unless it already names this
    // program with the same serial; an existing marker's serial, label and
    // creation time are kept. Written to a temporary name and renamed, so a
    // full or pulled disk never keeps half a marker. Failures are logged.
    static void writeVolumeMarker(const QString &rootPath, const QString &serial, const QString &label);

    // The volume whose scan folder holds an absolute path (the longest such
    // folder wins), among volumes that are not ignored; none when no volume
    // holds it.
    QCoro::Task<std::optional<qint64>> volumeIdForPath(QString absolutePath);

    // Applies an edit to a stored volume, all of it or nothing. A backup
    // folder is stored without its drive root, like every volume folder.
    QCoro::Task<VolumeEditResult> editVolume(qint64 volumeId, VolumeEdit edit);

    // Every volume found where it is now (currentFolderOf) is entered in the
    // map of connected volumes: for a process that does not watch drives.
    QCoro::Task<> findConnectedVolumes();

    // Merges volume rows that name the same folder of the same drive (same
    // serial and scan folder): the most recently scanned one stays, the
    // others' copies move to it (a copy it already has is dropped) and their
    // rows go. Each merge is one transaction; an error ends the repair and is
    // logged.
    QCoro::Task<> deduplicateVolumes();

    // Volumes without a serial (folders registered before serials were kept)
    // are found again by looking for their folder on each connected drive.
    QCoro::Task<> reconcileOrphanVolumes(QStringList driveRoots);

private:
    VolumeContext m_ctx;
};

} // namespace ombrisca::volumes
