/*
 * Runs SQL through prepared statements that a connection caches by their text, and copies results
 * into rows that no longer depend on SQLite's memory. A call to query() or execute() goes through
 * prepare(), bind() and repeated step(); query() also turns the current row into a Row after a
 * successful step. Statement holds the shared state: a cursor, its bindings and the column names
 * its rows share, so the same SQL text cannot be in use twice at once on a connection. SQLite
 * failures surface as SqlError, apart from the quiet rollback.
 */
#include "core/base/sqlite.h"

#include <QStringEncoder>

#include <sqlite3.h>

#include "core/base/format.h"

namespace ombrisca::sql {

SqlError::SqlError(int code, const QString &message)
    : std::runtime_error(message.toStdString()), m_code(code)
{
}

// ---- Row -----------------------------------------------------------------

Row::Row(std::shared_ptr<const QStringList> columns, QVariantList values)
    : m_columns(std::move(columns)), m_values(std::move(values))
{
}

const QStringList &Row::columns() const
{
    // A default-constructed Row has no column list, and the reference returned must outlive this
    // call, hence the static.
    static const QStringList empty;
    return m_columns ? *m_columns : empty;
}

int Row::indexOf(QStringView column) const
{
    if (!m_columns)
        return -1;
    for (int i = 0; i < m_columns->size(); ++i) {
        // The match is exact and case-sensitive, so "ID" does not find "id"; of two columns with
        // the same name the first wins.
        if (QStringView(m_columns->at(i)) == column)
            return i;
    }
    return -1;
}

QVariant Row::value(QStringView column) const
{
    const int i = indexOf(column);
    return i < 0 ? QVariant() : m_values.value(i);
}

std::optional<qint64> Row::optInt(QStringView column) const
{
    const QVariant v = value(column);
    if (v.isNull())
        return std::nullopt;
    bool ok = false;
    const qint64 n = v.toLongLong(&ok);
    if (ok)
        return n;
    // A REAL column holding a whole number still reads as an integer.
    const double d = v.toDouble(&ok);
    // Text such as "2.5" fails as an integer but parses as a double, and the cast cuts it to 2.
    // Text such as "abc" fails both ways and gives none.
    if (ok)
        return qint64(d);
    return std::nullopt;
}

std::optional<double> Row::optDouble(QStringView column) const
{
    const QVariant v = value(column);
    if (v.isNull())
        return std::nullopt;
    bool ok = false;
    const double d = v.toDouble(&ok);
    return ok ? std::optional<double>(d) : std::nullopt;
}

QStringList texts(const Rows &rows, QStringView column)
{
    QStringList values;
    values.reserve(rows.size());
    // A null still adds an entry, so position i in the list matches row i.
    for (const Row &row : rows)
        values << row.stringOr(column);
    return values;
}

QString likeLiteral(const QString &text)
{
    QString out;
    out.reserve(text.size() + 8);
    for (const QChar ch : text) {
        // The backslash has to be escaped as well, or one in the text would escape the character
        // after it: `5%_a\b` becomes `5\%\_a\\b`.
        if (ch == QLatin1Char('%') || ch == QLatin1Char('_') || ch == QLatin1Char('\\'))
            out += QLatin1Char('\\');
        out += ch;
    }
    return out;
}

std::optional<QString> Row::optString(QStringView column) const
{
    const QVariant v = value(column);
    if (v.isNull())
        return std::nullopt;
    return v.toString();
}

// ---- Statement -------------------------------------------------------------

Statement::~Statement()
{
    sqlite3_finalize(m_stmt);
}

// For results of the bind calls only: SQLITE_ROW and SQLITE_DONE are not SQLITE_OK and would throw
// here. The message is the connection's latest, so it must be read before another call on that
// connection.
void Statement::check(int rc) const
{
    if (rc != SQLITE_OK) {
        sqlite3 *db = sqlite3_db_handle(m_stmt);
        throw SqlError(rc, QString::fromUtf8(sqlite3_errmsg(db)));
    }
}

void Statement::reset()
{
    sqlite3_reset(m_stmt);
    // sqlite3_reset() keeps the bound values; this sets them to NULL and lets SQLite drop its
    // copies.
    sqlite3_clear_bindings(m_stmt);
}

void Statement::bindNull(int index)
{
    check(sqlite3_bind_null(m_stmt, index));
}

void Statement::bindInt(int index, qint64 value)
{
    check(sqlite3_bind_int64(m_stmt, index, value));
}

void Statement::bindText(int index, const QString &value)
{
    // Encode into a per-thread scratch buffer: SQLite copies the bytes
    // anyway, so a fresh QByteArray per value would be a wasted allocation
    // on the hot path of every batch insert.
    thread_local QStringEncoder encoder(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
    thread_local QByteArray scratch;
    // One UTF-16 unit needs at most 3 bytes in UTF-8 ("€" is 1 unit and 3 bytes; a surrogate pair
    // is 2 units and 4 bytes). The encoder does not check the buffer's size, so this bound is what
    // prevents an overrun. The buffer grows but does not shrink.
    const qsizetype worst = value.size() * 3;
    if (scratch.size() < worst)
        scratch.resize(worst);
    char *end = encoder.appendToBuffer(scratch.data(), value);
    // SQLITE_TRANSIENT makes SQLite copy the bytes before returning; the next bindText() on this
    // thread overwrites the buffer.
    check(sqlite3_bind_text64(m_stmt, index, scratch.constData(), sqlite3_uint64(end - scratch.constData()),
                              SQLITE_TRANSIENT, SQLITE_UTF8));
}

void Statement::bindValue(int index, const QVariant &value)
{
    // A variant that holds a null QString is not itself null, so it goes on to bindText() and is
    // stored as empty text, not NULL.
    if (value.isNull()) {
        bindNull(index);
        return;
    }
    switch (value.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        bindInt(index, value.toLongLong());
        return;
    case QMetaType::Double:
    case QMetaType::Float:
        check(sqlite3_bind_double(m_stmt, index, value.toDouble()));
        return;
    // Without its own case a byte array would reach the default branch and be stored as text.
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        check(sqlite3_bind_blob64(m_stmt, index, bytes.constData(), sqlite3_uint64(bytes.size()),
                                  SQLITE_TRANSIENT));
        return;
    }
    default:
        bindText(index, value.toString());
        return;
    }
}

void Statement::bind(const Params &params)
{
    // Every parameter is bound below, so clearing the old bindings first
    // would only cost time.
    sqlite3_reset(m_stmt);
    const int expected = sqlite3_bind_parameter_count(m_stmt);
    // Checked before anything is bound: with too few values, the remaining parameters would keep
    // those of the previous run.
    if (params.size() != expected) {
        throw SqlError(SQLITE_RANGE, QStringLiteral("statement expects %1 parameters, got %2")
                                         .arg(argText(expected), argText(params.size())));
    }
    for (int i = 0; i < params.size(); ++i)
        bindValue(i + 1, params.at(i));
}

// After false the statement is not reset here; all() and execute() do that themselves.
bool Statement::step()
{
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    sqlite3 *db = sqlite3_db_handle(m_stmt);
    // Copied before the reset, since a further call on the connection may replace the message.
    const QString message = QString::fromUtf8(sqlite3_errmsg(db));
    sqlite3_reset(m_stmt);
    throw SqlError(rc, message);
}

// Valid only after step() returned true and before the next step or reset.
Row Statement::row() const
{
    const int n = sqlite3_column_count(m_stmt);
    // Names are read for the first row only; later rows share the list, and rows outliving the
    // statement keep it alive.
    if (!m_columns) {
        QStringList names;
        names.reserve(n);
        for (int i = 0; i < n; ++i)
            names << QString::fromUtf8(sqlite3_column_name(m_stmt, i));
        m_columns = std::make_shared<const QStringList>(std::move(names));
    }
    QVariantList values;
    values.reserve(n);
    for (int i = 0; i < n; ++i) {
        switch (sqlite3_column_type(m_stmt, i)) {
        case SQLITE_INTEGER:
            values << QVariant(qint64(sqlite3_column_int64(m_stmt, i)));
            break;
        case SQLITE_FLOAT:
            values << QVariant(sqlite3_column_double(m_stmt, i));
            break;
        case SQLITE_TEXT: {
            // The text must be fetched before its byte count, because fetching may convert the
            // value and change its length.
            const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, i));
            values << QVariant(QString::fromUtf8(text, sqlite3_column_bytes(m_stmt, i)));
            break;
        }
        case SQLITE_BLOB: {
            const auto *blob = static_cast<const char *>(sqlite3_column_blob(m_stmt, i));
            values << QVariant(QByteArray(blob, sqlite3_column_bytes(m_stmt, i)));
            break;
        }
        default:
            values << QVariant();
            break;
        }
    }
    return Row(m_columns, std::move(values));
}

