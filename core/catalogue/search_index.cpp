#include "core/catalogue/search_index.h"

#include <QStringList>

namespace ombrisca::catalogue {

namespace {

// Trigrams of every character, letters folded to one case; detail=none keeps
// only which rows hold a trigram (no positions), which is all the search
// asks and a third of the size. The texts themselves are read from files,
// copies and tags.
//
// The copies' paths and the tags are indexed by the file they belong to, all
// of a file's paths (or tags) in one row, joined by a line break, which no
// typed text holds: a search wants files, and reading the file of each
// matching copy cost more than the rest of a large search. A file's copies
// or tags written later are added as another row of the same id, which the
// index takes as more trigrams of that file. These tables keep no texts of
// their own (contentless): nothing reads them back.
//
// Writing the index row by row would cost more than the scan that writes the
// rows (SQLite's full-text tables flush their pending terms at every
// statement), so writers only leave a note where the index cannot tell by
// itself what is new, and catchUpSearchIndex() adds it all in one statement
// each. Rows above the index's marks are new; rows at or below them that are
// written again (an edited name or path, an insert with an id of its own)
// are listed as pending; so are the files whose tags were written (tags
// have no id that only grows). What leaves the catalogue stays in the index:
// it only widens the candidates, which the search tests anyway.
const char *const kTables[] = {
    ("CREATE VIRTUAL TABLE search_file_text USING fts5(name, description, content='files', content_rowid='id', "
     "tokenize='trigram', detail=none, columnsize=0)"),
    ("CREATE VIRTUAL TABLE search_file_paths USING fts5(paths, content='', tokenize='trigram', detail=none, "
     "columnsize=0)"),
    ("CREATE VIRTUAL TABLE search_file_tags USING fts5(tags, content='', tokenize='trigram', detail=none, "
     "columnsize=0)"),
    // The highest files.id and copies.id in the index.
    "CREATE TABLE search_index_marks (files INTEGER NOT NULL, copies INTEGER NOT NULL)",
    "CREATE TABLE search_pending_files (id INTEGER PRIMARY KEY)",
    "CREATE TABLE search_pending_copies (id INTEGER PRIMARY KEY)",
    "CREATE TABLE search_pending_tags (file_id INTEGER PRIMARY KEY)",
    // The files with a name, description or tag, and the copies with a path,
    // of one or two characters, which hold no trigram (see kSearchShortIds).
    "CREATE TABLE search_short_files (id INTEGER PRIMARY KEY)",
    "CREATE TABLE search_short_copies (id INTEGER PRIMARY KEY)",
};

// Whether a row's texts are short; NULL and "" are not (they hold nothing).
constexpr auto kShortFile = "(length(name) BETWEEN 1 AND 2 OR length(description) BETWEEN 1 AND 2)";
constexpr auto kShortCopy = "length(path) BETWEEN 1 AND 2";
constexpr auto kShortTag = "length(tag) BETWEEN 1 AND 2";

const char *const kTriggers[] = {
    R"(CREATE TRIGGER search_files_insert AFTER INSERT ON files
        WHEN new.id <= (SELECT files FROM search_index_marks) BEGIN
        INSERT OR IGNORE INTO search_pending_files (id) VALUES (new.id);
    END)",
    R"(CREATE TRIGGER search_files_update AFTER UPDATE OF id, name, description ON files
        WHEN old.id IS NOT new.id OR old.name IS NOT new.name OR old.description IS NOT new.description BEGIN
        INSERT OR IGNORE INTO search_pending_files (id) VALUES (new.id);
    END)",
    R"(CREATE TRIGGER search_copies_insert AFTER INSERT ON copies
        WHEN new.id <= (SELECT copies FROM search_index_marks) BEGIN
        INSERT OR IGNORE INTO search_pending_copies (id) VALUES (new.id);
    END)",
    R"(CREATE TRIGGER search_copies_update AFTER UPDATE OF id, file_id, path ON copies
        WHEN old.id IS NOT new.id OR old.file_id IS NOT new.file_id OR old.path IS NOT new.path BEGIN
        INSERT OR IGNORE INTO search_pending_copies (id) VALUES (new.id);
    END)",
    R"(CREATE TRIGGER search_tags_insert AFTER INSERT ON tags BEGIN
        INSERT OR IGNORE INTO search_pending_tags (file_id) VALUES (new.file_id);
    END)",
    R"(CREATE TRIGGER search_tags_update AFTER UPDATE OF file_id, tag ON tags
        WHEN old.file_id IS NOT new.file_id OR old.tag IS NOT new.tag BEGIN
        INSERT OR IGNORE INTO search_pending_tags (file_id) VALUES (new.file_id);
    END)",
};

// The texts of `from` (a table or a sub-query with file_id and the column
// `text`) into the index `table`, one row per file, in file order (the index
// writes a run of rising ids in one go).
QString perFileRows(const char *table, const char *column, const char *text, const QString &from)
{
    return QStringLiteral("INSERT INTO %1 (rowid, %2) SELECT file_id, group_concat(%3, char(10)) FROM %4 "
                          "WHERE %3 != '' GROUP BY file_id ORDER BY file_id")
        .arg(QLatin1String(table), QLatin1String(column), QLatin1String(text), from);
}

// The paths of the copies `from` gives.
QString filePathsRows(const QString &from)
{
    return perFileRows(kSearchPathText, "paths", "path", from);
}

