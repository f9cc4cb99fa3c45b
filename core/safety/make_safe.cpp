/*
 * Looks for catalogued files on the connected volumes and copies to a backup folder those that
 * still have a single place. makeUnsafeFilesSecure plans, asks the user, calls run and shows the
 * outcome; run first forgets the phone-only files, then takes the candidates one at a time through
 * handleCandidate. Volume listings are built on first use and shared by the candidates of one run,
 * and the counters gather in one MakeSafeResult. Disk work runs on pool threads and catalogue work
 * through the database, so the code awaits often and tests the context's life again after waits.
 */
#include "core/safety/make_safe.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <sys/stat.h>

#include "core/base/file_names.h"
#include "core/base/format.h"
#include "core/base/i18n.h"
#include "core/base/log_service.h"
#include "core/catalogue/catalogue_ops.h"
#include "core/catalogue/catalogue_writer.h"
#include "core/catalogue/paths.h"
#include "core/media/content_hash.h"
#include "core/platform/dir_listing.h"
#include "core/platform/platform.h"
#include "core/safety/backup_files.h"
#include "core/safety/make_safe_queries.h"
#include "core/volumes/user_prompts.h"
#include "core/volumes/volume_queries.h"

namespace ombrisca::safety {

namespace {

// Caps the diagnosis lines in the log, not the files that are removed.
constexpr int kDiagnosedPhoneOnly = 5;
// The highest number tried after a taken name, so a crowded folder cannot keep the search going
// without end.
constexpr int kMaxNumberedNames = 10'000;

QString errorText(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

// Every file below `folder` by its name, in listing order; links are not
// followed and unreadable folders are passed over.
QHash<QString, QStringList> filesByName(const QString &folder)
{
    QHash<QString, QStringList> out;
    QStringList pending{folder};
    while (!pending.isEmpty()) {
        const QString dir = pending.takeFirst();
        // A folder that cannot be listed is skipped without a trace in the result, so its files
        // simply look absent.
        const platform::DirListing listing = platform::listDirectory(dir);
        if (!listing.ok)
            continue;
        QStringList subfolders;
        for (const platform::DirEntry &entry : listing.entries) {
            const QString path = dir + QLatin1Char('/') + entry.name;
            if (entry.kind == platform::DirEntry::Kind::Dir)
                subfolders << path;
            else if (entry.kind == platform::DirEntry::Kind::File)
                out[entry.name] << path;
        }
        // Subfolders go in front of the waiting folders: with a and b pending and c inside a, the
        // order is a, c, b. The order matters because matches are tried as listed and the first
        // new one wins.
        pending = subfolders + pending; // depth first, as a recursive listing goes
    }
    return out;
}

// What the namesakes of a file are.
struct NameSearch
{
    QStringList matches; // those with the file's content, in listing order
    // Can be true together with matches: one namesake may hold the content and another not.
    // Unreadable and non-regular paths do not set it.
    bool otherContent = false;
};

NameSearch searchNamesakes(const QStringList &paths, const QString &hash)
{
    NameSearch out;
    for (const QString &path : paths) {
        struct stat st
        {
        };
        // lstat looks at the link itself, so a symbolic link is passed over even when it points to
        // the right file.
        if (::lstat(encodeFileName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        QString found;
        try {
            found = media::quickHash(path, st.st_size);
        } catch (const std::exception &) {
            // A namesake that cannot be read proves nothing, so it counts neither as a match nor
            // as other content.
            continue; // unreadable: the next one
        }
        if (found == hash)
            out.matches << path;
        else
            out.otherContent = true;
    }
    return out;
}

// What lies at a destination.
enum class AtDestination { Nothing, SameContent, OtherContent };

// In doubt the place counts as taken: only ENOENT means that nothing is there. Any other lstat
// error, a link (even a dangling one), a folder or an unreadable file gives OtherContent, which
// sends the caller on to another name.
AtDestination lookAt(const QString &path, qint64 size, const QString &hash)
{
    struct stat st
    {
    };
    if (::lstat(encodeFileName(path).constData(), &st) != 0)
        return errno == ENOENT ? AtDestination::Nothing : AtDestination::OtherContent;
    // The size is compared first, so a file of another length is ruled out without being read.
    if (!S_ISREG(st.st_mode) || st.st_size != size)
        return AtDestination::OtherContent;
    try {
        return media::quickHash(path, size) == hash ? AtDestination::SameContent : AtDestination::OtherContent;
    } catch (const std::exception &) {
        return AtDestination::OtherContent;
    }
}

} // namespace

bool isCameraStyleName(const QString &name)
{
    // Case matters and at least six digits must follow the underscore: "IMG_20230412_101500.jpg"
    // matches, "IMG_1234.JPG" and "img_20230412.jpg" do not. The expression is compiled once and
    // kept.
    static const QRegularExpression camera(QStringLiteral("^(IMG|VID|DSC|DCIM|MOV|MVI)_\\d{6,}"));
    return camera.match(name).hasMatch();
}

QString MakeSafeResult::text() const
{
    QStringList lines;
    if (madeSafe() > 0)
        lines << QStringLiteral("%1 file messi al sicuro su %2 verificati.")
                     .arg(argText(madeSafe()), argText(candidates));
    if (nameMismatches > 0)
        lines << tr2("%1 trovati per nome, contenuto diverso — non contati come al "
                     "sicuro.",
                     "%1 found by name, different content — not counted as safe.")
                     .arg(argText(nameMismatches));
    if (removed > 0)
        lines << QStringLiteral("%1 file \"solo dispositivo\" rimossi dal "
                                "database: il telefono li reinvierà al "
                                "prossimo sync.")
                     .arg(argText(removed));
    // Shown only when none of the lines above applied, so it never stands beside a count.
    if (lines.isEmpty())
        lines << QStringLiteral("Nessun file trovato sui volumi collegati.\nProva "
                                "a collegare eventuali dischi esterni "
                                "mancanti.");
    return lines.join(QStringLiteral("\n\n"));
}

// One volume the files are looked for on, listed the first time it is
// needed.
struct MakeSafe::VolumeIndex
{
    catalogue::Volume volume;
    QString folder;
    // Set even when the listing came out empty, so a missing or empty folder is not walked again
    // for each candidate.
    bool listed = false;
    // A snapshot from the moment of listing: files written later in the same run are not added.
    QHash<QString, QStringList> byName;
};

MakeSafe::MakeSafe(volumes::VolumeContext context, QObject *parent) : QObject(parent), m_ctx(context) {}

QCoro::Task<MakeSafePlan> MakeSafe::plan()
{
    Database *db = m_ctx.stores.db();
    if (!db || db->isClosed())
        co_return MakeSafePlan{};
    struct Read
    {
        MakeSafePlan plan;
        QStringList diagnoses;
    };
    // Candidates, phone-only files and diagnoses are read in one read transaction, so they
    // describe the same state of the catalogue. The log lines are only built here and are written
    // after the read has returned.
    const Read read = co_await db->readOnly([](sql::Connection &c) {
        return c.readTransaction([](sql::Connection &r) {
            Read out{MakeSafePlan{catalogue::makeSafeCandidates(r), catalogue::phoneOnlyFiles(r)}, {}};
            for (const catalogue::PhoneOnlyFile &file : out.plan.phoneOnly.mid(0, kDiagnosedPhoneOnly))
                out.diagnoses << QStringLiteral("[PhoneOnlyDiag] hash=%1 copie: %2")
                                     .arg(file.hash.left(8), make_safe_queries::copiesDiagnosis(r, file.id));
            return out;
        });
    });
    for (const QString &line : read.diagnoses)
        LogService::write(line);
    co_return read.plan;
}

// Gives no value when no run took place: nothing to do, no prompts, a refusal, or a context no
// longer alive. Once run has finished its result is returned even if the context has ended
// meanwhile; only the dialog and afterChange are then left out.
QCoro::Task<std::optional<MakeSafeResult>> MakeSafe::makeUnsafeFilesSecure()
{
    MakeSafePlan todo = co_await plan();
    if (!m_ctx.life.alive() || !m_prompts)
        co_return std::nullopt;
    if (todo.isEmpty()) {
        co_await m_prompts->showNothingToVerify();
        co_return std::nullopt;
    }
    if (!co_await m_prompts->askMakeSafe(todo.candidates.size(), todo.phoneOnly.size()) || !m_ctx.life.alive())
        co_return std::nullopt;
    const MakeSafeResult result = co_await run(std::move(todo));
    if (m_ctx.life.alive())
        co_await m_prompts->showMakeSafeResult(result.text());
    if (result.changedSomething() && afterChange && m_ctx.life.alive())
        co_await afterChange();
    co_return result;
}

QCoro::Task<MakeSafeResult> MakeSafe::run(MakeSafePlan todo)
{
    MakeSafeResult result;
    result.candidates = todo.candidates.size();
    Database *db = m_ctx.stores.db();
    if (!db || db->isClosed())
        co_return result;
    // Outside the per-candidate try below: if forgetting these files throws, the run ends before
    // any volume is searched.
    co_await removePhoneOnly(todo.phoneOnly, result);

    // The volumes are read once; the connected ones with a scan folder are
    // where the files are looked for, in table order.
    QList<catalogue::Volume> all;
    for (const sql::Row &row : co_await volumes::volume_queries::allVolumes(*db))
        all << catalogue::Volume::fromRow(row);
    const paths::PathStyle style = platform::current().pathStyle();
    QList<VolumeIndex> searched;
    // `all` stays complete beside the filtered `searched`, because a backup volume without a scan
    // folder is not searched but can still receive copies.
    for (const catalogue::Volume &volume : std::as_const(all)) {
        if (volume.ignored || !volume.scanFrom || volume.scanFrom->isEmpty())
            continue;
        if (const auto folder = paths::volAbs(style, m_ctx.roots, volume.id, *volume.scanFrom))
            searched << VolumeIndex{volume, *folder, false, {}};
    }
    for (const catalogue::MakeSafeCandidate &candidate : std::as_const(todo.candidates)) {
        // Ending early keeps the counts reached so far; candidates not yet handled are simply not
        // in them.
        if (!m_ctx.life.alive())
            break;
        try {
            // An exception costs only this candidate: it is logged, counted as one error, and the
            // next one goes ahead.
            co_await handleCandidate(candidate, searched, all, result);
        } catch (const std::exception &e) {
            LogService::write(QStringLiteral("Errore copia %1: %2").arg(candidate.name, errorText(e)));
            ++result.errors;
        }
    }
    LogService::write(QStringLiteral("[MakeSafe] %1 verificati: %2 trovati su backup, %3 "
                                     "trovati altrove, %4 copiati, "
                                     "%5 omonimi diversi, %6 rimossi, %7 errori")
                          .arg(argText(result.candidates), argText(result.foundOnBackup),
                               argText(result.foundElsewhere), argText(result.copies), argText(result.nameMismatches),
                               argText(result.removed), argText(result.errors)));
    co_return result;
}

QCoro::Task<> MakeSafe::removePhoneOnly(const QList<catalogue::PhoneOnlyFile> &files, MakeSafeResult &result)
{
    if (files.isEmpty())
        co_return;
    Database *db = m_ctx.stores.db();
    // One transaction for the whole list. If it throws, the lines below are not reached: no
    // thumbnail is dropped and nothing is added to `removed`.
    co_await db->transaction([files](sql::Connection &c) {
        for (const catalogue::PhoneOnlyFile &file : files)
            catalogue::forgetFile(c, file.hash);
    });
    for (const catalogue::PhoneOnlyFile &file : files) {
        if (dropThumbnail)
            dropThumbnail(file.hash);
    }
    result.removed += files.size();
}

// Stored as every copy on the volume is, below its scan folder, so the same
// file at the same place is one row whoever found it.
QString MakeSafe::storedPath(const catalogue::Volume &volume, const QString &absolutePath)
{
    const paths::PathStyle style = platform::current().pathStyle();
    // Without a scan folder there is nothing to be relative to, so the absolute path is stored.
    return volume.scanFrom && !volume.scanFrom->isEmpty() ? paths::makeRelPath(style, absolutePath, *volume.scanFrom)
                                                          : absolutePath;
}

QCoro::Task<bool> MakeSafe::isKnownLive(qint64 fileId, const catalogue::Volume &volume, const QString &absolutePath)
{
    const qint64 volumeId = volume.id;
    // Must go through the same conversion as recordCopy: a path stored one way and looked up
    // another would seem new on every run.
    const QString stored = storedPath(volume, absolutePath);
    co_return co_await m_ctx.stores.db()->run([fileId, volumeId, stored](sql::Connection &c) {
        return make_safe_queries::isLiveCopyAt(c, fileId, volumeId, stored);
    });
}

// Writes in one transaction: an existing row at this place is revived, and only when there is none
// to revive is a copy upserted. The value returned is always true; a failure arrives as an
// exception and ends the candidate in run.
QCoro::Task<bool> MakeSafe::recordCopy(qint64 fileId, const catalogue::Volume &volume, const QString &absolutePath)
{
    const QString stored = storedPath(volume, absolutePath);
    const qint64 volumeId = volume.id;
    const bool onBackup = volume.isBackup;
    co_await m_ctx.stores.db()->transaction([fileId, volumeId, onBackup, stored](sql::Connection &c) {
        if (!make_safe_queries::reviveCopyAt(c, fileId, volumeId, stored, onBackup ? 0 : 1))
            catalogue::CatalogueWriter(c).upsertFoundCopy(fileId, volumeId, onBackup, stored);
    });
    co_return true;
}

// Has several ends: a new copy found on a backup volume, more than one place known, no readable
// source, no backup folder, a copy recorded, or an error. `volumes` and `all` belong to run, which
// awaits this call, so references into them stay valid across the waits.
QCoro::Task<> MakeSafe::handleCandidate(const catalogue::MakeSafeCandidate &candidate, QList<VolumeIndex> &volumes,
                                        const QList<catalogue::Volume> &all, MakeSafeResult &result)
{
    Database *db = m_ctx.stores.db();
    const QString name = candidate.name;
    const QString hash = candidate.hash;
    const auto facts = co_await db->run([hash](sql::Connection &c) { return make_safe_queries::fileByHash(c, hash); });
    // A hash with no file in the catalogue is passed over without counting as an error.
    if (!facts)
        co_return;

    // a–b. Looked for by name on every connected volume, until its content
    // is found.
    bool foundOnBackup = false;
    // Keeps the count per file, not per volume: a camera name with other content on three volumes
    // adds 1 to nameMismatches.
    bool mismatchCounted = false;
    for (VolumeIndex &index : volumes) {
        if (!index.listed) {
            // Copied into a local because the listing runs on another thread and takes its own
            // copy of the path.
            const QString folder = index.folder;
            index.byName = co_await QtConcurrent::run(
                [folder]() { return QFileInfo(folder).isDir() ? filesByName(folder) : QHash<QString, QStringList>(); });
            index.listed = true;
        }
        const QStringList namesakes = index.byName.value(name);
        if (namesakes.isEmpty())
            continue;
        const NameSearch search =
            co_await QtConcurrent::run([namesakes, hash]() { return searchNamesakes(namesakes, hash); });
        // A copy the catalogue already knows where it is is no news: only a
        // copy found somewhere new (or again) is recorded.
        bool recorded = false;
        for (const QString &match : search.matches) {
            // A known copy does not end the search: the next match is tried, then the next volume,
            // until a copy at a new place turns up.
            if (co_await isKnownLive(facts->id, index.volume, match))
                continue;
            co_await recordCopy(facts->id, index.volume, match);
            recorded = true;
            break;
        }
        if (recorded) {
            LogService::write(QStringLiteral("Riparato (hash): %1 su %2").arg(name, index.volume.label));
            if (index.volume.isBackup) {
                ++result.foundOnBackup;
                foundOnBackup = true;
            } else {
                // A copy found off the backup ends the search over volumes but not the work: the
                // count of places below decides whether a backup copy is still made.
                ++result.foundElsewhere;
            }
            break;
        }
        // A camera's namesake with other content is another photo: saying
        // this one is safe would be saying so of bytes no disk holds.
        if (search.otherContent && isCameraStyleName(name) && !mismatchCounted) {
            LogService::write(QStringLiteral("[MakeSafe] %1 su %2: trovato per nome "
                                             "ma con contenuto diverso — non "
                                             "contato come al sicuro")
                                  .arg(name, index.volume.label));
            ++result.nameMismatches;
            mismatchCounted = true;
        }
    }
    if (foundOnBackup)
        co_return;

    // c. A file in more than one place is left as it is.
    const qint64 fileId = facts->id;
    // Counted after the search, so a copy recorded just above is included.
    const qint64 places =
        co_await db->run([fileId](sql::Connection &c) { return make_safe_queries::placeCount(c, fileId); });
    if (places > 1)
        co_return;

    // d–e. Its one copy.
    const auto live =
        co_await db->run([fileId](sql::Connection &c) { return make_safe_queries::firstLiveCopy(c, fileId); });
    // The candidate's own path is used only when the catalogue has no live copy; otherwise the
    // live copy's path is resolved against the current volume roots.
    QString source = candidate.path;
    if (live)
        source = paths::resolvePinPath(m_ctx.roots, live->path, live->scanFrom, live->rootPath, live->volumeId);
    const bool exists = !source.isEmpty() && isRegularFile(source);
    LogService::write(QStringLiteral("[MakeSafe] %1: srcPath=%2 exists=%3")
                          .arg(name, source, exists ? QStringLiteral("true") : QStringLiteral("false")));
    if (!exists) {
        LogService::write(QStringLiteral("[MakeSafe] %1: sorgente non trovata, "
                                         "impossibile copiare sul backup")
                              .arg(name));
        // A missing source is logged but not counted in `errors`.
        co_return;
    }

    // f. The first connected backup volume whose folder is there.
    const paths::PathStyle style = platform::current().pathStyle();
    // Points into `all`, which must not change while the copy is under way.
    const catalogue::Volume *target = nullptr;
    QString folder;
    for (const catalogue::Volume &volume : all) {
        if (!volume.isBackup || !volume.backupPath)
            continue;
        const auto absolute = paths::volAbs(style, m_ctx.roots, volume.id, *volume.backupPath);
        // The folder is checked on disk, so a backup volume whose folder has gone is passed over
        // for the next one.
        if (absolute && QFileInfo(*absolute).isDir()) {
            target = &volume;
            folder = *absolute;
            break;
        }
    }
    LogService::write(
        QStringLiteral("[MakeSafe] %1: backupVol=%2")
            .arg(name, target ? target->label : QStringLiteral("NESSUNO (disco backup non collegato o non trovato)")));
    if (!target)
        co_return;

    // g. Into the backup folder's top, under a name that holds nothing else.
    while (folder.size() > 1 && (folder.endsWith(QLatin1Char('/')) || folder.endsWith(QLatin1Char('\\'))))
        folder.chop(1);
    const QString firstChoice = folder + style.separator() + plainFileName(name);
    const qint64 size = facts->size;
    QString destination = firstChoice;
    // Attempt 0 tries the plain name and attempts 1 to 10,000 the numbered ones, so 10,001 names
    // are looked at before giving up.
    for (int attempt = 0; attempt <= kMaxNumberedNames; ++attempt) {
        const AtDestination there =
            co_await QtConcurrent::run([destination, size, hash]() { return lookAt(destination, size, hash); });
        if (there == AtDestination::SameContent) {
            LogService::write(
                QStringLiteral("[MakeSafe] %1: già presente su %2, salto la copia byte").arg(name, destination));
            // Only the row is missing, so no bytes are written, yet it counts as a copy. This also
            // picks up a file that an earlier run copied but failed to record.
            co_await recordCopy(fileId, *target, destination);
            ++result.copies;
            co_return;
        }
        if (there == AtDestination::Nothing) {
            const CopyOutcome outcome = co_await QtConcurrent::run(
                [source, destination, size, hash]() { return copyIntoPlace(source, destination, size, hash); });
            if (outcome.kind == CopyOutcome::Kind::Copied) {
                LogService::write(QStringLiteral("Copiato: %1 su %2 → %3").arg(name, target->label, destination));
                // Recorded only after the copy has succeeded, so a failed copy leaves no row
                // behind.
                co_await recordCopy(fileId, *target, destination);
                ++result.copies;
                co_return;
            }
            // Taken means the name was occupied between the look and the copy, and the next number
            // is tried. Any other failure ends the candidate here instead of being repeated under
            // thousands of names.
            if (outcome.kind != CopyOutcome::Kind::Taken) {
                LogService::write(QStringLiteral("Errore copia %1: %2").arg(name, outcome.error));
                ++result.errors;
                co_return;
            }
        } else if (attempt == 0) {
            LogService::write(
                QStringLiteral("[MakeSafe] %1 contiene un altro file: nome libero accanto").arg(firstChoice));
        }
        // Built from the first choice each time, so the numbers do not pile up in the name.
        destination = numberedName(firstChoice, attempt + 1);
    }
    LogService::write(QStringLiteral("Errore copia %1: nessun nome libero in %2").arg(name, folder));
    ++result.errors;
}

} // namespace ombrisca::safety
