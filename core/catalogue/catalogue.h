#pragma once

#include <QString>

#include <memory>
#include <optional>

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

// An empty file at `path` where a catalogue was made before: the catalogue
// was lost, and the file is no new one. Asked before the file is opened.
std::optional<QString> lostCatalogue(const QString &path);

// The file at `path` was just checked whole (an import does it before the
// file becomes the catalogue): the quick check when the catalogue opens it
// next is skipped, once, for exactly that file. Empty: forgets the mark.
void markChecked(const QString &path);

// What SQLite's quick check finds wrong with the open catalogue, if anything.
std::optional<QString> integrityProblem(sql::Connection &c);

// What the user is told about a damaged catalogue: where it is, what is
// wrong, that nothing more is written to it, and how to restore it.
QString damagedCatalogueMessage(const QString &path, const QString &problem);

} // namespace ombrisca::catalogue
