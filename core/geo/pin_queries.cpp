#include "core/geo/pin_queries.h"

#include <QVarLengthArray>

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/catalogue/codes.h"

namespace ombrisca::geo {

namespace {

// Raw column reads: the lists are built from a few hundred thousand rows,
// and a variant per value would cost more than the reading itself.
bool isNull(sqlite3_stmt *stmt, int column)
{
    return sqlite3_column_type(stmt, column) == SQLITE_NULL;
}

QString text(sqlite3_stmt *stmt, int column)
{
    const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
    return data ? QString::fromUtf8(data, sqlite3_column_bytes(stmt, column)) : QString();
}

std::optional<QString> optText(sqlite3_stmt *stmt, int column)
{
    if (isNull(stmt, column))
        return std::nullopt;
    return text(stmt, column);
}

// Whether a stored path lies in a folder named Download or Downloads: the
// name between two backslashes or two slashes, or first and followed by a
// slash; ASCII letters in any case.
bool inDownloadFolder(const char *path, int length)
{
    std::string lower(path, std::size_t(length));
    for (char &c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    const std::string_view p(lower);
    for (const std::string_view inside : {"/download/", "/downloads/", "\\download\\", "\\downloads\\"}) {
        if (p.find(inside) != std::string_view::npos)
            return true;
    }
    return p.starts_with("download/") || p.starts_with("downloads/");
}

// The best copy so far of one file, by (rank, copy id).
struct Best
{
    qint64 copyId = -1;
    int rank = 0;
    QString path;
    qint64 volumeId = 0;

    template<typename MakePath>
    void offer(qint64 id, int r, const MakePath &makePath, qint64 volume)
    {
        if (copyId >= 0 && (rank < r || (rank == r && copyId < id)))
            return;
        copyId = id;
        rank = r;
        path = makePath();
        volumeId = volume;
    }
};

// What the copies of one file say.
struct FileCopies
{
    Best live; // among copies with status 0 or 1
    Best any; // whatever their status
    QVarLengthArray<qint64, 4> volumes;
    bool phone = false; // a copy without a volume
    bool safe = false;
    bool inDownloads = false;
};

struct VolumeInfo
{
    bool backup = false;
    bool profileDrive = false;
    std::optional<QString> scanFrom;
    std::optional<QString> rootPath;
};

// A pin with its creation time as stored, for sorting: turning a local
// date-time back into a number costs a time-zone lookup each time.
using Dated = std::pair<std::optional<qint64>, PinRef>;

Pins newestFirst(std::vector<Dated> &dated)
{
    // Files without a date last; otherwise the catalogue's order.
    std::stable_sort(dated.begin(), dated.end(), [](const Dated &a, const Dated &b) {
        if (!a.first || !b.first)
            return a.first.has_value() && !b.first.has_value();
        return *a.first > *b.first;
    });
    Pins pins;
    pins.reserve(qsizetype(dated.size()));
    for (Dated &d : dated)
        pins.append(std::move(d.second));
    return pins;
}

} // namespace

DrivePreference drivePreference(const paths::PathStyle &style, const QString &profileDir,
                                const paths::VolumeRoots &roots)
{
    DrivePreference preference;
    if (style.isWindows()) {
        // A profile without a drive is taken to be on C:.
        const QString profile = profileDir.isEmpty() ? QStringLiteral("C:\\Users\\Default") : profileDir;
        preference.rootPattern = QString(profile.left(1) + QLatin1Char('%'));
    }
    const QString profileRoot = style.splitDrive(profileDir).root;
    for (auto it = roots.cbegin(); it != roots.cend(); ++it) {
        if (!profileDir.isEmpty() && it->driveRoot.compare(profileRoot, style.isWindows() ? Qt::CaseInsensitive
                                                                                            : Qt::CaseSensitive)
                                         == 0)
            preference.volumeIds << it.key();
    }
    std::sort(preference.volumeIds.begin(), preference.volumeIds.end());
    return preference;
}

namespace {

// The volumes: few rows. Whether a stored root is on the profile's drive is
// left to LIKE, as the pattern is written for it.
QHash<qint64, VolumeInfo> readVolumes(sql::Connection &connection, const DrivePreference &preference)
{
    QHash<qint64, VolumeInfo> volumes;
    auto &statement = connection.prepare(
        QStringLiteral("SELECT id, is_backup, scan_from, root_path, root_path LIKE ? FROM volumes"));
    statement.bind({preference.rootPattern});
    sqlite3_stmt *stmt = statement.handle();
    while (statement.step()) {
        VolumeInfo &v = volumes[sqlite3_column_int64(stmt, 0)];
        v.backup = sqlite3_column_int64(stmt, 1) == 1;
        v.scanFrom = optText(stmt, 2);
        v.rootPath = optText(stmt, 3);
        v.profileDrive = !isNull(stmt, 4) && sqlite3_column_int64(stmt, 4) != 0;
    }
    statement.reset();
    return volumes;
}

// Every copy once. The best copy of a file lies on a volume and has a path:
// backup volumes first, then volumes on the profile's drive, then any, the
// oldest copy first among equals. A live copy in a folder named Download or
// Downloads (LIKE ignores ASCII case) keeps its file out of the recent list.
std::unordered_map<qint64, FileCopies> readCopies(sql::Connection &connection, const QHash<qint64, VolumeInfo> &volumes,
                                                  const DrivePreference &preference)
{
    const QSet<qint64> profileVolumes(preference.volumeIds.cbegin(), preference.volumeIds.cend());
    std::unordered_map<qint64, FileCopies> byFile;
    byFile.reserve(1024);
    auto &statement = connection.prepare(QStringLiteral("SELECT file_id, id, path, status, volume_id FROM copies"));
    statement.bind({});
    sqlite3_stmt *stmt = statement.handle();
    while (statement.step()) {
        FileCopies &f = byFile[sqlite3_column_int64(stmt, 0)];
        const qint64 copyId = sqlite3_column_int64(stmt, 1);
        const qint64 status = sqlite3_column_int64(stmt, 3);
        const auto *pathBytes = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 2));
        const int pathLength = sqlite3_column_bytes(stmt, 2);
        if ((status == 0 || status == 1) && !f.inDownloads && inDownloadFolder(pathBytes, pathLength))
            f.inDownloads = true;
        if (isNull(stmt, 4)) {
            f.phone = true;
            continue;
        }
        const qint64 volumeId = sqlite3_column_int64(stmt, 4);
        if (!f.volumes.contains(volumeId))
            f.volumes.append(volumeId);
        const auto volume = volumes.constFind(volumeId);
        const bool known = volume != volumes.cend();
        if (known && volume->backup)
            f.safe = true;
        if (pathLength == 0)
            continue;
        const int rank = known && volume->backup                                                    ? 0
                         : profileVolumes.contains(volumeId) || (known && volume->profileDrive) ? 1
                                                                                                 : 2;
        const auto path = [&]() { return QString::fromUtf8(pathBytes, pathLength); };
        f.any.offer(copyId, rank, path, volumeId);
        if (status == 0 || status == 1)
            f.live.offer(copyId, rank, path, volumeId);
    }
    statement.reset();
    return byFile;
}

// Each file's tags, in order.
QHash<qint64, QStringList> readTags(sql::Connection &connection)
{
    QHash<qint64, QStringList> tags;
    auto &statement = connection.prepare(QStringLiteral("SELECT file_id, tag FROM tags ORDER BY file_id, tag"));
    statement.bind({});
    sqlite3_stmt *stmt = statement.handle();
    while (statement.step())
        tags[sqlite3_column_int64(stmt, 0)].append(text(stmt, 1));
    statement.reset();
    return tags;
}

} // namespace

