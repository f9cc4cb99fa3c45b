#include "core/search/search_queries.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QThread>
#include <QVarLengthArray>

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <exception>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/base/sqlite_columns.h"
#include "core/catalogue/codes.h"
#include "core/catalogue/search_index.h"

namespace ombrisca::search {

namespace {

// The index holds every run of three characters; a shorter text is in none.
constexpr qsizetype kTrigram = 3;
// A long text is narrowed by some of its trigrams only: a file that holds the
// text holds each of them, and a dozen leave hardly a file that does not.
constexpr qsizetype kMostTrigrams = 12;

// What the search compares with: the user's text lower-cased, blanks kept.
QString searchText(const QString &text)
{
    return text.toLower();
}

QVariant volumeIdsJson(const geo::DrivePreference &preference)
{
    QStringList ids;
    for (const qint64 id : preference.volumeIds)
        ids << QString::number(id);
    return QString(QLatin1Char('[') + ids.join(QLatin1Char(',')) + QLatin1Char(']'));
}

// The file columns of a hit, from column `first` on, in this order: id,
// hash, name, lat, lng, created_at, size, description, media_type.
constexpr auto kFileColumns = "f.id, f.hash, f.name, f.lat, f.lng, f.created_at, f.size, f.description, f.media_type";
constexpr int kFileColumnCount = 9;

SearchHit fileHit(sqlite3_stmt *stmt)
{
    SearchHit hit;
    hit.fileId = sqlite3_column_int64(stmt, 0);
    hit.hash = sql::columnText(stmt, 1);
    hit.name = sql::columnText(stmt, 2);
    hit.lat = sql::columnOptDouble(stmt, 3);
    hit.lng = sql::columnOptDouble(stmt, 4);
    hit.createdAt = sql::columnOptInt(stmt, 5);
    hit.size = sql::columnOptInt(stmt, 6);
    hit.description = sql::columnOptText(stmt, 7);
    hit.mediaType = sql::columnOptInt(stmt, 8);
    return hit;
}

// Sorts the ids and drops repeats; where they lie close together (as file
// ids of a large result do), by marking each in a bitmap of their range.
void ascendingOnce(std::vector<qint64> &ids)
{
    if (ids.empty())
        return;
    const auto [low, high] = std::minmax_element(ids.begin(), ids.end());
    const qint64 from = *low;
    const quint64 range = quint64(*high) - quint64(from) + 1;
    if (range / 64 > ids.size()) {
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        return;
    }
    std::vector<quint64> marks(std::size_t(range / 64 + 1), 0);
    for (const qint64 id : ids) {
        const quint64 at = quint64(id) - quint64(from);
        marks[std::size_t(at / 64)] |= quint64(1) << (at % 64);
    }
    ids.clear();
    for (std::size_t word = 0; word < marks.size(); ++word) {
        for (quint64 bits = marks[word]; bits; bits &= bits - 1)
            ids.push_back(qint64(quint64(from) + word * 64 + quint64(std::countr_zero(bits))));
    }
}

std::vector<qint64> readIds(sql::Statement &statement, const sql::Params &params)
{
    std::vector<qint64> ids;
    statement.bind(params);
    while (statement.step())
        ids.push_back(sqlite3_column_int64(statement.handle(), 0));
    statement.reset();
    ascendingOnce(ids);
    return ids;
}

// The index query for a text of three characters or more: the trigrams that
// begin at every third character and the last one, which between them hold
// every character of the text (at most kMostTrigrams of them, spread over
// the text), as quoted strings, all required. Each further trigram would
// make the index's intersection dearer and leave out hardly another file.
// Folding letters to one case, as the index does, keeps it a superset of
// LIKE, which only folds ASCII.
std::optional<QString> indexQuery(const QString &q)
{
    const QList<uint> characters = q.toUcs4();
    if (characters.size() < kTrigram || characters.contains(0))
        return std::nullopt;
    QStringList grams;
    QSet<QString> seen;
    const qsizetype last = characters.size() - kTrigram;
    for (qsizetype i = 0; i <= last; i = i < last ? std::min(i + kTrigram, last) : last + 1) {
        const QString gram = QString::fromUcs4(reinterpret_cast<const char32_t *>(characters.constData() + i), kTrigram);
        if (!seen.contains(gram)) {
            seen.insert(gram);
            grams << gram;
        }
    }
    QStringList terms;
    const qsizetype count = std::min(grams.size(), kMostTrigrams);
    for (qsizetype n = 0; n < count; ++n) {
        QString gram = grams.at(count == grams.size() ? n : n * (grams.size() - 1) / (count - 1));
        gram.replace(QLatin1Char('"'), QLatin1String("\"\""));
        terms << QLatin1Char('"') + gram + QLatin1Char('"');
    }
    return terms.join(QLatin1String(" AND "));
}

// The ids as a JSON array, for json_each().
QString idArray(std::span<const qint64> ids)
{
    QByteArray json;
    json.reserve(qsizetype(ids.size()) * 8 + 2);
    json += '[';
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0)
            json += ',';
        json += QByteArray::number(ids[i]);
    }
    json += ']';
    return QString::fromLatin1(json);
}

