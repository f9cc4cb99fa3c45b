/*
 * Writes file positions to the catalogue and finds the files that could share one. Two SQL
 * fragments, the missing-position test and the choice of a path, are spliced into the statements,
 * so a statement using them must call the files table f and bind its values in the order the
 * placeholders fall in the joined text. The counts size an offer to the user; the listings then
 * fetch the files to place.
 */
#include "core/geo/geotag_queries.h"

#include "core/catalogue/codes.h"

namespace ombrisca::geo::geotag_queries {

namespace {

// A file has no position while either coordinate is missing.
const QString kUnplaced = QStringLiteral("(f.lat IS NULL OR f.lng IS NULL)");

// The stored path of one live copy of file f on this PC or a volume (a
// phone's path names nothing here), the one under the profile first, then
// the oldest. Its one parameter is the profile's LIKE pattern.
const QString kLivePath = QStringLiteral(
    "(SELECT c.path FROM copies c WHERE c.file_id = f.id AND c.status IN (0, 1) AND c.path != '' "
    "AND (+c.volume_id IS NOT NULL OR c.device_id = ?) "
    "ORDER BY CASE WHEN c.path LIKE ? ESCAPE '\\' THEN 0 ELSE 1 END, c.id LIMIT 1)");

// The LIKE pattern of the paths under the profile folder; null (nothing
// preferred) without one.
QVariant profilePattern(const QString &profile)
{
    // A null pattern makes LIKE yield NULL, so the CASE takes its ELSE for every copy and the
    // lowest id alone decides.
    if (profile.isEmpty())
        return QVariant();
    return QVariant(sql::likeLiteral(profile) + QLatin1Char('%'));
}

QList<Placeable> placeables(const sql::Rows &rows)
{
    QList<Placeable> out;
    out.reserve(rows.size());
    for (const sql::Row &row : rows)
        out << Placeable{row.stringOr(u"hash"), row.stringOr(u"name"), row.stringOr(u"path")};
    return out;
}

} // namespace

QString folderPattern(const QString &folder)
{
    QString pattern = sql::likeLiteral(folder);
    // Without this test the root "/" would become "//%" instead of "/%". An empty folder also
    // gives "/%", which is why scopedPattern treats a volume's top apart.
    if (!folder.endsWith(QLatin1Char('/')))
        pattern += QLatin1Char('/');
    return pattern + QLatin1Char('%');
}

QCoro::Task<QString> livePath(Database &db, QString hash, QString profile)
{
    // The subquery stands first in the text, so its device and pattern are bound before the hash.
    const sql::Rows rows = co_await db.query(QStringLiteral("SELECT ") + kLivePath
                                                 + QStringLiteral(" AS path FROM files f WHERE f.hash = ?"),
                                             sql::params(codes::kPcLocalDevice, profilePattern(profile), hash));
    co_return rows.isEmpty() ? QString() : rows.first().stringOr(u"path");
}

QCoro::Task<qint64> setPosition(Database &db, QString hash, double lat, double lng)
{
    // An existing position is not tested for, so the same statement also moves a file already
    // placed.
    const sql::ExecResult result = co_await db.execute(QStringLiteral("UPDATE files SET lat = ?, lng = ? WHERE hash = ?"),
                                                       sql::params(lat, lng, hash));
    co_return result.changes;
}

namespace {

// A folder on one volume: its whole top when the folder is empty.
QString scopedPattern(const QString &folder, std::optional<qint64> volumeId)
{
    return volumeId && folder.isEmpty() ? QStringLiteral("%") : folderPattern(folder);
}

QVariant volumeParam(std::optional<qint64> volumeId)
{
    // NULL makes "? IS NULL" true, which lets copies through whatever their volume. The value is
    // bound twice, once per placeholder.
    return volumeId ? QVariant(*volumeId) : QVariant();
}

} // namespace

QCoro::Task<qint64> countFolderCandidates(Database &db, QString folder, QString exceptHash,
                                          std::optional<qint64> volumeId)
{
    const sql::Rows rows = co_await db.query(
        QStringLiteral("SELECT COUNT(*) AS n FROM copies c JOIN files f ON f.id = c.file_id "
                       "WHERE c.path LIKE ? ESCAPE '\\' AND (? IS NULL OR +c.volume_id = ?) AND ")
            + kUnplaced + QStringLiteral(" AND f.hash != ?"),
        {scopedPattern(folder, volumeId), volumeParam(volumeId), volumeParam(volumeId), exceptHash});
    co_return rows.isEmpty() ? 0 : rows.first().intOr(u"n", 0);
}

QCoro::Task<qint64> countDayCandidates(Database &db, QString day, QString exceptHash)
{
    // created_at is in milliseconds and 'unixepoch' takes seconds: 1700000000000 becomes
    // 1700000000, which is 2023-11-14. A NULL creation time matches no day.
    const sql::Rows rows = co_await db.query(
        QStringLiteral("SELECT COUNT(*) AS n FROM files f WHERE DATE(f.created_at / 1000, 'unixepoch') = ? AND ")
            + kUnplaced + QStringLiteral(" AND f.hash != ?"),
        sql::params(day, exceptHash));
    co_return rows.isEmpty() ? 0 : rows.first().intOr(u"n", 0);
}

QCoro::Task<QList<Placeable>> unplacedInFolder(Database &db, QString folder, QString profile,
                                               std::optional<qint64> volumeId)
{
    // EXISTS, not a join, lists a file with two matching copies once where countFolderCandidates
    // counts 2. The path comes from its own subquery, so it may lie outside the folder, or be
    // missing, as the match ignores a copy's status.
    const sql::Rows rows = co_await db.query(
        QStringLiteral("SELECT f.hash, f.name, ") + kLivePath
            + QStringLiteral(" AS path FROM files f WHERE ") + kUnplaced
            + QStringLiteral(" AND EXISTS (SELECT 1 FROM copies u WHERE u.file_id = f.id "
                             "AND u.path LIKE ? ESCAPE '\\' AND (? IS NULL OR +u.volume_id = ?)) ORDER BY f.id"),
        {codes::kPcLocalDevice, profilePattern(profile), scopedPattern(folder, volumeId), volumeParam(volumeId),
         volumeParam(volumeId)});
    co_return placeables(rows);
}

QCoro::Task<QList<Placeable>> unplacedOnDay(Database &db, QString day, QString profile)
{
    // No hash is excluded here: a file just placed already has its position and fails the
    // missing-position test.
    const sql::Rows rows = co_await db.query(
        QStringLiteral("SELECT f.hash, f.name, ") + kLivePath
            + QStringLiteral(" AS path FROM files f WHERE DATE(f.created_at / 1000, 'unixepoch') = ? AND ")
            + kUnplaced + QStringLiteral(" ORDER BY f.id"),
        sql::params(codes::kPcLocalDevice, profilePattern(profile), day));
    co_return placeables(rows);
}

} // namespace ombrisca::geo::geotag_queries
