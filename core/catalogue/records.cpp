/*
 * Fills the catalogue's record structs from database rows, looking each column up by name. Columns
 * read with intOr or stringOr fall back to a default, while the opt readers leave the field empty,
 * so a caller can tell an absent value from a real 0 or an empty text.
 */
#include "core/catalogue/records.h"

namespace ombrisca::catalogue {

namespace {
// An absent value stays absent instead of turning into 0, which for media_type would read as
// Photo.
std::optional<int> optInt32(const sql::Row &row, QStringView column)
{
    const auto v = row.optInt(column);
    return v ? std::optional<int>(int(*v)) : std::nullopt;
}
} // namespace

MappedFile MappedFile::fromRow(const sql::Row &row)
{
    MappedFile f;
    f.id = row.intOr(u"id", 0);
    f.hash = row.stringOr(u"hash");
    f.name = row.stringOr(u"name");
    f.size = row.optInt(u"size");
    f.description = row.optString(u"description");
    f.mediaType = optInt32(row, u"media_type");
    f.createdAt = row.optInt(u"created_at");
    f.lat = row.optDouble(u"lat");
    f.lng = row.optDouble(u"lng");
    return f;
}

FileCopy FileCopy::fromRow(const sql::Row &row)
{
    FileCopy c;
    c.id = row.intOr(u"id", 0);
    c.fileId = row.intOr(u"file_id", 0);
    c.deviceId = row.stringOr(u"device_id");
    c.path = row.stringOr(u"path");
    // Without a value the status becomes 0, which is CopyStatus::Ok.
    c.status = int(row.intOr(u"status", 0));
    c.volumeId = row.optInt(u"volume_id");
    c.uploadedAt = row.optInt(u"uploaded_at");
    return c;
}

Volume Volume::fromRow(const sql::Row &row)
{
    Volume v;
    v.id = row.intOr(u"id", 0);
    v.label = row.stringOr(u"label");
    v.alias = row.optString(u"alias");
    v.type = int(row.intOr(u"type", 0));
    v.rootPath = row.stringOr(u"root_path");
    v.serialNumber = row.optString(u"serial_number");
    // May be none; paths::buildRealPath then returns a copy's stored path unchanged.
    v.scanFrom = row.optString(u"scan_from");
    v.backupPath = row.optString(u"backup_path");
    // A non-zero number counts as true, not just 1.
    v.ignored = row.intOr(u"ignored", 0) != 0;
    v.lastSeen = row.optInt(u"last_seen");
    v.lastScanned = row.optInt(u"last_scanned");
    v.totalSize = row.optInt(u"total_size");
    v.freeSize = row.optInt(u"free_size");
    v.isBackup = row.intOr(u"is_backup", 0) != 0;
    return v;
}

FileTag FileTag::fromRow(const sql::Row &row)
{
    return FileTag{row.intOr(u"file_id", 0), row.stringOr(u"tag")};
}

} // namespace ombrisca::catalogue