// Reading the rows of many files or copies is most of a large search. From
// kSplitFrom ids on they are split between connections read at once, each id
// on one of them: as many as the processor runs at once, up to kMostReaders,
// with at least kLeastPerReader ids each (a connection of its own costs
// about as much as reading a few hundred files).
constexpr std::size_t kSplitFrom = 4000;
constexpr std::size_t kLeastPerReader = 2000;
constexpr int kMostReaders = 8;

// read(connection, part) for parts of the ascending ids, the first on this
// connection, the others each on a read-only connection of its own: their
// snapshots begin while this one's is open, so a write in between can only
// make the search look a moment later for some rows; a file's own rows are
// always read on one connection. The results in the order of the parts.
template<typename Read>
auto splitRead(sql::Connection &c, std::span<const qint64> ids, Read read)
    -> std::vector<std::invoke_result_t<Read, sql::Connection &, std::span<const qint64>>>
{
    using Part = std::invoke_result_t<Read, sql::Connection &, std::span<const qint64>>;
    const char *file = sqlite3_db_filename(c.handle(), "main");
    const QString path = file ? QString::fromUtf8(file) : QString();
    const auto most = std::size_t(std::clamp(QThread::idealThreadCount(), 1, kMostReaders));
    const std::size_t readers =
        path.isEmpty() || ids.size() < kSplitFrom ? 1 : std::min(most, ids.size() / kLeastPerReader);
    const auto part = [&](std::size_t n) {
        const std::size_t from = ids.size() * n / readers;
        return ids.subspan(from, ids.size() * (n + 1) / readers - from);
    };
    std::vector<Part> parts(readers);
    // A part whose thread or connection failed is read again on this one, so
    // a helper's failure (no more files to open, say) costs time only.
    std::vector<char> done(readers, 0);
    std::vector<std::thread> threads;
    for (std::size_t n = 1; n < readers; ++n) {
        try {
            threads.emplace_back([&, n]() {
                try {
                    auto own = sql::Connection::open(path, {.readOnly = true});
                    parts[n] = own->readTransaction([&](sql::Connection &r) { return read(r, part(n)); });
                    done[n] = 1;
                } catch (...) {
                }
            });
        } catch (const std::system_error &) {
        }
    }
    std::exception_ptr error;
    try {
        parts[0] = read(c, part(0));
    } catch (...) {
        error = std::current_exception();
    }
    for (std::thread &thread : threads)
        thread.join();
    if (error)
        std::rethrow_exception(error);
    for (std::size_t n = 1; n < readers; ++n) {
        if (!done[n])
            parts[n] = read(c, part(n));
    }
    return parts;
}

// The code point after c, past the surrogates; none after the last.
std::optional<uint> nextCodePoint(uint c)
{
    if (c >= 0x10FFFF)
        return std::nullopt;
    return c + 1 >= 0xD800 && c + 1 <= 0xDFFF ? 0xE000u : c + 1;
}

QString fromUcs4(const QList<uint> &characters)
{
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(characters.constData()), characters.size());
}

// The two characters as the index holds them: its tokenizer folds letters
// to one case its own way (a final sigma to a sigma, for one), and its
// trigrams are looked up in that form. Found by letting the same tokenizer
// take them apart in a table of this connection's own. None when that gives
// no one trigram.
std::optional<QList<uint>> indexedPair(sql::Connection &c, const QList<uint> &pair)
{
    c.exec(QStringLiteral(
        "CREATE VIRTUAL TABLE IF NOT EXISTS temp.search_fold USING fts5(t, tokenize='trigram', detail=none); "
        "CREATE VIRTUAL TABLE IF NOT EXISTS temp.search_fold_terms USING fts5vocab(temp, search_fold, row); "
        "DELETE FROM temp.search_fold"));
    auto &insert = c.prepare(QStringLiteral("INSERT INTO temp.search_fold (t) VALUES (?)"));
    insert.bind({QLatin1Char('a') + fromUcs4(pair)});
    insert.step();
    insert.reset();
    const sql::Rows rows = c.query(QStringLiteral("SELECT term FROM temp.search_fold_terms"));
    if (rows.size() != 1)
        return std::nullopt;
    const QList<uint> term = rows.first().stringOr(u"term").toUcs4();
    if (term.size() != 3)
        return std::nullopt;
    return term.mid(1);
}

