#include "core/catalogue/at_risk.h"

#include <sqlite3.h>

#include <QHash>

#include <algorithm>
#include <array>
#include <bit>
#include <vector>

namespace ombrisca::catalogue {

namespace {

// The pieces of the conditions. Each is written as a set lookup that SQLite
// runs once per statement, not as a correlated subquery per file: on a large
// catalogue that is a third of the time. The set of files with any copy is
// read straight from the copies' unique key, whose first column is file_id.
const QLatin1String kHasCopy("mf.id IN (SELECT file_id FROM copies)");
// The backup volumes' ids are a list read once; "+volume_id" keeps the
// planner from reaching each of their copies through idx_copies_volume_path
// and the table, which takes longer than reading the table through.
const QLatin1String kNoBackupCopy("mf.id NOT IN (SELECT c.file_id FROM copies c WHERE +c.volume_id IN "
                                  "(SELECT id FROM volumes WHERE is_backup = 1))");
const QLatin1String kMedia("mf.media_type IN (0,1,2,3)");
// A copy this PC may still reach: seen lately (ok or local), on a volume or
// at an absolute Windows path (a file the phone uploaded outside every
// volume).
const QLatin1String kReachableCopies("SELECT file_id FROM copies WHERE status IN (0,1) AND (volume_id IS NOT NULL OR "
                                     "instr(path, ':\\') > 0)");

QString joined(std::initializer_list<QString> parts)
{
    return QStringList(parts).join(QLatin1String(" AND "));
}

const QString kSafeHashesSql = QStringLiteral(
    "SELECT DISTINCT f.hash AS hash FROM files f JOIN copies c ON c.file_id = f.id JOIN volumes v "
    "ON v.id = c.volume_id WHERE v.is_backup = 1");

// ---- The at-risk count and list ---------------------------------------------
//
// Written as one statement each on the conditions above, the count and the
// list took about 0.3 s and 1 s on 500,000 files: the list reads each file's
// copies through an index twice and sorts its rows in a temporary b-tree, and
// a statement that groups the copies by file still takes half a second. Here
// both read the copies table once in its own order and the files table once,
// keep a few bytes per file in between and sort the list on small keys:
// about 0.12 s and 0.18 s. The files' ids are dense, so a file's tally sits
// at its id in a plain array; the copies come volume by volume, so the volume
// of the last copy is almost always that of the next one.

constexpr quint8 kAnyCopy = 1;
constexpr quint8 kBackupCopy = 2;

template<typename F>
void eachRow(sql::Connection &c, const QString &sqlText, F &&fn)
{
    sql::Statement &statement = c.prepare(sqlText);
    statement.bind({});
    while (statement.step())
        fn(statement.handle());
    statement.reset();
}

// The statements of one answer see one state of the catalogue: a file written
// between reading the copies and reading the files would otherwise count
// without its copies. Inside the caller's transaction they already do.
template<typename F>
auto onOneSnapshot(sql::Connection &c, F &&fn)
{
    if (sqlite3_get_autocommit(c.handle()))
        return c.readTransaction(std::forward<F>(fn));
    return fn(c);
}

// A column of the row a statement stands on, read through its value: each
// sqlite3_column_* call does bookkeeping that a connection only one thread
// uses, as every Connection is, has no need of, and over a million copies
// that is a tenth of the pass. The value is valid until the next step.
sqlite3_value *at(sqlite3_stmt *row, int column)
{
    return sqlite3_column_value(row, column);
}

// mf.media_type IN (0,1,2,3), tested here: SQLite takes longer to test the
// list than to hand over the column.
bool isListedMedia(sqlite3_value *mediaType)
{
    return sqlite3_value_type(mediaType) == SQLITE_INTEGER && quint64(sqlite3_value_int64(mediaType)) <= 3;
}

QString utf8Text(sqlite3_value *value)
{
    const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(value));
    return QString::fromUtf8(text, sqlite3_value_bytes(value));
}

// What the tally needs of each volume: whether it is a backup one and, for
// the first 64 others, a bit of their own, so that the volumes a file lies on
// are one mask. A volume id no volume has is neither kind and has no bit, as
// the joins on volumes see it.
class VolumeKinds
{
public:
    struct Kind
    {
        bool backup = false;
        bool plain = false; // a volume that is not a backup one
        int bit = -1;
    };

