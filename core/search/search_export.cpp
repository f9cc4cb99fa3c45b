/*
 * Finds every file a text matches, notes for each which field matched, and saves the result as a
 * JSON report in a folder. exportSearchResults drives it: searchExportRows runs the query in a
 * read transaction, searchReportJson builds the document in memory, and a pool thread creates the
 * folder and writes the file under a name derived from the text. The three steps share one trimmed
 * query and one timestamp, so the report's content and its file name agree. Errors derived from
 * std::exception end up in the returned outcome and the log rather than in the caller.
 */
#include "core/search/search_export.h"

#include <QDir>
#include <QThreadPool>

#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include "core/base/atomic_file.h"
#include "core/base/log_service.h"
#include "core/base/sqlite_columns.h"
#include "core/platform/platform.h"
#include "core/search/search_queries.h"

namespace ombrisca::search {

namespace {

// Room in a file name (255 bytes) for the prefix, a time and a number.
constexpr qsizetype kMostNameCharacters = 180;
// Names tried after the plain one is taken: with the time, then numbered.
constexpr int kMostNumberedNames = 100;

// The columns are read by position in searchExportRows, so the two must change together. The WHERE
// clause repeats the tests of the by_ columns: a new searched field needs both. by_path and by_tag
// give the matching text itself, or NULL when there is none, while by_name and by_description are
// only flags, which is why the description is selected again at the end. Sorting uses the raw
// f.created_at, so files without a time come last although they are reported as 0.
const char *const kExportQuery = R"(
    SELECT f.hash, f.name, COALESCE(f.created_at, 0) AS created_at,
        lower(f.name) LIKE ?1 ESCAPE '\' AS by_name,
        (SELECT c.path FROM copies c WHERE c.file_id = f.id AND lower(c.path) LIKE ?1 ESCAPE '\'
            ORDER BY c.id LIMIT 1) AS by_path,
        lower(f.description) LIKE ?1 ESCAPE '\' AS by_description,
        (SELECT t.tag FROM tags t WHERE t.file_id = f.id AND lower(t.tag) LIKE ?1 ESCAPE '\'
            ORDER BY t.tag LIMIT 1) AS by_tag,
        f.description
    FROM files f
    WHERE lower(f.name) LIKE ?1 ESCAPE '\' OR lower(f.description) LIKE ?1 ESCAPE '\'
        OR EXISTS (SELECT 1 FROM tags t WHERE t.file_id = f.id AND lower(t.tag) LIKE ?1 ESCAPE '\')
        OR EXISTS (SELECT 1 FROM copies c WHERE c.file_id = f.id AND lower(c.path) LIKE ?1 ESCAPE '\')
    ORDER BY f.created_at DESC, f.id)";

std::string utf8(const QString &value)
{
    return value.toStdString();
}

// The report's file: the plain name where it is free; else with the time of
// the export, numbered if that is taken too.
QString writeReport(const QString &folder, const QString &sanitised, const QDateTime &when, const QByteArray &json)
{
    const QString base = QStringLiteral("ombrisca_search_") + sanitised;
    const QString stamped = base + QLatin1Char('_') + when.toString(QStringLiteral("yyyyMMdd_HHmmss"));
    // Attempt 0 is the plain name, 1 the stamped one, and 2 to 101 add that number to the stamp:
    // 100 numbered names, the first ending in "_2".
    for (int attempt = 0; attempt <= kMostNumberedNames + 1; ++attempt) {
        const QString name = attempt == 0   ? base
                             : attempt == 1 ? stamped
                                            : stamped + QLatin1Char('_') + QString::number(attempt);
        const QString path = QDir(folder).filePath(name + QStringLiteral(".json"));
        QString error;
        switch (writeNewFileAtomically(path, json, &error)) {
        case NewFileResult::Written: return path;
        // Whether a name is taken is learnt from the write itself, so there is no separate check
        // beforehand that could be outdated by the time of writing.
        case NewFileResult::Exists: continue;
        case NewFileResult::Failed:
            throw std::runtime_error(QStringLiteral("impossibile scrivere %1: %2").arg(path, error).toStdString());
        }
    }
    throw std::runtime_error(
        QStringLiteral("troppi report con il nome %1 in %2").arg(base, folder).toStdString());
}

} // namespace

// Relies on the exact strings searchExportRows puts in matchedField. A row marked "other" is
// counted nowhere, so the four counts can add up to less than the number of rows.
ExportBreakdown ExportBreakdown::of(const QList<ExportRow> &rows)
{
    ExportBreakdown counts;
    for (const ExportRow &row : rows) {
        if (row.matchedField == QLatin1String("name"))
            ++counts.name;
        else if (row.matchedField == QLatin1String("copies_path"))
            ++counts.copiesPath;
        else if (row.matchedField == QLatin1String("description"))
            ++counts.description;
        else if (row.matchedField == QLatin1String("tag"))
            ++counts.tag;
    }
    return counts;
}

QString ExportBreakdown::text() const
{
    return QStringLiteral("{name: %1, copies_path: %2, description: %3, tag: %4}")
        .arg(name)
        .arg(copiesPath)
        .arg(description)
        .arg(tag);
}

QList<ExportRow> searchExportRows(sql::Connection &connection, const QString &text)
{
    auto &statement = connection.prepare(QString::fromLatin1(kExportQuery));
    statement.bind({containsPattern(text.trimmed().toLower())});
    sqlite3_stmt *stmt = statement.handle();
    QList<ExportRow> rows;
    while (statement.step()) {
        ExportRow row;
        row.hash = sql::columnText(stmt, 0);
        row.name = sql::columnText(stmt, 1);
        row.createdAt = sqlite3_column_int64(stmt, 2);
        // The first test that holds wins, so each file gives one row: "roma.jpg" in a folder
        // "roma" counts as a name match only. A NULL description makes its flag NULL, which reads
        // as 0 here and falls through to the tag.
        if (sqlite3_column_int64(stmt, 3) != 0) {
            row.matchedField = QStringLiteral("name");
            row.matchedValue = row.name;
        } else if (sqlite3_column_type(stmt, 4) != SQLITE_NULL) {
            row.matchedField = QStringLiteral("copies_path");
            row.matchedValue = sql::columnText(stmt, 4);
        } else if (sqlite3_column_int64(stmt, 5) != 0) {
            row.matchedField = QStringLiteral("description");
            row.matchedValue = sql::columnText(stmt, 7);
        } else if (sqlite3_column_type(stmt, 6) != SQLITE_NULL) {
            row.matchedField = QStringLiteral("tag");
            row.matchedValue = sql::columnText(stmt, 6);
        } else {
            // A fallback: the query's WHERE admits a row only if one of the four tests above
            // holds.
            row.matchedField = QStringLiteral("other");
        }
        rows.append(std::move(row));
    }
    statement.reset();
    return rows;
}

// Different texts can give the same name ("a b" and "a-b" both give "a_b"); writeReport then keeps
// the reports apart.
QString sanitisedQuery(const QString &text)
{
    QString name;
    // Walked by code point, so a character outside the basic plane, such as an emoji, becomes one
    // "_" and not two.
    for (const char32_t character : text.trimmed().toUcs4()) {
        // The result is pure ASCII, so characters equal bytes. The longest name is 16 for the
        // prefix, 180 here, 16 for the stamp, 4 for "_101" and 5 for ".json": 221 of the 255
        // bytes.
        if (name.size() >= kMostNameCharacters)
            break;
        // Tested by ranges because accented letters must not pass: "Città" gives "Citt_".
        const bool plain = (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z')
                           || (character >= '0' && character <= '9');
        name += plain ? QChar(char16_t(character)) : QLatin1Char('_');
    }
    return name;
}

QByteArray searchReportJson(const QString &query, const QDateTime &exportedAt, const QList<ExportRow> &rows)
{
    const ExportBreakdown counts = ExportBreakdown::of(rows);
    // The ordered variant keeps keys as inserted; the plain json type would sort them by name.
    nlohmann::ordered_json report;
    report["version"] = 1;
    report["platform"] = "pc";
    report["query"] = utf8(query);
    report["exported_at"] = utf8(exportedAt.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")));
    report["total"] = rows.size();
    report["breakdown"] = nlohmann::ordered_json{{"name", counts.name},
                                                 {"copies_path", counts.copiesPath},
                                                 {"description", counts.description},
                                                 {"tag", counts.tag}};
    nlohmann::ordered_json results = nlohmann::ordered_json::array();
    for (const ExportRow &row : rows) {
        results.push_back(nlohmann::ordered_json{{"hash", utf8(row.hash)},
                                                 {"name", utf8(row.name)},
                                                 {"created_at", row.createdAt},
                                                 {"matched_field", utf8(row.matchedField)},
                                                 {"matched_value", utf8(row.matchedValue)}});
    }
    report["results"] = std::move(results);
    const std::string text = report.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return QByteArray(text.data(), qsizetype(text.size()));
}

QString SearchExport::logLine() const
{
    return QStringLiteral("[EXPORT] %1 (%2 righe, breakdown: %3)").arg(path).arg(count).arg(breakdown.text());
}

QString SearchExport::notice() const
{
    return QStringLiteral("✅ Export: %1 righe → %2\nbreakdown: %3").arg(count).arg(path, breakdown.text());
}

// The text and folder are taken by value because the coroutine uses them after it may have been
// suspended; `db` is a reference and must outlive the task.
QCoro::Task<SearchExportOutcome> exportSearchResults(Database &db, QString text, QString folder)
{
    const QString query = text.trimmed();
    // Neither a report nor an error: this is how callers tell "nothing asked" from a failure.
    if (query.isEmpty())
        co_return SearchExportOutcome{};
    try {
        const QDateTime now = QDateTime::currentDateTime();
        if (folder.isEmpty())
            folder = platform::current().userFolder(platform::UserFolder::Desktop);
        if (folder.isEmpty())
            throw std::runtime_error("cartella Desktop non trovata");
        const QList<ExportRow> rows = co_await db.readOnly([query](sql::Connection &c) {
            return c.readTransaction([&](sql::Connection &r) { return searchExportRows(r, query); });
        });
        // Written off the event loop: a Desktop on a slow disk must not
        // stall the window.
        const QByteArray json = searchReportJson(query, now, rows);
        // The job captures copies only, so it depends on nothing in this frame while it runs on
        // the pool. What it throws is expected back at this co_await, inside the try.
        const QString path = co_await async::OffThread<QString>(
            [](std::function<void()> job) { QThreadPool::globalInstance()->start(std::move(job)); },
            [folder, name = sanitisedQuery(query), now, json]() {
                // mkpath also succeeds when the folder is already there.
                if (!QDir().mkpath(folder))
                    throw std::runtime_error(QStringLiteral("impossibile creare la cartella %1").arg(folder).toStdString());
                return writeReport(folder, name, now, json);
            });
        SearchExport report{path, rows.size(), ExportBreakdown::of(rows)};
        LogService::write(report.logLine());
        co_return SearchExportOutcome{report, {}};
    } catch (const std::exception &e) {
        // The messages thrown above were made with toStdString, which gives UTF-8, so they are
        // read back as such.
        const QString error = QString::fromUtf8(e.what());
        LogService::write(QStringLiteral("[EXPORT] errore: %1").arg(error));
        co_return SearchExportOutcome{std::nullopt, error};
    }
}

} // namespace ombrisca::search
