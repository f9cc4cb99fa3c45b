#include "core/geo/pin_queries.h"

#include <QVarLengthArray>

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <vector>
#include <string>
#include <string_view>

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
// slash; ASCII letters in any case. Read in place: a lowered copy of every
// copy's path was one allocation per row.
bool inDownloadFolder(const char *path, int length)
{
    const std::string_view p(path, std::size_t(length));
    // The folder name starting at `at`, closed by `separator`.
    const auto namedDownload = [&p](std::size_t at, char separator) {
        constexpr std::string_view word = "download";
        if (p.size() < at + word.size() + 1)
            return false;
        for (std::size_t i = 0; i < word.size(); ++i) {
            char c = p[at + i];
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
            if (c != word[i])
                return false;
        }
        std::size_t end = at + word.size();
        if (p[end] == 's' || p[end] == 'S')
            ++end;
        return end < p.size() && p[end] == separator;
    };
    if (namedDownload(0, '/'))
        return true;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if ((p[i] == '/' || p[i] == '\\') && namedDownload(i + 1, p[i]))
            return true;
    }
    return false;
}

// The best copy so far of one file, by (rank, copy id); its path is kept as
// a span of the read's byte buffer, made into text once for the winner.
struct Best
{
    qint64 copyId = -1;
    qint64 volumeId = 0;
    qsizetype pathAt = 0;
    int pathLength = 0;
    int rank = 0;

    bool beats(qint64 id, int r) const { return copyId < 0 || r < rank || (r == rank && id < copyId); }
};

// What the copies of one file say. Volumes are counted by a bit per known
// volume (the first 64 by id); any other volume goes to a short list.
struct FileCopies
{
    Best live; // among copies with status 0 or 1
    Best any; // whatever their status
    quint64 volumeBits = 0;
    int otherVolumes = -1; // index into the shared lists, -1 for none
    bool phone = false; // a copy without a volume
    bool safe = false;
    bool inDownloads = false;
};

struct VolumeInfo
{
    bool backup = false;
    bool profileDrive = false;
    int bit = -1; // its bit in FileCopies::volumeBits, -1 for none
    // Shared by every pin of the volume's files.
    std::optional<QString> scanFrom;
    std::optional<QString> rootPath;
};

// Where each file id sits in the read: files come in id order, and ids are
// nearly dense, so a table by id is the common case; a catalogue with long
// gaps looks ids up by bisection.
class FileSlots
{
public:
    explicit FileSlots(std::vector<qint64> ids) : m_ids(std::move(ids))
    {
        if (m_ids.empty())
            return;
        const qint64 span = m_ids.back() - m_ids.front() + 1;
        if (span <= qint64(m_ids.size()) * 4 + 1024) {
            m_first = m_ids.front();
            m_dense.assign(std::size_t(span), -1);
            for (std::size_t i = 0; i < m_ids.size(); ++i)
                m_dense[std::size_t(m_ids[i] - m_first)] = qint32(i);
        }
    }
    std::size_t size() const { return m_ids.size(); }
    // The slot of a file id, -1 when no such file was read.
    qint32 find(qint64 id) const
    {
        if (!m_dense.empty())
            return id < m_first || id - m_first >= qint64(m_dense.size()) ? -1 : m_dense[std::size_t(id - m_first)];
        const auto it = std::lower_bound(m_ids.cbegin(), m_ids.cend(), id);
        return it != m_ids.cend() && *it == id ? qint32(it - m_ids.cbegin()) : -1;
    }

private:
    std::vector<qint64> m_ids;
    std::vector<qint32> m_dense;
    qint64 m_first = 0;
};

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
        QStringLiteral("SELECT id, is_backup, scan_from, root_path, root_path LIKE ? FROM volumes ORDER BY id"));
    statement.bind({preference.rootPattern});
    sqlite3_stmt *stmt = statement.handle();
    int bits = 0;
    while (statement.step()) {
        VolumeInfo &v = volumes[sqlite3_column_int64(stmt, 0)];
        v.backup = sqlite3_column_int64(stmt, 1) == 1;
        v.scanFrom = optText(stmt, 2);
        v.rootPath = optText(stmt, 3);
        v.profileDrive = !isNull(stmt, 4) && sqlite3_column_int64(stmt, 4) != 0;
        v.bit = bits < 64 ? bits++ : -1;
    }
    statement.reset();
    return volumes;
}

