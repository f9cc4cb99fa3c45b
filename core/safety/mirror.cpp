/*
 * Copies chosen folders to a backup disk with rsync, leaving in place the files that the catalogue
 * records on that disk. MirrorFolders holds the settings: load fills m_settings from the
 * preferences, and the setters change it in memory, save it and emit changed. load has to come
 * first, or a setter would write its nearly empty list over the stored one. mirrorExtraFolders
 * passes the folders one by one to mirrorOne, which works out the destination, lists the source
 * files whose place is taken by a catalogued copy and starts rsync with that list as a filter. The
 * rules in mirrorRsyncArguments and the test in mirrorKeptPaths must agree on which files are
 * mirrored.
 */
#include "core/safety/mirror.h"

#include <QHash>
#include <QSet>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryFile>

#include "core/base/file_names.h"
#include "core/base/format.h"
#include "core/base/log_service.h"
#include "core/catalogue/paths.h"
#include "core/media/external_tool.h"
#include "core/platform/app_paths.h"
#include "core/platform/dir_listing.h"
#include "core/platform/platform.h"
#include "core/safety/mirror_queries.h"

namespace ombrisca::safety {

namespace {

// The settings are stored under these names. A renamed folders key would read as a list never
// written, and load would put the Documents folder in again.
const QString kFoldersKey = QStringLiteral("mirror_folders_json");
const QString kRawKey = QStringLiteral("mirror_raw_folders_json");
const QString kDestinationsKey = QStringLiteral("mirror_dest_override_json");
const QString kIntervalKey = QStringLiteral("mirror_min_interval_days");
const QString kLastRunKey = QStringLiteral("mirror_last_run_at");
// Where rsync keeps a file it was copying when it was stopped, in each
// destination folder, so that nothing cut short ever carries a real name.
const QString kPartialDir = QStringLiteral(".ombrisca-partial");

// One element that is not a string rejects the whole list: ["a", 3] gives nullopt, as do a missing
// text and broken JSON. "[]" is a valid empty list, which is not the same as nullopt.
std::optional<QStringList> stringList(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return std::nullopt;
    QStringList out;
    for (const QJsonValue &v : doc.array()) {
        if (!v.isString())
            return std::nullopt;
        out << v.toString();
    }
    return out;
}

QString jsonText(const QJsonDocument &doc)
{
    return QString::fromUtf8(doc.toJson(QJsonDocument::Compact));
}

// Stops at one character, so that "/" stays the root folder instead of becoming an empty path;
// "/mnt/b//" becomes "/mnt/b".
QString withoutTrailingSeparators(QString path)
{
    while (path.size() > 1 && (path.endsWith(QLatin1Char('/')) || path.endsWith(QLatin1Char('\\'))))
        path.chop(1);
    return path;
}

// The absolute paths of the volume's copies that may lie below
// `destination` (all that do, and a few more). Only those are resolved: a
// backup disk records hundreds of thousands.
QStringList copiesBelow(const QString &destination, const mirror_queries::VolumeCopies &copies,
                        const paths::VolumeRoots &roots, qint64 volumeId)
{
    const auto resolve = [&](const QString &path) {
        return paths::resolvePinPath(roots, path, copies.scanFrom, copies.rootPath, volumeId);
    };
    // A stored path is the copy's path below the volume's folder, or the
    // whole path: one below the destination names the destination's last
    // folder, unless the volume's folder itself lies in the destination.
    if (copies.paths.isEmpty())
        return {};
    // A made-up file is resolved to learn the volume's folder: if "x" becomes "/mnt/b/x", cutting
    // off the last two characters leaves "/mnt/b".
    const QString probe = QStringLiteral("x");
    const QString resolvedProbe = resolve(probe);
    // Without the volume's folder no copy can be told from the others: the
    // folder is not mirrored rather than mirrored over them.
    if (!resolvedProbe.endsWith(QLatin1Char('/') + probe))
        throw std::runtime_error("the backup volume's folder is unknown: its copies cannot be left alone");
    const QString volumeFolder = resolvedProbe.chopped(probe.size() + 1);
    const QString top = withoutTrailingSeparators(destination);
    // In this case every copy on the volume lies below the destination, though its stored path
    // need not say so: with the volume's folder at "/mnt/b/Docs", the copy "a.txt" never mentions
    // "Docs".
    const bool folderInside = volumeFolder.compare(top, Qt::CaseInsensitive) == 0
                              || volumeFolder.startsWith(top + QLatin1Char('/'), Qt::CaseInsensitive);
    const QString name = mirrorFolderName(top);
    QStringList out;
    for (const QString &path : copies.paths) {
        // A cheap test on the stored text, made to let through too many rather than too few. For
        // "Docs" it also accepts "old/MyDocs/a.txt", which mirrorKeptPaths drops later when it
        // compares the full prefix.
        if (folderInside || path.contains(name, Qt::CaseInsensitive))
            out << resolve(path);
    }
    return out;
}

} // namespace

// Left out of a mirror unless the folder is marked for full backup. Entries must be lower case and
// without the dot: mirrorKeptPaths lowers a file's extension before it looks it up here, and
// mirrorRsyncArguments puts "*." in front.
const QStringList &mirrorExcludedExtensions()
{
    static const QStringList extensions = {
        // photos and raw images
        QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("jfif"), QStringLiteral("jps"),
        QStringLiteral("jp2"), QStringLiteral("j2k"), QStringLiteral("jpf"), QStringLiteral("jpx"),
        QStringLiteral("png"), QStringLiteral("heic"), QStringLiteral("heif"), QStringLiteral("gif"),
        QStringLiteral("webp"), QStringLiteral("tiff"), QStringLiteral("tif"), QStringLiteral("bmp"),
        QStringLiteral("avif"), QStringLiteral("cr2"), QStringLiteral("cr3"), QStringLiteral("crw"),
        QStringLiteral("nef"), QStringLiteral("nrw"), QStringLiteral("arw"), QStringLiteral("srf"),
        QStringLiteral("sr2"), QStringLiteral("dng"), QStringLiteral("raf"), QStringLiteral("orf"),
        QStringLiteral("rw2"), QStringLiteral("pef"), QStringLiteral("ptx"), QStringLiteral("srw"),
        QStringLiteral("x3f"), QStringLiteral("raw"), QStringLiteral("rwl"), QStringLiteral("dcr"),
        QStringLiteral("kdc"), QStringLiteral("mrw"), QStringLiteral("3fr"), QStringLiteral("fff"),
        QStringLiteral("iiq"), QStringLiteral("erf"),
        // videos
        QStringLiteral("mp4"), QStringLiteral("mov"), QStringLiteral("avi"), QStringLiteral("mkv"),
        QStringLiteral("m4v"), QStringLiteral("wmv"), QStringLiteral("flv"), QStringLiteral("3gp"),
        QStringLiteral("ts"),
        // audio
        QStringLiteral("mp3"), QStringLiteral("m4a"), QStringLiteral("opus"), QStringLiteral("ogg"),
        QStringLiteral("wav"), QStringLiteral("aac"), QStringLiteral("flac"),
        // documents
        QStringLiteral("pdf"),
    };
    return extensions;
}

// These are left out of full backups too. mirrorKeptPaths tests the same two prefixes by hand, so
// a pattern added here needs its counterpart there.
const QStringList &mirrorLockPatterns()
{
    static const QStringList patterns = {QStringLiteral("~$*"), QStringLiteral(".~*")};
    return patterns;
}

// rsync matches patterns with regard to case, so each letter becomes a set of both its forms:
// "*.3fr" turns into "*.3[fF][rR]". Characters with a single form, the wildcards among them, pass
// unchanged.
QString caseFreePattern(const QString &pattern)
{
    QString out;
    for (const QChar c : pattern) {
        const QChar lower = c.toLower();
        const QChar upper = c.toUpper();
        if (lower != upper)
            out += QLatin1Char('[') + lower + upper + QLatin1Char(']');
        else
            out += c;
    }
    return out;
}

// Splits at both kinds of separator and skips empty parts, so "/home/u/Docs/" gives "Docs". A root
// folder has no parts and gives an empty name.
QString mirrorFolderName(const QString &folder)
{
    const QStringList parts = folder.split(QRegularExpression(QStringLiteral("[/\\\\]")), Qt::SkipEmptyParts);
    return parts.isEmpty() ? QString() : parts.last();
}

// A blank destination falls back to the folder's own name. With the backup folder "/mnt/b/" and
// the source "/home/u/Docs", a blank one gives "/mnt/b/Docs" and "work\2024" gives
// "/mnt/b/work/2024". The result is nullopt when no part is left, as for the source "/" without a
// destination.
std::optional<QString> mirrorDestination(const QString &backupFolder, const QString &folder, const QString &destination)
{
    const QString base = withoutTrailingSeparators(backupFolder);
    QString below = destination.trimmed().isEmpty() ? mirrorFolderName(folder) : destination.trimmed();
    below.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QStringList parts = below.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return std::nullopt;
    // A ".." would lead out of the backup folder, and a "." alone would name the backup folder
    // itself.
    for (const QString &part : parts) {
        if (part == QLatin1String(".") || part == QLatin1String(".."))
            return std::nullopt;
    }
    // The root's own slash is dropped here, or the result would start with two.
    return (base == QLatin1String("/") ? QString() : base) + QLatin1Char('/') + parts.join(QLatin1Char('/'));
}

QStringList mirrorRsyncArguments(const QString &folder, const QString &destination, bool full, const QString &logFile,
                                 const QString &keepFilter)
{
    QStringList args{
        QStringLiteral("--recursive"),
        // Times kept, so that the next run knows a file it copied as the same.
        QStringLiteral("--times"),
        // Backup disks are often FAT, whose times are good to 2 seconds.
        QStringLiteral("--modify-window=1"),
        // A file whose copy on the backup is as new or newer is left alone.
        QStringLiteral("--update"),
        QStringLiteral("--partial-dir=") + kPartialDir,
        QStringLiteral("--log-file=") + logFile,
        // Only the failures in the log, not a line per file.
        QStringLiteral("--log-file-format="),
    };
    // Before anything else: a folder kept out is not walked either.
    if (!keepFilter.isEmpty())
        args << QStringLiteral("--from0") << QStringLiteral("--exclude-from=") + keepFilter;
    // Every folder is walked; the patterns below leave out files only.
    args << QStringLiteral("--include=*/");
    QStringList patterns;
    if (!full) {
        for (const QString &ext : mirrorExcludedExtensions())
            patterns << QStringLiteral("*.") + ext;
    }
    patterns << mirrorLockPatterns();
    for (const QString &pattern : patterns)
        args << QStringLiteral("--exclude=") + caseFreePattern(pattern);
    // "--" ends the options: a folder whose name starts with "-" is a folder.
    args << QStringLiteral("--") << withoutTrailingSeparators(folder) + QLatin1Char('/')
         << withoutTrailingSeparators(destination) + QLatin1Char('/');
    return args;
}

// Returns the paths, relative to the source folder, that rsync has to leave out because a
// catalogued copy holds their place. With the destination "/b/Docs", the copy "/b/Docs/A/x.txt"
// gives the place "a/x.txt" and the way "a"; a source file "a/X.TXT" then matches and is returned
// in its own spelling, which the case-sensitive rsync filter needs.
QStringList mirrorKeptPaths(const QString &folder, const QString &destination, const QStringList &copies, bool full)
{
    // The places of the copies below the destination, and the folders on
    // the way to them (only those need walking).
    const QString below = withoutTrailingSeparators(destination) + QLatin1Char('/');
    QSet<QString> places;
    QSet<QString> ways;
    for (const QString &copy : copies) {
        // Copies elsewhere on the volume are dropped here, since copiesBelow hands over some of
        // them. The size test also skips a path equal to the prefix, whose key would be empty.
        if (copy.size() <= below.size() || !copy.startsWith(below, Qt::CaseInsensitive))
            continue;
        // Both sides are compared in lower case, because on a disk that ignores case "A.txt" would
        // land on a copy named "a.txt".
        const QString key = copy.mid(below.size()).toLower();
        places.insert(key);
        // Each slash ends one folder on the way: "a/b/c.txt" adds "a" and then "a/b".
        for (qsizetype slash = key.indexOf(QLatin1Char('/')); slash > 0;
             slash = key.indexOf(QLatin1Char('/'), slash + 1))
            ways.insert(key.left(slash));
    }
    QStringList kept;
    // With no copy to protect, the source folder is not read at all.
    if (places.isEmpty())
        return kept;
    QSet<QString> leftOut;
    if (!full) {
        for (const QString &ext : mirrorExcludedExtensions())
            leftOut.insert(ext);
    }
    // Files that the rsync patterns leave out anyway need no entry in the list, and would also
    // inflate the number that mirrorOne logs. A name without a dot has no extension and counts as
    // mirrored.
    const auto mirrored = [&leftOut](const QString &name) {
        if (name.startsWith(QLatin1String("~$")) || name.startsWith(QLatin1String(".~")))
            return false;
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        return dot < 0 || !leftOut.contains(name.mid(dot + 1).toLower());
    };
    const QString top = withoutTrailingSeparators(folder);
    // Folders still to be read, relative to the source; the empty string stands for the source
    // folder itself. Only folders found in ways are added, so the walk does not enter branches
    // without copies.
    QStringList pending{QString()};
    while (!pending.isEmpty()) {
        const QString rel = pending.takeLast();
        const platform::DirListing listing =
            platform::listDirectory(rel.isEmpty() ? top : top + QLatin1Char('/') + rel);
        for (const platform::DirEntry &entry : listing.entries) {
            const QString path = rel.isEmpty() ? entry.name : rel + QLatin1Char('/') + entry.name;
            const QString key = path.toLower();
            if (entry.kind == platform::DirEntry::Kind::File) {
                if (places.contains(key) && mirrored(entry.name))
                    kept << path;
            } else if (entry.kind == platform::DirEntry::Kind::Dir) {
                // rsync makes way for a folder by removing the file there.
                if (places.contains(key))
                    kept << path;
                else if (ways.contains(key))
                    pending << path;
            }
        }
    }
    // Sorted so that the list does not depend on the order in which the folders were read.
    kept.sort();
    return kept;
}

// Builds the content for --exclude-from together with --from0: each entry ends with a NUL, so a
// name may even contain a line break. The leading slash ties the entry to the top of the source;
// without it "/a.txt" would also keep out "sub/a.txt".
QByteArray mirrorKeepFilter(const QStringList &paths)
{
    QByteArray out;
    for (const QString &path : paths) {
        const QByteArray name = encodeFileName(path);
        // rsync matches a pattern with a wildcard in it as a pattern, where
        // a backslash makes the next character plain, and any other as it is.
        const bool wild = name.contains('*') || name.contains('?') || name.contains('[');
        out += '/';
        for (const char c : name) {
            // "a[1].txt" becomes "/a\[1].txt". In a name without wildcards a backslash stays
            // single, since rsync would take a doubled one literally and miss the file.
            if (wild && (c == '*' || c == '?' || c == '[' || c == '\\'))
                out += '\\';
            out += c;
        }
        out += '\0';
    }
    return out;
}

// rsync ends with 24 when source files vanished between listing and copying, which is normal for a
// folder in use. Other codes above 0, such as 23 for a partial transfer, count as failures.
bool mirrorSucceeded(int exitCode)
{
    return exitCode == 0 || exitCode == 24;
}

// Works by elimination: after the time stamp is cut off, each line that is not blank and does not
// begin with a known progress note is returned as an error. Lines without a stamp pass through the
// same way, so rsync's error output can be given here too.
QStringList mirrorErrorLines(const QByteArray &log)
{
    // "2027/01/02 10:42:51 [22961] message"
    static const QRegularExpression stamp(QStringLiteral("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \\[\\d+\\] "));
    static const QStringList notes = {QStringLiteral("building file list"), QStringLiteral("sent "),
                                      QStringLiteral("total size"), QStringLiteral("receiving "),
                                      QStringLiteral("created directory"), QStringLiteral("done")};
    QStringList out;
    for (const QString &raw : QString::fromUtf8(log).split(QLatin1Char('\n'))) {
        QString line = raw;
        line.remove(stamp);
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        bool note = false;
        for (const QString &n : notes)
            note = note || line.startsWith(n);
        if (!note)
            out << line;
    }
    return out;
}

// For the root "/mnt/b", "/mnt/b/work/2024" gives "work/2024", and the root itself gives an empty
// string, which mirrorDestination reads as no choice. A path outside gives nullopt.
std::optional<QString> destinationBelow(const QString &root, const QString &picked)
{
    const QString base = withoutTrailingSeparators(QDir::cleanPath(root));
    const QString chosen = withoutTrailingSeparators(QDir::cleanPath(picked));
    if (chosen == base)
        return QString();
    // The slash at the end keeps a neighbour such as "/mnt/bx" from passing as a folder below
    // "/mnt/b".
    const QString prefix = base == QLatin1String("/") ? base : base + QLatin1Char('/');
    if (!chosen.startsWith(prefix))
        return std::nullopt;
    return chosen.mid(prefix.size());
}

// The clock is a callable member; the interval check and the time stamp of a run both read it, so
// they must stay on the same scale of milliseconds.
MirrorFolders::MirrorFolders(volumes::VolumeContext context, QObject *parent)
    : QObject(parent), now([]() { return QDateTime::currentMSecsSinceEpoch(); }), m_ctx(context)
{
}

QCoro::Task<> MirrorFolders::load()
{
    DbPrefs *prefs = m_ctx.stores.prefs();
    if (!prefs)
        co_return;
    // Read into a local first and assigned in one step below, so that code running while a read is
    // awaited does not see settings half loaded. A value that is missing or unreadable leaves its
    // default in place.
    MirrorSettings s;
    const std::optional<QString> foldersText = co_await prefs->getString(kFoldersKey);
    if (const auto folders = stringList(foldersText))
        s.folders = *folders;
    if (const auto raw = stringList(co_await prefs->getString(kRawKey)))
        s.rawFolders = QSet<QString>(raw->cbegin(), raw->cend());
    if (const auto text = co_await prefs->getString(kDestinationsKey)) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8(), &error);
        if (error.error == QJsonParseError::NoError && doc.isObject()) {
            const QJsonObject object = doc.object();
            for (auto it = object.begin(); it != object.end(); ++it) {
                // Unlike the two lists, a bad entry here is skipped by itself and the other
                // destinations are kept.
                if (it.value().isString())
                    s.destinations.insert(it.key(), it.value().toString());
            }
        }
    }
    if (const auto days = co_await prefs->getInt(kIntervalKey); days && *days >= 0)
        s.minIntervalDays = int(*days);
    if (const auto last = co_await prefs->getInt(kLastRunKey))
        s.lastRunAt = *last;
    m_settings = s;
    // The Documents folder the first time. A list the user emptied stays
    // empty: only a list never written (or blank) takes the default.
    if (!foldersText || foldersText->trimmed().isEmpty()) {
        const QString documents = platform::current().userFolder(platform::UserFolder::Documents);
        // A Documents folder that does not exist is not stored, so the text stays unwritten and
        // the next load tries again.
        if (!documents.isEmpty() && QFileInfo(documents).isDir()) {
            m_settings.folders = {documents};
            co_await saveFolders();
            LogService::write(QStringLiteral("[Mirror] default: Documents aggiunto automaticamente (%1)").arg(documents));
        }
    }
    Q_EMIT changed();
}

