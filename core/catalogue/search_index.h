#pragma once

#include <QString>

#include "core/base/sqlite.h"

// The text search's index: trigram full-text tables over the file names and
// descriptions and the copies' paths, kept current by triggers on those
// tables, so that a search for a piece of text reads the files that may
// contain it instead of every name and path of the catalogue.
//
// The index only narrows: a file it names may still not hold the text (the
// search then tests the catalogue's own columns), but a file that holds a
// text of three characters or more is always named, whatever the case of its
// letters.
namespace ombrisca::catalogue {

// One row per file (rowid = files.id): name, description.
inline constexpr auto kSearchFileText = "search_file_text";
// One row per copy (rowid = copies.id): path.
inline constexpr auto kSearchPathText = "search_path_text";

// Creates the index and its triggers when the catalogue lacks them (a new
// catalogue, or one written by a program that had no index), filling it from
// the rows there, in one transaction. A catalogue that has them is left
// alone. On a catalogue of 500,000 files this is a matter of seconds, once.
void ensureSearchIndex(sql::Connection &connection);

// Whether the catalogue has the whole index (tables and triggers).
bool hasSearchIndex(sql::Connection &connection);

} // namespace ombrisca::catalogue
