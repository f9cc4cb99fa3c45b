/*
 * Turns drives and folders into catalogue rows and keeps the shared map of connected volumes in
 * step with them. Rows hold paths without their drive root, because a disk can come back under
 * another one; the map joins a volume id to the root and folder valid now. A serial ties a row to
 * its disk, while serial-less rows are matched by folder. The catalogue database must be available
 * before the registry's coroutines run, since they dereference its pointer at once. Those
 * coroutines take strings and structs by value, so their arguments survive each suspension.
 */
#include "core/volumes/volume_registry.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

#include "core/base/atomic_file.h"
#include "core/base/format.h"
#include "core/base/log_service.h"
#include "core/catalogue/catalogue_ops.h"
#include "core/catalogue/paths.h"
#include "core/catalogue/records.h"
#include "core/platform/platform.h"
#include "core/volumes/volume_queries.h"

namespace ombrisca::volumes {

namespace {

// A marker larger than this is not ours.
constexpr qint64 kMarkerMaxBytes = 64 * 1024;

// Gives the marker's JSON object, or none for a file that cannot be opened, is too large, does not
// parse or holds something other than an object, such as an array.
std::optional<QJsonObject> readMarker(const QString &path)
{
    QFile file(path);
    // The size is checked before readAll(), so a huge file of the same name is not loaded into
    // memory.
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMarkerMaxBytes)
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

// On Windows a colon in second place decides: "C:\Foto" passes, "\\server\foto" does not. The
// length test comes first because at(1) needs two characters.
bool isAbsolute(const paths::PathStyle &style, const QString &path)
{
    if (style.isWindows())
        return path.size() >= 2 && path.at(1) == QLatin1Char(':');
    return path.startsWith(QLatin1Char('/'));
}

} // namespace

// Upper-casing comes before the filter, which would otherwise drop lower-case letters. Separators
// and spaces vanish: "wd-12 ab" becomes "WD12AB".
QString normalizeSerial(const QString &serial)
{
    QString out;
    for (const QChar c : serial.toUpper()) {
        if ((c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9')))
            out.append(c);
    }
    return out;
}

// Asks the platform for its drives on each call, so the answer reflects the mounts of this moment
// and not the map of connected volumes.
std::optional<QString> currentFolderOf(const sql::Row &volume)
{
    platform::Platform &os = platform::current();
    const QString scanFrom = volume.stringOr(u"scan_from");
    const QString serial = volume.stringOr(u"serial_number");
    if (!serial.isEmpty()) {
        for (const platform::Drive &drive : os.drives()) {
            const auto details = os.driveDetails(drive.root);
            // Both sides are normalised, so "1a2b-3c4d" and "1A2B3C4D" name the same disk. Drives
            // reporting no serial are skipped.
            if (details && !details->serial.isEmpty() && normalizeSerial(details->serial) == normalizeSerial(serial)) {
                // A scan folder of "/" means the whole drive, and appending it would leave a
                // trailing slash. Otherwise "/mnt/usb" and "/Foto" give "/mnt/usb/Foto". The first
                // drive with the serial settles the answer, even when the folder is missing there.
                const QString folder = scanFrom == QLatin1String("/") ? drive.root : drive.root + scanFrom;
                return QFileInfo(folder).isDir() ? std::optional<QString>(folder) : std::nullopt;
            }
        }
        // Its paths name places on that disk, not on this filesystem: while
        // the disk is away the volume is not connected.
        return std::nullopt;
    }
    // An empty drive root stands for the root filesystem, so a folder on a mounted disk is turned
    // down here.
    if (scanFrom.startsWith(QLatin1Char('/')) && os.driveRootOf(scanFrom).isEmpty() && QFileInfo(scanFrom).isDir())
        return scanFrom;
    return std::nullopt;
}

std::optional<QString> readMarkerSerial(const QString &driveRoot)
{
    // QDir takes an empty path as the current directory, so the root filesystem has to be spelled
    // out.
    const QString root = driveRoot.isEmpty() ? QStringLiteral("/") : driveRoot;
    const auto marker = readMarker(QDir(root).filePath(QLatin1String(kMarkerFileName)));
    if (!marker || marker->value(QStringLiteral("app")).toString() != QLatin1String("ombrisca"))
        return std::nullopt;
    const QJsonValue serial = marker->value(QStringLiteral("serial"));
    if (!serial.isString() || serial.toString().isEmpty())
        return std::nullopt;
    return serial.toString();
}

// Reads the old marker first, both to avoid a needless write and to carry its values over into the
// new one.
void VolumeRegistry::writeVolumeMarker(const QString &rootPath, const QString &serial, const QString &label)
{
    const QString path = QDir(rootPath).filePath(QLatin1String(kMarkerFileName));
    const auto existing = readMarker(path);
    if (existing && existing->value(QStringLiteral("serial")).toString() == serial
        && existing->value(QStringLiteral("app")).toString() == QLatin1String("ombrisca"))
        return;

    QJsonObject marker;
    marker.insert(QStringLiteral("app"), QStringLiteral("ombrisca"));
    // Prefers the value already in the file and uses the fallback only when there was no readable
    // marker or it lacks the key. A marker holding only a serial keeps that serial and gains the
    // given label and the present time. Keys other than the four written here are not carried
    // over.
    const auto kept = [&existing](const char *key, const QJsonValue &fallback) {
        return existing && existing->contains(QLatin1String(key)) ? existing->value(QLatin1String(key)) : fallback;
    };
    marker.insert(QStringLiteral("serial"), kept("serial", serial));
    marker.insert(QStringLiteral("label"), kept("label", label));
    marker.insert(QStringLiteral("created_at"), kept("created_at", QDateTime::currentMSecsSinceEpoch()));

    const QString error = writeFileAtomically(path, QJsonDocument(marker).toJson(QJsonDocument::Compact));
    if (error.isEmpty())
        LogService::write(QStringLiteral("[Volume] Marker .ombrisca scritto su %1 (serial=%2)").arg(rootPath, serial));
    else
        LogService::write(QStringLiteral("[Volume] Impossibile scrivere .ombrisca su %1: %2").arg(rootPath, error));
}

// A known serial takes a short path: only last seen and sizes are updated, and the label, paths
// and flags passed in are not stored. A new volume is inserted first, because the map entry and
// the callback need its id. An empty serial skips the lookup, so such a registration always
// inserts a row.
QCoro::Task<qint64> VolumeRegistry::registerVolume(Registration v)
{
    Database &db = *m_ctx.stores.db();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (!v.serial.isEmpty()) {
        const auto known = co_await volume_queries::volumesWithSerial(db, v.serial, false);
        if (known.size() > 1)
            throw std::runtime_error(
                QStringLiteral("%1 volumi hanno il serial %2").arg(argText(known.size()), argText(v.serial)).toStdString());
        if (known.size() == 1) {
            const qint64 id = known.first().intOr(u"id", 0);
            co_await volume_queries::markSeen(db, id, now, v.totalSize, v.freeSize);
            LogService::write(QStringLiteral("Volume già noto (dedup): %1").arg(v.label));
            co_return id;
        }
    }

    const paths::PathStyle style = platform::current().pathStyle();
    const QString storedRoot = paths::stripDrive(style, v.rootPath);
    const QString storedScan = paths::stripDrive(style, v.scanFrom);
    const QVariant storedBackup = v.backupPath ? QVariant(paths::stripDrive(style, *v.backupPath)) : QVariant();
    // The fields are filled by position in the order of NewVolume. Root, serial and scan folder
    // are all strings, so swapping them would still compile.
    const qint64 id = co_await volume_queries::insertVolume(
        db, {v.label, v.type, storedRoot, v.serial, storedScan, storedBackup, v.ignored, now, v.totalSize, v.freeSize,
             v.isBackup});

    // The volume is where it was just found: connected from now on.
    if (isAbsolute(style, v.rootPath)) {
        // The stored folder is joined to the root again: with root "/mnt/usb" and stored "/Foto"
        // the map gets "/mnt/usb/Foto".
        const QString driveRoot = style.splitDrive(v.rootPath).root;
        m_ctx.roots.insert(id, paths::VolumeRoot{driveRoot, driveRoot + storedScan});
    }
    // The multi-argument arg() replaces all placeholders in one pass, so a label containing "%2"
    // is logged as it is.
    LogService::write(QStringLiteral("Volume registrato: %1 (%2) su %3 id=%4 isBackup=%5")
                          .arg(argText(v.label), argText(v.type), argText(v.rootPath), argText(id),
                               argText(v.isBackup ? QStringLiteral("true") : QStringLiteral("false"))));

    // No marker at the top of the user's own system filesystem: its folders
    // are known by "{serial}-{folder}", and the program must not litter "/".
    const QString profileRoot = platform::current().driveRootOf(platform::current().userProfileDir());
    const bool systemDrive = !style.isWindows() && style.splitDrive(v.rootPath).root == profileRoot;
    // The marker comes after the insert, so a failed insert leaves no file on the disk. A failed
    // marker is only logged and the volume stays registered.
    if (!v.ignored && !v.serial.isEmpty() && !v.rootPath.isEmpty() && !systemDrive)
        writeVolumeMarker(v.rootPath, v.serial, v.label);
    // A new backup disk gets its first backup (after the usual countdown).
    if (!v.ignored && v.isBackup && backupVolumeRegistered)
        backupVolumeRegistered(id, v.scanFrom, v.type);
    co_return id;
}

// Compares paths without their drive roots, as the rows store them. Letter case is ignored on
// Windows only.
QCoro::Task<std::optional<qint64>> VolumeRegistry::volumeIdForPath(QString absolutePath)
{
    const paths::PathStyle style = platform::current().pathStyle();
    const Qt::CaseSensitivity cs = style.isWindows() ? Qt::CaseInsensitive : Qt::CaseSensitive;
    const QString rest = paths::stripDrive(style, absolutePath);
    auto rows = co_await volume_queries::watchedVolumes(*m_ctx.stores.db());
    // Longest folder first, so the first match is the most specific: for "/Foto/2023/a.jpg",
    // "/Foto/2023" (10 characters) is tried before "/Foto" (5). The stable sort keeps id order
    // among equal lengths.
    std::stable_sort(rows.begin(), rows.end(), [](const sql::Row &a, const sql::Row &b) {
        return a.stringOr(u"scan_from").size() > b.stringOr(u"scan_from").size();
    });
    for (const auto &row : rows) {
        if (rest.startsWith(row.stringOr(u"scan_from"), cs))
            co_return row.intOr(u"id", 0);
    }
    co_return std::nullopt;
}

// Works out the complete new state first and writes it in one statement at the end, so each
// refusal returns with the row untouched. Fields not given are filled from the row just read.
QCoro::Task<VolumeEditResult> VolumeRegistry::editVolume(qint64 volumeId, VolumeEdit edit)
{
    using Error = VolumeEditError;
    Database &db = *m_ctx.stores.db();
    const auto row = co_await volume_queries::volumeRow(db, volumeId);
    if (!row)
        co_return VolumeEditResult{Error::UnknownVolume, QStringLiteral("no volume with id %1").arg(volumeId)};
    const catalogue::Volume volume = catalogue::Volume::fromRow(*row);

    // Trimming comes before the test for emptiness, so a label of spaces is refused.
    const QString label = edit.label ? edit.label->trimmed() : volume.label;
    if (label.isEmpty())
        co_return VolumeEditResult{Error::EmptyLabel, QStringLiteral("the label must not be empty")};

    bool isBackup = volume.isBackup;
    QVariant backupPath = volume.backupPath ? QVariant(*volume.backupPath) : QVariant();
    // Clearing runs before the new folder is looked at, so an edit asking for both ends as a
    // backup volume with that folder.
    if (edit.clearBackup) {
        isBackup = false;
        backupPath = QVariant();
    }
    if (edit.backupFolder) {
        const paths::PathStyle style = platform::current().pathStyle();
        // Resolves ".." before the disk check: "/mnt/usb/../altro" becomes "/mnt/altro" and is
        // judged by where it leads.
        const QString folder = style.isWindows() ? *edit.backupFolder : QDir::cleanPath(*edit.backupFolder);
        if (!isAbsolute(style, folder))
            co_return VolumeEditResult{Error::NotAbsolute,
                                       QStringLiteral("the backup folder must be an absolute path: %1").arg(folder)};
        // The stored folder is read back on whatever drive the volume is
        // connected on, so it must lie on that drive.
        const auto root = m_ctx.roots.constFind(volumeId);
        // The iterator points into the shared map. Nothing is awaited between the lookup and its
        // last use, so no other coroutine can change the map meanwhile; keep it that way.
        if (root == m_ctx.roots.cend())
            co_return VolumeEditResult{
                Error::NotConnected,
                QStringLiteral("the disk of volume %1 (%2) is not connected").arg(argText(volumeId), argText(volume.label))};
        const Qt::CaseSensitivity cs = style.isWindows() ? Qt::CaseInsensitive : Qt::CaseSensitive;
        if (style.splitDrive(folder).root.compare(root->driveRoot, cs) != 0)
            co_return VolumeEditResult{Error::OtherDisk,
                                       QStringLiteral("%1 is not on the disk of volume %2 (%3)")
                                           .arg(argText(folder), argText(volumeId),
                                                argText(root->driveRoot.isEmpty() ? QStringLiteral("/")
                                                                                  : root->driveRoot))};
        // The folder is created only after the other checks pass, so an edit they refuse leaves
        // nothing on disk. isDir() also confirms that the result really is a folder.
        if (!QDir().mkpath(folder) || !QFileInfo(folder).isDir())
            co_return VolumeEditResult{Error::CannotCreate, QStringLiteral("cannot create the folder %1").arg(folder)};
        isBackup = true;
        backupPath = paths::stripDrive(style, folder);
    }
    const bool ignored = edit.ignored.value_or(volume.ignored);

    co_await volume_queries::saveVolumeSettings(db, volumeId, label, ignored, isBackup, backupPath);
    LogService::write(QStringLiteral("[Volume] Modificato %1 (id=%2): ignorato=%3 backup=%4 cartella backup=%5")
                          .arg(argText(label), argText(volumeId),
                               ignored ? QStringLiteral("true") : QStringLiteral("false"),
                               isBackup ? QStringLiteral("true") : QStringLiteral("false"),
                               argText(backupPath.toString())));
    co_return VolumeEditResult{};
}

// Only adds or replaces entries; a volume not found now keeps the entry it may already have.
QCoro::Task<> VolumeRegistry::findConnectedVolumes()
{
    const paths::PathStyle style = platform::current().pathStyle();
    for (const sql::Row &row : co_await volume_queries::allVolumes(*m_ctx.stores.db())) {
        if (const auto folder = currentFolderOf(row))
            m_ctx.roots.insert(row.intOr(u"id", 0), paths::volumeRootFor(style, *folder));
    }
}

// Groups the rows by serial and folder, then merges each group into one row. Merges already
// committed stay when a later one fails.
QCoro::Task<> VolumeRegistry::deduplicateVolumes()
{
    Database &db = *m_ctx.stores.db();
    try {
        const auto rows = co_await volume_queries::volumesWithScanFolder(db);
        QHash<QString, QList<sql::Row>> groups;
        // QHash has no dependable order, so the keys are also listed as they first appear.
        QStringList order;
        for (const auto &row : rows) {
            const QString key = row.stringOr(u"serial_number") + QLatin1Char('|') + row.stringOr(u"scan_from");
            if (!groups.contains(key))
                order << key;
            groups[key] << row;
        }
        for (const QString &key : order) {
            QList<sql::Row> group = groups.value(key);
            if (group.size() < 2)
                continue;
            // Newest scan first, and rows never scanned count as 0. Scans at 300, 0 and 500 put
            // the 500 row in front, and the other two are merged into it.
            std::stable_sort(group.begin(), group.end(), [](const sql::Row &a, const sql::Row &b) {
                return a.intOr(u"last_scanned", 0) > b.intOr(u"last_scanned", 0);
            });
            const qint64 kept = group.first().intOr(u"id", 0);
            for (qsizetype i = 1; i < group.size(); ++i) {
                const qint64 dup = group[i].intOr(u"id", 0);
                // The copies move before the row is deleted, and both happen in one transaction,
                // so a failure leaves the duplicate with its copies.
                co_await db.transaction([kept, dup](sql::Connection &c) {
                    catalogue::moveVolumeCopies(c, dup, kept);
                    volume_queries::deleteVolume(c, dup);
                });
                // The map is changed only after the transaction has succeeded; if it throws, the
                // entry stays with its row.
                m_ctx.roots.remove(dup);
                LogService::write(QStringLiteral("Dedup volumi: rimosso %1 (%2)").arg(argText(group[i].stringOr(u"label")),
                                                                                      argText(dup)));
            }
        }
    } catch (const std::exception &e) {
        LogService::write(QStringLiteral("Dedup volumi error: %1").arg(QString::fromUtf8(e.what())));
    }
}

// Tries the drive roots in the order given and enters the first one that has the folder. Volumes
// found nowhere stay out of the map.
QCoro::Task<> VolumeRegistry::reconcileOrphanVolumes(QStringList driveRoots)
{
    const auto rows = co_await volume_queries::watchedVolumes(*m_ctx.stores.db());
    const QChar sep = platform::current().pathStyle().separator();
    for (const auto &row : rows) {
        // Volumes known by a serial are found through their disk.
        if (!row.stringOr(u"serial_number").isEmpty())
            continue;
        const qint64 id = row.intOr(u"id", 0);
        // A volume already connected keeps its place, even if another drive has a folder of the
        // same name.
        if (m_ctx.roots.contains(id))
            continue;
        const QString scanFrom = row.stringOr(u"scan_from");
        for (const QString &root : driveRoots) {
            // Adds a separator only when the stored folder lacks one: "/Foto" and "Foto" under
            // "/mnt/usb" both give "/mnt/usb/Foto".
            const QString candidate = scanFrom.startsWith(sep) ? root + scanFrom : root + sep + scanFrom;
            if (QFileInfo(candidate).isDir()) {
                m_ctx.roots.insert(id, paths::VolumeRoot{root, candidate});
                LogService::write(
                    QStringLiteral("[Volume] Orfano riagganciato: %1 → %2").arg(row.stringOr(u"label"), candidate));
                break;
            }
        }
    }
}

} // namespace ombrisca::volumes