    explicit VolumeKinds(sql::Connection &c)
    {
        static const QString sqlText = QStringLiteral("SELECT id, is_backup FROM volumes ORDER BY id");
        int nextBit = 0;
        eachRow(c, sqlText, [this, &nextBit](sqlite3_stmt *row) {
            Kind kind;
            kind.backup = sqlite3_column_int64(row, 1) == 1;
            kind.plain = sqlite3_column_int64(row, 1) == 0;
            if (!kind.backup && nextBit < 64)
                kind.bit = nextBit++;
            m_kinds.insert(sqlite3_column_int64(row, 0), kind);
        });
    }

    const Kind &of(qint64 id)
    {
        if (!m_last || id != m_lastId) {
            const auto found = m_kinds.constFind(id);
            m_last = found == m_kinds.cend() ? &m_unknown : &found.value();
            m_lastId = id;
        }
        return *m_last;
    }

private:
    QHash<qint64, Kind> m_kinds;
    const Kind m_unknown;
    const Kind *m_last = nullptr;
    qint64 m_lastId = 0;
};

// Where a file's tally lives. Ids count up from 1 and deletions leave gaps,
// so normally it is the id less the smallest one; a catalogue whose ids
// spread over more than a few million numbers uses the place of the id among
// the sorted ids instead, which costs a search per copy but no memory per
// unused number.
class FileSlots
{
public:
    explicit FileSlots(sql::Connection &c)
    {
        // Two subqueries: MIN and MAX side by side would read the whole
        // table instead of its two ends.
        static const QString rangeSql =
            QStringLiteral("SELECT (SELECT MIN(id) FROM files), (SELECT MAX(id) FROM files)");
        bool empty = true;
        qint64 last = 0;
        eachRow(c, rangeSql, [this, &empty, &last](sqlite3_stmt *row) {
            empty = sqlite3_column_type(row, 0) == SQLITE_NULL;
            m_first = sqlite3_column_int64(row, 0);
            last = sqlite3_column_int64(row, 1);
        });
        if (empty)
            return;
        if (quint64(last) - quint64(m_first) < kDenseLimit) {
            m_size = qsizetype(last - m_first + 1);
            return;
        }
        static const QString idsSql = QStringLiteral("SELECT id FROM files ORDER BY id");
        eachRow(c, idsSql, [this](sqlite3_stmt *row) { m_ids.push_back(sqlite3_column_int64(row, 0)); });
        m_size = qsizetype(m_ids.size());
    }

    qsizetype size() const { return m_size; }

    // -1 for an id no file has.
    qsizetype of(qint64 id) const
    {
        if (m_ids.empty()) {
            const quint64 offset = quint64(id) - quint64(m_first);
            return offset < quint64(m_size) ? qsizetype(offset) : -1;
        }
        const auto found = std::lower_bound(m_ids.cbegin(), m_ids.cend(), id);
        return found != m_ids.cend() && *found == id ? qsizetype(found - m_ids.cbegin()) : -1;
    }

private:
    static constexpr quint64 kDenseLimit = quint64(1) << 22;
    qint64 m_first = 0;
    qsizetype m_size = 0;
    std::vector<qint64> m_ids; // only when the ids are too spread out
};

// Reads every copy once: for each file whether it has a copy and whether one
// is on a backup volume, and with Details also the volumes it lies on and the
// path of a copy on a volume that is not a backup one.
class CopyTally
{
public:
    enum class Depth { Marks, Details };

