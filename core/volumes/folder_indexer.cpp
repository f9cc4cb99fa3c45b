/*
 * Turns a folder picked by the user into an archive volume and catalogues it straight away.
 * indexFolder() runs the dialogs, then either rescans a folder that indexedVolumeOf() finds to be
 * a connected volume already, or hands it to registerFolder() and scans the id it gets back. Paths
 * go through cleanFolder() before they are compared or stored, so different spellings of one
 * folder match. Control can return to the event loop at a co_await, so the flow looks at
 * m_ctx.life again after a dialog before going on.
 */
#include "core/volumes/folder_indexer.h"

#include <QDir>
#include <QFileInfo>

#include "core/base/log_service.h"
#include "core/catalogue/codes.h"
#include "core/catalogue/paths.h"
#include "core/platform/platform.h"
#include "core/volumes/user_prompts.h"
#include "core/volumes/volume_queries.h"
#include "core/volumes/volume_registry.h"

namespace ombrisca::volumes {

namespace {

// Relative paths are resolved against the current directory, and `..`, doubled and trailing
// slashes go: `/mnt/a/../b/` becomes `/mnt/b`. Symbolic links are not followed, so a link and its
// target count as two folders.
QString cleanFolder(const QString &folder)
{
    return QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
}

} // namespace

QString FolderIndexer::defaultNameOf(const QString &folder)
{
    // Empty parts are skipped, so `/mnt/Foto/` gives `Foto` despite its last slash; `/` leaves no
    // part and is returned whole.
    const QStringList parts = QDir::fromNativeSeparators(folder).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return parts.isEmpty() ? folder : parts.last();
}

QCoro::Task<std::optional<catalogue::Volume>> FolderIndexer::indexedVolumeOf(QString folder)
{
    const paths::PathStyle style = platform::current().pathStyle();
    const Qt::CaseSensitivity cs = style.isWindows() ? Qt::CaseInsensitive : Qt::CaseSensitive;
    const QString wanted = cleanFolder(folder);
    // The stored scan folder has no drive root, so the same text names a
    // folder on every disk: only where the volume is connected now says
    // which one it is.
    for (const sql::Row &row : co_await volume_queries::allVolumes(*m_ctx.stores.db())) {
        const auto volume = catalogue::Volume::fromRow(row);
        const auto where = m_ctx.roots.constFind(volume.id);
        if (where == m_ctx.roots.cend() || where->folder.isEmpty())
            continue;
        if (QString::compare(cleanFolder(where->folder), wanted, cs) == 0)
            co_return volume;
    }
    co_return std::nullopt;
}

QCoro::Task<qint64> FolderIndexer::registerFolder(QString folder, QString label, std::optional<QString> knownSerial)
{
    const platform::Platform &os = platform::current();
    folder = cleanFolder(folder);
    const QString root = os.driveRootOf(folder);
    // Sizes and identity of the drive, read off the event loop: a network
    // mount can take its time.
    const auto details = co_await async::runPure([root]() { return platform::current().driveDetails(root); });
    QString serial = knownSerial.value_or(QString());
    // A serial that was passed in, even an empty one, skips this lookup. Otherwise the first
    // folder indexed on a disk takes the disk's serial, and a second one finds a volume holding it
    // and is registered with none.
    if (!knownSerial && !root.isEmpty()) {
        // In the form the drive watcher looks it up by.
        const QString normalized = details ? normalizeSerial(details->serial) : QString();
        if (!normalized.isEmpty()
            && (co_await volume_queries::volumesWithSerial(*m_ctx.stores.db(), normalized, false)).isEmpty())
            serial = normalized;
    }
    // A drive whose details could not be read is still registered, with both sizes 0.
    co_return co_await m_registry.registerVolume({.label = label,
                                                  .rootPath = root.isEmpty() ? QStringLiteral("/") : root,
                                                  .scanFrom = folder,
                                                  .serial = serial,
                                                  .type = codes::VolumeType::Archive,
                                                  .totalSize = details ? details->totalBytes : 0,
                                                  .freeSize = details ? details->freeBytes : 0});
}

QCoro::Task<> FolderIndexer::scan(qint64 volumeId, QString folder, int type)
{
    co_await m_scanner.beginScans();
    ScanTotals totals;
    totals.add(co_await m_scanner.scanVolumeFiles(volumeId, folder, type, true, false, true));
    co_await m_scanner.endScans(totals);
}

QCoro::Task<> FolderIndexer::indexFolder(std::optional<QString> initialDirectory, std::optional<QString> knownSerial)
{
    if (!m_prompts || !m_ctx.life.alive())
        co_return;
    if (!initialDirectory && !co_await m_prompts->askIndexIntroduction())
        co_return;
    if (!m_ctx.life.alive())
        co_return;
    const auto chosen = co_await m_prompts->chooseFolder(initialDirectory.value_or(QString()));
    if (!chosen || chosen->isEmpty() || !m_ctx.life.alive())
        co_return;
    const QString folder = cleanFolder(*chosen);
    if (!QFileInfo(folder).isDir()) {
        LogService::write(QStringLiteral("[Indicizza] %1 non è una cartella: niente da indicizzare").arg(folder));
        co_return;
    }
    const QString defaultName = defaultNameOf(folder);

    if (const auto known = co_await indexedVolumeOf(folder)) {
        if (!co_await m_prompts->askRescanIndexedFolder(folder, known->label) || !m_ctx.life.alive())
            co_return;
        // The stored type is passed on instead of Archive, since the folder may belong to a volume
        // of another kind.
        co_await scan(known->id, folder, known->type);
        co_return;
    }
    const auto typed = co_await m_prompts->askVolumeName(folder, defaultName);
    if (!typed || !m_ctx.life.alive())
        co_return;
    // A cancelled dialog has already ended the flow above; a name made of spaces alone falls back
    // to the folder's own name.
    const QString label = typed->trimmed().isEmpty() ? defaultName : typed->trimmed();
    // The serial names the drive the user was offered: a folder picked on
    // another drive must not take it.
    const platform::Platform &os = platform::current();
    // Offered `/mnt/a` but picked `/mnt/b/Foto`: the roots differ, the serial is dropped, and
    // registerFolder() then looks up the picked drive's own. This has to happen before the
    // registration, which takes a given serial unchecked.
    if (knownSerial && initialDirectory && os.driveRootOf(folder) != os.driveRootOf(cleanFolder(*initialDirectory)))
        knownSerial.reset();
    const qint64 id = co_await registerFolder(folder, label, knownSerial);
    // If life has ended meanwhile, the new volume stays registered and only its first scan is left
    // out.
    if (m_ctx.life.alive())
        co_await scan(id, folder, codes::VolumeType::Archive);
}

} // namespace ombrisca::volumes