// An emptied list is written as "[]", which is how load tells it from one never written.
QCoro::Task<> MirrorFolders::saveFolders()
{
    if (DbPrefs *prefs = m_ctx.stores.prefs())
        co_await prefs->setString(kFoldersKey, jsonText(QJsonDocument(QJsonArray::fromStringList(m_settings.folders))));
}

QCoro::Task<> MirrorFolders::saveRawFolders()
{
    QStringList raw(m_settings.rawFolders.cbegin(), m_settings.rawFolders.cend());
    // A QSet has no fixed order; sorting makes the same set give the same text.
    raw.sort();
    if (DbPrefs *prefs = m_ctx.stores.prefs())
        co_await prefs->setString(kRawKey, jsonText(QJsonDocument(QJsonArray::fromStringList(raw))));
}

QCoro::Task<> MirrorFolders::saveDestinations()
{
    QJsonObject object;
    for (auto it = m_settings.destinations.cbegin(); it != m_settings.destinations.cend(); ++it)
        object.insert(it.key(), it.value());
    if (DbPrefs *prefs = m_ctx.stores.prefs())
        co_await prefs->setString(kDestinationsKey, jsonText(QJsonDocument(object)));
}

QCoro::Task<> MirrorFolders::setMinIntervalDays(int days)
{
    // 0 switches the interval check off in mirrorExtraFolders, and negative values are raised to
    // it.
    m_settings.minIntervalDays = std::max(0, days);
    if (DbPrefs *prefs = m_ctx.stores.prefs())
        co_await prefs->setInt(kIntervalKey, m_settings.minIntervalDays);
    Q_EMIT changed();
}