    CopyTally(sql::Connection &c, Depth depth) : m_slots(c), m_marks(size_t(m_slots.size()), 0)
    {
        VolumeKinds volumes(c);
        static const QString marksSql = QStringLiteral("SELECT file_id, volume_id FROM copies");
        static const QString detailsSql = QStringLiteral("SELECT file_id, volume_id, path FROM copies");
        if (depth == Depth::Marks) {
            eachRow(c, marksSql, [this, &volumes](sqlite3_stmt *row) {
                const qsizetype slot = m_slots.of(sqlite3_value_int64(at(row, 0)));
                if (slot < 0)
                    return;
                sqlite3_value *volume = at(row, 1);
                const bool onBackup =
                    sqlite3_value_type(volume) != SQLITE_NULL && volumes.of(sqlite3_value_int64(volume)).backup;
                m_marks[size_t(slot)] |= onBackup ? kAnyCopy | kBackupCopy : kAnyCopy;
            });
            return;
        }
        m_details.resize(m_marks.size());
        std::vector<std::pair<qsizetype, qint64>> unbitted; // volumes without a bit: (slot, volume id)
        eachRow(c, detailsSql, [this, &volumes, &unbitted](sqlite3_stmt *row) {
            const qsizetype slot = m_slots.of(sqlite3_value_int64(at(row, 0)));
            if (slot < 0)
                return;
            quint8 &marks = m_marks[size_t(slot)];
            marks |= kAnyCopy;
            sqlite3_value *volume = at(row, 1);
            if (sqlite3_value_type(volume) == SQLITE_NULL)
                return;
            const qint64 volumeId = sqlite3_value_int64(volume);
            const VolumeKinds::Kind &kind = volumes.of(volumeId);
            if (kind.backup) {
                marks |= kBackupCopy;
                return;
            }
            Details &details = m_details[size_t(slot)];
            if (kind.bit >= 0)
                details.volumes |= quint64(1) << kind.bit;
            else
                unbitted.emplace_back(slot, volumeId);
            if (!kind.plain || details.pathSize > 0)
                return;
            sqlite3_value *path = at(row, 2);
            const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(path));
            const int pathBytes = sqlite3_value_bytes(path);
            if (pathBytes > 0) {
                details.pathStart = quint64(m_paths.size());
                details.pathSize = quint32(pathBytes);
                m_paths.append(text, pathBytes);
            }
        });
        std::sort(unbitted.begin(), unbitted.end());
        unbitted.erase(std::unique(unbitted.begin(), unbitted.end()), unbitted.end());
        for (const auto &[slot, volumeId] : unbitted)
            ++m_unbittedVolumes[slot];
    }

    // At least as many as the files at risk.
    qsizetype atRiskBound() const { return qsizetype(std::count(m_marks.cbegin(), m_marks.cend(), kAnyCopy)); }

    // -1 when the file is not at risk (no copy, a copy on a backup volume, or
    // no such file).
    qsizetype atRiskSlot(qint64 fileId) const
    {
        const qsizetype slot = m_slots.of(fileId);
        return slot >= 0 && m_marks[size_t(slot)] == kAnyCopy ? slot : -1;
    }

    // With Details only.
    qint64 volumeCount(qsizetype slot) const
    {
        return std::popcount(m_details[size_t(slot)].volumes) + m_unbittedVolumes.value(slot, 0);
    }
    QString path(qsizetype slot) const
    {
        const Details &details = m_details[size_t(slot)];
        return QString::fromUtf8(m_paths.constData() + details.pathStart, qsizetype(details.pathSize));
    }

private:
    struct Details
    {
        quint64 volumes = 0;
        quint64 pathStart = 0;
        quint32 pathSize = 0; // 0: no path to show
    };

    FileSlots m_slots;
    std::vector<quint8> m_marks;
    std::vector<Details> m_details;
    QByteArray m_paths; // every kept path, one after the other
    QHash<qsizetype, qint64> m_unbittedVolumes;
};