// The tags of the files whose tags were written since the last catch-up, or
// of every file.
QString fileTagsRows(bool pendingOnly)
{
    return perFileRows(kSearchTagText, "tags", "tag",
                       pendingOnly ? QStringLiteral("(SELECT file_id, tag FROM tags "
                                                    "WHERE file_id IN (SELECT file_id FROM search_pending_tags))")
                                   : QStringLiteral("tags"));
}

const QString kFill[] = {
    QStringLiteral("INSERT INTO search_file_text (search_file_text) VALUES ('rebuild')"),
    filePathsRows(QStringLiteral("copies")),
    fileTagsRows(false),
    QStringLiteral("INSERT INTO search_short_files (id) SELECT id FROM files WHERE %1").arg(QLatin1String(kShortFile)),
    QStringLiteral("INSERT INTO search_short_copies (id) SELECT id FROM copies WHERE %1")
        .arg(QLatin1String(kShortCopy)),
    QStringLiteral("INSERT OR IGNORE INTO search_short_files (id) SELECT file_id FROM tags WHERE %1")
        .arg(QLatin1String(kShortTag)),
    QStringLiteral("INSERT INTO search_index_marks (files, copies) VALUES "
                   "((SELECT COALESCE(MAX(id), 0) FROM files), (SELECT COALESCE(MAX(id), 0) FROM copies))"),
};

const QString kCatchUp[] = {
    QStringLiteral("INSERT INTO search_file_text (rowid, name, description) SELECT id, name, description FROM files "
                   "WHERE id > (SELECT files FROM search_index_marks) OR id IN (SELECT id FROM search_pending_files)"),
    // Two parts, so that each reads only its own copies by id.
    filePathsRows(QStringLiteral("(SELECT file_id, path FROM copies WHERE id > (SELECT copies FROM search_index_marks) "
                                 "UNION ALL SELECT file_id, path FROM copies "
                                 "WHERE id IN (SELECT id FROM search_pending_copies))")),
    QStringLiteral("INSERT OR IGNORE INTO search_short_files (id) SELECT id FROM files "
                   "WHERE (id > (SELECT files FROM search_index_marks) OR id IN (SELECT id FROM search_pending_files)) "
                   "AND %1")
        .arg(QLatin1String(kShortFile)),
    QStringLiteral("INSERT OR IGNORE INTO search_short_copies (id) SELECT id FROM copies "
                   "WHERE (id > (SELECT copies FROM search_index_marks) "
                   "OR id IN (SELECT id FROM search_pending_copies)) AND %1")
        .arg(QLatin1String(kShortCopy)),
    fileTagsRows(true),
    QStringLiteral("INSERT OR IGNORE INTO search_short_files (id) SELECT file_id FROM tags "
                   "WHERE file_id IN (SELECT file_id FROM search_pending_tags) AND %1")
        .arg(QLatin1String(kShortTag)),
    QStringLiteral("UPDATE search_index_marks SET files = MAX(files, (SELECT COALESCE(MAX(id), 0) FROM files)), "
                   "copies = MAX(copies, (SELECT COALESCE(MAX(id), 0) FROM copies))"),
    QStringLiteral("DELETE FROM search_pending_files"),
    QStringLiteral("DELETE FROM search_pending_copies"),
    QStringLiteral("DELETE FROM search_pending_tags"),
};

// Tables of older forms of the index, dropped when it is made again.
const char *const kOldTables[] = {"search_path_text"};

const char *const kSearchTables[] = {kSearchFileText,        kSearchPathText,       kSearchTagText,
                                     "search_index_marks",   "search_pending_files", "search_pending_copies",
                                     "search_pending_tags",  "search_short_files",   "search_short_copies"};

QStringList triggerNames()
{
    QStringList names;
    for (const char *table : {"files", "copies", "tags"}) {
        for (const char *change : {"insert", "update"})
            names << QStringLiteral("search_%1_%2").arg(QLatin1String(table), QLatin1String(change));
    }
    return names;
}

} // namespace

bool hasSearchIndex(sql::Connection &connection)
{
    QStringList names = triggerNames();
    for (const char *table : kSearchTables)
        names << QLatin1String(table);
    qint64 present = 0;
    for (const QString &name : names) {
        const sql::Rows rows = connection.query(
            QStringLiteral("SELECT 1 FROM sqlite_master WHERE name = ? AND type IN ('table', 'trigger')"), {name});
        present += rows.isEmpty() ? 0 : 1;
    }
    return present == names.size();
}

void ensureSearchIndex(sql::Connection &connection)
{
    if (hasSearchIndex(connection))
        return;
    connection.transaction([](sql::Connection &c) {
        // Another process may have made it meanwhile; a part of it (which
        // only a hand-edited file can have) is made again whole.
        if (hasSearchIndex(c))
            return;
        for (const QString &trigger : triggerNames())
            c.exec(QStringLiteral("DROP TRIGGER IF EXISTS %1").arg(trigger));
        for (const char *table : kSearchTables)
            c.exec(QStringLiteral("DROP TABLE IF EXISTS %1").arg(QLatin1String(table)));
        for (const char *table : kOldTables)
            c.exec(QStringLiteral("DROP TABLE IF EXISTS %1").arg(QLatin1String(table)));
        for (const char *statement : kTables)
            c.exec(QString::fromUtf8(statement));
        for (const char *statement : kTriggers)
            c.exec(QString::fromUtf8(statement));
        for (const QString &statement : kFill)
            c.exec(statement);
    });
}

void catchUpSearchIndex(sql::Connection &connection)
{
    if (!hasSearchIndex(connection))
        return;
    connection.transaction([](sql::Connection &c) {
        for (const QString &statement : kCatchUp)
            c.exec(statement);
    });
}

} // namespace ombrisca::catalogue
