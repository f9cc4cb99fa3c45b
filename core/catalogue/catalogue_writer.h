#pragma once

#include <QString>
#include <QVariant>

#include <array>
#include <optional>

#include "core/base/sqlite.h"

namespace ombrisca::catalogue {

// A file as a writer describes it. An unknown size or date is null or 0.
struct FileRecord
{
    QString hash;
    QString name;
    QVariant size;
    QVariant createdAt;
    std::optional<double> lat;
    std::optional<double> lng;
    int mediaType = 0;
    QVariant description; // "" or null: none given
};

// What an upsert does to a file row that already holds the hash.
enum class KeepRule {
    // The file was read on a disk: its name follows the disk; its position,
    // size and date are taken where known and kept where not.
    DiskWins,
    // The phone describes the file: as DiskWins, and its media type is
    // taken, with its description where it gives one.
    PhoneWins,
    // A received upload: the row stays as it is, but for the position,
    // which is taken when the upload carries one.
    KeepExisting,
};

// Which file a copy belongs to.
struct FileKey
{
    enum class Kind { Id, Hash, HashOrNamesake };
    Kind kind = Kind::Hash;
    qint64 id = 0;
    QString hash;
    QString name; // with size: the namesake taken when no row has the hash
    qint64 size = -1;

    static FileKey byId(qint64 id) { return {Kind::Id, id, {}, {}, -1}; }
    static FileKey byHash(const QString &hash) { return {Kind::Hash, 0, hash, {}, -1}; }
    static FileKey byHashOrNamesake(const QString &hash, const QString &name, qint64 size)
    {
        return {Kind::HashOrNamesake, 0, hash, name, size};
    }
};

// Writes files and their copies on one connection, inside the caller's
// transaction job; each statement is prepared once for the writer's life, so
// a batch of thousands costs one preparation. These are the only places that
// insert a file or a copy.
class CatalogueWriter
{
public:
    explicit CatalogueWriter(sql::Connection &connection) : m_c(connection) {}

    // Inserts the file, or applies `rule` to the row that has its hash.
    void upsertFile(const FileRecord &file, KeepRule rule);

    // A copy on this PC or on a volume (`deviceId` names the PC or the
    // disk). A copy already recorded at that path takes the new status and
    // volume. Nothing is written when the file is not in the catalogue.
    void upsertLocalCopy(const FileKey &file, const QString &deviceId, const QString &path, int status,
                         std::optional<qint64> volumeId);

    // A copy on a phone, sent or seen at `uploadedAt`. A copy already
    // recorded at that path is live again (status 1) with the new time.
    void upsertPhoneCopy(const FileKey &file, const QString &deviceId, const QString &path, qint64 uploadedAt);

    // A copy a backup run wrote to (or found on) a backup volume, at
    // `writtenAt`: the volume's id names the device, status ok.
    void upsertBackupCopy(qint64 fileId, qint64 volumeId, const QString &path, qint64 writtenAt);

    // A copy of the catalogued content found on (or copied to) a volume:
    // the volume's id names the device; status ok on a backup volume, local
    // elsewhere.
    void upsertFoundCopy(qint64 fileId, qint64 volumeId, bool onBackup, const QString &path);

private:
    enum Slot {
        kFileDisk,
        kFilePhone,
        kFileKeep,
        kLocalById,
        kLocalByHash,
        kLocalByNamesake,
        kPhoneById,
        kPhoneByHash,
        kPhoneByNamesake,
        kBackupCopy,
        kFoundCopy,
        kSlots
    };
    sql::Statement &statement(Slot slot);
    void run(sql::Statement &statement, const sql::Params &params);

    sql::Connection &m_c;
    std::array<sql::Statement *, kSlots> m_statements{};
};

} // namespace ombrisca::catalogue
