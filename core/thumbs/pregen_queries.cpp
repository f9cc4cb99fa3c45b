/*
 * Reads what the thumbnail walk needs from the catalogue in two steps. walkOrder collects the ids
 * of the files with a readable copy, and candidatesOf later loads one page of those ids with
 * names, types and copies. Both use the same condition on copies, so a file drops out between the
 * two steps only when the catalogue has changed. The copies are ranked here and not in SQL,
 * because the ranking depends on the connected drives passed in CopyRanking.
 */
#include "core/thumbs/pregen_queries.h"

#include <QByteArray>
#include <QHash>

#include <sqlite3.h>

#include <algorithm>

#include "core/base/sqlite_columns.h"

namespace ombrisca::thumbs::pregen_queries {

namespace {

// A copy the walk may read: live, and not a phone's path.
const QString kPcCopy = QStringLiteral("c.status IN (0, 1) AND c.path <> '' AND substr(c.path, 1, 9) <> '/storage/' "
                                       "AND substr(c.path, 1, 8) <> '/sdcard/'");

// Lower is better: the backup flag weighs 2 and a foreign drive 1, so a backup on the profile's
// drive (2) still loses to a working disk elsewhere (1). A copy without a volume counts as on the
// profile's drive; a volume without a known root does not.
int rank(const CandidateCopy &copy, const CopyRanking &ranking)
{
    bool onProfileDrive = true;
    if (copy.volumeId) {
        const auto root = ranking.roots.constFind(*copy.volumeId);
        onProfileDrive = root != ranking.roots.constEnd() && root->driveRoot == ranking.profileDriveRoot;
    }
    return (copy.onBackup ? 2 : 0) + (onProfileDrive ? 0 : 1);
}

} // namespace

std::vector<qint64> walkOrder(sql::Connection &c)
{
    // `created_at IS NULL` is 0 for dated files and 1 for the rest, which puts undated files last.
    // The id settles equal times, so the order is the same from one run to the next.
    static const QString sql =
        QStringLiteral("SELECT f.id FROM files f WHERE EXISTS (SELECT 1 FROM copies c WHERE c.file_id = f.id AND ")
        + kPcCopy + QStringLiteral(") ORDER BY f.created_at IS NULL, f.created_at DESC, f.id DESC");
    auto &statement = c.prepare(sql);
    statement.reset();
    sqlite3_stmt *stmt = statement.handle();
    std::vector<qint64> out;
    while (statement.step())
        out.push_back(sqlite3_column_int64(stmt, 0));
    statement.reset();
    // The walk holds this list until it ends, so the spare room left by push_back is given back.
    out.shrink_to_fit();
    return out;
}

QList<Candidate> candidatesOf(sql::Connection &c, std::span<const qint64> ids, const CopyRanking &ranking)
{
    QList<Candidate> out;
    if (ids.empty())
        return out;
    // The page's ids go in as one JSON array: one statement for any page,
    // prepared once, its rows in the page's order.
    QByteArray list;
    list.reserve(qsizetype(ids.size()) * 8 + 2);
    list += '[';
    for (const qint64 id : ids) {
        if (list.size() > 1)
            list += ',';
        list += QByteArray::number(id);
    }
    list += ']';
    // SQLite keeps the written table order for CROSS JOIN: ids first, then files, then copies. The
    // LEFT JOIN keeps copies that have no volume.
    static const QString sql =
        QStringLiteral("SELECT f.id, f.hash, f.name, f.size, f.media_type, c.path, c.volume_id, v.scan_from, "
                       "v.root_path, COALESCE(v.is_backup, 0) "
                       "FROM json_each(?1) j CROSS JOIN files f ON f.id = j.value "
                       "CROSS JOIN copies c ON c.file_id = f.id LEFT JOIN volumes v ON v.id = c.volume_id WHERE ")
        + kPcCopy + QStringLiteral(" ORDER BY j.key, c.id");
    auto &statement = c.prepare(sql);
    statement.reset();
    sqlite3_stmt *stmt = statement.handle();
    if (sqlite3_bind_text64(stmt, 1, list.constData(), sqlite3_uint64(list.size()), SQLITE_TRANSIENT, SQLITE_UTF8)
        != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(c.handle()));
    out.reserve(qsizetype(ids.size()));
    using VolumeFolders = std::pair<std::optional<QString>, std::optional<QString>>;
    QHash<qint64, VolumeFolders> volumeFolders;
    while (statement.step()) {
        const qint64 id = sqlite3_column_int64(stmt, 0);
        // Rows of one file are adjacent because they are sorted by j.key, so a changed id is
        // enough to start the next candidate.
        if (out.isEmpty() || out.constLast().id != id) {
            Candidate &file = out.emplace_back();
            file.id = id;
            file.hash = sql::columnText(stmt, 1);
            file.name = sql::columnText(stmt, 2);
            file.size = sqlite3_column_int64(stmt, 3);
            switch (sqlite3_column_type(stmt, 4)) {
            case SQLITE_INTEGER:
                file.mediaType = qint64(sqlite3_column_int64(stmt, 4));
                break;
            case SQLITE_NULL:
                break;
            default:
                file.mediaType = sql::columnText(stmt, 4);
            }
        }
        // A volume's folders are one text for all its copies.
        const std::optional<qint64> volumeId = sql::columnOptInt(stmt, 6);
        const VolumeFolders *folders = nullptr;
        if (volumeId) {
            auto known = volumeFolders.constFind(*volumeId);
            if (known == volumeFolders.constEnd())
                known = volumeFolders.insert(*volumeId, {sql::columnOptText(stmt, 7), sql::columnOptText(stmt, 8)});
            folders = &*known;
        }
        out.last().copies.append({sql::columnText(stmt, 5), volumeId,
                                  folders ? folders->first : sql::columnOptText(stmt, 7),
                                  folders ? folders->second : sql::columnOptText(stmt, 8),
                                  sqlite3_column_int64(stmt, 9) != 0});
    }
    statement.reset();
    for (Candidate &file : out) {
        // The sort is stable: copies of equal rank stay in the order of their ids.
        std::stable_sort(file.copies.begin(), file.copies.end(), [&ranking](const auto &a, const auto &b) {
            return rank(a, ranking) < rank(b, ranking);
        });
    }
    return out;
}

} // namespace ombrisca::thumbs::pregen_queries