// The index query for a text of two characters: every trigram of the index
// that begins or ends with it, any of them. A longer text holds the pair only
// where one of its trigrams begins with it, or, at its very end, ends with
// it. "" when the index holds no such trigram; none when finding them would
// cost more than reading every text (an index of very many characters).
//
// The trigrams are read from the index's term lists: those that begin with
// the pair are one range of them; for those that end with it, each
// character that may begin a trigram is tried with the pair after it.
std::optional<QString> pairIndexQuery(sql::Connection &c, const QList<uint> &pair)
{
    const QString pairText = fromUcs4(pair);
    // Each skip reads a term's list of files.
    constexpr int kMostSkips = 400;
    int skips = 0;
    QStringList terms;
    QSet<QString> seen;
    const auto add = [&](QString gram) {
        if (seen.contains(gram))
            return;
        seen.insert(gram);
        gram.replace(QLatin1Char('"'), QLatin1String("\"\""));
        terms << QLatin1Char('"') + gram + QLatin1Char('"');
    };
    for (const char *table : {catalogue::kSearchFileText, catalogue::kSearchPathText, catalogue::kSearchTagText}) {
        const QString vocabulary = QStringLiteral("temp.%1_terms").arg(QLatin1String(table));
        c.exec(QStringLiteral("CREATE VIRTUAL TABLE IF NOT EXISTS %1 USING fts5vocab(main, %2, instance)")
                   .arg(vocabulary, QLatin1String(table)));
        // The instance list stops at the first row; the row list would count
        // every file of each term first.
        auto &first = c.prepare(QStringLiteral("SELECT term FROM %1 WHERE term >= ? LIMIT 1").arg(vocabulary));
        const auto termFrom = [&first, &skips](const QString &from) -> std::optional<QList<uint>> {
            if (++skips > kMostSkips)
                return std::nullopt;
            first.bind({from});
            std::optional<QList<uint>> term;
            if (first.step())
                term = sql::columnText(first.handle(), 0).toUcs4();
            first.reset();
            if (term && term->isEmpty())
                term.reset();
            return term;
        };
        // Characters that may begin a trigram: the first 255, and each one
        // beyond them that begins one (rarer, and fewer in any catalogue),
        // found by skipping from one to the next.
        QJsonArray grams;
        constexpr uint kTriedEach = 0xFF;
        for (uint character = 1; character <= kTriedEach; ++character)
            grams.append(fromUcs4({character, pair[0], pair[1]}));
        for (std::optional<QList<uint>> term = termFrom(fromUcs4({kTriedEach + 1})); term;) {
            grams.append(fromUcs4({term->first(), pair[0], pair[1]}));
            const std::optional<uint> after = nextCodePoint(term->first());
            term = after ? termFrom(fromUcs4({*after})) : std::nullopt;
        }
        // Those of them the index holds, looked up all in one statement.
        c.exec(QStringLiteral("CREATE VIRTUAL TABLE IF NOT EXISTS %1_rows USING fts5vocab(main, %2, row)")
                   .arg(vocabulary, QLatin1String(table)));
        auto &held = c.prepare(
            QStringLiteral("SELECT term FROM %1_rows WHERE term IN (SELECT value FROM json_each(?))").arg(vocabulary));
        held.bind({QString::fromUtf8(QJsonDocument(grams).toJson(QJsonDocument::Compact))});
        while (held.step())
            add(sql::columnText(held.handle(), 0));
        held.reset();
        const auto beginsWithPair = [&pair](const QList<uint> &term) {
            return term.size() > 2 && term[0] == pair[0] && term[1] == pair[1];
        };
        for (std::optional<QList<uint>> term = termFrom(pairText); term && beginsWithPair(*term);) {
            add(fromUcs4(*term));
            const std::optional<uint> after = nextCodePoint(term->last());
            if (!after)
                break;
            term->last() = *after;
            term = termFrom(fromUcs4(*term));
        }
    }
    if (skips > kMostSkips)
        return std::nullopt;
    return terms.join(QLatin1String(" OR "));
}

