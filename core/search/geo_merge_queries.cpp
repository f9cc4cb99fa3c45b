/*
 * Selects the catalogue files whose position lies inside a map box and turns each row into a pin.
 * One SQL statement does the filtering, ordering and counting, so the C++ side only converts types
 * and fills in defaults. The column aliases of the statement are the keys pinOf() looks up, so the
 * two must change together. The overload taking a connection does the work; the one taking a
 * Database runs it on a read-only connection.
 */
#include "core/search/geo_merge_queries.h"

#include <QMetaType>

#include "core/base/database.h"
#include "core/catalogue/codes.h"

namespace ombrisca::search {

namespace {

// Copies are reached through their file (the unique key begins with
// file_id); "+volume_id" keeps the planner off idx_copies_volume_path.
const QString kAreaSql = QStringLiteral(
    "SELECT f.hash AS id, f.name AS name, f.lat AS lat, f.lng AS lng, f.created_at AS created_at, f.size AS size, "
    "f.description AS description, f.media_type AS media_type, "
    "(SELECT c.path FROM copies c LEFT JOIN volumes v ON v.id = c.volume_id WHERE c.file_id = f.id AND "
    "c.status IN (0,1) AND c.path != '' AND +c.volume_id IS NOT NULL ORDER BY COALESCE(v.is_backup, 0), c.id "
    "LIMIT 1) AS path, "
    "(SELECT COUNT(DISTINCT c.volume_id) + COALESCE(MAX(c.volume_id IS NULL), 0) FROM copies c "
    "WHERE c.file_id = f.id) AS copies, "
    "EXISTS (SELECT 1 FROM copies c JOIN volumes v ON v.id = c.volume_id WHERE c.file_id = f.id AND "
    "v.is_backup = 1) AS is_safe, "
    "(SELECT GROUP_CONCAT(tag, '|') FROM (SELECT t.tag AS tag FROM tags t WHERE t.file_id = f.id ORDER BY t.tag)) "
    "AS tags "
    "FROM files f WHERE f.lat BETWEEN ? AND ? AND f.lng BETWEEN ? AND ? AND f.lat != 0 AND f.lng != 0 "
    "ORDER BY f.created_at DESC, f.id");

// Decides by the type of the stored value: text passes unchanged, anything else is read as a
// numeric code. Null is caught first, or it would be converted to code 0.
QString mediaTypeOf(const QVariant &value)
{
    if (value.isNull())
        return QStringLiteral("photo");
    if (value.typeId() == QMetaType::QString)
        return value.toString();
    return codes::mediaTypeLabel(int(value.toLongLong()));
}

geo::PinRef pinOf(const sql::Row &row)
{
    auto pin = std::make_shared<geo::PhotoPin>();
    pin->id = row.stringOr(u"id");
    pin->name = row.stringOr(u"name");
    pin->lat = row.optDouble(u"lat").value_or(0);
    pin->lng = row.optDouble(u"lng").value_or(0);
    // A creation time that is null, 0 or negative leaves createdAt unset.
    if (const auto created = row.optInt(u"created_at"); created && *created > 0)
        pin->createdAt = *created;
    pin->size = row.optDouble(u"size").value_or(0);
    pin->description = row.stringOr(u"description");
    pin->mediaType = mediaTypeOf(row.value(u"media_type"));
    pin->path = row.stringOr(u"path");
    pin->copies = row.intOr(u"copies", 0);
    pin->isSafe = row.intOr(u"is_safe", 0) == 1;
    const QString tags = row.stringOr(u"tags");
    // Splitting an empty string would give a list holding one empty tag, not an empty list.
    if (!tags.isEmpty())
        pin->tags = tags.split(QLatin1Char('|'));
    return pin;
}

} // namespace

geo::Pins pinsInArea(sql::Connection &connection, const GeoBox &area)
{
    geo::Pins pins;
    // The values follow the order of the question marks, latitudes before longitudes. BETWEEN
    // wants the smaller bound first, so a box with west above east selects nothing.
    for (const sql::Row &row : connection.query(kAreaSql, sql::params(area.south, area.north, area.west, area.east)))
        pins.append(pinOf(row));
    return pins;
}

QCoro::Task<geo::Pins> pinsInArea(Database &db, GeoBox area)
{
    // A region's box holds a large share of a catalogue (half a second for
    // 85,000 of 500,000 files): read on a connection of its own, so that the
    // worker goes on serving everyone else meanwhile.
    co_return co_await db.readOnly([area](sql::Connection &c) { return pinsInArea(c, area); });
}

} // namespace ombrisca::search
