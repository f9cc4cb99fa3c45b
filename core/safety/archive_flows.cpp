/*
 * Leads the user through exporting and importing the catalogue and the tags, each as a coroutine
 * that suspends while a dialog is open or the archive works. A flow collects its answers from
 * ArchivePrompts and ends silently when one is declined, then hands the password to the archive
 * inside a try block. Success shows its message and returns from within that block, so the lines
 * after the catch run only on failure, to log and show the error. The coroutines hold references
 * to their arguments, which must outlive the returned task.
 */
#include "core/safety/archive_flows.h"

#include "core/base/format.h"
#include "core/base/i18n.h"
#include "core/base/log_service.h"
#include "core/safety/catalogue_archive.h"
#include "core/safety/tags_archive.h"

namespace ombrisca::safety {

namespace {

// The typed password as the archive takes it; the typed text is wiped.
ArchivePassword takePassword(std::optional<QString> &typed)
{
    // The archive's password is built before the wipe; the other way round it would be made from
    // erased text. Callers check `typed` first, since dereferencing an empty optional is
    // undefined.
    ArchivePassword password(*typed);
    wipeText(*typed);
    return password;
}

// Shared by both imports, whose dialogs name the likely causes above the raw error; the exports
// show the error alone.
QString importFailedText(const QString &error)
{
    return QStringLiteral("Password errata o file corrotto.\n\n%1").arg(error);
}

} // namespace

QString importedText(const QString &keptCopy)
{
    return QStringLiteral("Il database è stato ripristinato con successo.\n\nIl catalogo precedente è conservato in:\n%1")
        .arg(keptCopy);
}

QCoro::Task<> exportDatabase(CatalogueArchive &archive, ArchivePrompts &prompts)
{
    std::optional<QString> typed = co_await prompts.askBackupPassword(true);
    // Only a cancelled dialog stops here: an empty text is still an answer and goes on to the
    // archive.
    if (!typed)
        co_return;
    QString error;
    try {
        const QString path = co_await archive.exportDatabase(takePassword(typed));
        LogService::write(QStringLiteral("[Export DB] backup salvato in %1").arg(path));
        co_await prompts.showMessage(QStringLiteral("databaseExported"), tr2("Database esportato ✓", "Database exported ✓"),
                                     tr2("Backup salvato in:\n%1", "Backup saved to:\n%1").arg(path));
        co_return;
    } catch (const std::exception &e) {
        // C++ forbids co_await inside a catch handler, so the text is carried out and the dialog
        // is shown after the block.
        error = errorText(e);
    }
    LogService::write(QStringLiteral("_exportDatabase error: %1").arg(error));
    co_await prompts.showMessage(QStringLiteral("exportError"), tr2("Errore esportazione", "Export error"), error);
}

QCoro::Task<> importDatabase(CatalogueArchive &archive, ArchivePrompts &prompts)
{
    // The hook may be unset, and calling an empty one would throw; without it the import goes
    // ahead. The check precedes the questions, so nobody answers three dialogs only to be refused.
    if (archive.busyReason) {
        if (const auto busy = archive.busyReason()) {
            co_await prompts.showMessage(QStringLiteral("importError"), tr2("Errore importazione", "Import error"), *busy);
            co_return;
        }
    }
    if (!co_await prompts.confirmReplaceCatalogue())
        co_return;
    const std::optional<QString> file = co_await prompts.pickArchive(ArchivePrompts::ArchiveKind::Catalogue);
    if (!file)
        co_return;
    std::optional<QString> typed = co_await prompts.askBackupPassword(false);
    if (!typed)
        co_return;
    QString error;
    try {
        // `done` carries the path of the kept former catalogue, which the message passes on to the
        // user.
        const CatalogueImport done = co_await archive.importDatabase(*file, takePassword(typed));
        co_await prompts.showMessage(QStringLiteral("databaseImported"),
                                     tr2("Importazione completata ✓", "Import completed ✓"), importedText(done.keptCopy));
        co_return;
    } catch (const std::exception &e) {
        error = errorText(e);
    }
    // The log takes the bare error, while the dialog wraps it with importFailedText.
    LogService::write(QStringLiteral("_importDatabase error: %1").arg(error));
    co_await prompts.showMessage(QStringLiteral("importError"), tr2("Errore importazione", "Import error"),
                                 importFailedText(error));
}

QCoro::Task<> exportTagsAndDescriptions(TagsArchive &archive, ArchivePrompts &prompts, const HostLife &life)
{
    QString error;
    try {
        TagsAndDescriptions annotations = co_await archive.collect();
        // The host may have gone while the rows were being collected; the flow then ends before it
        // touches the prompts.
        if (!life.alive())
            co_return;
        // Tested before the password is asked for, so nobody chooses one for an archive that would
        // hold nothing.
        if (annotations.isEmpty()) {
            co_await prompts.showMessage(QStringLiteral("nothingToExport"), tr2("Nessun dato da esportare", "Nothing to export"),
                                         tr2("Non ci sono tag o titoli nel database corrente.",
                                             "There are no tags or titles in the current database."));
            co_return;
        }
        std::optional<QString> typed = co_await prompts.askBackupPassword(true);
        if (!typed)
            co_return;
        // The collected rows are moved into the archive, so `annotations` must not be read after
        // this call.
        const QString path = co_await archive.write(std::move(annotations), takePassword(typed));
        LogService::write(QStringLiteral("[Export tag] salvati in %1").arg(path));
        co_await prompts.showMessage(
            QStringLiteral("tagsExported"), tr2("Esportazione completata ✓", "Export completed ✓"),
            QStringLiteral("File ZIP salvato in:\n%1\n\nApribile con 7-Zip/WinZip usando la password scelta.").arg(path));
        co_return;
    } catch (const std::exception &e) {
        error = errorText(e);
    }
    LogService::write(QStringLiteral("_exportTagsAndDescriptions error: %1").arg(error));
    co_await prompts.showMessage(QStringLiteral("exportError"), tr2("Errore esportazione", "Export error"), error);
}

// Unlike importDatabase, this starts straight at the file choice, with no busy check and no
// confirmation.
QCoro::Task<> importTagsAndDescriptions(TagsArchive &archive, ArchivePrompts &prompts)
{
    const std::optional<QString> file = co_await prompts.pickArchive(ArchivePrompts::ArchiveKind::Tags);
    if (!file)
        co_return;
    std::optional<QString> typed = co_await prompts.askBackupPassword(false);
    if (!typed)
        co_return;
    QString error;
    try {
        const TagsImport done = co_await archive.importArchive(*file, takePassword(typed));
        // The counts come from the import's result: 12 tags and 3 descriptions read "Imported 12
        // tags and 3 titles."
        co_await prompts.showMessage(
            QStringLiteral("tagsImported"), tr2("Importazione completata ✓", "Import completed ✓"),
            tr2("Importati %1 tag e %2 titoli.", "Imported %1 tags and %2 titles.").arg(argText(done.tags), argText(done.descriptions)));
        co_return;
    } catch (const std::exception &e) {
        error = errorText(e);
    }
    LogService::write(QStringLiteral("_importTagsAndDescriptions error: %1").arg(error));
    co_await prompts.showMessage(QStringLiteral("importError"), tr2("Errore importazione", "Import error"),
                                 importFailedText(error));
}

} // namespace ombrisca::safety
