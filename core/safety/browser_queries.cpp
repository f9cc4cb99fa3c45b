#include "core/safety/browser_queries.h"

#include "core/catalogue/at_risk.h"

namespace ombrisca::safety::browser_queries {

sql::Rows browsedVolumes(sql::Connection &c)
{
    return c.query(QStringLiteral(
        "SELECT v.id, v.label, v.scan_from, v.root_path, v.last_scanned, v.last_seen, v.type, v.is_backup, "
        "(SELECT COUNT(*) FROM copies fc WHERE fc.volume_id = v.id) AS total, "
        "(SELECT COALESCE(SUM(mf.size),0) FROM copies fc JOIN files mf ON mf.id = fc.file_id "
        "WHERE fc.volume_id = v.id) AS size "
        "FROM volumes v WHERE v.ignored = 0 AND v.scan_from IS NOT NULL ORDER BY v.id"));
}

void forEachCopyBelow(sql::Connection &c, qint64 volumeId, const QString &prefix,
                      const std::function<void(const CopyBelow &)> &visit)
{
    // A range on (volume_id, path) reads only the level's rows through the
    // copies' index: every path that starts with "a/b/" sorts from "a/b/" up
    // to "a/b0" ("0" follows "/"), whatever characters come after. The copies of
    // a file are counted only for the files directly in the level (no "/"
    // after the prefix and the name's first character), as folders need not
    // know them.
    static const QString columns =
        QStringLiteral("SELECT fc.path, mf.size, mf.created_at, %1, "
                       "CASE WHEN instr(substr(fc.path, ?), '/') = 0 THEN (SELECT COUNT(DISTINCT c.volume_id) + "
                       "MAX(c.volume_id IS NULL) FROM copies c WHERE c.file_id = mf.id) ELSE 0 END, "
                       "mf.hash, mf.name, mf.media_type, mf.lat, mf.lng "
                       "FROM copies fc JOIN files mf ON mf.id = fc.file_id WHERE fc.volume_id = ? AND fc.path != '' ")
            .arg(catalogue::safeFileTest());
    static const QString inFolder = columns + QStringLiteral("AND fc.path >= ? AND fc.path < ?");
    // substr() counts characters, not UTF-16 units.
    const qint64 restFrom = qint64(prefix.toUcs4().size()) + 2;
    sql::Statement &statement = c.prepare(prefix.isEmpty() ? columns : inFolder);
    if (prefix.isEmpty())
        statement.bind(sql::params(restFrom, volumeId));
    else
        statement.bind(sql::params(restFrom, volumeId, prefix, prefix.chopped(1) + QLatin1Char('0')));
    const CopyBelow row(statement.handle());
    while (statement.step())
        visit(row);
}

} // namespace ombrisca::safety::browser_queries