// The copies of every file read, by slot, with the bytes of the paths that
// were best at some point.
struct CopiesRead
{
    std::vector<FileCopies> byFile;
    std::vector<QVarLengthArray<qint64, 4>> otherVolumes;
    std::string paths;

    QString path(const Best &best) const
    {
        return QString::fromUtf8(paths.data() + best.pathAt, best.pathLength);
    }
    qint64 volumeCount(const FileCopies &f) const
    {
        return std::popcount(f.volumeBits) + (f.otherVolumes < 0 ? 0 : otherVolumes[std::size_t(f.otherVolumes)].size());
    }
};

// Every copy once. The best copy of a file lies on a volume and has a path:
// backup volumes first, then volumes on the profile's drive, then any, the
// oldest copy first among equals. A live copy in a folder named Download or
// Downloads (LIKE ignores ASCII case) keeps its file out of the recent list.
CopiesRead readCopies(sql::Connection &connection, const FileSlots &slots, const QHash<qint64, VolumeInfo> &volumes,
                      const DrivePreference &preference)
{
    const QSet<qint64> profileVolumes(preference.volumeIds.cbegin(), preference.volumeIds.cend());
    CopiesRead read;
    read.byFile.resize(slots.size());
    auto &statement = connection.prepare(QStringLiteral("SELECT file_id, id, path, status, volume_id FROM copies"));
    statement.bind({});
    sqlite3_stmt *stmt = statement.handle();
    // Copies come grouped by file more often than not: the last volume
    // looked up is likely the next one.
    qint64 lastVolumeId = 0;
    auto lastVolume = volumes.cend();
    while (statement.step()) {
        const qint32 slot = slots.find(sqlite3_column_int64(stmt, 0));
        if (slot < 0)
            continue; // a copy of no file: no pin shows it
        FileCopies &f = read.byFile[std::size_t(slot)];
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
        if (lastVolume == volumes.cend() || volumeId != lastVolumeId) {
            lastVolume = volumes.constFind(volumeId);
            lastVolumeId = volumeId;
        }
        const auto volume = lastVolume;
        const bool known = volume != volumes.cend();
        if (known && volume->bit >= 0) {
            f.volumeBits |= quint64(1) << volume->bit;
        } else {
            if (f.otherVolumes < 0) {
                f.otherVolumes = int(read.otherVolumes.size());
                read.otherVolumes.emplace_back();
            }
            auto &others = read.otherVolumes[std::size_t(f.otherVolumes)];
            if (!others.contains(volumeId))
                others.append(volumeId);
        }
        if (known && volume->backup)
            f.safe = true;
        if (pathLength == 0)
            continue;
        const int rank = known && volume->backup                                                    ? 0
                         : profileVolumes.contains(volumeId) || (known && volume->profileDrive) ? 1
                                                                                                 : 2;
        const bool live = status == 0 || status == 1;
        const bool bestOfAny = f.any.beats(copyId, rank);
        const bool bestOfLive = live && f.live.beats(copyId, rank);
        if (!bestOfAny && !bestOfLive)
            continue;
        const Best best{copyId, volumeId, qsizetype(read.paths.size()), pathLength, rank};
        read.paths.append(pathBytes, std::size_t(pathLength));
        if (bestOfAny)
            f.any = best;
        if (bestOfLive)
            f.live = best;
    }
    statement.reset();
    return read;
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

// A file's place in a list sorted newest first: files without a date last,
// otherwise the catalogue's order.
struct SortKey
{
    qint64 createdAt;
    qint32 slot;
    bool dated;

    bool operator<(const SortKey &other) const
    {
        if (dated != other.dated)
            return dated;
        if (dated && createdAt != other.createdAt)
            return createdAt > other.createdAt;
        return slot < other.slot;
    }
};

Pins newestFirst(std::vector<SortKey> &keys, std::vector<PinRef> &pins)
{
    std::sort(keys.begin(), keys.end());
    Pins sorted;
    sorted.reserve(qsizetype(keys.size()));
    for (const SortKey &key : keys)
        sorted.append(std::move(pins[std::size_t(key.slot)]));
    return sorted;
}

} // namespace

