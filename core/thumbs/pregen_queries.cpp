#include "core/thumbs/pregen_queries.h"

#include <QHash>

#include <sqlite3.h>

#include <algorithm>

#include "core/base/sqlite_columns.h"

namespace ombrisca::thumbs::pregen_queries {

namespace {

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

QList<Candidate> candidates(sql::Connection &c, const CopyRanking &ranking)
{
    auto &statement = c.prepare(QStringLiteral(
        "SELECT f.hash, f.name, f.size, f.media_type, c.path, c.volume_id, v.scan_from, v.root_path, "
        "COALESCE(v.is_backup, 0) "
        "FROM copies c JOIN files f ON f.id = c.file_id LEFT JOIN volumes v ON v.id = c.volume_id "
        "WHERE c.status IN (0, 1) AND c.path <> '' "
        "AND substr(c.path, 1, 9) <> '/storage/' AND substr(c.path, 1, 8) <> '/sdcard/' "
        "ORDER BY f.created_at IS NULL, f.created_at DESC, f.id DESC"));
    sqlite3_stmt *stmt = statement.handle();
    QList<Candidate> out;
    QHash<QString, qsizetype> index;
    using VolumeFolders = std::pair<std::optional<QString>, std::optional<QString>>;
    QHash<qint64, VolumeFolders> volumeFolders;
    while (statement.step()) {
        const QString hash = sql::columnText(stmt, 0);
        auto found = index.constFind(hash);
        if (found == index.constEnd()) {
            Candidate file;
            file.hash = hash;
            file.name = sql::columnText(stmt, 1);
            file.size = sqlite3_column_int64(stmt, 2);
            switch (sqlite3_column_type(stmt, 3)) {
            case SQLITE_INTEGER:
                file.mediaType = qint64(sqlite3_column_int64(stmt, 3));
                break;
            case SQLITE_NULL:
                break;
            default:
                file.mediaType = sql::columnText(stmt, 3);
            }
            found = index.insert(hash, out.size());
            out.append(std::move(file));
        }
        // A volume's folders are one text for all its copies: a large
        // catalogue has a few volumes and hundreds of thousands of copies.
        const std::optional<qint64> volumeId = sql::columnOptInt(stmt, 5);
        const VolumeFolders *folders = nullptr;
        if (volumeId) {
            auto known = volumeFolders.constFind(*volumeId);
            if (known == volumeFolders.constEnd())
                known = volumeFolders.insert(*volumeId, {sql::columnOptText(stmt, 6), sql::columnOptText(stmt, 7)});
            folders = &*known;
        }
        out[*found].copies.append({sql::columnText(stmt, 4), volumeId,
                                   folders ? folders->first : sql::columnOptText(stmt, 6),
                                   folders ? folders->second : sql::columnOptText(stmt, 7),
                                   sqlite3_column_int64(stmt, 8) != 0});
    }
    statement.reset();
    for (Candidate &file : out) {
        std::stable_sort(file.copies.begin(), file.copies.end(), [&ranking](const auto &a, const auto &b) {
            return rank(a, ranking) < rank(b, ranking);
        });
    }
    return out;
}

} // namespace ombrisca::thumbs::pregen_queries
