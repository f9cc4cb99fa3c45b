#pragma once

#include <QString>

#include <sqlite3.h>

#include <optional>

// Raw reads of a stepped statement's columns, for the queries that read many
// rows: a variant per value would cost more than the reading itself.
namespace ombrisca::sql {

inline bool columnIsNull(sqlite3_stmt *stmt, int column)
{
    return sqlite3_column_type(stmt, column) == SQLITE_NULL;
}

// The column's text; a null text for NULL.
inline QString columnText(sqlite3_stmt *stmt, int column)
{
    const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
    return data ? QString::fromUtf8(data, sqlite3_column_bytes(stmt, column)) : QString();
}

inline std::optional<QString> columnOptText(sqlite3_stmt *stmt, int column)
{
    return columnIsNull(stmt, column) ? std::nullopt : std::optional<QString>(columnText(stmt, column));
}

inline std::optional<qint64> columnOptInt(sqlite3_stmt *stmt, int column)
{
    return columnIsNull(stmt, column) ? std::nullopt : std::optional<qint64>(sqlite3_column_int64(stmt, column));
}

inline std::optional<double> columnOptDouble(sqlite3_stmt *stmt, int column)
{
    return columnIsNull(stmt, column) ? std::nullopt : std::optional<double>(sqlite3_column_double(stmt, column));
}

} // namespace ombrisca::sql
