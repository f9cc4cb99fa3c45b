#include "core/geo/pin_queries.h"

#include <QSet>

#include <QVarLengthArray>

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/sqlite_columns.h"
#include "core/catalogue/codes.h"

namespace ombrisca::geo {

namespace {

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

// Where each file id sits in the read: files come in id order, and ids are
// nearly dense, so a table by id is the common case; a catalogue with long
// gaps looks ids up by bisection.
class FileSlots
{
public:
    explicit FileSlots(const std::vector<qint64> &ids) : m_ids(ids)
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
    const std::vector<qint64> &m_ids;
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

// Whether a stored root is on the profile's drive is left to LIKE, as the
// pattern is written for it.
CopyVolumes readCopyVolumes(sql::Connection &connection, const DrivePreference &preference)
{
    CopyVolumes volumes;
    auto &statement = connection.prepare(
        QStringLiteral("SELECT id, is_backup, scan_from, root_path, root_path LIKE ? FROM volumes ORDER BY id"));
    statement.bind({preference.rootPattern});
    sqlite3_stmt *stmt = statement.handle();
    int bits = 0;
    while (statement.step()) {
        CopyVolume &v = volumes[sqlite3_column_int64(stmt, 0)];
        v.backup = sqlite3_column_int64(stmt, 1) == 1;
        v.folders = std::make_shared<const PinFolders>(PinFolders{sql::columnOptText(stmt, 2), sql::columnOptText(stmt, 3)});
        v.profileDrive = !sql::columnIsNull(stmt, 4) && sqlite3_column_int64(stmt, 4) != 0;
        v.bit = bits < 64 ? bits++ : -1;
    }
    statement.reset();
    return volumes;
}

bool DrivePreference::sameFor(const QList<qint64> &volumes, const DrivePreference &other) const
{
    if (rootPattern != other.rootPattern)
        return false;
    return std::all_of(volumes.cbegin(), volumes.cend(), [&](qint64 id) {
        return std::binary_search(volumeIds.cbegin(), volumeIds.cend(), id)
               == std::binary_search(other.volumeIds.cbegin(), other.volumeIds.cend(), id);
    });
}

namespace {

// The copies of every file read, by slot, with the bytes of the paths that
// were best at some point.
struct CopiesRead
{
    std::vector<FileCopies> byFile;
    std::vector<QVarLengthArray<qint64, 4>> otherVolumes;
    std::string paths;
    // The volumes whose copies took part in choosing a best copy.
    QSet<qint64> rankedVolumes;

