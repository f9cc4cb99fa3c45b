/*
 * Runs the dashboard's aggregate statements, each reduced to one number by a shared helper. The
 * functions take an open connection, so a caller can run them together in one job.
 */
#include "core/geo/dashboard_queries.h"

#include "core/catalogue/at_risk.h"

namespace ombrisca::geo::dashboard_queries {

namespace {
// The named column of the first row, or none when there is no row.
std::optional<qint64> single(sql::Connection &c, const QString &sqlText, QStringView column)
{
    const sql::Rows rows = c.query(sqlText);
    return rows.isEmpty() ? std::nullopt : rows.first().optInt(column);
}
} // namespace

qint64 totalBytes(sql::Connection &c)
{
    // SUM over no rows is NULL in SQL, so COALESCE makes an empty catalogue 0.
    return single(c, QStringLiteral("SELECT COALESCE(SUM(size), 0) as s FROM files"), u"s").value_or(0);
}

qint64 copyCount(sql::Connection &c)
{
    return single(c, QStringLiteral("SELECT COUNT(*) as c FROM copies"), u"c").value_or(0);
}

qint64 fileCount(sql::Connection &c)
{
    return single(c, QStringLiteral("SELECT COUNT(*) as c FROM files"), u"c").value_or(0);
}

qint64 unsafeBytes(sql::Connection &c)
{
    // Static, so the condition is put into the text once and reused by later calls.
    static const QString sqlText = QStringLiteral("SELECT COALESCE(SUM(mf.size), 0) as s FROM files mf WHERE %1")
                                       .arg(catalogue::safetyCondition(catalogue::SafetySet::AtRisk));
    return single(c, sqlText, u"s").value_or(0);
}

std::optional<qint64> lastBackupSeen(sql::Connection &c)
{
    // MAX over no backup volumes still returns one row, holding NULL; no default is applied, so
    // the caller can tell "none" from a time.
    return single(c, QStringLiteral("SELECT MAX(last_seen) as t FROM volumes WHERE is_backup = 1"), u"t");
}

} // namespace ombrisca::geo::dashboard_queries