// The files that may hold the text (a superset, from the index) or, where
// the index cannot say, those that do.
std::vector<qint64> candidateIds(sql::Connection &c, const QString &q, SearchMode mode)
{
    const QList<uint> characters = q.toUcs4();
    const bool indexed = !characters.contains(0) && catalogue::hasSearchIndex(c);
    const QString lag = QLatin1String(" UNION ALL ") + QLatin1String(catalogue::kSearchLagIds);
    const QString shortTexts = QLatin1String(" UNION ALL ") + QLatin1String(catalogue::kSearchShortIds);
    const std::optional<QString> match = indexed ? indexQuery(q) : std::nullopt;
    // The files whose name, description, copies' paths or tags hold the
    // trigrams of ?1.
    const QString indexedFiles =
        QStringLiteral("SELECT rowid FROM %1 WHERE %1 MATCH ?1 UNION ALL SELECT rowid FROM %2 WHERE %2 MATCH ?1 "
                       "UNION ALL SELECT rowid FROM %3 WHERE %3 MATCH ?1")
            .arg(QLatin1String(catalogue::kSearchFileText), QLatin1String(catalogue::kSearchPathText),
                 QLatin1String(catalogue::kSearchTagText));
    if (match) {
        if (mode == SearchMode::Exact)
            return readIds(c.prepare(QStringLiteral("SELECT rowid FROM search_file_text WHERE search_file_text MATCH ?")
                                     + lag),
                           {*match});
        return readIds(c.prepare(indexedFiles + lag), {*match});
    }
    // A name of one or two characters is a short text.
    if (indexed && mode == SearchMode::Exact && !characters.isEmpty())
        return readIds(c.prepare(QStringLiteral("SELECT id FROM search_short_files") + lag), {});
    const std::optional<QList<uint>> pair = indexed && mode == SearchMode::Partial && characters.size() == 2
                                                ? indexedPair(c, characters)
                                                : std::nullopt;
    const std::optional<QString> pairMatch = pair ? pairIndexQuery(c, *pair) : std::nullopt;
    if (pairMatch) {
        const bool held = !pairMatch->isEmpty();
        if (!held)
            return readIds(c.prepare(QLatin1String(catalogue::kSearchShortIds) + lag), {});
        return readIds(c.prepare(indexedFiles + shortTexts + lag), {*pairMatch});
    }
    if (mode == SearchMode::Exact)
        return readIds(c.prepare(QStringLiteral("SELECT id FROM files WHERE lower(name) = ?")), {q});
    // A part of a path's folders is a part of the path: the path alone is
    // tested.
    return readIds(c.prepare(QStringLiteral(
                       "SELECT id FROM files WHERE name LIKE ?1 ESCAPE '\\' OR description LIKE ?1 ESCAPE '\\' "
                       "UNION ALL SELECT file_id FROM tags WHERE tag LIKE ?1 ESCAPE '\\' "
                       "UNION ALL SELECT file_id FROM copies WHERE path LIKE ?1 ESCAPE '\\'")),
                   {containsPattern(q)});
}

// What choosing a file's best copy needs of each volume, looked up by id
// without hashing for the ids a catalogue has (a few, counted from 1).
class VolumeFacts
{
public:
    struct Volume
    {
        bool known = false; // the catalogue has a row for it
        bool backup = false;
        int rank = int(geo::CopyRank::Other);
        std::optional<QString> scanFrom;
        std::optional<QString> rootPath;
    };

    VolumeFacts(sql::Connection &c, const geo::DrivePreference &preference)
        : m_profile(preference.volumeIds.cbegin(), preference.volumeIds.cend())
    {
        // Copies on a volume the catalogue has no row for rank by the drive
        // it is connected on alone.
        m_unknown.rank = int(geo::copyRank(nullptr, false));
        m_unknownOnProfile.rank = int(geo::copyRank(nullptr, true));
        const geo::CopyVolumes volumes = geo::readCopyVolumes(c, preference);
        for (auto v = volumes.cbegin(); v != volumes.cend(); ++v) {
            const Volume facts{true, v->backup, int(geo::copyRank(&*v, m_profile.contains(v.key()))),
                               v->folders->scanFrom, v->folders->rootPath};
            if (v.key() >= 0 && v.key() < kMostFlat) {
                if (std::size_t(v.key()) >= m_flat.size())
                    m_flat.resize(std::size_t(v.key()) + 1);
                m_flat[std::size_t(v.key())] = facts;
            } else {
                m_others.insert(v.key(), facts);
            }
        }
    }

    const Volume &operator[](qint64 id) const
    {
        if (id >= 0 && std::size_t(id) < m_flat.size() && m_flat[std::size_t(id)].known)
            return m_flat[std::size_t(id)];
        if (const auto other = m_others.constFind(id); other != m_others.cend())
            return *other;
        return m_profile.contains(id) ? m_unknownOnProfile : m_unknown;
    }

private:
    static constexpr qint64 kMostFlat = 4096;
    QSet<qint64> m_profile;
    std::vector<Volume> m_flat;
    QHash<qint64, Volume> m_others;
    Volume m_unknown;
    Volume m_unknownOnProfile;
};

// Newest first, files without a creation time last, then by id: the order
// of "ORDER BY created_at DESC, id".
bool comesFirst(const std::optional<qint64> &createdAt, qint64 fileId, const std::optional<qint64> &otherCreatedAt,
                qint64 otherFileId)
{
    if (createdAt.has_value() != otherCreatedAt.has_value())
        return createdAt.has_value();
    if (createdAt && *createdAt != *otherCreatedAt)
        return *createdAt > *otherCreatedAt;
    return fileId < otherFileId;
}

bool comesFirst(const SearchHit &a, const SearchHit &b)
{
    return comesFirst(a.createdAt, a.fileId, b.createdAt, b.fileId);
}

