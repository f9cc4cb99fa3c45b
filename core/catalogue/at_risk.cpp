#include "core/catalogue/at_risk.h"

namespace ombrisca::catalogue {

namespace {

// The pieces of the conditions. Each is written as a set lookup that SQLite
// runs once per statement, not as a correlated subquery per file: on a large
// catalogue that is a third of the time. The set of files with any copy is
// read straight from the copies' unique key, whose first column is file_id.
const QLatin1String kHasCopy("mf.id IN (SELECT file_id FROM copies)");
const QLatin1String kNoBackupCopy("mf.id NOT IN (SELECT c.file_id FROM copies c JOIN volumes v ON v.id = c.volume_id "
                                  "WHERE v.is_backup = 1)");
const QLatin1String kMedia("mf.media_type IN (0,1,2,3)");
// A copy this PC may still reach: seen lately (ok or local), on a volume or
// at an absolute Windows path (a file the phone uploaded outside every
// volume).
const QLatin1String kReachableCopies("SELECT file_id FROM copies WHERE status IN (0,1) AND (volume_id IS NOT NULL OR "
                                     "instr(path, ':\\') > 0)");

QString joined(std::initializer_list<QString> parts)
{
    return QStringList(parts).join(QLatin1String(" AND "));
}

qint64 firstNumber(const sql::Rows &rows)
{
    return rows.isEmpty() ? 0 : rows.first().at(0).toLongLong();
}

const QString kSafeHashesSql = QStringLiteral(
    "SELECT DISTINCT f.hash AS hash FROM files f JOIN copies c ON c.file_id = f.id JOIN volumes v "
    "ON v.id = c.volume_id WHERE v.is_backup = 1");

} // namespace

const QString &safetyCondition(SafetySet set)
{
    static const QString atRisk = joined({kMedia, kHasCopy, kNoBackupCopy});
    static const QString noBackupCopy = kNoBackupCopy;
    static const QString candidate =
        joined({QStringLiteral("mf.id IN (%1)").arg(kReachableCopies), kNoBackupCopy});
    static const QString phoneOnly =
        joined({kHasCopy, kNoBackupCopy, QStringLiteral("mf.id NOT IN (%1)").arg(kReachableCopies)});
    switch (set) {
    case SafetySet::AtRisk:
        return atRisk;
    case SafetySet::NoBackupCopy:
        return noBackupCopy;
    case SafetySet::MakeSafeCandidate:
        return candidate;
    case SafetySet::PhoneOnly:
        return phoneOnly;
    }
    return atRisk;
}

qint64 countAtRisk(sql::Connection &c)
{
    static const QString sqlText =
        QStringLiteral("SELECT COUNT(*) FROM files mf WHERE %1").arg(safetyCondition(SafetySet::AtRisk));
    return firstNumber(c.query(sqlText));
}

QStringList safeHashes(sql::Connection &c)
{
    return sql::texts(c.query(kSafeHashesSql), u"hash");
}

QCoro::Task<QStringList> safeHashes(Database &db)
{
    co_return sql::texts(co_await db.query(kSafeHashesSql), u"hash");
}

QList<AtRiskEntry> atRiskEntries(sql::Connection &c)
{
    // Per file, its copies are reached through the copies' key (file_id
    // first); "+volume_id" keeps the planner from walking a volume's copies
    // instead. A file at risk has no copy on a backup volume, so the number of
    // volumes it lies on also says whether it lies on any.
    static const QString sqlText =
        QStringLiteral(
            "SELECT mf.hash AS hash, mf.name AS name, mf.size AS size, mf.created_at AS created_at, "
            "(SELECT c.path FROM copies c JOIN volumes v ON v.id = +c.volume_id WHERE c.file_id = mf.id AND "
            "c.path != '' AND v.is_backup = 0 LIMIT 1) AS path, "
            "(SELECT COUNT(DISTINCT c.volume_id) FROM copies c WHERE c.file_id = mf.id) AS copies "
            "FROM files mf WHERE %1 ORDER BY path IS NULL, mf.created_at DESC")
            .arg(safetyCondition(SafetySet::AtRisk));
    QList<AtRiskEntry> entries;
    sql::Statement &statement = c.prepare(sqlText);
    statement.bind({});
    while (statement.step()) {
        const sql::Row row = statement.row();
        AtRiskEntry entry;
        entry.hash = row.stringOr(u"hash");
        entry.name = row.stringOr(u"name");
        entry.size = row.intOr(u"size", 0);
        entry.createdAt = row.optInt(u"created_at");
        entry.path = row.stringOr(u"path");
        entry.copies = row.intOr(u"copies", 0);
        entry.hasVolCopy = entry.copies > 0;
        entries << entry;
    }
    statement.reset();
    return entries;
}

sql::Rows noBackupCopyRows(sql::Connection &c)
{
    // None of these files has a copy on a backup volume, so any live volume
    // copy is one on an ordinary volume.
    static const QString sqlText =
        QStringLiteral(
            "SELECT mf.hash AS id, mf.name AS name, mf.lat AS lat, mf.lng AS lng, mf.created_at AS created_at, "
            "mf.size AS size, mf.description AS description, mf.media_type AS media_type, "
            "(SELECT c.path FROM copies c WHERE c.file_id = mf.id AND c.status IN (0,1) AND c.path != '' AND "
            "+c.volume_id IS NOT NULL LIMIT 1) AS path, "
            "(SELECT dir(c.path) FROM copies c WHERE c.file_id = mf.id AND c.path != '' AND +c.volume_id IS NOT NULL "
            "LIMIT 1) AS folder, "
            "(SELECT COUNT(DISTINCT c.volume_id) FROM copies c WHERE c.file_id = mf.id) AS copies, "
            "0 AS is_safe, "
            "COALESCE((SELECT COALESCE(NULLIF(s.value, ''), NULLIF(c.device_id, '')) FROM copies c LEFT JOIN "
            "settings s ON s.device_id = c.device_id AND s.key = 'device_name' WHERE c.file_id = mf.id AND "
            "c.path = '' LIMIT 1), 'Dispositivo') AS mobile_name, "
            "COALESCE((SELECT GROUP_CONCAT(t.tag, '|') FROM tags t WHERE t.file_id = mf.id), '') AS tags "
            "FROM files mf WHERE %1 ORDER BY mf.created_at DESC")
            .arg(safetyCondition(SafetySet::NoBackupCopy));
    return c.query(sqlText);
}

QList<MakeSafeCandidate> makeSafeCandidates(sql::Connection &c)
{
    static const QString sqlText =
        QStringLiteral("SELECT mf.hash AS hash, mf.name AS name, COALESCE((SELECT c.path FROM copies c WHERE "
                       "c.file_id = mf.id AND c.path != '' LIMIT 1), '') AS path FROM files mf WHERE %1")
            .arg(safetyCondition(SafetySet::MakeSafeCandidate));
    QList<MakeSafeCandidate> out;
    for (const sql::Row &row : c.query(sqlText))
        out << MakeSafeCandidate{row.stringOr(u"hash"), row.stringOr(u"name"), row.stringOr(u"path")};
    return out;
}

QList<PhoneOnlyFile> phoneOnlyFiles(sql::Connection &c)
{
    static const QString sqlText = QStringLiteral("SELECT mf.id AS mfid, mf.hash AS hash FROM files mf WHERE %1")
                                       .arg(safetyCondition(SafetySet::PhoneOnly));
    QList<PhoneOnlyFile> out;
    for (const sql::Row &row : c.query(sqlText))
        out << PhoneOnlyFile{row.intOr(u"mfid", 0), row.stringOr(u"hash")};
    return out;
}

} // namespace ombrisca::catalogue
