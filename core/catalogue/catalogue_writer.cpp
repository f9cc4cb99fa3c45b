/*
 * Writes file and copy rows with upserts put together from SQL fragments. Each public method picks
 * a Slot from its rule or key kind, statement() prepares that slot's text on first use, and run()
 * binds the values and executes it. The order of values in a method must match the order of marks
 * in its fragments, which nothing checks at compile time. Copies addressed by a FileKey find their
 * file in the files table, so the file has to be written first.
 */
#include "core/catalogue/catalogue_writer.h"

namespace ombrisca::catalogue {

namespace {

// Ends in an open SET clause, so one of the rule fragments below must follow it.
const char *const kInsertFile = "INSERT INTO files (hash, name, size, created_at, lat, lng, media_type, description) "
                                "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (hash) DO UPDATE SET ";

// What each rule keeps of an existing row.
const char *const kDiskWins = "lat = COALESCE(excluded.lat, lat), lng = COALESCE(excluded.lng, lng), "
                              "name = excluded.name, size = COALESCE(NULLIF(excluded.size, 0), size), "
                              "created_at = COALESCE(NULLIF(excluded.created_at, 0), created_at)";
// Starts with a comma because it continues the kDiskWins list. An empty description becomes null
// through NULLIF, and COALESCE then keeps the stored text.
const char *const kPhoneWins = ", media_type = excluded.media_type, "
                               "description = COALESCE(NULLIF(excluded.description, ''), description)";
const char *const kKeepExisting = "lat = COALESCE(excluded.lat, lat), lng = COALESCE(excluded.lng, lng)";

// The file a copy belongs to, by each kind of key; the copy's own values
// come first, the key's last.
const char *const kById = " SELECT id, %1 FROM files WHERE id = ?";
// The WHERE is also needed by the syntax: without one, SQLite could take the ON of the following
// ON CONFLICT for a join condition.
const char *const kByHash = " SELECT id, %1 FROM files WHERE hash = ?";
// A row with the hash comes first; only without one does a file of the same name and size stand
// in. When neither exists the id is compared with null, and no copy is inserted.
const char *const kByNamesake = " SELECT id, %1 FROM files WHERE id = COALESCE((SELECT id FROM files WHERE hash = ?), "
                                "(SELECT id FROM files WHERE name = ? AND size = ? LIMIT 1))";

const char *const kLocalCopy = "INSERT INTO copies (file_id, device_id, path, status, volume_id)";
// Four marks for five columns: file_id comes from the SELECT of the key fragment.
const char *const kLocalValues = "?, ?, ?, ?";
const char *const kLocalConflict =
    " ON CONFLICT (file_id, device_id, path) DO UPDATE SET status = excluded.status, volume_id = excluded.volume_id";

const char *const kPhoneCopy = "INSERT INTO copies (file_id, device_id, path, status, uploaded_at)";
// The status is the literal 1, so only the device, path and time are bound.
const char *const kPhoneValues = "?, ?, 1, ?";
const char *const kPhoneConflict =
    " ON CONFLICT (file_id, device_id, path) DO UPDATE SET status = 1, uploaded_at = excluded.uploaded_at";

// Takes the file id directly, without a lookup in files as the keyed copies have. Status 0 is
// fixed in the text, leaving five values for six columns.
const char *const kBackupCopySql =
    "INSERT INTO copies (file_id, device_id, path, status, uploaded_at, volume_id) VALUES (?, ?, ?, 0, ?, ?) "
    "ON CONFLICT (file_id, device_id, path) DO UPDATE SET status = excluded.status, "
    "uploaded_at = excluded.uploaded_at, volume_id = excluded.volume_id";
// A copy found on (or written to) a volume by the make-safe procedure: no
// time of its own, the status says whether the volume is a backup one.
const char *const kFoundCopySql =
    "INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, ?, ?, ?, ?) "
    "ON CONFLICT (file_id, device_id, path) DO UPDATE SET status = excluded.status, volume_id = excluded.volume_id";

// Only the key fragment goes through arg(), which sets the values into its SELECT. A phone copy by
// hash becomes "INSERT INTO copies (...) SELECT id, ?, ?, 1, ? FROM files WHERE hash = ? ON
// CONFLICT ...".
QString copySql(const char *insert, const char *values, const char *key, const char *conflict)
{
    return QString::fromLatin1(insert) + QString::fromLatin1(key).arg(QLatin1String(values))
           + QString::fromLatin1(conflict);
}

// Gives the values for the marks in the WHERE of kById, kByHash or kByNamesake, in that fragment's
// order. Callers append them last, as the WHERE follows the copy's own values.
sql::Params keyParams(const FileKey &file)
{
    switch (file.kind) {
    case FileKey::Kind::Id:
        return {file.id};
    case FileKey::Kind::Hash:
        return {file.hash};
    case FileKey::Kind::HashOrNamesake:
        return {file.hash, file.name, file.size};
    }
    return {};
}

// Null makes COALESCE keep the stored coordinate. A value of 0.0 is a real coordinate and replaces
// it.
QVariant nullable(const std::optional<double> &value)
{
    return value ? QVariant(*value) : QVariant();
}

} // namespace

sql::Statement &CatalogueWriter::statement(Slot slot)
{
    if (m_statements[slot])
        return *m_statements[slot];
    QString text;
    switch (slot) {
    case kFileDisk:
        // A size or date of 0 counts as unknown: over a stored size of 4096, NULLIF turns the 0
        // into null and COALESCE keeps 4096.
        text = QString::fromLatin1(kInsertFile) + QString::fromLatin1(kDiskWins);
        break;
    case kFilePhone:
        text = QString::fromLatin1(kInsertFile) + QString::fromLatin1(kDiskWins) + QString::fromLatin1(kPhoneWins);
        break;
    case kFileKeep:
        text = QString::fromLatin1(kInsertFile) + QString::fromLatin1(kKeepExisting);
        break;
    case kLocalById:
        text = copySql(kLocalCopy, kLocalValues, kById, kLocalConflict);
        break;
    case kLocalByHash:
        text = copySql(kLocalCopy, kLocalValues, kByHash, kLocalConflict);
        break;
    case kLocalByNamesake:
        text = copySql(kLocalCopy, kLocalValues, kByNamesake, kLocalConflict);
        break;
    case kPhoneById:
        text = copySql(kPhoneCopy, kPhoneValues, kById, kPhoneConflict);
        break;
    case kPhoneByHash:
        text = copySql(kPhoneCopy, kPhoneValues, kByHash, kPhoneConflict);
        break;
    case kPhoneByNamesake:
        text = copySql(kPhoneCopy, kPhoneValues, kByNamesake, kPhoneConflict);
        break;
    case kBackupCopy:
        text = QString::fromLatin1(kBackupCopySql);
        break;
    case kFoundCopy:
        text = QString::fromLatin1(kFoundCopySql);
        break;
    // The number of slots, not a statement; no method here asks for it.
    case kSlots:
        break;
    }
    // Only the address is kept, so the statement must stay in place on the connection for as long
    // as the writer is used.
    m_statements[slot] = &m_c.prepare(text);
    return *m_statements[slot];
}

// Steps until the statement is done, then resets it, because SQLite refuses new bindings on a
// statement that has run and was not reset.
void CatalogueWriter::run(sql::Statement &statement, const sql::Params &params)
{
    statement.bind(params);
    while (statement.step()) {
    }
    statement.reset();
}

void CatalogueWriter::upsertFile(const FileRecord &file, KeepRule rule)
{
    const Slot slot = rule == KeepRule::DiskWins ? kFileDisk : rule == KeepRule::PhoneWins ? kFilePhone : kFileKeep;
    run(statement(slot), {file.hash, file.name, file.size, file.createdAt, nullable(file.lat), nullable(file.lng),
                          file.mediaType, file.description});
}

void CatalogueWriter::upsertLocalCopy(const FileKey &file, const QString &deviceId, const QString &path, int status,
                                      std::optional<qint64> volumeId)
{
    const Slot slot = file.kind == FileKey::Kind::Id     ? kLocalById
                      : file.kind == FileKey::Kind::Hash ? kLocalByHash
                                                         : kLocalByNamesake;
    // No volume is written as null, also over an existing row: a copy recorded on volume 3 and now
    // given without one loses the 3.
    run(statement(slot),
        sql::Params{deviceId, path, status, volumeId ? QVariant(*volumeId) : QVariant()} + keyParams(file));
}

void CatalogueWriter::upsertPhoneCopy(const FileKey &file, const QString &deviceId, const QString &path,
                                      qint64 uploadedAt)
{
    const Slot slot = file.kind == FileKey::Kind::Id     ? kPhoneById
                      : file.kind == FileKey::Kind::Hash ? kPhoneByHash
                                                         : kPhoneByNamesake;
    run(statement(slot), sql::Params{deviceId, path, uploadedAt} + keyParams(file));
}

void CatalogueWriter::upsertBackupCopy(qint64 fileId, qint64 volumeId, const QString &path, qint64 writtenAt)
{
    // The volume id is bound twice, as text for the device and as a number for the volume: 7 gives
    // "7" and 7.
    run(statement(kBackupCopy), {fileId, QString::number(volumeId), path, writtenAt, volumeId});
}

void CatalogueWriter::upsertFoundCopy(qint64 fileId, qint64 volumeId, bool onBackup, const QString &path)
{
    // Shares its conflict key with upsertBackupCopy(), so both update the same row for one file,
    // volume and path. This one leaves uploaded_at alone, and a time recorded by a backup run
    // survives.
    run(statement(kFoundCopy), {fileId, QString::number(volumeId), path, onBackup ? 0 : 1, volumeId});
}

} // namespace ombrisca::catalogue
