/*
 * Wraps the SQL for checking, locking, reading and filling a catalogue, each function working on
 * the connection its caller passes in. The only state kept between calls is the transaction open
 * on that connection: beginSnapshot must be followed by endSnapshot, and lockExclusively by
 * unlock. SQLite does not nest transactions, so the two pairs cannot overlap on one connection.
 * The checks return lists in which empty means nothing was found, while the tag and description
 * functions link files by content hash.
 */
#include "core/safety/archive_queries.h"

namespace ombrisca::safety::archive_queries {

namespace {

// SQLite's checks answer with a single "ok" row when they find nothing, and otherwise with one row
// per problem. Dropping "ok" therefore leaves an empty list for a sound file.
QStringList problemsOf(const sql::Rows &rows)
{
    QStringList problems;
    for (const sql::Row &row : rows) {
        const QString line = row.at(0).toString();
        if (line != QLatin1String("ok"))
            problems << line;
    }
    return problems;
}

} // namespace

bool checkpointWholly(sql::Connection &c)
{
    const sql::Rows rows = c.query(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    // The first column is the busy flag: 0 when the checkpoint ran through, 1 when it was blocked.
    // An answer without rows counts as not finished.
    return !rows.isEmpty() && rows.first().at(0).toInt() == 0;
}

void beginSnapshot(sql::Connection &c)
{
    c.exec(QStringLiteral("BEGIN"));
    // A plain BEGIN is deferred and takes no lock; the snapshot starts with the first read, so
    // without this query the transaction would hold nothing.
    c.query(QStringLiteral("SELECT count(*) FROM sqlite_schema"));
}

void endSnapshot(sql::Connection &c)
{
    c.exec(QStringLiteral("COMMIT"));
}

// quick_check skips comparing the indexes with their tables, which makes it much faster;
// tableProblems does that comparison for one table.
QStringList structureProblems(sql::Connection &c)
{
    return problemsOf(c.query(QStringLiteral("PRAGMA quick_check")));
}

QStringList tableProblems(sql::Connection &c, const QString &table)
{
    // The name comes from the file's own list of tables and is quoted as an
    // identifier; a pragma takes no bound parameter.
    QString quoted = table;
    // Doubling the quotes keeps the name one identifier: a"b becomes "a""b" in the statement.
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return problemsOf(c.query(QStringLiteral("PRAGMA integrity_check(\"%1\")").arg(quoted)));
}

// Zero turns mapping off. A negative limit would mean SQLite's default instead, hence the clamp.
void mapWholeFile(sql::Connection &c, qint64 bytes)
{
    // A number of ours; a pragma takes no bound parameter.
    c.query(QStringLiteral("PRAGMA mmap_size=%1").arg(qMax<qint64>(bytes, 0)));
}

QStringList allTables(sql::Connection &c)
{
    QStringList names;
    // The type filter leaves out views, virtual tables and their shadow tables; the schema filter
    // leaves out temporary and attached databases.
    for (const sql::Row &row : c.query(QStringLiteral(
             "SELECT name FROM pragma_table_list WHERE schema = 'main' AND type = 'table' ORDER BY name")))
        names << row.at(0).toString();
    return names;
}

QStringList missingSchema(sql::Connection &c)
{
    // What every part of the program reads; later columns and tables are
    // added by the program when it opens the catalogue.
    static const QList<std::pair<QString, QStringList>> expected = {
        {QStringLiteral("files"),
         {QStringLiteral("id"), QStringLiteral("hash"), QStringLiteral("name"), QStringLiteral("size"),
          QStringLiteral("description"), QStringLiteral("media_type"), QStringLiteral("created_at"),
          QStringLiteral("lat"), QStringLiteral("lng")}},
        {QStringLiteral("copies"),
         {QStringLiteral("id"), QStringLiteral("file_id"), QStringLiteral("device_id"), QStringLiteral("path"),
          QStringLiteral("status"), QStringLiteral("volume_id")}},
        {QStringLiteral("volumes"),
         {QStringLiteral("id"), QStringLiteral("label"), QStringLiteral("type"), QStringLiteral("root_path"),
          QStringLiteral("scan_from"), QStringLiteral("is_backup")}},
        {QStringLiteral("tags"), {QStringLiteral("file_id"), QStringLiteral("tag")}},
        {QStringLiteral("tag_dictionary"), {QStringLiteral("tag")}},
        {QStringLiteral("settings"), {QStringLiteral("device_id"), QStringLiteral("key"), QStringLiteral("value")}},
    };
    QStringList missing;
    auto &columnsOf = c.prepare(QStringLiteral("SELECT name FROM pragma_table_info(?)"));
    for (const auto &[table, columns] : expected) {
        columnsOf.bind(sql::params(table));
        const QStringList present = sql::texts(columnsOf.all(), u"name");
        // table_info gives no rows for a table that does not exist. Such a table is reported once
        // by name, as "tags", rather than column by column, as "files.lat" is when only that
        // column is absent.
        if (present.isEmpty()) {
            missing << table;
            continue;
        }
        for (const QString &column : columns) {
            if (!present.contains(column))
                missing << table + QLatin1Char('.') + column;
        }
    }
    return missing;
}

bool leaveWal(sql::Connection &c)
{
    const sql::Rows rows = c.query(QStringLiteral("PRAGMA journal_mode=DELETE"));
    return !rows.isEmpty() && rows.first().at(0).toString().compare(QLatin1String("delete"), Qt::CaseInsensitive) == 0;
}

// In write-ahead mode EXCLUSIVE still lets others read. Readers are shut out only once leaveWal
// has succeeded.
void lockExclusively(sql::Connection &c)
{
    c.exec(QStringLiteral("BEGIN EXCLUSIVE"));
}

void unlock(sql::Connection &c)
{
    // Ends the transaction by undoing it, so anything written through `c` since lockExclusively is
    // lost.
    c.exec(QStringLiteral("ROLLBACK"));
}

QList<TagRow> taggedFiles(sql::Connection &c)
{
    QList<TagRow> rows;
    // The inner join drops tags whose file row is gone, as they have no hash to be known by. The
    // order keeps one file's tags together.
    auto &statement = c.prepare(QStringLiteral(
        "SELECT files.hash, tags.tag FROM tags JOIN files ON tags.file_id = files.id ORDER BY tags.file_id, tags.tag"));
    statement.bind({});
    while (statement.step()) {
        const sql::Row row = statement.row();
        rows.append({row.at(0).toString(), row.at(1).toString()});
    }
    return rows;
}

QList<DescriptionRow> describedFiles(sql::Connection &c)
{
    QList<DescriptionRow> rows;
    auto &statement = c.prepare(
        QStringLiteral("SELECT hash, description FROM files WHERE description IS NOT NULL AND description != ''"));
    statement.bind({});
    while (statement.step()) {
        const sql::Row row = statement.row();
        rows.append({row.at(0).toString(), row.at(1).toString()});
    }
    return rows;
}

std::optional<qint64> fileIdByHash(sql::Connection &c, const QString &hash)
{
    auto &statement = c.prepare(QStringLiteral("SELECT id FROM files WHERE hash = ?"));
    statement.bind(sql::params(hash));
    // No row means the catalogue does not know this content, which is an answer and not an error.
    if (!statement.step())
        return std::nullopt;
    return statement.row().at(0).toLongLong();
}

void addTag(sql::Connection &c, qint64 fileId, const QString &tag)
{
    // OR IGNORE turns a uniqueness conflict into no change, but a foreign key violation still
    // fails.
    c.execute(QStringLiteral("INSERT OR IGNORE INTO tags (file_id, tag) VALUES (?, ?)"), sql::params(fileId, tag));
}

// Replaces whatever description was there. An unknown hash matches no row and changes nothing,
// without any sign to the caller.
void setDescription(sql::Connection &c, const QString &hash, const QString &description)
{
    c.execute(QStringLiteral("UPDATE files SET description = ? WHERE hash = ?"), sql::params(description, hash));
}

} // namespace ombrisca::safety::archive_queries