    QUtf8StringView pathView(const Best &best) const
    {
        return QUtf8StringView(paths.data() + best.pathAt, best.pathLength);
    }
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
// `expectedPathBytes` (the previous read's) sizes the buffer of paths.
CopiesRead readCopies(sql::Connection &connection, const FileSlots &slots, const CopyVolumes &volumes,
                      const DrivePreference &preference, qsizetype expectedPathBytes)
{
    const QSet<qint64> profileVolumes(preference.volumeIds.cbegin(), preference.volumeIds.cend());
    CopiesRead read;
    read.byFile.resize(slots.size());
    read.paths.reserve(std::size_t(expectedPathBytes + expectedPathBytes / 16));
    auto &statement = connection.prepare(QStringLiteral("SELECT file_id, id, path, status, volume_id FROM copies"));
    statement.bind({});
    sqlite3_stmt *stmt = statement.handle();
    // Copies come grouped by file more often than not: the last volume
    // looked up is likely the next one.
    qint64 lastVolumeId = 0;
    auto lastVolume = volumes.cend();
    std::optional<qint64> lastRankedVolume;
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
        if (sql::columnIsNull(stmt, 4)) {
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
        if (volumeId != lastRankedVolume) {
            read.rankedVolumes.insert(volumeId);
            lastRankedVolume = volumeId;
        }
        const int rank = int(copyRank(known ? &*volume : nullptr, profileVolumes.contains(volumeId)));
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
        tags[sqlite3_column_int64(stmt, 0)].append(sql::columnText(stmt, 1));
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

Pins inListOrder(std::vector<SortKey> &keys, const std::vector<PinRef> &pins)
{
    std::sort(keys.begin(), keys.end());
    Pins sorted;
    sorted.reserve(qsizetype(keys.size()));
    for (const SortKey &key : keys)
        sorted.append(pins[std::size_t(key.slot)]);
    return sorted;
}

// A text column kept as bytes of the read's buffer; length -1 for NULL.
struct TextSpan
{
    qsizetype at = 0;
    int length = -1;
};

// One row of files, before it becomes a pin. Its texts follow each other
// in the read's buffer.
struct FileRow
{
    qsizetype textsAt = 0;
    qint32 hashLength = -1;
    qint32 nameLength = -1;
    qint32 descriptionLength = -1;
    double lat = 0;
    double lng = 0;
    double size = 0;
    qint64 createdAt = 0;
    qint8 mediaType = -1;
    bool dated = false;
    bool placed = false;

    TextSpan hash() const { return {textsAt, hashLength}; }
    TextSpan name() const { return {textsAt + std::max(hashLength, 0), nameLength}; }
    TextSpan description() const
    {
        return {textsAt + std::max(hashLength, 0) + std::max(nameLength, 0), descriptionLength};
    }
};

// The rows of files and the bytes of their texts, in one buffer: a pin's
// strings are made only where no pin of the previous read can stand in.
struct FilesRead
{
    std::vector<FileRow> rows;
    std::vector<qint64> ids;
    std::string bytes;

    TextSpan keep(sqlite3_stmt *stmt, int column)
    {
        if (sql::columnIsNull(stmt, column))
            return {};
        const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
        const int length = sqlite3_column_bytes(stmt, column);
        const TextSpan span{qsizetype(bytes.size()), length};
        bytes.append(data, std::size_t(length));
        return span;
    }
    // As sql::columnText() makes it from the column.
    QString text(const TextSpan &span) const
    {
        return span.length < 0 ? QString() : QString::fromUtf8(bytes.data() + span.at, span.length);
    }
    bool same(const TextSpan &span, const PinId &made) const
    {
        return made.equalsUtf8(span.length < 0 ? QByteArrayView() : QByteArrayView(bytes.data() + span.at, span.length));
    }
    bool same(const TextSpan &span, const QString &made) const
    {
        if (span.length < 0 || made.isNull())
            return span.length < 0 && made.isNull();
        return QAnyStringView::equal(QUtf8StringView(bytes.data() + span.at, span.length), made);
    }
};

// `expected` files and text bytes (the previous read's) size the buffers
// at once, where growing by doubling would leave them near twice as large.
FilesRead readFiles(sql::Connection &connection, std::size_t expected, qsizetype expectedBytes)
{
    FilesRead read;
    if (expected > 0) {
        read.rows.reserve(expected + expected / 16 + 64);
        read.ids.reserve(expected + expected / 16 + 64);
        read.bytes.reserve(std::size_t(expectedBytes + expectedBytes / 16 + 1024));
    }
    auto &statement = connection.prepare(QStringLiteral(
        "SELECT id, hash, name, lat, lng, created_at, description, media_type, size FROM files ORDER BY id"));
    statement.bind({});
    sqlite3_stmt *stmt = statement.handle();
    while (statement.step()) {
        read.ids.push_back(sqlite3_column_int64(stmt, 0));
        FileRow &row = read.rows.emplace_back();
        row.textsAt = qsizetype(read.bytes.size());
        row.hashLength = read.keep(stmt, 1).length;
        row.nameLength = read.keep(stmt, 2).length;
        const bool hasLat = !sql::columnIsNull(stmt, 3);
        const bool hasLng = !sql::columnIsNull(stmt, 4);
        row.lat = sqlite3_column_double(stmt, 3);
        row.lng = sqlite3_column_double(stmt, 4);
        row.placed = hasLat && hasLng && !(row.lat == 0 && row.lng == 0);
        row.dated = !sql::columnIsNull(stmt, 5);
        row.createdAt = row.dated ? sqlite3_column_int64(stmt, 5) : 0;
        row.descriptionLength = read.keep(stmt, 6).length;
        const qint64 mediaType = sql::columnIsNull(stmt, 7) ? -1 : sqlite3_column_int64(stmt, 7);
        row.mediaType = mediaType >= 0 && mediaType <= 127 ? qint8(mediaType) : qint8(-1);
        row.size = sql::columnIsNull(stmt, 8) ? 0 : sqlite3_column_double(stmt, 8);
    }
    statement.reset();
    return read;
}

// Equal as numbers, or both NaN (a pin without a position).
bool sameCoordinate(double a, double b)
{
    return a == b || (std::isnan(a) && std::isnan(b));
}

} // namespace

PinLists loadPinLists(sql::Connection &connection, const DrivePreference &preference, const PinsByFile *previous)
{
    // 1-4. The files (their ids give the copies their slots), the volumes,
    //      every copy and the tags, each read once.
    FilesRead files = readFiles(connection, previous ? previous->fileIds.size() : 0,
                                previous ? previous->textBytes : 0);
    const std::size_t count = files.rows.size();
    const FileSlots slots(files.ids);
    const CopyVolumes volumes = readCopyVolumes(connection, preference);
    const CopiesRead copies = readCopies(connection, slots, volumes, preference, previous ? previous->pathBytes : 0);
    const QHash<qint64, QStringList> tags = readTags(connection);

    // 5. Each file's pins: the position list takes its best live copy, the
    //    recent list its best copy of any status. Where both come to the
    //    same copy, as they mostly do, the lists share one pin; where the
    //    previous read made a pin with the same values, that pin stands in,
    //    so that an unchanged catalogue costs no new pins.
    const auto volumeOf = [&volumes](const Best &best) -> const CopyVolume * {
        if (best.copyId < 0)
            return nullptr;
        const auto v = volumes.constFind(best.volumeId);
        return v == volumes.cend() ? nullptr : &*v;
    };
    const QStringList noTags;
    const auto tagsOf = [&](std::size_t slot) -> const QStringList & {
        const auto it = tags.constFind(files.ids[slot]);
        return it == tags.cend() ? noTags : *it;
    };
    const auto copyCountOf = [&](const FileCopies &f) { return copies.volumeCount(f) + (f.phone ? 1 : 0); };
    // Whether a pin of the previous read holds exactly what this file's
    // pin with this best copy would hold.
    const auto stillHolds = [&](const PhotoPin &old, const FileRow &row, const QStringList &fileTags, qint64 copyCount,
                                bool safe, const Best &best) {
        const CopyVolume *volume = volumeOf(best);
        const std::optional<QString> none;
        const auto wantLat = row.placed ? row.lat : std::numeric_limits<double>::quiet_NaN();
        const auto wantLng = row.placed ? row.lng : std::numeric_limits<double>::quiet_NaN();
        // The numbers first: they tell a changed file soonest.
        return old.size == row.size && old.copies == copyCount && old.isSafe == safe
               && sameCoordinate(old.lat, wantLat) && sameCoordinate(old.lng, wantLng)
               && old.createdAt == (row.dated ? std::optional<qint64>(row.createdAt) : std::nullopt)
               && files.same(row.hash(), old.id) && files.same(row.name(), old.name)
               && files.same(row.description(), old.description)
               && old.mediaType == codes::mediaTypeLabel(row.mediaType) && old.tags == fileTags
               && (best.copyId < 0 ? old.path.isEmpty() && old.path.isNull() && !old.bestVolumeId
                                   : old.bestVolumeId == best.volumeId
                                         && QAnyStringView::equal(copies.pathView(best), old.path))
               && old.scanFrom() == (volume ? volume->folders->scanFrom : none)
               && old.rootPath() == (volume ? volume->folders->rootPath : none);
    };
    // A new pin, with the texts of `likes` (pins of the same file, or null)
    // wherever they are the same: an unchanged name or path costs nothing.
    const auto makePin = [&](PhotoPin &pin, const FileRow &row, const QStringList &fileTags, qint64 copyCount,
                             bool safe, const Best &best, std::initializer_list<const PhotoPin *> likes) {
        const auto text = [&](const TextSpan &span, QString PhotoPin::*field) {
            for (const PhotoPin *like : likes) {
                if (like && files.same(span, like->*field))
                    return like->*field;
            }
            return files.text(span);
        };
        pin.id = [&]() {
            for (const PhotoPin *like : likes) {
                if (like && files.same(row.hash(), like->id))
                    return like->id;
            }
            return PinId(files.text(row.hash()));
        }();
        pin.name = text(row.name(), &PhotoPin::name);
        pin.description = text(row.description(), &PhotoPin::description);
        if (row.placed) {
            pin.lat = row.lat;
            pin.lng = row.lng;
        }
        if (row.dated)
            pin.createdAt = row.createdAt;
        pin.copies = qint32(copyCount);
        pin.isSafe = safe;
        pin.size = row.size;
        pin.mediaType = codes::mediaTypeLabel(row.mediaType);
        pin.tags = fileTags;
        for (const PhotoPin *like : likes) {
            if (like && like->tags == fileTags)
                pin.tags = like->tags;
        }
        if (best.copyId >= 0) {
            pin.path = [&]() {
                for (const PhotoPin *like : likes) {
                    if (like && QAnyStringView::equal(copies.pathView(best), like->path))
                        return like->path;
                }
                return copies.path(best);
            }();
            pin.bestVolumeId = best.volumeId;
            if (const CopyVolume *volume = volumeOf(best))
                pin.folders = volume->folders;
        }
    };

    // First, which pins the previous read gives and which are to be made;
    // then the new ones, in one block of the size that takes.
    const bool takeOld = previous && !previous->sparse();
    auto made = std::make_shared<PinsByFile>();
    made->gps.resize(count);
    made->recent.resize(count);
    // What each file still needs made, by slot.
    enum Need : quint8 { NeedGps = 1, NeedRecent = 2, RecentAsGps = 4 };
    std::vector<quint8> needs(count, 0);
    std::size_t newPins = 0;
    qint64 takenPins = 0;
    // The same file's pins in the previous read, the files visited in
    // ascending order.
    struct OldPins
    {
        const PinRef *gps = nullptr;
        const PinRef *recent = nullptr;
    };
    const auto oldPinsOf = [&](std::size_t slot, std::size_t &before) {
        if (!previous)
            return OldPins{};
        const std::vector<qint64> &ids = previous->fileIds;
        while (before < ids.size() && ids[before] < files.ids[slot])
            ++before;
        if (before == ids.size() || ids[before] != files.ids[slot])
            return OldPins{};
        return OldPins{&previous->gps[before], &previous->recent[before]};
    };
    // The pin of the previous read that holds what this one would, if any.
    const auto holding = [&](const OldPins &old, std::size_t slot, const Best &best) -> const PinRef * {
        const FileCopies &f = copies.byFile[slot];
        for (const PinRef *pin : {old.gps, old.recent}) {
            if (pin && *pin && stillHolds(**pin, files.rows[slot], tagsOf(slot), copyCountOf(f), f.safe, best))
                return pin;
        }
        return nullptr;
    };
    std::size_t before = 0;
    for (std::size_t slot = 0; slot < count; ++slot) {
        const FileRow &row = files.rows[slot];
        const FileCopies &f = copies.byFile[slot];
        const bool recent = !f.inDownloads;
        if (!row.placed && !recent)
            continue;
        const OldPins old = oldPinsOf(slot, before);
        const auto choose = [&](const Best &best, Need need, PinRef &into) {
            const PinRef *kept = takeOld ? holding(old, slot, best) : nullptr;
            if (kept) {
                into = *kept;
                return;
            }
            needs[slot] |= need;
            ++newPins;
        };
        if (row.placed)
            choose(f.live, NeedGps, made->gps[slot]);
        if (recent) {
            if (!row.placed || f.any.copyId != f.live.copyId)
                choose(f.any, NeedRecent, made->recent[slot]);
            else if (made->gps[slot])
                made->recent[slot] = made->gps[slot];
            else
                needs[slot] |= RecentAsGps;
        }
        // Taken pins shared by both lists count once.
        takenPins += (made->gps[slot] ? 1 : 0) + (made->recent[slot] && made->recent[slot] != made->gps[slot] ? 1 : 0);
    }

    std::shared_ptr<std::vector<PhotoPin>> block;
    if (newPins > 0) {
        block = std::make_shared<std::vector<PhotoPin>>();
        block->reserve(newPins);
    }
    before = 0;
    for (std::size_t slot = 0; slot < count && newPins > 0; ++slot) {
        if (needs[slot] == 0)
            continue;
        const FileRow &row = files.rows[slot];
        const FileCopies &f = copies.byFile[slot];
        const OldPins old = oldPinsOf(slot, before);
        const auto make = [&](const Best &best, const PhotoPin *sibling) {
            // A pin of the previous read that still holds is copied (where
            // its block is not to be kept), texts and all.
            const PinRef *same = previous && !takeOld ? holding(old, slot, best) : nullptr;
            // The block never grows: the pins handed out point into it.
            if (block->size() == block->capacity())
                throw std::logic_error("more pins than counted");
            PhotoPin &pin = same ? block->emplace_back(**same) : block->emplace_back();
            if (!same)
                makePin(pin, row, tagsOf(slot), copyCountOf(f), f.safe, best,
                        {sibling, old.gps ? old.gps->get() : nullptr, old.recent ? old.recent->get() : nullptr});
            return PinRef(block, &pin);
        };
        if (needs[slot] & NeedGps)
            made->gps[slot] = make(f.live, nullptr);
        // The recent pin of a file whose position pin was just made shares
        // that pin's texts.
        if (needs[slot] & NeedRecent)
            made->recent[slot] = make(f.any, made->gps[slot].get());
        else if (needs[slot] & RecentAsGps)
            made->recent[slot] = made->gps[slot];
    }
    std::vector<quint8>().swap(needs);

    // The blocks this read keeps alive: its own and those of the pins it took.
    if (block)
        made->blocks.push_back(PinsByFile::Block{block, qint64(block->size())});
    if (takeOld && takenPins > 0) {
        std::vector<bool> used(previous->blocks.size(), false);
        std::size_t last = 0;
        const auto note = [&](const PinRef &pin) {
            if (!pin || (block && !pin.owner_before(block) && !block.owner_before(pin)))
                return;
            const auto sameOwner = [&pin](const PinsByFile::Block &b) {
                return !pin.owner_before(b.owner) && !b.owner.owner_before(pin);
            };
            if (last < used.size() && sameOwner(previous->blocks[last])) {
                used[last] = true;
                return;
            }
            for (std::size_t i = 0; i < used.size(); ++i) {
                if (sameOwner(previous->blocks[i])) {
                    used[i] = true;
                    last = i;
                    return;
                }
            }
        };
        for (std::size_t slot = 0; slot < count; ++slot) {
            note(made->gps[slot]);
            note(made->recent[slot]);
        }
        for (std::size_t i = 0; i < used.size(); ++i) {
            if (used[i])
                made->blocks.push_back(previous->blocks[i]);
        }
    }
    for (const PinsByFile::Block &b : made->blocks)
        made->heldPins += b.pins;
    made->usedPins = qint64(newPins) + takenPins;
    made->textBytes = qsizetype(files.bytes.size());
    made->pathBytes = qsizetype(copies.paths.size());

    std::vector<SortKey> gpsKeys;
    std::vector<SortKey> recentKeys;
    gpsKeys.reserve(count);
    recentKeys.reserve(count);
    for (std::size_t slot = 0; slot < count; ++slot) {
        const FileRow &row = files.rows[slot];
        const SortKey key{row.createdAt, qint32(slot), row.dated};
        if (made->gps[slot])
            gpsKeys.push_back(key);
        if (made->recent[slot])
            recentKeys.push_back(key);
    }
    PinLists lists;
    lists.gps = inListOrder(gpsKeys, made->gps);
    lists.recent = inListOrder(recentKeys, made->recent);
    lists.totalFiles = qint64(count);
    made->fileIds = std::move(files.ids);
    lists.byFile = std::move(made);
    lists.rankedVolumes = QList<qint64>(copies.rankedVolumes.cbegin(), copies.rankedVolumes.cend());
    std::sort(lists.rankedVolumes.begin(), lists.rankedVolumes.end());
    return lists;
}

} // namespace ombrisca::geo