// A hit's place in the order, on small keys.
struct Order
{
    std::optional<qint64> createdAt;
    qint64 fileId;
    SearchHit *hit;
    bool operator<(const Order &other) const { return comesFirst(createdAt, fileId, other.createdAt, other.fileId); }
};

// A candidate while its copies and tags are read.
struct Candidate
{
    SearchHit hit;
    bool name = false;
    bool description = false;
    bool tag = false;
    bool path = false;
    int bestRank = int(geo::CopyRank::Other) + 1;
    qint64 bestCopyId = -1;
    const VolumeFacts::Volume *bestVolume = nullptr;
    QVarLengthArray<qint64, 4> volumes;
    bool phone = false;

    bool found() const { return name || description || tag || path; }
};

// A seek by id costs about as much as reading this many rows in order.
constexpr qint64 kSeekPerScannedRow = 8;

// About how many tags there are (the highest rowid), without counting them.
qint64 lastTagRowid(sql::Connection &c)
{
    auto &statement = c.prepare(QStringLiteral("SELECT COALESCE(MAX(rowid), 0) FROM tags"));
    const qint64 last = statement.step() ? sqlite3_column_int64(statement.handle(), 0) : 0;
    statement.reset();
    return last;
}

// Finds candidates by file id for rows that come in ascending file order,
// each search starting where the last one ended (any order still works).
class CandidateCursor
{
public:
    explicit CandidateCursor(std::vector<Candidate> &candidates) : m_candidates(candidates) {}

    void restart() { m_at = 0; }

    Candidate *operator()(qint64 fileId)
    {
        const auto less = [](const Candidate &a, qint64 id) { return a.hit.fileId < id; };
        auto from = m_candidates.begin() + std::ptrdiff_t(m_at);
        if (from != m_candidates.end() && from->hit.fileId == fileId)
            return &*from;
        if (from == m_candidates.end() || from->hit.fileId > fileId)
            from = m_candidates.begin();
        const auto it = std::lower_bound(from, m_candidates.end(), fileId, less);
        m_at = std::size_t(it - m_candidates.begin());
        return it != m_candidates.end() && it->hit.fileId == fileId ? &*it : nullptr;
    }

private:
    std::vector<Candidate> &m_candidates;
    std::size_t m_at = 0;
};

