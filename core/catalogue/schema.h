#pragma once

#include <QStringList>

#include "core/base/sqlite.h"

namespace ombrisca::catalogue {

constexpr int kSchemaVersion = 1;

// Creates the tables and seed rows of a new catalogue (user_version 0 → 1) in
// one transaction; a catalogue already at version 1 keeps its tables. Then
// adds what later versions of the program added beside the tables where it
// is missing: the copies' index and the search index (search_index.h).
void ensureSchema(sql::Connection &connection);

// Registers the catalogue's own SQL functions (dir) on a connection.
void registerFunctions(sql::Connection &connection);

// The statements run at every start for the tables that later versions of the
// program added without a schema version step.
const QStringList &startupTableStatements();

// The program's tables, without SQLite's internal ones, sorted by name.
QStringList tableNames(sql::Connection &connection);

} // namespace ombrisca::catalogue