// Taken by value, like the arguments of the other setters, because the coroutine may outlive the
// caller's string while it waits for the save. The result is false, with nothing saved or
// signalled, for an empty path or one already in the list.
QCoro::Task<bool> MirrorFolders::addFolder(QString folder)
{
    if (folder.isEmpty() || m_settings.folders.contains(folder))
        co_return false;
    m_settings.folders << folder;
    co_await saveFolders();
    Q_EMIT changed();
    co_return true;
}

QCoro::Task<> MirrorFolders::removeFolder(QString folder)
{
    m_settings.folders.removeAll(folder);
    // The full-backup mark and the destination go with the folder, or they would apply again if it
    // were added later.
    m_settings.rawFolders.remove(folder);
    m_settings.destinations.remove(folder);
    co_await saveFolders();
    co_await saveRawFolders();
    co_await saveDestinations();
    Q_EMIT changed();
}

QCoro::Task<> MirrorFolders::setFullBackup(QString folder, bool full)
{
    if (full)
        m_settings.rawFolders.insert(folder);
    else
        m_settings.rawFolders.remove(folder);
    co_await saveRawFolders();
    Q_EMIT changed();
}

QCoro::Task<> MirrorFolders::setDestination(QString folder, QString destination)
{
    // An empty destination removes the entry, which brings back the folder's own name as the place
    // on the backup.
    if (destination.isEmpty())
        m_settings.destinations.remove(folder);
    else
        m_settings.destinations.insert(folder, destination);
    co_await saveDestinations();
    Q_EMIT changed();
}