Rows Statement::all()
{
    Rows rows;
    while (step())
        rows << row();
    sqlite3_reset(m_stmt);
    return rows;
}

// ---- Connection -------------------------------------------------------------

std::unique_ptr<Connection> Connection::open(const QString &path, const Options &options)
{
    // Nothing reads SQLite's memory statistics, and keeping them takes a lock
    // all connections share on every allocation: a search reading on several
    // connections at once waited on it. Set before the library's first use.
    [[maybe_unused]] static const int noMemoryStatistics = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3 *db = nullptr;
    const bool readOnly = options.readOnly || options.immutable;
    int flags = (readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_NOMUTEX;
    QByteArray name = path.toUtf8();
    if (options.immutable) {
        flags |= SQLITE_OPEN_URI;
        // Encoding keeps "?", "#" and "%" in a path from being read as URI syntax: "/a b?.db"
        // becomes "file:/a%20b%3F.db?immutable=1".
        name = "file:" + QByteArray::fromRawData(name.constData(), name.size()).toPercentEncoding("/") + "?immutable=1";
    }
    const int rc = sqlite3_open_v2(name.constData(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        const QString message = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("out of memory");
        // A failed open usually still yields a handle that must be closed; closing a null one does
        // nothing.
        sqlite3_close_v2(db);
        throw SqlError(rc, QStringLiteral("cannot open %1: %2").arg(path, message));
    }
    std::unique_ptr<Connection> connection(new Connection(db, readOnly));
    // Errors then carry the detailed code, for example 2067 for a unique constraint instead of the
    // general 19; the low byte (2067 & 255 = 19) is the general one.
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, options.busyTimeoutMs);
    if (!readOnly) {
        connection->exec(QStringLiteral("PRAGMA journal_mode=WAL"));
        // WAL with NORMAL sync is durable across application crashes; only a
        // power cut can lose the last commits, never corrupt the file.
        connection->exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
    }
    connection->exec(QStringLiteral("PRAGMA foreign_keys=OFF"));
    return connection;
}

Connection::~Connection()
{
    // Finalizes the cached statements first; with any left, sqlite3_close_v2() would put off the
    // real close. References from prepare() end here.
    m_cache.clear();
    sqlite3_close_v2(m_db);
}

// Stops at the first statement that fails; earlier ones stay in effect unless the caller has a
// transaction open.
void Connection::exec(const QString &script)
{
    char *error = nullptr;
    const int rc = sqlite3_exec(m_db, script.toUtf8().constData(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        const QString message = error ? QString::fromUtf8(error) : QString::fromUtf8(sqlite3_errmsg(m_db));
        sqlite3_free(error);
        throw SqlError(rc, message);
    }
}

Statement &Connection::prepare(const QString &sql)
{
    auto it = m_cache.find(sql);
    if (it != m_cache.end())
        return **it;
    sqlite3_stmt *stmt = nullptr;
    const QByteArray utf8 = sql.toUtf8();
    const int rc = sqlite3_prepare_v3(m_db, utf8.constData(), int(utf8.size()), SQLITE_PREPARE_PERSISTENT,
                                      &stmt, nullptr);
    if (rc != SQLITE_OK)
        throw SqlError(rc, QStringLiteral("%1 [%2]").arg(QString::fromUtf8(sqlite3_errmsg(m_db)), sql));
    // Text holding only blanks or comments compiles without an error but gives no statement.
    if (!stmt)
        throw SqlError(SQLITE_MISUSE, QStringLiteral("empty statement"));
    // Statements come from the program's own SQL texts (input is always
    // bound), so the cache is bounded by the code and needs no eviction.
    auto statement = std::make_shared<Statement>(stmt);
    // The hash stores pointers, so the returned reference stays valid when later inserts rehash
    // it.
    m_cache.insert(sql, statement);
    return *statement;
}

Rows Connection::query(const QString &sql, const Params &params)
{
    Statement &stmt = prepare(sql);
    stmt.bind(params);
    return stmt.all();
}

ExecResult Connection::execute(const QString &sql, const Params &params)
{
    Statement &stmt = prepare(sql);
    stmt.bind(params);
    // Rows, as from a RETURNING clause, are discarded, but stepping must go on until the statement
    // is done.
    while (stmt.step()) {
    }
    stmt.reset();
    // Both numbers belong to the connection, not the statement: after an UPDATE, lastInsertId is
    // still that of an earlier insert.
    return ExecResult{changes(), lastInsertId()};
}

qint64 Connection::changes() const
{
    return sqlite3_changes64(m_db);
}

std::pair<qint64, qint64> Connection::changeStamp()
{
    const Rows rows = query(QStringLiteral("PRAGMA data_version"));
    // data_version moves only on commits by other connections, the total only on this one's
    // changes. Updating 3 rows here adds 3 to the second and leaves the first alone.
    return {rows.isEmpty() ? 0 : rows.first().intOr(u"data_version", 0), sqlite3_total_changes64(m_db)};
}

qint64 Connection::lastInsertId() const
{
    return sqlite3_last_insert_rowid(m_db);
}

int Connection::userVersion()
{
    const Rows rows = query(QStringLiteral("PRAGMA user_version"));
    return rows.isEmpty() ? 0 : int(rows.first().at(0).toLongLong());
}

void Connection::setUserVersion(int version)
{
    exec(QStringLiteral("PRAGMA user_version = %1").arg(version));
}

void Connection::rollbackQuietly()
{
    // SQLite ends the transaction itself on some errors, and a ROLLBACK would then fail. The
    // result is ignored so the caller can rethrow the original exception.
    if (!sqlite3_get_autocommit(m_db))
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

} // namespace ombrisca::sql
