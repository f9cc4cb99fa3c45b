#include "core/catalogue/search_index.h"

#include <QStringList>

namespace ombrisca::catalogue {

namespace {

// Trigrams of every character, letters folded to one case; detail=none keeps
// only which rows hold a trigram (no positions), which is all the search
// asks and a third of the size. The texts themselves are read from files and
// copies (external content). Tags are few and are read whole by the search:
// an index of them would be written again at every tag a merge adds.
const char *const kTables[] = {
    "CREATE VIRTUAL TABLE search_file_text USING fts5(name, description, content='files', content_rowid='id', "
    "tokenize='trigram', detail=none, columnsize=0)",
    "CREATE VIRTUAL TABLE search_path_text USING fts5(path, content='copies', content_rowid='id', "
    "tokenize='trigram', detail=none, columnsize=0)",
};

// An external-content index is told what leaves it with the values it was
// given, so each change passes the old row's values. Updates that leave the
// indexed columns as they were (a rescan writes every file's name again) do
// not touch it.
const char *const kTriggers[] = {
    R"(CREATE TRIGGER search_files_insert AFTER INSERT ON files BEGIN
        INSERT INTO search_file_text (rowid, name, description) VALUES (new.id, new.name, new.description);
    END)",
    R"(CREATE TRIGGER search_files_delete AFTER DELETE ON files BEGIN
        INSERT INTO search_file_text (search_file_text, rowid, name, description)
            VALUES ('delete', old.id, old.name, old.description);
    END)",
    R"(CREATE TRIGGER search_files_update AFTER UPDATE OF id, name, description ON files
        WHEN old.id IS NOT new.id OR old.name IS NOT new.name OR old.description IS NOT new.description BEGIN
        INSERT INTO search_file_text (search_file_text, rowid, name, description)
            VALUES ('delete', old.id, old.name, old.description);
        INSERT INTO search_file_text (rowid, name, description) VALUES (new.id, new.name, new.description);
    END)",
    R"(CREATE TRIGGER search_copies_insert AFTER INSERT ON copies BEGIN
        INSERT INTO search_path_text (rowid, path) VALUES (new.id, new.path);
    END)",
    R"(CREATE TRIGGER search_copies_delete AFTER DELETE ON copies BEGIN
        INSERT INTO search_path_text (search_path_text, rowid, path) VALUES ('delete', old.id, old.path);
    END)",
    R"(CREATE TRIGGER search_copies_update AFTER UPDATE OF id, path ON copies
        WHEN old.id IS NOT new.id OR old.path IS NOT new.path BEGIN
        INSERT INTO search_path_text (search_path_text, rowid, path) VALUES ('delete', old.id, old.path);
        INSERT INTO search_path_text (rowid, path) VALUES (new.id, new.path);
    END)",
};

const char *const kFill[] = {
    "INSERT INTO search_file_text (search_file_text) VALUES ('rebuild')",
    "INSERT INTO search_path_text (search_path_text) VALUES ('rebuild')",
};

const char *const kSearchTables[] = {kSearchFileText, kSearchPathText};

QStringList triggerNames()
{
    QStringList names;
    for (const char *table : {"files", "copies"}) {
        for (const char *change : {"insert", "delete", "update"})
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
        for (const char *statement : kTables)
            c.exec(QString::fromUtf8(statement));
        for (const char *statement : kTriggers)
            c.exec(QString::fromUtf8(statement));
        for (const char *statement : kFill)
            c.exec(QString::fromUtf8(statement));
    });
}

} // namespace ombrisca::catalogue
