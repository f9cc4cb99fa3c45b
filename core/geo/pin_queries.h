#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QVariant>

#include <memory>
#include <vector>

#include "core/base/sqlite.h"
#include "core/catalogue/paths.h"
#include "core/geo/photo_pin.h"

// The pin loader's own reading of the catalogue.
namespace ombrisca::geo {

// Which volumes count as "on the profile's drive" when the best copy of a
// file is chosen: those connected now on the drive that holds the user
// profile, and (Windows-style catalogues) those whose stored root begins with
// the profile's drive letter.
struct DrivePreference
{
    QList<qint64> volumeIds;
    QVariant rootPattern; // a LIKE pattern, or null for none

    bool operator==(const DrivePreference &) const = default;
    // Whether both choose the same best copies among copies on these
    // volumes (ascending): a drive that holds none of them makes no
    // difference.
    bool sameFor(const QList<qint64> &volumes, const DrivePreference &other) const;
};
DrivePreference drivePreference(const paths::PathStyle &style, const QString &profileDir,
                                const paths::VolumeRoots &roots);

// A volume as the choice of a file's best copy sees it.
struct CopyVolume
{
    bool backup = false;
    bool profileDrive = false; // its stored root matches the preference's pattern
    int bit = -1; // its place among the volumes in id order, for the first 64; -1 after
    // Shared by every pin of the volume's files.
    std::shared_ptr<const PinFolders> folders;
};
using CopyVolumes = QHash<qint64, CopyVolume>;
// Every volume of the catalogue (few rows).
CopyVolumes readCopyVolumes(sql::Connection &connection, const DrivePreference &preference);

// A copy's rank when a file's best copy is chosen, lower first: on a backup
// volume, on the profile's drive (a volume connected there now, or a stored
// root on it), anywhere else. `volume` is null for a volume not in the
// catalogue.
enum class CopyRank { Backup = 0, ProfileDrive = 1, Other = 2 };
inline CopyRank copyRank(const CopyVolume *volume, bool connectedOnProfileDrive)
{
    if (volume && volume->backup)
        return CopyRank::Backup;
    return connectedOnProfileDrive || (volume && volume->profileDrive) ? CopyRank::ProfileDrive : CopyRank::Other;
}

// Both pin lists from one read of the catalogue: every file with a position
// (not exactly (0, 0)), and every file without a live copy in a download
// folder (with its position, or NaN), each newest first. The best copy of a
// file is a copy on a volume with a path (live copies only in the position
// list): backup volumes first, then volumes on the profile's drive, then
// any. A file's copies count each volume once and all phone copies together
// once.
//
// Pins are never changed once made, so one read may hand on to the next the
// pins it made, by file id: where a file's pin would hold the same values,
// the next read takes that pin instead of making another, and two reads of
// an unchanged catalogue hold one set of pins between them.
//
// The pins a read makes lie side by side in one block of its own, which
// lives as long as any of them: a pin costs no allocation and no reference
// count of its own. A pin taken on keeps its block alive, so a block may
// outlive most of its pins; where the blocks a read keeps alive hold more
// than twice the pins it uses, or are many, the next read makes every pin
// in its own block (a copy shares the texts of the pin it copies) and the
// old blocks go.
struct PinsByFile
{
    std::vector<qint64> fileIds; // ascending
    std::vector<PinRef> gps; // by the place of the id; null where the list has none
    std::vector<PinRef> recent;
    // The blocks the pins of this read lie in, with the number of pins each holds.
    struct Block
    {
        std::shared_ptr<const void> owner;
        qint64 pins = 0;
    };
    std::vector<Block> blocks;
    // The pins these blocks hold against the pins this read uses.
    qint64 heldPins = 0;
    qint64 usedPins = 0;
    // How many bytes the texts of the read's files and the paths of its
    // copies took, to size the next read's buffers at once.
    qsizetype textBytes = 0;
    qsizetype pathBytes = 0;

    // Whether the next read should make its own copy of every pin rather
    // than keep these blocks alive.
    bool sparse() const { return heldPins > 2 * usedPins + 4096 || blocks.size() > 32; }
};
struct PinLists
{
    Pins gps;
    Pins recent;
    qint64 totalFiles = 0; // every file read, with a position or not
    QByteArray records;    // the map's records of gps (filled by the reload)
    // The volumes whose copies were ranked to choose best copies, ascending.
    QList<qint64> rankedVolumes;
    std::shared_ptr<const PinsByFile> byFile;
};
PinLists loadPinLists(sql::Connection &connection, const DrivePreference &preference,
                      const PinsByFile *previous = nullptr);

} // namespace ombrisca::geo
