/*
 * Runs the clean-up's SQL against the catalogue and turns the rows into plain structs; deleteCopy
 * is the one write. contentGroups and renamedGroups share a join that pairs two live copies of one
 * file on the same volume, and differ in whether the folders must be different or equal. The pairs
 * of a group travel as one JSON text that groupsFrom unpacks by position. The functions work on
 * the caller's connection, which must have the SQL function dir() registered, since SQLite has
 * none of that name.
 */
#include "core/safety/duplicate_queries.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <sqlite3.h>

#include "core/base/sqlite_columns.h"

namespace ombrisca::safety::duplicate_queries {

namespace {

// Both copies live (ok or local) with a path, of a photo or a video. The
// second copy is reached by file id; every "+" keeps the planner off the
// (volume, path) index, which would read half a volume for every copy.
const QString kPairJoin = QStringLiteral(
    "FROM files f "
    "JOIN copies fc1 ON fc1.file_id = f.id "
    "JOIN copies fc2 ON fc2.file_id = f.id AND +fc2.volume_id = +fc1.volume_id "
    "JOIN volumes v ON v.id = +fc1.volume_id "
    "WHERE f.media_type IN (0, 1) AND +fc1.path != '' AND +fc2.path != '' "
    "AND fc1.status IN (0, 1) AND fc2.status IN (0, 1) ");

// Each pair's fields stay apart as one JSON array, whatever its name holds.
QList<GroupRow> groupsFrom(const sql::Rows &rows)
{
    QList<GroupRow> out;
    out.reserve(rows.size());
    for (const sql::Row &row : rows) {
        GroupRow group;
        group.volumeId = row.intOr(u"volume_id", 0);
        group.volumeName = row.stringOr(u"vol_name");
        group.scanFrom = row.optString(u"scan_from");
        group.rootPath = row.optString(u"root_path");
        group.folderA = row.stringOr(u"folder_a");
        group.folderB = row.stringOr(u"folder_b");
        group.fileCount = row.intOr(u"file_count", 0);
        // Text that does not parse gives an empty array, and so a group without pairs.
        const QJsonArray pairs = QJsonDocument::fromJson(row.stringOr(u"files_json").toUtf8()).array();
        group.pairs.reserve(pairs.size());
        for (const QJsonValue &value : pairs) {
            const QJsonArray f = value.toArray();
            // The positions must match json_array in both queries: the two rowids, name, hash,
            // size, then the two paths. [10, 20, "x.jpg", "h", 500] gives rowids 10 and 20 and
            // size 500. contentGroups sends only these five, and reading past the end of a
            // QJsonArray is allowed and leaves the two paths empty.
            group.pairs << PairRow{f.at(0).toInteger(), f.at(1).toInteger(), f.at(2).toString(),
                                   f.at(3).toString(), f.at(4).toInteger(), f.at(5).toString(), f.at(6).toString()};
        }
        out << group;
    }
    return out;
}

} // namespace

QList<GroupRow> contentGroups(sql::Connection &c)
{
    // The strict comparison of folders yields each pair once and keeps a copy from being paired
    // with itself. A file in folders a, b and c gives (a, b), (a, c) and (b, c), each counted in
    // its own folder group. A volume without a label is shown by its root path, or failing that by
    // its id.
    return groupsFrom(c.query(
        QStringLiteral("SELECT fc1.volume_id AS volume_id, "
                       "COALESCE(v.label, v.root_path, CAST(fc1.volume_id AS TEXT)) AS vol_name, "
                       "v.scan_from AS scan_from, v.root_path AS root_path, "
                       "dir(fc1.path) AS folder_a, dir(fc2.path) AS folder_b, COUNT(*) AS file_count, "
                       "json_group_array(json_array(fc1.rowid, fc2.rowid, f.name, f.hash, COALESCE(f.size, 0))) "
                       "AS files_json ")
        + kPairJoin
        + QStringLiteral("AND dir(fc2.path) > dir(fc1.path) "
                         "GROUP BY fc1.volume_id, folder_a, folder_b ORDER BY vol_name, file_count DESC")));
}

QList<GroupRow> renamedGroups(sql::Connection &c)
{
    // Within one folder it is the paths that are compared, again so that each pair comes once.
    // Grouping by file id as well keeps different files apart: one file under three names in a
    // folder is one group with file_count 3. The name comes from the file row and is the same for
    // each of its pairs, so the two paths are added to tell the copies apart.
    return groupsFrom(c.query(
        QStringLiteral("SELECT fc1.volume_id AS volume_id, "
                       "COALESCE(v.label, v.root_path, CAST(fc1.volume_id AS TEXT)) AS vol_name, "
                       "v.scan_from AS scan_from, v.root_path AS root_path, "
                       "dir(fc1.path) AS folder_a, dir(fc1.path) AS folder_b, COUNT(*) AS file_count, "
                       "json_group_array(json_array(fc1.rowid, fc2.rowid, f.name, f.hash, COALESCE(f.size, 0), "
                       "fc1.path, fc2.path)) AS files_json ")
        + kPairJoin
        + QStringLiteral("AND +fc2.path > +fc1.path AND dir(fc2.path) = dir(fc1.path) "
                         "GROUP BY fc1.volume_id, folder_a, fc1.file_id ORDER BY vol_name, file_count DESC")));
}

std::vector<TimeRow> photosByTime(sql::Connection &c, bool ordered)
{
    // One row per photo: the subquery picks the copy with the lowest id among those with a path,
    // so several copies do not repeat the photo. The left joins keep a photo that has no such
    // copy, with its copy and volume columns null. Without `ordered` the row order is unspecified.
    sql::Statement &st = c.prepare(QStringLiteral(
        "SELECT f.id, f.hash, f.name, f.size, f.created_at, fc.id, fc.path, dir(fc.path), fc.volume_id, "
        "v.scan_from, v.root_path "
        "FROM files f "
        "LEFT JOIN copies fc ON fc.id = (SELECT MIN(id) FROM copies WHERE file_id = f.id AND path != '') "
        "LEFT JOIN volumes v ON v.id = fc.volume_id "
        "WHERE f.media_type = 0 AND f.created_at IS NOT NULL")
                                   + (ordered ? QStringLiteral(" ORDER BY f.created_at") : QString()));
    st.bind({});
    std::vector<TimeRow> out;
    // The columns are read by number straight from the statement, so the indexes below must follow
    // the order of the SELECT list.
    sqlite3_stmt *h = st.handle();
    while (st.step()) {
        TimeRow row;
        row.mfId = sqlite3_column_int64(h, 0);
        row.hash = sql::columnText(h, 1);
        row.name = sql::columnText(h, 2);
        // SQLite reads a NULL integer as 0, so a photo of unknown size gets size 0.
        row.size = sqlite3_column_int64(h, 3);
        row.createdAt = sqlite3_column_int64(h, 4);
        // Optional, unlike the file's own id, because the left join may have found no copy.
        row.fcId = sql::columnOptInt(h, 5);
        row.path = sql::columnText(h, 6);
        row.folder = sql::columnText(h, 7);
        row.volumeId = sql::columnOptInt(h, 8);
        row.scanFrom = sql::columnOptText(h, 9);
        row.rootPath = sql::columnOptText(h, 10);
        out.push_back(std::move(row));
    }
    // The connection hands out the statement by reference, so it is reset here to end the read
    // before its next use.
    st.reset();
    return out;
}

std::optional<CopyRow> copyById(sql::Connection &c, qint64 copyId)
{
    // The volume is a left join, so a copy that belongs to no volume is still found, while a copy
    // without a file row is not. The search is by rowid, although time photos supply the id
    // column, so the two must be the same number.
    const sql::Rows rows = c.query(
        QStringLiteral("SELECT c.id AS id, c.file_id AS file_id, c.device_id AS device_id, c.path AS path, "
                       "c.status AS status, c.volume_id AS volume_id, v.scan_from AS scan_from, "
                       "v.root_path AS root_path, f.hash AS hash, COALESCE(f.size, 0) AS size "
                       "FROM copies c JOIN files f ON f.id = c.file_id LEFT JOIN volumes v ON v.id = c.volume_id "
                       "WHERE c.rowid = ?"),
        sql::params(copyId));
    if (rows.isEmpty())
        return std::nullopt;
    const sql::Row &r = rows.first();
    // The values are matched to the struct by position, so a change in the order of CopyRow's
    // fields has to be repeated here.
    return CopyRow{r.intOr(u"id", 0),        r.intOr(u"file_id", 0),     r.stringOr(u"device_id"),
                   r.stringOr(u"path"),      int(r.intOr(u"status", 0)), r.optInt(u"volume_id"),
                   r.optString(u"scan_from"), r.optString(u"root_path"),  r.stringOr(u"hash"),
                   r.intOr(u"size", 0)};
}

void deleteCopy(sql::Connection &c, qint64 copyId)
{
    // Only the copy's row is deleted. The file's row is not touched by this statement, even when
    // this was its last copy.
    c.execute(QStringLiteral("DELETE FROM copies WHERE rowid = ?"), sql::params(copyId));
}

// Adds to what `into` already holds, so a caller can gather the notes of many files in one object.
// An unknown hash adds nothing.
void addAnnotations(sql::Connection &c, const QString &hash, Annotations &into)
{
    for (const sql::Row &row : c.query(QStringLiteral("SELECT tag FROM tags WHERE file_id = "
                                                      "(SELECT id FROM files WHERE hash = ?) ORDER BY tag"),
                                       sql::params(hash))) {
        const QString tag = row.stringOr(u"tag").trimmed();
        // Compared after trimming, so a tag shared by several photos is listed once and blank ones
        // are left out.
        if (!tag.isEmpty() && !into.tags.contains(tag))
            into.tags << tag;
    }
    for (const sql::Row &row :
         c.query(QStringLiteral("SELECT description FROM files WHERE hash = ?"), sql::params(hash))) {
        const QString text = row.stringOr(u"description").trimmed();
        // The same text on two files is shown once.
        if (!text.isEmpty() && !into.descriptions.contains(text))
            into.descriptions << text;
    }
}

} // namespace ombrisca::safety::duplicate_queries
