/*
 * Plain value structs for rows of the files, copies, volumes and tags tables, each filled by its
 * own fromRow. A std::optional member mirrors a column that may be NULL, so an unknown size stays
 * distinct from a size of 0.
 */
#pragma once

#include <QString>

#include <optional>

#include "core/base/sqlite.h"

// Typed mirrors of the catalogue rows that many subsystems pass around.
// Everything else reads rows by column name.

namespace ombrisca::catalogue {

struct MappedFile
{
    qint64 id = 0;
    QString hash;
    QString name;
    std::optional<qint64> size;
    std::optional<QString> description;
    std::optional<int> mediaType;
    std::optional<qint64> createdAt;
    std::optional<double> lat;
    std::optional<double> lng;

    static MappedFile fromRow(const sql::Row &row);
};

struct FileCopy
{
    qint64 id = 0;
    qint64 fileId = 0;
    QString deviceId;
    QString path;
    // The default 0 matches the column's own default and is the code the statustype seed row names
    // 'ok'.
    int status = 0;
    // Empty for a copy tied to no volume; deviceId then tells which device the path belongs to.
    std::optional<qint64> volumeId;
    std::optional<qint64> uploadedAt;

    static FileCopy fromRow(const sql::Row &row);
};

struct Volume
{
    qint64 id = 0;
    QString label;
    std::optional<QString> alias;
    int type = 0;
    QString rootPath;
    std::optional<QString> serialNumber;
    std::optional<QString> scanFrom;
    std::optional<QString> backupPath;
    bool ignored = false;
    std::optional<qint64> lastSeen;
    std::optional<qint64> lastScanned;
    std::optional<qint64> totalSize;
    std::optional<qint64> freeSize;
    bool isBackup = false;

    static Volume fromRow(const sql::Row &row);
};

struct FileTag
{
    qint64 fileId = 0;
    QString tag;

    static FileTag fromRow(const sql::Row &row);
};

} // namespace ombrisca::catalogue
