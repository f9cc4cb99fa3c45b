#pragma once

#include <QList>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "core/base/database.h"
#include "core/base/sqlite.h"
#include "core/catalogue/paths.h"
#include "core/geo/photo_pin.h"
#include "core/geo/pin_queries.h"

// The text search over the catalogue: files by a piece of their name,
// description, tags or copies' paths, or by their whole name.
namespace ombrisca::search {

enum class SearchMode {
    Partial, // the text anywhere in a name, description, tag or copy's path
    Exact,   // the whole file name
};

// What made a file a hit, the first in this order that holds.
enum class MatchedField { Name, Description, Tag, CopiesPath };
// "name", "description", "tag", "copies_path".
QString matchedFieldName(MatchedField field);

// One file found, as the catalogue holds it.
struct SearchHit
{
    qint64 fileId = 0;
    QString hash;
    QString name;
    std::optional<double> lat;
    std::optional<double> lng;
    std::optional<qint64> createdAt;
    std::optional<qint64> size;
    std::optional<QString> description;
    std::optional<qint64> mediaType;
    // The best copy: a live copy on a volume, with a path; backup volumes
    // first, then volumes on the profile's drive, then any, the oldest copy
    // among equals. Its stored path ("" when the file has no such copy), and
    // its volume's id, scan folder and root.
    QString path;
    std::optional<qint64> bestVolumeId;
    std::optional<QString> scanFrom;
    std::optional<QString> rootPath;
    // Volumes holding a copy, plus one for all phone copies together.
    qint64 copies = 0;
    bool isSafe = false; // a copy lies on a backup volume
    QString tags;        // joined with "|", "" when none
    MatchedField matched = MatchedField::Name;

    bool operator==(const SearchHit &) const = default;
};

// Texts the search field takes as commands, not searches: "#nosafe" and
// "#log" followed by digits (trimmed, any case).
bool isSearchCommand(const QString &text);

// The text anywhere, as a LIKE pattern written with ESCAPE '\' (the text's
// own wildcards escaped: "100%" finds "100%", not "1000").
QString containsPattern(const QString &text);

// The search: the text lower-cased (blanks kept). Partial mode finds the
// files whose name, description, one of whose tags, or one of whose copies'
// paths (folders included) holds it, ASCII letters in any case; exact mode
// the files whose name, ASCII letters lower-cased, is it. Newest first by
// creation time, files without one last, then by id; no limit.
//
// Reads the candidates from the search index where the text has two
// characters or more (exact mode: any), then tests the catalogue's own
// columns; a text of one character (and catalogues without the index) read
// the columns of every file. The rows of many candidates are read on a few
// read-only connections at once.
QList<SearchHit> textSearch(sql::Connection &connection, const QString &text, SearchMode mode,
                            const geo::DrivePreference &preference);

// The same search as one plain query that tests every file, tag and copy
// with LIKE, folder parts of the paths too: what textSearch must always
// agree with, row for row.
QList<SearchHit> plainTextSearch(sql::Connection &connection, const QString &text, SearchMode mode,
                                 const geo::DrivePreference &preference);

// textSearch on a read-only connection of its own, off the event loop.
QCoro::Task<QList<SearchHit>> runTextSearch(Database &db, QString text, SearchMode mode,
                                            geo::DrivePreference preference);

// The hits as the panel and the map take them: a position missing becomes
// 0, the date only for a creation time above 0, the best copy's path made
// absolute for the volumes connected now.
geo::Pins searchPins(const QList<SearchHit> &hits, const paths::VolumeRoots &roots);

} // namespace ombrisca::search
