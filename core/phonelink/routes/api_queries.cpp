/*
 * Runs the phone routes' SQL on the catalogue and returns rows or plain lists for ApiHandler to
 * turn into JSON. The functions that take a Database are coroutines and send their own statement;
 * notHeldElsewhere works on a Connection instead, so its caller can put it inside a transaction.
 * Values from requests are bound as parameters, not joined into the SQL text. Texts and the
 * database come in by reference, so a caller keeps them alive until the task ends.
 */
#include "core/phonelink/routes/api_queries.h"

#include "core/catalogue/at_risk.h"

namespace ombrisca::phonelink::api_queries {

QCoro::Task<QStringList> atRiskNames(Database &db, int limit)
{
    const QString sqlText = QStringLiteral("SELECT DISTINCT mf.name FROM files mf WHERE %1 ORDER BY mf.name LIMIT ?")
                                .arg(catalogue::safetyCondition(catalogue::SafetySet::AtRisk));
    co_return sql::texts(co_await db.query(sqlText, sql::params(limit)), u"name");
}

QCoro::Task<QStringList> syncedHashes(Database &db)
{
    // The two conditions are independent: one copy may meet both, or two copies one each.
    const QString sqlText = QStringLiteral(
        "SELECT DISTINCT mf.hash FROM files mf WHERE EXISTS (SELECT 1 FROM copies c WHERE c.file_id = mf.id AND "
        "c.status = 0) AND EXISTS (SELECT 1 FROM copies c JOIN volumes v ON v.id = c.volume_id WHERE c.file_id = "
        "mf.id AND v.is_backup = 1)");
    co_return sql::texts(co_await db.query(sqlText), u"hash");
}

QCoro::Task<sql::Rows> placesPerFile(Database &db)
{
    // COUNT(DISTINCT) ignores NULL, so copies on no volume add one place together: volumes 3, 3, 5
    // and two NULLs give 2 + 1 = 3.
    co_return co_await db.query(QStringLiteral(
        "SELECT mf.hash AS hash, COUNT(DISTINCT c.volume_id) + MAX(CASE WHEN c.volume_id IS NULL THEN 1 ELSE 0 END) "
        "AS n FROM files mf JOIN copies c ON c.file_id = mf.id GROUP BY mf.id"));
}

QCoro::Task<qint64> lastUpload(Database &db, const QString &deviceId)
{
    const auto rows = co_await db.query(
        QStringLiteral("SELECT MAX(uploaded_at) AS u FROM copies WHERE device_id = ? OR device_id = 'android'"),
        sql::params(deviceId));
    co_return rows.isEmpty() ? 0 : rows.first().intOr(u"u", 0);
}

QStringList notHeldElsewhere(sql::Connection &c, const QStringList &hashes, const QString &deviceId)
{
    QStringList out;
    sql::Statement &statement = c.prepare(QStringLiteral(
        "SELECT 1 FROM files mf JOIN copies c ON c.file_id = mf.id WHERE mf.hash = ? AND c.device_id != ? "
        "AND c.path IS NOT NULL AND c.path != '' AND c.status IN (0,1) LIMIT 1"));
    for (const QString &id : hashes) {
        // The statement is prepared once and reused; after a step it must be reset before new
        // values can be bound.
        statement.reset();
        statement.bindText(1, id);
        statement.bindText(2, deviceId);
        if (!statement.step())
            out.push_back(id);
    }
    statement.reset();
    return out;
}

QCoro::Task<sql::Rows> listCopies(Database &db, const QString &volumeId, const QString &search)
{
    QString sqlText = QStringLiteral(
        "SELECT fc.id AS cid, mf.hash, mf.name, fc.path, dir(fc.path) AS folder, mf.size, mf.media_type, "
        "fc.status, fc.volume_id, v.alias AS vol_alias, v.label AS vol_label FROM copies fc "
        "JOIN files mf ON mf.id = fc.file_id LEFT JOIN volumes v ON v.id = fc.volume_id WHERE 1 = 1");
    sql::Params params;
    if (!volumeId.isEmpty()) {
        bool ok = false;
        const qint64 number = volumeId.toLongLong(&ok);
        sqlText += QStringLiteral(" AND fc.volume_id = ?");
        // An id that is not a number is still bound, as text, so a bad filter does not widen the
        // list to all volumes.
        params << (ok ? QVariant(number) : QVariant(volumeId));
    }
    if (!search.isEmpty()) {
        // Backslashes become slashes, so a search for a\b looks for %a/b%.
        const QString pattern =
            QStringLiteral("%") + QString(search).replace(QLatin1Char('\\'), QLatin1Char('/')) + QStringLiteral("%");
        sqlText += QStringLiteral(" AND (mf.name LIKE ? OR fc.path LIKE ?)");
        params << pattern << pattern;
    }
    co_return co_await db.query(sqlText, params);
}

QCoro::Task<> storeOtgKey(Database &db, const QString &serial, const QString &keyB64, qint64 now)
{
    co_await db.execute(QStringLiteral("INSERT OR REPLACE INTO otg_keys (serial, key_b64, updated_at) VALUES (?, ?, ?)"),
                        sql::params(serial, keyB64, now));
}


} // namespace ombrisca::phonelink::api_queries
