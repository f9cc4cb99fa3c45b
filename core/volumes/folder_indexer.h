#pragma once

#include <QString>

#include <optional>

#include "core/base/async.h"
#include "core/catalogue/records.h"
#include "core/volumes/volume_context.h"
#include "core/volumes/volume_scan.h"

namespace ombrisca {
class UserPrompts;
}

namespace ombrisca::volumes {

class VolumeRegistry;

// Adding a folder the user chose as a volume of its own, and cataloguing
// it at once; no file is copied. The window asks through its prompts; the
// command line names the folder itself. Both register through
// registerFolder(). Main thread only.
class FolderIndexer
{
public:
    FolderIndexer(VolumeContext context, VolumeRegistry &registry, VolumeScanner &scanner)
        : m_ctx(context), m_registry(registry), m_scanner(scanner)
    {
    }

    void setPrompts(UserPrompts *prompts) { m_prompts = prompts; }

    // The whole flow: without a starting folder the introduction first;
    // the folder picker (opening at `initialDirectory`); then either the
    // name of the new volume, its registration and its first scan, or, for
    // a folder that is a volume already, the question whether to scan it
    // again. `knownSerial` is the serial of the drive the user was offered
    // (its existing row, if any, is reused). Any dialog cancelled: nothing
    // changes.
    QCoro::Task<> indexFolder(std::optional<QString> initialDirectory = std::nullopt,
                              std::optional<QString> knownSerial = std::nullopt);

    // The volume whose scan folder, on the drive it is connected on now, is
    // `folder` (an absolute path); none when no connected volume has it.
    QCoro::Task<std::optional<catalogue::Volume>> indexedVolumeOf(QString folder);

    // Registers an absolute folder as an archive volume labelled `label`:
    // its drive root as root, the drive's sizes. The serial is `knownSerial`
    // when given; otherwise the drive's own, unless a volume already names
    // that drive (then none), so that the folder is found again when its
    // disk comes back at another mount point. Returns the volume's id.
    QCoro::Task<qint64> registerFolder(QString folder, QString label,
                                       std::optional<QString> knownSerial = std::nullopt);

    // A folder's default volume name: its last non-empty component (the
    // folder itself for a filesystem's top).
    static QString defaultNameOf(const QString &folder);

private:
    QCoro::Task<> scan(qint64 volumeId, QString folder, int type);

    VolumeContext m_ctx;
    VolumeRegistry &m_registry;
    VolumeScanner &m_scanner;
    UserPrompts *m_prompts = nullptr;
};

} // namespace ombrisca::volumes
