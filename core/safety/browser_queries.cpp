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

sql::Rows copiesBelow(sql::Connection &c, qint64 volumeId, const QString &prefix)
{
    // A range on (volume_id, path) reads only the level's rows through the
    // copies' index; every path that starts with the prefix sorts between
    // the prefix and the prefix followed by the highest character.
    static const QString sqlText =
        QStringLiteral("SELECT fc.path AS path, mf.hash AS hash, mf.name AS name, mf.media_type AS media_type, "
                       "mf.created_at AS created_at, mf.lat AS lat, mf.lng AS lng, mf.size AS size, "
                       "(SELECT COUNT(DISTINCT c.volume_id) + MAX(c.volume_id IS NULL) FROM copies c "
                       "WHERE c.file_id = mf.id) AS copies, NOT (%1) AS is_safe "
                       "FROM copies fc JOIN files mf ON mf.id = fc.file_id "
                       "WHERE fc.volume_id = ? AND fc.path >= ? AND fc.path < ? AND fc.path != ''")
            .arg(catalogue::safetyCondition(catalogue::SafetySet::NoBackupCopy));
    const QString end = prefix + QChar(0xFFFF);
    return c.query(sqlText, sql::params(volumeId, prefix, end));
}

} // namespace ombrisca::safety::browser_queries