// Those of the files with these ids (ascending) that hold the text (or,
// exact, are named by it), with their copies and tags, in id order.
std::vector<SearchHit> readHits(sql::Connection &c, std::span<const qint64> ids, const QString &q, SearchMode mode,
                                const geo::DrivePreference &preference)
{
    if (ids.empty())
        return {};
    const QString idList = idArray(ids);
    const bool exact = mode == SearchMode::Exact;
    // Each text is tested as LIKE with the escape '\' tests it, and only
    // until one holds the text: the first that does is what made the hit
    // (exact mode tests the name only, in SQL).
    const QByteArray pattern = containsPattern(q).toUtf8();
    const auto holds = [&pattern](const unsigned char *text) {
        return text && sqlite3_strlike(pattern.constData(), reinterpret_cast<const char *>(text), '\\') == 0;
    };

    std::vector<Candidate> candidates;
    candidates.reserve(ids.size());
    {
        const QString nameTest = exact ? QStringLiteral(", lower(f.name) = ?2") : QString();
        auto &statement = c.prepare(QStringLiteral("SELECT %1%2 FROM json_each(?1) j JOIN files f ON f.id = j.value")
                                        .arg(QLatin1String(kFileColumns), nameTest));
        statement.bind(exact ? sql::Params{idList, q} : sql::Params{idList});
        sqlite3_stmt *stmt = statement.handle();
        while (statement.step()) {
            Candidate &candidate = candidates.emplace_back();
            candidate.hit = fileHit(stmt);
            if (exact) {
                candidate.name = sqlite3_column_int64(stmt, kFileColumnCount) != 0;
                continue;
            }
            candidate.name = holds(sqlite3_column_text(stmt, 2));
            candidate.description = !candidate.name && holds(sqlite3_column_text(stmt, 7));
        }
        statement.reset();
    }
    // The rows come in the order of the ids (json_each walks them in order
    // and each seeks by id); sorting is only a safeguard.
    const auto byId = [](const Candidate &a, const Candidate &b) { return a.hit.fileId < b.hit.fileId; };
    if (!std::is_sorted(candidates.begin(), candidates.end(), byId))
        std::sort(candidates.begin(), candidates.end(), byId);
    // The copies and tags below come grouped by file in id order too, so the
    // search for a file starts where the last one ended.
    CandidateCursor find{candidates};

    {
        // Tags are few beside files: when many files are candidates, reading
        // all of them in order costs less than seeking those of each file.
        const bool readAll = qint64(candidates.size()) * kSeekPerScannedRow > lastTagRowid(c);
        auto &statement =
            c.prepare(readAll ? QStringLiteral("SELECT file_id, tag FROM tags WHERE file_id BETWEEN ?1 AND ?2 "
                                               "ORDER BY file_id, tag")
                              : QStringLiteral("SELECT t.file_id, t.tag FROM json_each(?1) j JOIN tags t "
                                               "ON t.file_id = j.value ORDER BY t.file_id, t.tag"));
        if (readAll)
            statement.bind({ids.front(), ids.back()});
        else
            statement.bind({idList});
        sqlite3_stmt *stmt = statement.handle();
        while (statement.step()) {
            Candidate *candidate = find(sqlite3_column_int64(stmt, 0));
            if (!candidate)
                continue;
            if (!candidate->hit.tags.isEmpty())
                candidate->hit.tags += QLatin1Char('|');
            const unsigned char *tag = sqlite3_column_text(stmt, 1);
            candidate->hit.tags +=
                QString::fromUtf8(reinterpret_cast<const char *>(tag), sqlite3_column_bytes(stmt, 1));
            if (!exact && !candidate->name && !candidate->description && !candidate->tag)
                candidate->tag = holds(tag);
        }
        statement.reset();
    }

    find.restart();
    const VolumeFacts volumes(c, preference);
    {
        auto &statement = c.prepare(QStringLiteral(
            "SELECT c.file_id, c.id, c.path, c.status, c.volume_id FROM json_each(?1) j JOIN copies c "
            "ON c.file_id = j.value"));
        statement.bind({idList});
        sqlite3_stmt *stmt = statement.handle();
        // A file's copies come one after the other: the path of its best
        // copy so far is kept as bytes, and made text once its last copy
        // was read.
        Candidate *current = nullptr;
        std::string bestPath;
        bool newBest = false;
        const auto endFile = [&]() {
            if (current && newBest)
                current->hit.path = QString::fromUtf8(bestPath.data(), qsizetype(bestPath.size()));
            newBest = false;
        };
        while (statement.step()) {
            Candidate *candidate = find(sqlite3_column_int64(stmt, 0));
            if (!candidate)
                continue;
            if (candidate != current) {
                endFile();
                current = candidate;
            }
            const unsigned char *path = sqlite3_column_text(stmt, 2);
            if (!exact && !candidate->found())
                candidate->path = holds(path);
            if (sql::columnIsNull(stmt, 4)) {
                candidate->phone = true;
                continue;
            }
            const qint64 volumeId = sqlite3_column_int64(stmt, 4);
            if (!candidate->volumes.contains(volumeId))
                candidate->volumes.append(volumeId);
            const VolumeFacts::Volume &volume = volumes[volumeId];
            if (volume.backup)
                candidate->hit.isSafe = true;
            const qint64 status = sqlite3_column_int64(stmt, 3);
            const int pathBytes = sqlite3_column_bytes(stmt, 2);
            if ((status != codes::CopyStatus::Ok && status != codes::CopyStatus::Local) || pathBytes == 0)
                continue;
            const qint64 copyId = sqlite3_column_int64(stmt, 1);
            if (volume.rank > candidate->bestRank
                || (volume.rank == candidate->bestRank && copyId > candidate->bestCopyId))
                continue;
            candidate->bestRank = volume.rank;
            candidate->bestCopyId = copyId;
            candidate->bestVolume = &volume;
            candidate->hit.bestVolumeId = volumeId;
            bestPath.assign(reinterpret_cast<const char *>(path), std::size_t(pathBytes));
            newBest = true;
        }
        endFile();
        statement.reset();
    }
    // The hits in the search's order, each moved once.
    std::vector<Order> order;
    order.reserve(candidates.size());
    for (Candidate &candidate : candidates) {
        if (!candidate.found())
            continue;
        SearchHit &hit = candidate.hit;
        order.push_back({hit.createdAt, hit.fileId, &hit});
        hit.copies = qint64(candidate.volumes.size()) + (candidate.phone ? 1 : 0);
        hit.matched = candidate.name          ? MatchedField::Name
                      : candidate.description ? MatchedField::Description
                      : candidate.tag         ? MatchedField::Tag
                                              : MatchedField::CopiesPath;
        if (candidate.bestVolume) {
            hit.scanFrom = candidate.bestVolume->scanFrom;
            hit.rootPath = candidate.bestVolume->rootPath;
        }
    }
    std::sort(order.begin(), order.end());
    std::vector<SearchHit> hits;
    hits.reserve(order.size());
    for (const Order &o : order)
        hits.push_back(std::move(*o.hit));
    return hits;
}

