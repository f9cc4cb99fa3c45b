#include "core/geo/area_queries.h"

#include "core/catalogue/codes.h"

namespace ombrisca::geo::area_queries {

namespace {

// One row per file, copies grouped once per file; the live path and the tags
// are looked up per file found. `+c.volume_id` keeps the planner on the
// copies' file_id index (the volume index would read every phone copy).
const char *const kFilesInArea = R"(
SELECT f.hash AS id, f.name, f.lat, f.lng, f.created_at, f.size, f.media_type, f.description,
       (SELECT GROUP_CONCAT(t.tag, '|') FROM tags t WHERE t.file_id = f.id) AS tags,
       COUNT(DISTINCT c.volume_id) + MAX(c.id IS NOT NULL AND c.volume_id IS NULL) AS copies,
       COALESCE(MAX(v.is_backup = 1), 0) AS is_safe,
       (SELECT p.path FROM copies p
         WHERE p.file_id = f.id AND p.status IN (0, 1) AND +p.volume_id IS NOT NULL AND p.path <> ''
         ORDER BY (p.path LIKE ? ESCAPE '\') DESC, p.id LIMIT 1) AS path
  FROM files f
  LEFT JOIN copies c ON c.file_id = f.id
  LEFT JOIN volumes v ON v.id = c.volume_id
 WHERE f.lat BETWEEN ? AND ? AND f.lng BETWEEN ? AND ? AND f.media_type IN (0, 1)
 GROUP BY f.id
 ORDER BY f.created_at DESC, f.id
)";

} // namespace

Pins filesInArea(sql::Connection &connection, const Area &area, const QString &profile)
{
    const QString preferred = profile.isEmpty() ? QString() : sql::likeLiteral(profile) + QLatin1Char('%');
    const sql::Rows rows =
        connection.query(QString::fromUtf8(kFilesInArea),
                         sql::params(preferred, area.latMin, area.latMax, area.lngMin, area.lngMax));
    Pins pins;
    pins.reserve(rows.size());
    for (const sql::Row &row : rows) {
        auto pin = std::make_shared<PhotoPin>();
        pin->id = row.stringOr(u"id");
        pin->name = row.stringOr(u"name");
        pin->lat = row.optDouble(u"lat").value_or(pin->lat);
        pin->lng = row.optDouble(u"lng").value_or(pin->lng);
        pin->createdAt = row.optInt(u"created_at");
        pin->size = row.optDouble(u"size").value_or(0);
        pin->mediaType = codes::mediaTypeLabel(int(row.intOr(u"media_type", -1)));
        pin->description = row.stringOr(u"description");
        const QString tags = row.stringOr(u"tags");
        if (!tags.isEmpty())
            pin->tags = tags.split(QLatin1Char('|'));
        pin->copies = row.intOr(u"copies", 0);
        pin->isSafe = row.intOr(u"is_safe", 0) == 1;
        pin->path = row.stringOr(u"path");
        pins << pin;
    }
    return pins;
}

} // namespace ombrisca::geo::area_queries
