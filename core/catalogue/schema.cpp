#include "core/catalogue/schema.h"

#include <sqlite3.h>

#include "core/catalogue/paths.h"
#include "core/catalogue/search_index.h"

namespace ombrisca::catalogue {

namespace {

// Creation order matters only for readers of the file; keep it stable.
const char *const kCreateTables[] = {
    R"(CREATE TABLE files (
        id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
        hash TEXT NOT NULL UNIQUE,
        name TEXT NOT NULL DEFAULT '',
        size INTEGER,
        description TEXT,
        media_type INTEGER,
        created_at INTEGER,
        lat REAL,
        lng REAL,
        is_safe INTEGER NOT NULL DEFAULT 0 CHECK (is_safe IN (0, 1))
    ))",
    R"(CREATE TABLE tags (
        file_id INTEGER NOT NULL,
        tag TEXT NOT NULL,
        PRIMARY KEY (file_id, tag)
    ))",
    R"(CREATE TABLE tag_dictionary (
        tag TEXT NOT NULL PRIMARY KEY,
        category TEXT,
        use_count INTEGER NOT NULL DEFAULT 0
    ))",
    R"(CREATE TABLE copies (
        id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
        file_id INTEGER NOT NULL,
        device_id TEXT NOT NULL DEFAULT '',
        path TEXT NOT NULL DEFAULT '',
        status INTEGER NOT NULL DEFAULT 0,
        volume_id INTEGER,
        volume_serial TEXT,
        asset_id TEXT,
        uploaded_at INTEGER,
        UNIQUE (file_id, device_id, path)
    ))",
    R"(CREATE TABLE volumes (
        id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
        label TEXT NOT NULL,
        alias TEXT,
        type INTEGER NOT NULL DEFAULT 0,
        root_path TEXT NOT NULL DEFAULT '',
        serial_number TEXT,
        scan_from TEXT,
        device_id TEXT,
        backup_path TEXT,
        ignored INTEGER NOT NULL DEFAULT 0 CHECK (ignored IN (0, 1)),
        last_seen INTEGER,
        last_scanned INTEGER,
        total_size INTEGER,
        free_size INTEGER,
        is_backup INTEGER NOT NULL DEFAULT 0 CHECK (is_backup IN (0, 1)),
        is_read_only INTEGER NOT NULL DEFAULT 0 CHECK (is_read_only IN (0, 1))
    ))",
    "CREATE TABLE media_type (id INTEGER NOT NULL PRIMARY KEY, name TEXT NOT NULL)",
    "CREATE TABLE statustype (id INTEGER NOT NULL PRIMARY KEY, name TEXT NOT NULL)",
    "CREATE TABLE volume_type (id INTEGER NOT NULL PRIMARY KEY, name TEXT NOT NULL)",
    R"(CREATE TABLE IF NOT EXISTS settings (
        device_id TEXT NOT NULL DEFAULT 'local',
        key TEXT NOT NULL,
        value TEXT,
        PRIMARY KEY (device_id, key)
    ))",
    "CREATE TABLE IF NOT EXISTS pending_deletions (hash TEXT PRIMARY KEY, requested_at INTEGER NOT NULL)",
    R"(CREATE TABLE IF NOT EXISTS otg_keys (
        serial TEXT PRIMARY KEY,
        key_b64 TEXT NOT NULL DEFAULT '',
        updated_at INTEGER NOT NULL DEFAULT 0
    ))",
    "INSERT OR IGNORE INTO media_type (id,name) VALUES (0,'photo'),(1,'video'),(2,'audio'),(3,'document'),(4,'other')",
    "INSERT OR IGNORE INTO statustype (id,name) VALUES (0,'ok'),(1,'local'),(2,'missing')",
    "INSERT OR IGNORE INTO volume_type (id,name) VALUES (0,'archive'),(1,'backup'),(2,'mobile'),(3,'other')",
    // A new catalogue's hashes are of today's definition from the start, and
    // it holds nothing the start-up repairs of older catalogues would correct.
    "INSERT OR IGNORE INTO settings (device_id,key,value) VALUES ('local','hash_v','3'), "
    "('local','geotag_sync_bump_v1','1'), ('local','zero_gps_to_null_v1','1'), ('local','fix_created_at_pc_v3','1'), "
    "('local','media_type_to_int_v1','1'), ('local','fix_phone_copies_missing_v1','1'), ('local','strip_dl_v1','1'), "
    "('local','cleanup_dup_vol_copies_v1','1'), ('local','fix_abs_backup_paths_v1','1'), "
    "('local','rm_phantom_phone_copies_v1','1')",
};