// Gives nullopt while the database is missing or closed, or when there is no backup volume. The
// stored backup path is turned into an absolute one with the current roots.
QCoro::Task<std::optional<QString>> MirrorFolders::currentBackupFolder()
{
    Database *db = m_ctx.stores.db();
    if (!db || db->isClosed())
        co_return std::nullopt;
    const std::optional<mirror_queries::BackupVolume> volume = co_await mirror_queries::firstBackupVolume(*db);
    if (!volume)
        co_return std::nullopt;
    co_return paths::volAbs(platform::current().pathStyle(), m_ctx.roots, volume->id, volume->backupPath);
}

// The checks run from cheap to costly, and a return before the last step leaves lastRunAt as it
// was, so the next call is not held back by a run that did not take place.
QCoro::Task<> MirrorFolders::mirrorExtraFolders(QString backupFolder, qint64 volumeId)
{
    // 1-2. Nothing to do, or done not long ago.
    if (m_settings.folders.isEmpty())
        co_return;
    if (m_settings.minIntervalDays > 0) {
        const qint64 elapsed = now() - m_settings.lastRunAt;
        // With a minimum of 2 days and 30 hours gone, elapsed is 108000000 ms and the log says
        // 30.0h. The cast comes before the product because 25 days in milliseconds no longer fit
        // in 32 bits.
        if (elapsed < qint64(m_settings.minIntervalDays) * kDayMs) {
            LogService::write(QStringLiteral("[Mirror] skip: ultimo giro %1h fa, minimo %2 giorni")
                                  .arg(QString::number(double(elapsed) / 3'600'000.0, 'f', 1))
                                  .arg(m_settings.minIntervalDays));
            co_return;
        }
    }
    // 3. The phone first.
    while (m_ctx.phone.syncBusy() && m_ctx.life.alive())
        co_await async::sleepMs(this, phonePollMs);
    // The backup's own copies on this disk, which no mirror may replace.
    // Without them there is no telling what a mirror would replace: none
    // this time.
    mirror_queries::VolumeCopies copies;
    try {
        Database *db = m_ctx.stores.db();
        if (!db || db->isClosed())
            throw std::runtime_error("catalogo chiuso");
        copies = co_await db->readOnly(
            [volumeId](sql::Connection &c) { return mirror_queries::copiesOnVolume(c, volumeId); });
    } catch (const std::exception &e) {
        LogService::write(
            QStringLiteral("[Mirror] copie del catalogo non lette, salto: %1").arg(QString::fromUtf8(e.what())));
        co_return;
    }
    // 4-5. Each folder in turn.
    const QString base = withoutTrailingSeparators(backupFolder);
    // A copy, because the setters can change the list while a folder's mirror is awaited, and that
    // would upset the loop.
    const QStringList folders = m_settings.folders;
    // Two folders of the same name would land in one place, and the newer
    // files of the second would replace the first one's copies there: the
    // first keeps the place, the second is left out and said so.
    QHash<QString, QString> takenBy;
    for (const QString &folder : folders) {
        const auto destination = mirrorDestination(base, folder, m_settings.destinations.value(folder));
        // Compared after mirrorDestination has evened out the spelling, so "a\b" and "a/b" count
        // as the same place.
        if (destination && takenBy.contains(*destination)) {
            LogService::write(QStringLiteral("[Mirror] ERRORE %1: la destinazione %2 è già di %3, salto")
                                  .arg(mirrorFolderName(folder), *destination, takenBy.value(*destination)));
            continue;
        }
        if (destination)
            takenBy.insert(*destination, folder);
        // A folder without a valid destination is passed on too: mirrorOne logs the reason. It
        // also catches its standard exceptions, so one folder that fails does not stop the next.
        co_await mirrorOne(base, folder, copies, volumeId);
    }
    // 6. Done.
    m_settings.lastRunAt = now();
    if (DbPrefs *prefs = m_ctx.stores.prefs())
        co_await prefs->setInt(kLastRunKey, m_settings.lastRunAt);
}

