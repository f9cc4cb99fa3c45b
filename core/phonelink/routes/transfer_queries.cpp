/*
 * Holds the SQL that the upload commands run on the files, copies and volumes tables. Functions
 * that take a Connection can join a transaction the caller has open; those that take a Database
 * are awaited on their own.
 */
#include "core/phonelink/routes/transfer_queries.h"

#include <QList>

namespace ombrisca::phonelink::transfer_queries {

namespace {

// A latitude of NULL or 0 counts as no position; a row with another latitude keeps what it has.
const QString kPositionOnNamesakes =
    QStringLiteral("UPDATE files SET lat = ?, lng = ? WHERE name = ? AND size = ? AND (lat IS NULL OR lat = 0)");

} // namespace

// Keeps the order of the input, and an unknown hash given twice is returned twice.
QStringList unknownHashes(sql::Connection &c, const QStringList &hashes)
{
    sql::Statement &lookup = c.prepare(QStringLiteral("SELECT 1 FROM files WHERE hash = ?"));
    QStringList out;
    for (const QString &id : hashes) {
        // The statement is reused, so it is reset before each binding and once after the loop,
        // leaving no lookup open.
        lookup.reset();
        lookup.bindText(1, id);
        if (!lookup.step())
            out << id;
    }
    lookup.reset();
    return out;
}

QCoro::Task<QStringList> hashesWithOkCopy(Database &db)
{
    const QString sqlText = QStringLiteral(
        "SELECT DISTINCT mf.hash AS hash FROM files mf JOIN copies c ON c.file_id = mf.id WHERE c.status = 0");
    co_return sql::texts(co_await db.query(sqlText), u"hash");
}

QCoro::Task<QList<qint64>> namesakesWithLiveCopy(Database &db, const QString &name, qint64 size)
{
    // A file with several live copies comes back once, and the order by id makes the caller's
    // choice of first namesake repeatable.
    const auto rows = co_await db.query(
        QStringLiteral("SELECT DISTINCT f.id AS id FROM files f JOIN copies c ON c.file_id = f.id WHERE f.name = ? AND "
                       "f.size = ? AND c.path IS NOT NULL AND c.path != '' AND c.status IN (0,1) ORDER BY f.id"),
        sql::params(name, size));
    QList<qint64> ids;
    for (const auto &row : rows)
        ids << row.intOr(u"id", 0);
    co_return ids;
}

QCoro::Task<> adoptHash(Database &db, qint64 fileId, const QString &hash)
{
    co_await db.execute(QStringLiteral("UPDATE files SET hash = ? WHERE id = ?"), sql::params(hash, fileId));
}

void setPositionOnNamesakes(sql::Connection &c, double lat, double lng, const QString &name, qint64 size)
{
    c.execute(kPositionOnNamesakes, sql::params(lat, lng, name, size));
}

QCoro::Task<> setPositionOnNamesakes(Database &db, double lat, double lng, const QString &name, qint64 size)
{
    co_await db.execute(kPositionOnNamesakes, sql::params(lat, lng, name, size));
}

std::optional<qint64> fileIdOf(sql::Connection &c, const QString &hash)
{
    const sql::Rows ids = c.query(QStringLiteral("SELECT id FROM files WHERE hash = ?"), sql::params(hash));
    if (ids.isEmpty())
        return std::nullopt;
    return ids.first().intOr(u"id", 0);
}

QCoro::Task<QString> scanFolderOf(Database &db, qint64 volumeId)
{
    const auto rows =
        co_await db.query(QStringLiteral("SELECT scan_from FROM volumes WHERE id = ?"), sql::params(volumeId));
    // An unknown volume gives an empty text, on which recordStored keeps the full path.
    co_return rows.isEmpty() ? QString() : rows.first().stringOr(u"scan_from");
}

} // namespace ombrisca::phonelink::transfer_queries
