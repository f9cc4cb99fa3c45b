#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

#include "core/base/async.h"
#include "core/safety/zip_archive.h"
#include "core/volumes/volume_context.h"

namespace ombrisca::safety {

// The catalogue's entry in its archive, and the most it may hold.
inline constexpr auto kCatalogueEntryName = "ombrisca.db";
inline constexpr qint64 kMaxCatalogueEntryBytes = qint64(16) << 30;

// The points an import passes, in order; at each the catalogue on disk is
// whole (the old one up to Replaced, the new one from there).
enum class ImportStep {
    Extracted, // the archive's catalogue lies in a temporary file
    Checked,   // flushed to the disk, it passed the checks
    KeptOld,   // the current catalogue has its second name
    Replaced,  // the new one has the catalogue's name
    Reopened,  // and the program reads it
};

struct CatalogueImport
{
    // Where the catalogue that was replaced is kept.
    QString keptCopy;
};

// The whole catalogue saved into a ZIP archive, and restored from one.
//
// Export: the catalogue file as it is after a full checkpoint, read under a
// snapshot so that writes meanwhile neither wait nor tear it, into
// "ombrisca_db_YYYYMMDD_HHMMSS.zip" beside the catalogue.
//
// Import: the archive's catalogue is extracted into a temporary file beside
// the catalogue and checked (SQLite's full integrity check, the schema's
// tables, a schema version this program knows); only then does the current
// catalogue get a second name, "ombrisca.db.before-import-YYYYMMDD_HHMMSS",
// and the new one its name, so a crash at any moment leaves one of them
// whole under the catalogue's name. The program then reads the new one
// without a restart.
//
// Main thread only; the file work runs on the thread pool and the database
// worker.
class CatalogueArchive : public QObject
{
    Q_OBJECT
public:
    explicit CatalogueArchive(volumes::VolumeContext context, QObject *parent = nullptr);

    // Returns the archive's path. Throws ArchiveError (or what the catalogue
    // throws).
    QCoro::Task<QString> exportDatabase(ArchivePassword password);

    // Replaces the catalogue by the one in the archive. Throws ArchiveError
    // with the reason, the current catalogue left as it was.
    QCoro::Task<CatalogueImport> importDatabase(QString archivePath, ArchivePassword password);

    // Why the catalogue cannot be replaced now (a scan or a backup running),
    // if so. Set by the program.
    std::function<std::optional<QString>()> busyReason;
    // What reads the catalogue again once another is in place (the volumes
    // connected now, the pins, the counts). Set by the program.
    std::function<QCoro::Task<>()> afterReplace;
    // Called at each step of an import, on the thread that did it.
    std::function<void(ImportStep)> stepReached;

    // The archive's file name for a moment: "ombrisca_db_20240315_094207.zip".
    static QString exportFileName(const QDateTime &when);

private:
    Database &openDatabase() const;

    volumes::VolumeContext m_ctx;
    bool m_running = false;
};

// The kept catalogue's name for a moment, beside `cataloguePath`.
QString keptCatalogueName(const QString &cataloguePath, const QDateTime &when);

} // namespace ombrisca::safety
