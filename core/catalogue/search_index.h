#pragma once

#include <QString>

#include "core/base/sqlite.h"

// The text search's index: trigram full-text tables over the file names and
// descriptions, the copies' paths and the tags, so that a search for a piece
// of text reads the files that may contain it instead of every name, path and
// tag of the catalogue.
//
// The index only narrows: a file it names may still not hold the text (the
// search then tests the catalogue's own columns), but a file that holds a
// text of two characters or more is always named, whatever the case of its
// letters, once the rows written since the last catch-up (kSearchLagIds) and
// those with texts too short for a trigram (kSearchShortIds) are counted in.
namespace ombrisca::catalogue {

// One row per file (rowid = files.id): name, description.
inline constexpr auto kSearchFileText = "search_file_text";
// The paths of a file's copies (rowid = files.id), in one row or several.
inline constexpr auto kSearchPathText = "search_file_paths";
// A file's tags (rowid = files.id), in one row or several.
inline constexpr auto kSearchTagText = "search_file_tags";

// Creates the index and its triggers when the catalogue lacks them (a new
// catalogue, or one written by a program that had no index or an older form
// of it), filling it from the rows there, in one transaction. A catalogue that has them is left
// alone. On a catalogue of 500,000 files this is a matter of seconds, once.
void ensureSearchIndex(sql::Connection &connection);

// Whether the catalogue has the whole index (tables and triggers).
bool hasSearchIndex(sql::Connection &connection);

// Adds to the index what was written since it was last brought up to date,
// in one transaction; the search's writer calls it before a search.
void catchUpSearchIndex(sql::Connection &connection);

// The files with a name, description or tag, or a copy with a path, of one
// or two characters. The trigram tables hold nothing of texts that short, so a
// text of one or two characters that is a whole name, description or path
// is found here; inside a longer one, a trigram that begins or ends with it
// names the file.
inline constexpr auto kSearchShortIds =
    "SELECT id FROM search_short_files "
    "UNION ALL SELECT file_id FROM copies WHERE id IN (SELECT id FROM search_short_copies)";

// The files written since the last catch-up (and those of copies and tags
// written since): candidates of every search, whatever the index says.
inline constexpr auto kSearchLagIds =
    "SELECT id FROM files WHERE id > (SELECT files FROM search_index_marks) "
    "UNION ALL SELECT id FROM search_pending_files "
    "UNION ALL SELECT file_id FROM copies WHERE id > (SELECT copies FROM search_index_marks) "
    "UNION ALL SELECT file_id FROM copies WHERE id IN (SELECT id FROM search_pending_copies) "
    "UNION ALL SELECT file_id FROM search_pending_tags";

} // namespace ombrisca::catalogue
