#include "core/geo/area_queries.h"

#include <QHash>

#include <sqlite3.h>

#include "core/base/sqlite_columns.h"
#include "core/catalogue/codes.h"

namespace ombrisca::geo::area_queries {

namespace {

// One row per file. The copies are grouped once per file, into one number:
// copies * 2 + safe. The best copy is the pin loader's: a live copy with a
// path on a volume, on a backup volume first, then on the profile's drive
// (a volume connected there now, listed in the first parameter as ",id,",
// or a stored root matching the second), the oldest copy among equals.
// `%1` is the latitude term: the position index finds the files of a small
// area, while a large one reads faster in the table's own order (the files'
// copies then lie in the same order).
const char *const kFilesInArea = R"(
SELECT f.hash, f.name, f.lat, f.lng, f.created_at, f.size, f.media_type, f.description,
       (SELECT GROUP_CONCAT(tag, '|') FROM (SELECT t.tag AS tag FROM tags t WHERE t.file_id = f.id ORDER BY t.tag)),
       (SELECT (COUNT(DISTINCT c.volume_id) + MAX(c.volume_id IS NULL)) * 2 + COALESCE(MAX(v.is_backup = 1), 0)
          FROM copies c LEFT JOIN volumes v ON v.id = c.volume_id WHERE c.file_id = f.id),
       b.path, b.volume_id
  FROM files f
  LEFT JOIN copies b ON b.id = (
       SELECT p.id FROM copies p LEFT JOIN volumes pv ON pv.id = p.volume_id
        WHERE p.file_id = f.id AND p.status IN (0, 1) AND +p.volume_id IS NOT NULL AND p.path <> ''
        ORDER BY CASE WHEN pv.is_backup = 1 THEN 0
                      WHEN instr(?1, ',' || p.volume_id || ',') > 0 OR pv.root_path LIKE ?2 THEN 1
                      ELSE 2 END,
                 p.id
        LIMIT 1)
 WHERE %1 BETWEEN ?3 AND ?4 AND f.lng BETWEEN ?5 AND ?6 AND f.media_type IN (0, 1) AND NOT (f.lat = 0 AND f.lng = 0)
 ORDER BY f.created_at DESC, f.id
)";

// Past this share of the catalogue's files (about 1.5 %) the table is read
// in its own order.
constexpr qint64 kIndexedShare = 64;

bool wantsIndex(sql::Connection &connection, const Area &area)
{
    const qint64 inside =
        connection
            .query(QStringLiteral("SELECT COUNT(*) AS n FROM files WHERE lat BETWEEN ? AND ? AND lng BETWEEN ? AND ?"),
                   sql::params(area.latMin, area.latMax, area.lngMin, area.lngMax))
            .first()
            .intOr(u"n", 0);
    const qint64 files =
        connection.query(QStringLiteral("SELECT MAX(id) AS n FROM files")).first().intOr(u"n", 0);
    return inside * kIndexedShare <= files;
}

QString volumeList(const QList<qint64> &ids)
{
    QString list = QStringLiteral(",");
    for (const qint64 id : ids)
        list += QString::number(id) + QLatin1Char(',');
    return list;
}

} // namespace

Pins filesInArea(sql::Connection &connection, const Area &area, const DrivePreference &preference)
{
    const CopyVolumes volumes = readCopyVolumes(connection, preference);
    const QString latitude = wantsIndex(connection, area) ? QStringLiteral("f.lat") : QStringLiteral("+f.lat");
    sql::Statement &statement = connection.prepare(QString::fromUtf8(kFilesInArea).arg(latitude));
    statement.bind(sql::params(volumeList(preference.volumeIds), preference.rootPattern, area.latMin, area.latMax,
                               area.lngMin, area.lngMax));
    sqlite3_stmt *row = statement.handle();
    Pins pins;
    while (statement.step()) {
        auto pin = std::make_shared<PhotoPin>();
        pin->id = sql::columnText(row, 0);
        pin->name = sql::columnText(row, 1);
        pin->lat = sql::columnOptDouble(row, 2).value_or(pin->lat);
        pin->lng = sql::columnOptDouble(row, 3).value_or(pin->lng);
        pin->createdAt = sql::columnOptInt(row, 4);
        pin->size = sql::columnOptDouble(row, 5).value_or(0);
        pin->mediaType = codes::mediaTypeLabel(int(sql::columnOptInt(row, 6).value_or(-1)));
        pin->description = sql::columnText(row, 7);
        if (const QString tags = sql::columnText(row, 8); !tags.isEmpty())
            pin->tags = tags.split(QLatin1Char('|'));
        const qint64 copiesAndSafe = sql::columnOptInt(row, 9).value_or(0);
        pin->copies = copiesAndSafe / 2;
        pin->isSafe = copiesAndSafe % 2 == 1;
        if (const std::optional<qint64> volumeId = sql::columnOptInt(row, 11)) {
            pin->path = sql::columnText(row, 10);
            pin->bestVolumeId = volumeId;
            if (const auto volume = volumes.constFind(*volumeId); volume != volumes.cend())
                pin->folders = volume->folders;
        }
        pins << pin;
    }
    return pins;
}

} // namespace ombrisca::geo::area_queries