// Files on a volume path first, then newest first. Files without a date come
// after every dated one, as SQLite puts NULL last in a descending order; ties
// keep the files' order. The order is found on small keys with a radix sort,
// a few passes over them instead of the many comparisons of a sort of the
// entries, and each entry then moves once, into a list written front to
// back.
QList<AtRiskEntry> inViewOrder(std::vector<AtRiskEntry> &found)
{
    struct Keyed
    {
        quint64 key; // ascending: newer first
        size_t index;
    };
    std::vector<Keyed> order(found.size());
    std::vector<Keyed> spare(found.size());
    std::array<size_t, 4> groupSizes{};
    std::vector<quint8> groups(found.size());
    for (size_t i = 0; i < found.size(); ++i) {
        const AtRiskEntry &entry = found[i];
        // Flipping the sign bit orders signed times as unsigned numbers;
        // the complement puts the newest first.
        order[i] = {entry.createdAt ? ~(quint64(*entry.createdAt) ^ (quint64(1) << 63)) : 0, i};
        groups[i] = quint8((entry.path.isEmpty() ? 2 : 0) + (entry.createdAt ? 0 : 1));
        ++groupSizes[groups[i]];
    }
    // Sixteen bits at a time, the lowest first: each pass keeps the order of
    // the one before where its digits are equal, so equal keys keep the
    // files' order. Digits all keys share (the high ones of times in
    // milliseconds) need no pass.
    constexpr int kDigitBits = 16;
    constexpr quint64 kDigitMask = (quint64(1) << kDigitBits) - 1;
    std::vector<size_t> starts;
    for (int shift = 0; shift < 64; shift += kDigitBits) {
        starts.assign(kDigitMask + 2, 0);
        for (const Keyed &k : order)
            ++starts[((k.key >> shift) & kDigitMask) + 1];
        if (std::find(starts.cbegin(), starts.cend(), order.size()) != starts.cend())
            continue;
        for (size_t b = 1; b < starts.size(); ++b)
            starts[b] += starts[b - 1];
        for (const Keyed &k : order)
            spare[starts[(k.key >> shift) & kDigitMask]++] = k;
        order.swap(spare);
    }
    std::array<size_t, 4> groupStarts{0, groupSizes[0], groupSizes[0] + groupSizes[1],
                                      groupSizes[0] + groupSizes[1] + groupSizes[2]};
    std::vector<size_t> placed(found.size());
    for (const Keyed &k : order)
        placed[groupStarts[groups[k.index]]++] = k.index;
    QList<AtRiskEntry> entries;
    entries.reserve(qsizetype(found.size()));
    for (size_t index : placed)
        entries.append(std::move(found[index]));
    return entries;
}

} // namespace

const QString &safeFileTest()
{
    static const QString test = QStringLiteral("EXISTS (SELECT 1 FROM copies c WHERE c.file_id = mf.id AND +c.volume_id "
                                               "IN (SELECT id FROM volumes WHERE is_backup = 1))");
    return test;
}

const QString &safetyCondition(SafetySet set)
{
    static const QString atRisk = joined({kMedia, kHasCopy, kNoBackupCopy});
    static const QString noBackupCopy = kNoBackupCopy;
    static const QString candidate =
        joined({QStringLiteral("mf.id IN (%1)").arg(kReachableCopies), kNoBackupCopy});
    static const QString phoneOnly =
        joined({kHasCopy, kNoBackupCopy, QStringLiteral("mf.id NOT IN (%1)").arg(kReachableCopies)});
    switch (set) {
    case SafetySet::AtRisk:
        return atRisk;
    case SafetySet::NoBackupCopy:
        return noBackupCopy;
    case SafetySet::MakeSafeCandidate:
        return candidate;
    case SafetySet::PhoneOnly:
        return phoneOnly;
    }
    return atRisk;
}

qint64 countAtRisk(sql::Connection &c)
{
    static const QString filesSql = QStringLiteral("SELECT id, media_type FROM files");
    return onOneSnapshot(c, [](sql::Connection &s) {
        const CopyTally tally(s, CopyTally::Depth::Marks);
        qint64 count = 0;
        eachRow(s, filesSql, [&tally, &count](sqlite3_stmt *row) {
            if (tally.atRiskSlot(sqlite3_value_int64(at(row, 0))) >= 0 && isListedMedia(at(row, 1)))
                ++count;
        });
        return count;
    });
}

QStringList safeHashes(sql::Connection &c)
{
    return sql::texts(c.query(kSafeHashesSql), u"hash");
}

QCoro::Task<QStringList> safeHashes(Database &db)
{
    co_return sql::texts(co_await db.query(kSafeHashesSql), u"hash");
}

