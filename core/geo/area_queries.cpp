#include "core/geo/area_queries.h"

#include <sqlite3.h>

#include "core/base/sqlite_columns.h"
#include "core/catalogue/codes.h"

namespace ombrisca::geo::area_queries {

namespace {

// One row per file. The copies are grouped once per file, into one number:
// copies * 2 + safe. `%1` is the latitude term: the position index finds the
// files of a small area, while a large one reads faster in the table's own
// order (the files' copies then lie in the same order).
const char *const kFilesInArea = R"(
SELECT f.hash, f.name, f.lat, f.lng, f.created_at, f.size, f.media_type, f.description,
       (SELECT GROUP_CONCAT(t.tag, '|') FROM tags t WHERE t.file_id = f.id),
       (SELECT (COUNT(DISTINCT c.volume_id) + MAX(c.volume_id IS NULL)) * 2 + COALESCE(MAX(v.is_backup = 1), 0)
          FROM copies c LEFT JOIN volumes v ON v.id = c.volume_id WHERE c.file_id = f.id),
       (SELECT p.path FROM copies p
         WHERE p.file_id = f.id AND p.status IN (0, 1) AND +p.volume_id IS NOT NULL AND p.path <> ''
         ORDER BY (p.path LIKE ? ESCAPE '\') DESC, p.id LIMIT 1)
  FROM files f
 WHERE %1 BETWEEN ? AND ? AND f.lng BETWEEN ? AND ? AND f.media_type IN (0, 1)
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

} // namespace

Pins filesInArea(sql::Connection &connection, const Area &area, const QString &profile)
{
    const QString preferred = profile.isEmpty() ? QString() : sql::likeLiteral(profile) + QLatin1Char('%');
    const QString latitude = wantsIndex(connection, area) ? QStringLiteral("f.lat") : QStringLiteral("+f.lat");
    sql::Statement &statement = connection.prepare(QString::fromUtf8(kFilesInArea).arg(latitude));
    statement.bind(sql::params(preferred, area.latMin, area.latMax, area.lngMin, area.lngMax));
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
        pin->path = sql::columnText(row, 10);
        pins << pin;
    }
    return pins;
}

} // namespace ombrisca::geo::area_queries