// The candidates' rows, copies and tags, read by id, and those that hold
// the text (or, exact, are named by it) as hits in the search's order.
QList<SearchHit> hitsAmong(sql::Connection &c, const std::vector<qint64> &ids, const QString &q, SearchMode mode,
                           const geo::DrivePreference &preference)
{
    // The list of a very large result is made while the rows are read: its
    // memory, fresh from the system, costs as long to take into use as
    // filling it does. The candidates are as many as the hits or more.
    QList<SearchHit> hits;
    std::jthread prepare;
    constexpr std::size_t kMadeAsideFrom = 100'000;
    if (ids.size() >= kMadeAsideFrom) {
        try {
            prepare = std::jthread([&hits, count = qsizetype(ids.size())]() { hits.resize(count); });
        } catch (const std::system_error &) {
        }
    }
    std::vector<std::vector<SearchHit>> parts =
        splitRead(c, ids, [&](sql::Connection &r, std::span<const qint64> part) {
            return readHits(r, part, q, mode, preference);
        });
    if (prepare.joinable())
        prepare.join();
    // Each part is in the search's order: merged, each hit moved once more.
    std::size_t total = 0;
    for (const std::vector<SearchHit> &part : parts)
        total += part.size();
    // Into the list made aside, or one made now.
    SearchHit *made = std::size_t(hits.size()) >= total ? hits.data() : nullptr;
    if (!made)
        hits.reserve(qsizetype(total));
    std::vector<std::size_t> next(parts.size(), 0);
    for (std::size_t n = 0; n < total; ++n) {
        std::size_t first = parts.size();
        for (std::size_t p = 0; p < parts.size(); ++p) {
            if (next[p] < parts[p].size()
                && (first == parts.size() || comesFirst(parts[p][next[p]], parts[first][next[first]])))
                first = p;
        }
        SearchHit &hit = parts[first][next[first]++];
        if (made)
            made[n] = std::move(hit);
        else
            hits.append(std::move(hit));
    }
    hits.resize(qsizetype(total));
    // Far fewer hits than candidates: the list is not kept at the size made
    // for them all.
    if (std::size_t(hits.capacity()) > 2 * total)
        hits.squeeze();
    return hits;
}

// The best copy's columns, one sub-query each with the same filter and
// order, so that all four describe the same copy. ?2 is the ids of the
// volumes on the profile's drive (JSON), ?3 the pattern of its stored roots.
QString bestCopyColumn(const char *column, const char *as)
{
    return QStringLiteral(
               "(SELECT %1 FROM copies c LEFT JOIN volumes v ON v.id = c.volume_id WHERE c.file_id = f.id "
               "AND c.status IN (0, 1) AND c.path != '' AND c.volume_id IS NOT NULL ORDER BY CASE WHEN v.is_backup = 1 "
               "THEN 0 WHEN c.volume_id IN (SELECT value FROM json_each(?2)) OR v.root_path LIKE ?3 THEN 1 ELSE 2 END, "
               "c.id LIMIT 1) AS %2")
        .arg(QLatin1String(column), QLatin1String(as));
}

} // namespace

QString matchedFieldName(MatchedField field)
{
    switch (field) {
    case MatchedField::Name: return QStringLiteral("name");
    case MatchedField::Description: return QStringLiteral("description");
    case MatchedField::Tag: return QStringLiteral("tag");
    case MatchedField::CopiesPath: return QStringLiteral("copies_path");
    }
    return {};
}

bool isSearchCommand(const QString &text)
{
    static const QRegularExpression logCommand(QStringLiteral("^#log\\d+$"));
    const QString command = text.trimmed().toLower();
    return command == QLatin1String("#nosafe") || logCommand.match(command).hasMatch();
}

QString containsPattern(const QString &text)
{
    return QLatin1Char('%') + sql::likeLiteral(text) + QLatin1Char('%');
}

QList<SearchHit> textSearch(sql::Connection &connection, const QString &text, SearchMode mode,
                            const geo::DrivePreference &preference)
{
    const QString q = searchText(text);
    return hitsAmong(connection, candidateIds(connection, q, mode), q, mode, preference);
}