QList<AtRiskEntry> atRiskEntries(sql::Connection &c)
{
    static const QString filesSql = QStringLiteral("SELECT id, media_type, hash, name, size, created_at FROM files");
    std::vector<AtRiskEntry> found = onOneSnapshot(c, [](sql::Connection &s) {
        const CopyTally tally(s, CopyTally::Depth::Details);
        std::vector<AtRiskEntry> rows;
        rows.reserve(size_t(tally.atRiskBound()));
        eachRow(s, filesSql, [&tally, &rows](sqlite3_stmt *row) {
            const qsizetype slot = tally.atRiskSlot(sqlite3_value_int64(at(row, 0)));
            if (slot < 0 || !isListedMedia(at(row, 1)))
                return;
            AtRiskEntry &entry = rows.emplace_back();
            entry.hash = utf8Text(at(row, 2));
            entry.name = utf8Text(at(row, 3));
            entry.size = sqlite3_value_int64(at(row, 4)); // 0 for NULL
            sqlite3_value *createdAt = at(row, 5);
            if (sqlite3_value_type(createdAt) != SQLITE_NULL)
                entry.createdAt = sqlite3_value_int64(createdAt);
            entry.path = tally.path(slot);
            entry.copies = tally.volumeCount(slot);
            // None of these files is on a backup volume, so any volume it
            // lies on counts.
            entry.hasVolCopy = entry.copies > 0;
        });
        return rows;
    });
    return inViewOrder(found);
}

sql::Rows noBackupCopyRows(sql::Connection &c)
{
    // None of these files has a copy on a backup volume, so any live volume
    // copy is one on an ordinary volume.
    static const QString sqlText =
        QStringLiteral(
            "SELECT mf.hash AS id, mf.name AS name, mf.lat AS lat, mf.lng AS lng, mf.created_at AS created_at, "
            "mf.size AS size, mf.description AS description, mf.media_type AS media_type, "
            "(SELECT c.path FROM copies c WHERE c.file_id = mf.id AND c.status IN (0,1) AND c.path != '' AND "
            "+c.volume_id IS NOT NULL LIMIT 1) AS path, "
            "(SELECT dir(c.path) FROM copies c WHERE c.file_id = mf.id AND c.path != '' AND +c.volume_id IS NOT NULL "
            "LIMIT 1) AS folder, "
            "(SELECT COUNT(DISTINCT c.volume_id) FROM copies c WHERE c.file_id = mf.id) AS copies, "
            "0 AS is_safe, "
            "COALESCE((SELECT COALESCE(NULLIF(s.value, ''), NULLIF(c.device_id, '')) FROM copies c LEFT JOIN "
            "settings s ON s.device_id = c.device_id AND s.key = 'device_name' WHERE c.file_id = mf.id AND "
            "c.path = '' LIMIT 1), 'Dispositivo') AS mobile_name, "
            "COALESCE((SELECT GROUP_CONCAT(t.tag, '|') FROM tags t WHERE t.file_id = mf.id), '') AS tags "
            "FROM files mf WHERE %1 ORDER BY mf.created_at DESC")
            .arg(safetyCondition(SafetySet::NoBackupCopy));
    return c.query(sqlText);
}

QList<MakeSafeCandidate> makeSafeCandidates(sql::Connection &c)
{
    static const QString sqlText =
        QStringLiteral("SELECT mf.hash AS hash, mf.name AS name, COALESCE((SELECT c.path FROM copies c WHERE "
                       "c.file_id = mf.id AND c.path != '' LIMIT 1), '') AS path FROM files mf WHERE %1")
            .arg(safetyCondition(SafetySet::MakeSafeCandidate));
    QList<MakeSafeCandidate> out;
    for (const sql::Row &row : c.query(sqlText))
        out << MakeSafeCandidate{row.stringOr(u"hash"), row.stringOr(u"name"), row.stringOr(u"path")};
    return out;
}

QList<PhoneOnlyFile> phoneOnlyFiles(sql::Connection &c)
{
    static const QString sqlText = QStringLiteral("SELECT mf.id AS mfid, mf.hash AS hash FROM files mf WHERE %1")
                                       .arg(safetyCondition(SafetySet::PhoneOnly));
    QList<PhoneOnlyFile> out;
    for (const sql::Row &row : c.query(sqlText))
        out << PhoneOnlyFile{row.intOr(u"mfid", 0), row.stringOr(u"hash")};
    return out;
}

} // namespace ombrisca::catalogue
