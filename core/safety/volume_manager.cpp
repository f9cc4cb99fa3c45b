/*
 * Turns volume rows and copy figures into the entries and text lines shown for each volume, and
 * writes edits and deletions back. Loading joins two queries by volume id, then orders the result.
 * Both writing functions change the database first and then the in-memory roots, so a statement
 * that throws leaves the roots as they were. The volume id is the key shared by the rows, the
 * figures and the roots.
 */
#include "core/safety/volume_manager.h"

#include <QDateTime>

#include <algorithm>

#include "core/base/format.h"
#include "core/base/i18n.h"
#include "core/base/log_service.h"
#include "core/catalogue/codes.h"
#include "core/catalogue/paths.h"
#include "core/platform/platform.h"
#include "core/safety/volume_manager_queries.h"
#include "core/volumes/volume_queries.h"

namespace ombrisca::safety {

QString formatVolumeDate(std::optional<qint64> ms)
{
    if (!ms)
        return QStringLiteral("mai");
    // Converted in the machine's local time zone, so one stored value can read as neighbouring
    // days on two machines.
    return QDateTime::fromMSecsSinceEpoch(*ms).toString(QStringLiteral("d/M/yyyy"));
}

QString volumeTypeName(int type)
{
    switch (type) {
    case codes::VolumeType::Archive:
        return QStringLiteral("archive");
    case codes::VolumeType::Backup:
        return QStringLiteral("backup");
    case codes::VolumeType::Mobile:
        return QStringLiteral("mobile");
    default:
        return QStringLiteral("other");
    }
}

QString volumeHeaderLine(const catalogue::Volume &volume)
{
    return QStringLiteral("%1  ·  %2%3")
        .arg(argText(volume.rootPath), volumeTypeName(volume.type),
             volume.isBackup ? QStringLiteral(" (backup)") : QString());
}

QString VolumeEntry::subtitle() const
{
    QString text = volume.scanFrom.value_or(volume.rootPath);
    if (volume.totalSize)
        text += QStringLiteral(" · ") + formatSize(volume.totalSize);
    text += QStringLiteral(" · ");
    text += volume.lastSeen ? QStringLiteral("Visto %1").arg(formatVolumeDate(volume.lastSeen))
                            : QStringLiteral("Mai visto");
    if (hasWastedDuplicates()) {
        QString wasted = formatSize(wastedBytes);
        // The share is left out when nothing is tracked, which avoids a division by zero. With 50
        // wasted bytes out of 400 tracked, this appends ", 12.5%".
        if (trackedBytes > 0)
            wasted += QStringLiteral(", %1%").arg(double(wastedBytes) / double(trackedBytes) * 100.0, 0, 'f', 1);
        text += tr2(" · ⚠ %1 doppioni sprecati (%2)", " · ⚠ %1 wasted duplicates (%2)")
                    .arg(argText(extraCopies), wasted);
    }
    return text;
}

QCoro::Task<QList<VolumeEntry>> loadVolumeEntries(Database &db)
{
    const sql::Rows rows = co_await volumes::volume_queries::allVolumes(db);
    const auto figures = co_await volume_manager_queries::copyFigures(db);
    QList<VolumeEntry> entries;
    for (const sql::Row &row : rows) {
        VolumeEntry entry{catalogue::Volume::fromRow(row)};
        // A volume without any copy that has a path is absent from the figures; its entry then
        // keeps the zeros it was built with.
        const auto found = figures.constFind(entry.volume.id);
        if (found != figures.cend()) {
            entry.extraCopies = found->extraCopies;
            entry.wastedBytes = found->wastedBytes;
            entry.trackedBytes = found->trackedBytes;
        }
        entries << entry;
    }
    // Being stable, the sort leaves volumes with the same label and the same ignored flag in the
    // order the query gave them.
    std::stable_sort(entries.begin(), entries.end(), [](const VolumeEntry &a, const VolumeEntry &b) {
        if (a.volume.ignored != b.volume.ignored)
            return !a.volume.ignored;
        return QString::compare(a.volume.label, b.volume.label, Qt::CaseSensitive) < 0;
    });
    co_return entries;
}

QString storedScanFolder(const QString &typed)
{
    const QString text = typed.trimmed();
    const paths::PathStyle style = platform::current().pathStyle();
    // Text that is not an absolute path in the platform's style is kept as typed, apart from the
    // trimming.
    if (text.isEmpty() || !paths::isAbsolutePath(style, text))
        return text;
    return paths::stripDrive(style, text);
}

QCoro::Task<bool> saveVolumeForm(volumes::VolumeContext context, catalogue::Volume volume, VolumeForm form)
{
    const QString label = form.name.trimmed();
    if (label.isEmpty())
        co_return false;
    const QString scanFrom = storedScanFolder(form.scanFolder);
    const bool hadBackupPath = volume.backupPath && !volume.backupPath->isEmpty();
    // Three cases: a backup switched on with no folder yet takes the new scan folder; otherwise a
    // stored value is written back, even with the switch off; otherwise null. An empty stored
    // folder counts as none, so "" with the switch on is replaced.
    const QVariant backupPath = form.backup && !hadBackupPath ? QVariant(scanFrom)
                                : volume.backupPath         ? QVariant(*volume.backupPath)
                                                            : QVariant();
    co_await volumes::volume_queries::saveEditedVolume(*context.stores.db(), volume.id, label, scanFrom, form.ignored,
                                                       form.backup, backupPath);
    // Connected: its files are now looked for under the new folder.
    const auto where = context.roots.find(volume.id);
    // Looked up only after the write has finished, since an iterator taken earlier might not
    // outlive the suspension. A volume without an entry in the roots needs nothing more. An empty
    // scan folder means the drive root, which also serves when the path cannot be resolved.
    if (where != context.roots.end()) {
        const paths::PathStyle style = platform::current().pathStyle();
        where->folder = scanFrom.isEmpty() ? where->driveRoot
                                           : paths::volAbs(style, context.roots, volume.id, scanFrom)
                                                 .value_or(where->driveRoot);
    }
    LogService::write(QStringLiteral("[Volume] Modificato %1 (id=%2): scan_from=\"%3\" ignored=%4 isBackup=%5")
                          .arg(argText(label), argText(volume.id), argText(scanFrom),
                               argText(form.ignored ? "true" : "false"), argText(form.backup ? "true" : "false")));
    co_return true;
}

QCoro::Task<> deleteVolumeRow(volumes::VolumeContext context, qint64 volumeId)
{
    co_await context.stores.db()->transaction(
        [volumeId](sql::Connection &c) { volumes::volume_queries::deleteVolume(c, volumeId); });
    // Reached only once the transaction has succeeded; if it throws, the volume keeps its root.
    context.roots.remove(volumeId);
    LogService::write(QStringLiteral("[Volume] Eliminato il volume %1 (le sue copie restano nel catalogo)").arg(volumeId));
}

} // namespace ombrisca::safety