// The references stay valid across the waits because mirrorExtraFolders holds these objects in its
// own frame and awaits each call.
QCoro::Task<> MirrorFolders::mirrorOne(const QString &backupFolder, const QString &folder,
                                       const mirror_queries::VolumeCopies &copies, qint64 volumeId)
{
    if (!QFileInfo(folder).isDir()) {
        LogService::write(QStringLiteral("[Mirror] cartella sorgente non trovata, salto: %1").arg(folder));
        co_return;
    }
    const QString name = mirrorFolderName(folder);
    try {
        const std::optional<QString> destination =
            mirrorDestination(backupFolder, folder, m_settings.destinations.value(folder));
        if (!destination)
            throw std::runtime_error(QStringLiteral("destinazione non valida: %1")
                                         .arg(m_settings.destinations.value(folder, name))
                                         .toStdString());
        // Creates the whole chain of folders, which matters for a destination like "work/2024": by
        // default rsync makes only the last one. An existing folder counts as success.
        if (!QDir().mkpath(*destination))
            throw std::runtime_error(QStringLiteral("cartella non creata: %1").arg(*destination).toStdString());
        LogService::write(QStringLiteral("[Mirror] Inizio backup cartella \"%1\" (%2 → %3)").arg(name, folder, *destination));
        // Its own name each run: two runs, or a stranger's file, never share it.
        QTemporaryFile log(QDir(tempDir()).filePath(QStringLiteral("ombrisca_mirror_XXXXXX.log")));
        if (!log.open())
            throw std::runtime_error(QStringLiteral("file di log non creato: %1").arg(log.errorString()).toStdString());
        // Closed so that rsync can write to it by name. The file itself remains until the object
        // is destroyed, so log and keep must both live until rsync has ended and its log has been
        // read.
        log.close();
        const bool full = m_settings.rawFolders.contains(folder);
        // Where a file of the folder would land on a copy the backup keeps,
        // the copy stays and the file is left out (the catalogue finds the
        // new content at its next scan, and the backup gives it a name of
        // its own).
        const QStringList kept = co_await async::runPure(
            [folder, destination = *destination, copies, roots = m_ctx.roots, volumeId, full]() {
                return mirrorKeptPaths(folder, destination, copiesBelow(destination, copies, roots, volumeId), full);
            });
        QTemporaryFile keep(QDir(tempDir()).filePath(QStringLiteral("ombrisca_mirror_XXXXXX.keep")));
        // With nothing to keep, no file is written, and the empty name passed below leaves the
        // filter options out.
        if (!kept.isEmpty()) {
            // Each step is checked, since a list cut short would let rsync write over the copies
            // missing from it. A failure gives up this folder before rsync starts.
            if (!keep.open() || keep.write(mirrorKeepFilter(kept)) < 0 || !keep.flush())
                throw std::runtime_error(QStringLiteral("elenco delle copie da lasciare non scritto: %1")
                                             .arg(keep.errorString())
                                             .toStdString());
            keep.close();
            LogService::write(QStringLiteral("[Mirror] \"%1\": %2 file non copiati, al loro posto sul disco c'è una "
                                             "copia catalogata")
                                  .arg(name, argText(kept.size())));
        }
        const media::ToolRun run = co_await media::runTool(
            rsyncProgram, mirrorRsyncArguments(folder, *destination, full, log.fileName(),
                                               kept.isEmpty() ? QString() : keep.fileName()));
        if (!run.started)
            throw std::runtime_error(QStringLiteral("%1 non avviato: %2").arg(rsyncProgram, run.error).toStdString());
        // By now rsync has run, so a bad code is logged and not thrown; the files it did copy stay
        // on the backup.
        if (!mirrorSucceeded(run.exitCode)) {
            QByteArray text;
            if (QFile file(log.fileName()); file.open(QIODevice::ReadOnly))
                text = file.readAll();
            QStringList lines = mirrorErrorLines(text);
            // Failures before the log was opened are only on its error output.
            if (lines.isEmpty())
                lines = mirrorErrorLines(run.errorOutput);
            LogService::write(QStringLiteral("[Mirror] ERRORE \"%1\" (codice %2), %3 righe:\n%4")
                                  .arg(name)
                                  .arg(run.exitCode)
                                  .arg(lines.size())
                                  .arg(lines.join(QLatin1Char('\n'))));
        } else {
            LogService::write(QStringLiteral("[Mirror] OK \"%1\" (codice %2)").arg(name).arg(run.exitCode));
        }
        LogService::write(QStringLiteral("[Mirror] Fine backup cartella \"%1\"").arg(name));
    } catch (const std::exception &e) {
        LogService::write(
            QStringLiteral("[Mirror] eccezione copiando \"%1\": %2").arg(folder, QString::fromUtf8(e.what())));
        LogService::write(QStringLiteral("[Mirror] Fine backup cartella \"%1\" (eccezione)").arg(name));
    }
}

} // namespace ombrisca::safety
