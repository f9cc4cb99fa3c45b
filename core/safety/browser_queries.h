#pragma once

#include <QByteArrayView>

#include <qcoro/qcorotask.h>

#include <sqlite3.h>

#include "core/base/database.h"
#include "core/base/sqlite_columns.h"

#include <functional>

// The statements of the volume browser (volume_browser.h).
namespace ombrisca::safety::browser_queries {

// The volumes the browser lists (not ignored, with a scan folder), in table
// order, each with the number of its copies and their files' sizes summed:
// id, label, scan_from, root_path, last_scanned, last_seen, type, is_backup,
// total, size.
sql::Rows browsedVolumes(sql::Connection &c);

// One copy below a level, read from the statement as it is asked for: the
// rows of a level's subfolders need only their path, size, date and safety.
class CopyBelow
{
public:
    explicit CopyBelow(sqlite3_stmt *stmt) : m_stmt(stmt) {}
    // The stored path, as UTF-8 (valid until the next row).
    QByteArrayView path() const
    {
        return {reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, 0)), sqlite3_column_bytes(m_stmt, 0)};
    }
    qint64 size() const { return sqlite3_column_int64(m_stmt, 1); }
    std::optional<qint64> createdAt() const { return sql::columnOptInt(m_stmt, 2); }
    bool isSafe() const { return sqlite3_column_int(m_stmt, 3) != 0; }
    // Files directly in the level only (0 for the others): distinct volumes
    // holding a copy, plus one for copies without a volume.
    qint64 copies() const { return sqlite3_column_int64(m_stmt, 4); }
    QString hash() const { return sql::columnText(m_stmt, 5); }
    QString name() const { return sql::columnText(m_stmt, 6); }
    std::optional<qint64> mediaType() const { return sql::columnOptInt(m_stmt, 7); }
    std::optional<double> lat() const { return sql::columnOptDouble(m_stmt, 8); }
    std::optional<double> lng() const { return sql::columnOptDouble(m_stmt, 9); }

private:
    sqlite3_stmt *m_stmt;
};

// Every copy on the volume whose stored path starts with `prefix` (all with
// a path when it is empty), with its file. The prefix is matched as text,
// never as a pattern: "a_b/" is not "axb/".
void forEachCopyBelow(sql::Connection &c, qint64 volumeId, const QString &prefix,
                      const std::function<void(const CopyBelow &)> &visit);

} // namespace ombrisca::safety::browser_queries
