#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "core/base/database.h"
#include "core/base/sqlite.h"

// The search export: a JSON report on the user's Desktop of every file a
// text finds and which of its fields matched first, to see why files turn up
// in a search.
namespace ombrisca::search {

// One file of the report.
struct ExportRow
{
    QString hash;
    QString name;
    qint64 createdAt = 0; // 0 when the catalogue has none
    QString matchedField; // "name", "copies_path", "description", "tag" or "other"
    QString matchedValue; // "" when none

    bool operator==(const ExportRow &) const = default;
};

// How many rows matched first on each field.
struct ExportBreakdown
{
    qint64 name = 0;
    qint64 copiesPath = 0;
    qint64 description = 0;
    qint64 tag = 0;

    static ExportBreakdown of(const QList<ExportRow> &rows);
    // "{name: N, copies_path: N, description: N, tag: N}"
    QString text() const;
    bool operator==(const ExportBreakdown &) const = default;
};

// The files whose name, description, a tag or a copy's path holds the text
// (trimmed, lower-cased; ASCII letters in any case, wildcards as
// characters), newest first. Each row says what matched first: the name,
// else a copy's path (the first such copy's), else the description, else a
// tag (the first such tag). Always a search for a part of the text.
QList<ExportRow> searchExportRows(sql::Connection &connection, const QString &text);

// The text made fit for a file name: every character but an ASCII letter or
// digit becomes "_" ("Roma 2023!" gives "Roma_2023_"); a long text is cut.
QString sanitisedQuery(const QString &text);

// The report's JSON, keys in their fixed order, indented by two blanks.
QByteArray searchReportJson(const QString &query, const QDateTime &exportedAt, const QList<ExportRow> &rows);

// A report written.
struct SearchExport
{
    QString path; // the file written
    qint64 count = 0;
    ExportBreakdown breakdown;

    // "[EXPORT] {path} ({count} righe, breakdown: {counts})"
    QString logLine() const;
    // The notice the window floats for a few seconds.
    QString notice() const;
};

struct SearchExportOutcome
{
    std::optional<SearchExport> report; // none: nothing was written
    QString error;                      // why not, "" when nothing was asked (no text)
};

// Writes the report of `text` into `folder` (the user's Desktop when empty)
// as "ombrisca_search_{sanitised text}.json"; when a report of that name is
// there already, the new one takes the time of the export (and, if need be,
// a number) into its name instead of replacing it. Written under a
// temporary name and renamed when whole. Logs the "[EXPORT]" line, or the
// error. Does nothing for a text of blanks.
QCoro::Task<SearchExportOutcome> exportSearchResults(Database &db, QString text, QString folder = {});

} // namespace ombrisca::search
