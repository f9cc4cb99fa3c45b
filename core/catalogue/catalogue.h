#pragma once

#include <QString>

#include <memory>

#include "core/base/database.h"

namespace ombrisca::catalogue {

inline constexpr auto kCatalogueFileName = "ombrisca.db";

// "ombrisca.db" in the application-data folder.
QString defaultCataloguePath();

// Creates the catalogue's Database over `path` (its folder is created first).
// The file itself is opened lazily by the first statement, which also creates
// the schema of a new file; every connection gets the dir() function. The
// path is remembered process-wide (cataloguePath()) so that code on another
// thread can open its own read-only connection.
std::unique_ptr<Database> openCatalogue(const QString &path);

// The path of the catalogue opened in this process, "" before.
QString cataloguePath();

} // namespace ombrisca::catalogue
