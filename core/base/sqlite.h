#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <optional>
#include <stdexcept>

struct sqlite3;
struct sqlite3_stmt;

// A small synchronous wrapper over the SQLite C API: prepared statements with
// positional "?" parameters, rows readable by column name.
//
// Threading: a Connection belongs to the one thread that uses it (the
// database worker, or a pool thread for a read-only query); it is never shared
// between threads at the same time. Values cross threads only as plain
// QVariant data inside Row.

namespace ombrisca::sql {

using Params = QVariantList;

// Builds a parameter list from values of any type QVariant takes.
template<typename... T>
Params params(T &&...values)
{
    Params list;
    list.reserve(sizeof...(values));
    (list.append(QVariant::fromValue(std::forward<T>(values))), ...);
    return list;
}

class SqlError : public std::runtime_error
{
public:
    SqlError(int code, const QString &message);
    int code() const { return m_code; }

private:
    int m_code;
};

// One result row. Columns are shared between the rows of one result.
class Row
{
public:
    Row() = default;
    Row(std::shared_ptr<const QStringList> columns, QVariantList values);

    const QStringList &columns() const;
    int size() const { return int(m_values.size()); }

    // The value of a column; a null QVariant for SQL NULL and for a column the
    // row does not have.
    QVariant value(QStringView column) const;
    QVariant at(int index) const { return m_values.value(index); }
    QVariant operator[](QStringView column) const { return value(column); }

    bool isNull(QStringView column) const { return value(column).isNull(); }
    std::optional<qint64> optInt(QStringView column) const;
    std::optional<double> optDouble(QStringView column) const;
    std::optional<QString> optString(QStringView column) const;
    qint64 intOr(QStringView column, qint64 fallback) const { return optInt(column).value_or(fallback); }
    QString stringOr(QStringView column, const QString &fallback = {}) const
    {
        return optString(column).value_or(fallback);
    }

private:
    int indexOf(QStringView column) const;
    std::shared_ptr<const QStringList> m_columns;
    QVariantList m_values;
};

using Rows = QList<Row>;

// One text column of every row, in order ("" where it is null).
QStringList texts(const Rows &rows, QStringView column);

// `text` as a LIKE pattern that matches only itself, for a statement that
// says `LIKE ? ESCAPE '\'`: its "%", "_" and "\" are escaped with "\".
QString likeLiteral(const QString &text);

struct ExecResult
{
    qint64 changes = 0;
    qint64 lastInsertId = 0;
};

// A prepared statement. Obtained from Connection::prepare, which caches it;
// reset before each use by bind().
class Statement
{
public:
    explicit Statement(sqlite3_stmt *stmt) : m_stmt(stmt) {}
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    // Resets the statement and binds the parameters in order.
    void bind(const Params &params);
    // Binds one parameter (1-based) without resetting.
    void bindValue(int index, const QVariant &value);
    void bindInt(int index, qint64 value);
    void bindText(int index, const QString &value);
    void bindNull(int index);
    void reset();

    // Steps once: true when a row is ready.
    bool step();
    Row row() const;
    // Runs to completion and returns all rows.
    Rows all();

    sqlite3_stmt *handle() const { return m_stmt; }

private:
    void check(int rc) const;
    sqlite3_stmt *m_stmt;
    mutable std::shared_ptr<const QStringList> m_columns;
};

class Connection
{
public:
    struct Options
    {
        bool readOnly = false;
        // A file nothing writes while it is open (one not yet in use, such
        // as an import being checked): read without locks or journal files.
        // Implies readOnly.
        bool immutable = false;
        int busyTimeoutMs = 5000;
    };

    // Opens (and, unless read-only, creates) the database file with WAL
    // journaling, a busy timeout and foreign keys off.
    static std::unique_ptr<Connection> open(const QString &path, const Options &options);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    Rows query(const QString &sql, const Params &params = {});
    ExecResult execute(const QString &sql, const Params &params = {});
    // Runs a script of statements without parameters.
    void exec(const QString &script);
    // A cached prepared statement for this SQL text.
    Statement &prepare(const QString &sql);

    int userVersion();
    void setUserVersion(int version);

    // Runs f inside BEGIN IMMEDIATE … COMMIT; rolls back and rethrows when f
    // throws.
    template<typename F>
    auto transaction(F &&f) -> decltype(f(*this))
    {
        return inTransaction(QStringLiteral("BEGIN IMMEDIATE"), std::forward<F>(f));
    }
    // Runs f's reads on one snapshot: a deferred transaction, so many small
    // statements share one lock instead of taking it each.
    template<typename F>
    auto readTransaction(F &&f) -> decltype(f(*this))
    {
        return inTransaction(QStringLiteral("BEGIN"), std::forward<F>(f));
    }

    sqlite3 *handle() const { return m_db; }
    qint64 changes() const;
    // Differs from an earlier value whenever the database may have changed
    // since: a row written by this connection or a commit by any other.
    std::pair<qint64, qint64> changeStamp();
    qint64 lastInsertId() const;
    bool isReadOnly() const { return m_readOnly; }

private:
    Connection(sqlite3 *db, bool readOnly) : m_db(db), m_readOnly(readOnly) {}
    template<typename F>
    auto inTransaction(const QString &begin, F &&f) -> decltype(f(*this))
    {
        exec(begin);
        try {
            if constexpr (std::is_void_v<decltype(f(*this))>) {
                f(*this);
                exec(QStringLiteral("COMMIT"));
            } else {
                auto result = f(*this);
                exec(QStringLiteral("COMMIT"));
                return result;
            }
        } catch (...) {
            rollbackQuietly();
            throw;
        }
    }
    void rollbackQuietly();
    sqlite3 *m_db;
    bool m_readOnly;
    QHash<QString, std::shared_ptr<Statement>> m_cache;
};

} // namespace ombrisca::sql