// SQL dir(x): hands the text to paths::dirOf and returns its answer as text. A NULL argument
// leaves the path empty, so the result is whatever dirOf gives for an empty path, not NULL.
void dirFunction(sqlite3_context *context, int argc, sqlite3_value **argv)
{
    QString path;
    if (argc == 1 && sqlite3_value_type(argv[0]) != SQLITE_NULL) {
        const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(argv[0]));
        // The byte count must be asked after sqlite3_value_text: that call may convert the value
        // to UTF-8, and only then do the pointer and the length describe the same text.
        path = QString::fromUtf8(text, sqlite3_value_bytes(argv[0]));
    }
    const QByteArray result = paths::dirOf(path).toUtf8();
    // SQLITE_TRANSIENT makes SQLite take its own copy before this call returns; the byte array
    // dies at the end of the function, so a static pointer would dangle.
    sqlite3_result_text64(context, result.constData(), sqlite3_uint64(result.size()), SQLITE_TRANSIENT,
                          SQLITE_UTF8);
}

// Creates the tables and seed rows of a new catalogue in one transaction.
void createSchema(sql::Connection &connection)
{
    connection.transaction([](sql::Connection &c) {
        // Another process may have created it between our check and the
        // write lock.
        if (c.userVersion() >= kSchemaVersion)
            return;
        for (const char *statement : kCreateTables)
            c.exec(QString::fromUtf8(statement));
        // Kept last and in the same transaction, so a catalogue reports version 1 only when its
        // tables and seed rows exist. Set earlier and committed apart, a failure halfway would
        // leave a catalogue that later starts take for complete.
        c.setUserVersion(kSchemaVersion);
    });
}

} // namespace

void ensureSchema(sql::Connection &connection)
{
    if (connection.userVersion() < kSchemaVersion)
        createSchema(connection);
    // Scans look copies up by (volume, path) for every file they write;
    // without this index each lookup reads the whole table and indexing a
    // disk slows down with the square of its file count.
    connection.exec(QStringLiteral(
        "CREATE INDEX IF NOT EXISTS idx_copies_volume_path ON copies (volume_id, path)"));
    // Every move of the map asks for the files in view: without this index
    // each ask reads the whole table, however small the view.
    connection.exec(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_files_position ON files (lat, lng)"));
    ensureSearchIndex(connection);
}


void registerFunctions(sql::Connection &connection)
{
    // SQLite keeps functions per connection, so each connection whose SQL calls dir() needs this
    // first. DETERMINISTIC promises the same result for the same input, which lets SQLite reuse
    // results and accept dir() in an index expression; dirFunction must therefore never depend on
    // outside state.
    const int rc = sqlite3_create_function_v2(connection.handle(), "dir", 1,
                                              SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                              &dirFunction, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        throw sql::SqlError(rc, QStringLiteral("cannot register dir()"));
}

const QStringList &startupTableStatements()
{
    // pending_deletions is also among the tables of a new catalogue, and IF NOT EXISTS makes the
    // second creation a no-op. The two definitions must stay alike, since whichever runs first
    // decides the columns.
    static const QStringList statements = {
        QStringLiteral("CREATE TABLE IF NOT EXISTS pending_deletions (hash TEXT PRIMARY KEY, requested_at INTEGER NOT NULL)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS vanished_file_hashes (hash TEXT PRIMARY KEY, vanished_at INTEGER NOT NULL)"),
    };
    return statements;
}

QStringList tableNames(sql::Connection &connection)
{
    QStringList names;
    // The search index's tables (search_*, with those SQLite keeps behind
    // its virtual tables) are no data of the program's own.
    const auto rows = connection.query(QStringLiteral(
        "SELECT name FROM pragma_table_list WHERE schema = 'main' AND type = 'table' "
        "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' AND name NOT LIKE 'search\\_%' ESCAPE '\\' ORDER BY name"));
    for (const auto &row : rows)
        names << row.stringOr(u"name");
    return names;
}

} // namespace ombrisca::catalogue
