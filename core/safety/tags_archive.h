#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

#include "core/base/async.h"
#include "core/safety/archive_queries.h"
#include "core/safety/zip_archive.h"
#include "core/volumes/volume_context.h"

namespace ombrisca::safety {

inline constexpr auto kTagsEntryName = "ombrisca_tags.json";
inline constexpr qint64 kMaxTagsEntryBytes = qint64(256) << 20;

// The user's own annotations, by content hash.
struct TagsAndDescriptions
{
    QList<archive_queries::TagRow> tags;
    QList<archive_queries::DescriptionRow> descriptions;
    bool isEmpty() const { return tags.isEmpty() && descriptions.isEmpty(); }
};

// How many elements an import went through (known files or not).
struct TagsImport
{
    qint64 tags = 0;
    qint64 descriptions = 0;
};

// The JSON document of a tags archive (version 1).
QByteArray tagsDocument(const TagsAndDescriptions &annotations, const QDateTime &exportedAt);

// Tags and descriptions saved apart from the catalogue into a small ZIP
// archive ("ombrisca_backup_YYYYMMDD_HHMMSS.zip" beside the catalogue) and
// merged back into any catalogue: tags are only added, descriptions of known
// files replaced; what belongs to files the catalogue does not know is
// dropped. Main thread only.
class TagsArchive : public QObject
{
    Q_OBJECT
public:
    explicit TagsArchive(volumes::VolumeContext context, QObject *parent = nullptr);

    // Every tag (with its file in the catalogue) and every non-empty
    // description.
    QCoro::Task<TagsAndDescriptions> collect();
    // Writes them into a new archive; returns its path. Throws ArchiveError.
    QCoro::Task<QString> write(TagsAndDescriptions annotations, ArchivePassword password);
    // Merges an archive's annotations into the catalogue, all in one
    // transaction. Throws ArchiveError, the catalogue left as it was.
    QCoro::Task<TagsImport> importArchive(QString archivePath, ArchivePassword password);

    // What shows the catalogue again after an import. Set by the program.
    std::function<QCoro::Task<>()> afterImport;

    static QString exportFileName(const QDateTime &when);

private:
    Database &openDatabase() const;

    volumes::VolumeContext m_ctx;
};

} // namespace ombrisca::safety