PinLists loadPinLists(sql::Connection &connection, const DrivePreference &preference)
{
    // 1. Every file, as one pin without its best copy; the file ids give
    //    the copies their slots.
    std::vector<PinRef> pins;
    std::vector<qint64> fileIds;
    std::vector<SortKey> dates;
    std::vector<bool> placed;
    auto &statement = connection.prepare(QStringLiteral(
        "SELECT id, hash, name, lat, lng, created_at, description, media_type, size FROM files ORDER BY id"));
    statement.bind({});
    sqlite3_stmt *stmt = statement.handle();
    while (statement.step()) {
        const qint32 slot = qint32(pins.size());
        fileIds.push_back(sqlite3_column_int64(stmt, 0));
        auto pin = std::make_shared<PhotoPin>();
        pin->id = text(stmt, 1);
        pin->name = text(stmt, 2);
        const bool hasLat = !isNull(stmt, 3);
        const bool hasLng = !isNull(stmt, 4);
        const double lat = sqlite3_column_double(stmt, 3);
        const double lng = sqlite3_column_double(stmt, 4);
        const bool dated = !isNull(stmt, 5);
        if (dated)
            pin->createdAt = sqlite3_column_int64(stmt, 5);
        dates.push_back({dated ? *pin->createdAt : 0, slot, dated});
        pin->description = text(stmt, 6);
        pin->mediaType = codes::mediaTypeLabel(isNull(stmt, 7) ? -1 : int(sqlite3_column_int64(stmt, 7)));
        pin->size = isNull(stmt, 8) ? 0 : sqlite3_column_double(stmt, 8);
        const bool hasPosition = hasLat && hasLng && !(lat == 0 && lng == 0);
        if (hasPosition) {
            pin->lat = lat;
            pin->lng = lng;
        }
        placed.push_back(hasPosition);
        pins.push_back(std::move(pin));
    }
    statement.reset();
    const FileSlots slots(std::move(fileIds));

    // 2-4. The volumes, every copy and the tags, each read once.
    const QHash<qint64, VolumeInfo> volumes = readVolumes(connection, preference);
    const CopiesRead copies = readCopies(connection, slots, volumes, preference);
    QHash<qint64, QStringList> tags = readTags(connection);
    for (auto it = tags.begin(); it != tags.end(); ++it) {
        if (const qint32 slot = slots.find(it.key()); slot >= 0)
            pins[std::size_t(slot)]->tags = std::move(it.value());
    }

    // 5. The best copy of each file: the position list takes its live
    //    copies, the recent list any copy. Where both come to the same copy,
    //    as they mostly do, the two lists share one pin.
    const auto setBest = [&](PhotoPin &pin, const Best &best) {
        if (best.copyId < 0) {
            pin.path = QString();
            pin.bestVolumeId.reset();
            pin.scanFrom.reset();
            pin.rootPath.reset();
            return;
        }
        pin.path = copies.path(best);
        pin.bestVolumeId = best.volumeId;
        if (const auto v = volumes.constFind(best.volumeId); v != volumes.cend()) {
            pin.scanFrom = v->scanFrom;
            pin.rootPath = v->rootPath;
        } else {
            pin.scanFrom.reset();
            pin.rootPath.reset();
        }
    };
    std::vector<PinRef> recentPins(pins.size());
    std::vector<SortKey> gpsKeys;
    std::vector<SortKey> recentKeys;
    gpsKeys.reserve(pins.size());
    recentKeys.reserve(pins.size());
    for (std::size_t slot = 0; slot < pins.size(); ++slot) {
        const FileCopies &f = copies.byFile[slot];
        PhotoPin &pin = *pins[slot];
        pin.copies = copies.volumeCount(f) + (f.phone ? 1 : 0);
        pin.isSafe = f.safe;
        const bool inGps = placed[slot];
        const bool inRecent = !f.inDownloads;
        if (inGps)
            gpsKeys.push_back(dates[slot]);
        if (inRecent)
            recentKeys.push_back(dates[slot]);
        if (!inGps) {
            if (inRecent) {
                setBest(pin, f.any);
                recentPins[slot] = std::move(pins[slot]);
            }
            continue;
        }
        if (inRecent) {
            if (f.any.copyId == f.live.copyId) {
                recentPins[slot] = pins[slot];
            } else {
                auto recent = std::make_shared<PhotoPin>(pin);
                setBest(*recent, f.any);
                recentPins[slot] = std::move(recent);
            }
        }
        setBest(pin, f.live);
    }
    PinLists lists;
    lists.gps = newestFirst(gpsKeys, pins);
    lists.recent = newestFirst(recentKeys, recentPins);
    lists.totalFiles = qint64(slots.size());
    return lists;
}

} // namespace ombrisca::geo