PinLists loadPinLists(sql::Connection &connection, const DrivePreference &preference)
{
    // 1-3. The volumes, every copy and the tags, each read once.
    const QHash<qint64, VolumeInfo> volumes = readVolumes(connection, preference);
    const std::unordered_map<qint64, FileCopies> byFile = readCopies(connection, volumes, preference);
    const QHash<qint64, QStringList> tags = readTags(connection);

    // 4. Every file, as a pin with a position and as a recent file.
    std::vector<Dated> gpsDated;
    std::vector<Dated> recentDated;
    const FileCopies none;
    auto &statement = connection.prepare(QStringLiteral(
        "SELECT id, hash, name, lat, lng, created_at, description, media_type, size FROM files ORDER BY id"));
    statement.bind({});
    sqlite3_stmt *stmt = statement.handle();
    qint64 files = 0;
    while (statement.step()) {
        ++files;
        const qint64 fileId = sqlite3_column_int64(stmt, 0);
        const auto found = byFile.find(fileId);
        const FileCopies &copies = found == byFile.end() ? none : found->second;
        PhotoPin pin;
        std::optional<qint64> created;
        if (!isNull(stmt, 5))
            created = sqlite3_column_int64(stmt, 5);
        pin.id = text(stmt, 1);
        pin.name = text(stmt, 2);
        const bool hasLat = !isNull(stmt, 3);
        const bool hasLng = !isNull(stmt, 4);
        const double lat = sqlite3_column_double(stmt, 3);
        const double lng = sqlite3_column_double(stmt, 4);
        pin.createdAt = created;
        pin.description = text(stmt, 6);
        pin.mediaType = codes::mediaTypeLabel(isNull(stmt, 7) ? -1 : int(sqlite3_column_int64(stmt, 7)));
        pin.size = isNull(stmt, 8) ? 0 : sqlite3_column_double(stmt, 8);
        pin.copies = copies.volumes.size() + (copies.phone ? 1 : 0);
        pin.isSafe = copies.safe;
        pin.tags = tags.value(fileId);

        auto withBest = [&](const Best &best) {
            auto made = std::make_shared<PhotoPin>(pin);
            if (best.copyId >= 0) {
                made->path = best.path;
                made->bestVolumeId = best.volumeId;
                if (const auto v = volumes.constFind(best.volumeId); v != volumes.cend()) {
                    made->scanFrom = v->scanFrom;
                    made->rootPath = v->rootPath;
                }
            }
            return made;
        };
        if (hasLat && hasLng && !(lat == 0 && lng == 0)) {
            auto gps = withBest(copies.live);
            gps->lat = lat;
            gps->lng = lng;
            gpsDated.emplace_back(created, std::move(gps));
        }
        if (!copies.inDownloads) {
            auto recent = withBest(copies.any);
            if (hasLat && hasLng && !(lat == 0 && lng == 0)) {
                recent->lat = lat;
                recent->lng = lng;
            }
            recentDated.emplace_back(created, std::move(recent));
        }
    }
    statement.reset();
    PinLists lists;
    lists.gps = newestFirst(gpsDated);
    lists.recent = newestFirst(recentDated);
    lists.totalFiles = files;
    return lists;
}

} // namespace ombrisca::geo