QList<SearchHit> plainTextSearch(sql::Connection &connection, const QString &text, SearchMode mode,
                                 const geo::DrivePreference &preference)
{
    const QString q = searchText(text);
    const bool exact = mode == SearchMode::Exact;
    // ?1 is the pattern (partial) or the text (exact).
    const QString tagTest = QStringLiteral("EXISTS (SELECT 1 FROM tags t WHERE t.file_id = f.id AND lower(t.tag) LIKE ?1 "
                                           "ESCAPE '\\')");
    const auto copyTest = [](const char *path) {
        return QStringLiteral("(lower(%1) LIKE ?1 ESCAPE '\\' OR lower(dir(%1)) LIKE ?1 ESCAPE '\\')").arg(QLatin1String(path));
    };
    const QString where =
        exact ? QStringLiteral("lower(f.name) = ?1")
              : QStringLiteral("lower(f.name) LIKE ?1 ESCAPE '\\' OR lower(f.description) LIKE ?1 ESCAPE '\\' OR %1 "
                               "OR f.id IN (SELECT file_id FROM copy_hits) "
                               "OR EXISTS (SELECT 1 FROM copies c WHERE c.file_id = f.id AND %2)")
                    .arg(tagTest, copyTest("c.path"));
    const QString matched =
        exact ? QStringLiteral("0")
              : QStringLiteral("CASE WHEN lower(f.name) LIKE ?1 ESCAPE '\\' THEN 0 "
                               "WHEN lower(f.description) LIKE ?1 ESCAPE '\\' THEN 1 WHEN %1 THEN 2 ELSE 3 END")
                    .arg(tagTest);
    const QString sqlText =
        (exact ? QString() : QStringLiteral("WITH copy_hits AS (SELECT DISTINCT file_id FROM copies WHERE %1) ").arg(copyTest("path")))
        + QStringLiteral("SELECT %1, %2, %3, %4, %5, "
                         "(SELECT COUNT(DISTINCT c.volume_id) + COALESCE(MAX(c.volume_id IS NULL), 0) FROM copies c "
                         "WHERE c.file_id = f.id) AS copies, "
                         "EXISTS (SELECT 1 FROM copies c JOIN volumes v ON v.id = c.volume_id WHERE c.file_id = f.id "
                         "AND v.is_backup = 1) AS is_safe, "
                         "COALESCE((SELECT group_concat(tag, '|') FROM (SELECT tag FROM tags t WHERE t.file_id = f.id "
                         "ORDER BY tag)), '') AS tags, %6 AS matched "
                         "FROM files f WHERE %7 ORDER BY f.created_at DESC, f.id")
              .arg(QLatin1String(kFileColumns), bestCopyColumn("c.path", "path"),
                   bestCopyColumn("v.scan_from", "scan_from"), bestCopyColumn("v.root_path", "root_path"),
                   bestCopyColumn("c.volume_id", "best_vol_id"), matched, where);
    auto &statement = connection.prepare(sqlText);
    statement.bind({exact ? q : containsPattern(q), volumeIdsJson(preference), preference.rootPattern});
    sqlite3_stmt *stmt = statement.handle();
    QList<SearchHit> hits;
    constexpr MatchedField kMatched[] = {MatchedField::Name, MatchedField::Description, MatchedField::Tag,
                                         MatchedField::CopiesPath};
    while (statement.step()) {
        SearchHit hit = fileHit(stmt);
        int column = kFileColumnCount;
        hit.path = sql::columnText(stmt, column++);
        hit.scanFrom = sql::columnOptText(stmt, column++);
        hit.rootPath = sql::columnOptText(stmt, column++);
        hit.bestVolumeId = sql::columnOptInt(stmt, column++);
        hit.copies = sqlite3_column_int64(stmt, column++);
        hit.isSafe = sqlite3_column_int64(stmt, column++) == 1;
        hit.tags = sql::columnText(stmt, column++);
        hit.matched = kMatched[std::clamp<qint64>(sqlite3_column_int64(stmt, column), 0, 3)];
        hits.append(std::move(hit));
    }
    statement.reset();
    return hits;
}

QCoro::Task<QList<SearchHit>> runTextSearch(Database &db, QString text, SearchMode mode,
                                            geo::DrivePreference preference)
{
    // What was written since the last search goes into the index first;
    // without it the search still finds everything, only reading more.
    try {
        co_await db.run([](sql::Connection &c) { catalogue::catchUpSearchIndex(c); });
    } catch (const std::exception &) {
    }
    co_return co_await db.readOnly([text = std::move(text), mode, preference = std::move(preference)](sql::Connection &c) {
        return c.readTransaction([&](sql::Connection &r) { return textSearch(r, text, mode, preference); });
    });
}

geo::Pins searchPins(const QList<SearchHit> &hits, const paths::VolumeRoots &roots)
{
    geo::Pins pins;
    pins.reserve(hits.size());
    for (const SearchHit &hit : hits) {
        auto pin = std::make_shared<geo::PhotoPin>();
        pin->id = hit.hash;
        pin->name = hit.name;
        pin->lat = hit.lat.value_or(0);
        pin->lng = hit.lng.value_or(0);
        if (hit.createdAt && *hit.createdAt > 0)
            pin->createdAt = *hit.createdAt;
        pin->copies = hit.copies;
        pin->isSafe = hit.isSafe;
        pin->size = double(hit.size.value_or(0));
        pin->description = hit.description.value_or(QString());
        if (!hit.tags.isEmpty())
            pin->tags = hit.tags.split(QLatin1Char('|'));
        pin->mediaType = codes::mediaTypeLabel(hit.mediaType ? int(*hit.mediaType) : -1);
        pin->bestVolumeId = hit.bestVolumeId;
        pin->setFolders(hit.scanFrom, hit.rootPath);
        pin->path = paths::resolvePinPath(roots, hit.path, hit.scanFrom, hit.rootPath, hit.bestVolumeId);
        pins.append(std::move(pin));
    }
    return pins;
}

} // namespace ombrisca::search
