#pragma once

#include <QString>

#include <optional>

#include "core/base/async.h"
#include "core/base/host_life.h"

namespace ombrisca::safety {

class CatalogueArchive;
class TagsArchive;

// What the archive actions ask and tell the user. The window answers with
// its dialogs; tests script the answers.
class ArchivePrompts
{
public:
    virtual ~ArchivePrompts() = default;

    // The password dialog: the typed text (possibly empty), none when
    // cancelled. Exporting, a weak password is questioned first.
    virtual QCoro::Task<std::optional<QString>> askBackupPassword(bool forExport) = 0;
    // Before the catalogue is replaced by a backup: true to go on.
    virtual QCoro::Task<bool> confirmReplaceCatalogue() = 0;
    // The archive to read: a catalogue backup ("ZIP backup", *.zip) or a
    // tags backup ("Backup Ombrisca", *.zip *.ombrisca). None: nothing chosen.
    enum class ArchiveKind { Catalogue, Tags };
    virtual QCoro::Task<std::optional<QString>> pickArchive(ArchiveKind kind) = 0;
    // A message with an OK button; `name` tells tests which one.
    virtual QCoro::Task<> showMessage(QString name, QString title, QString text) = 0;
};

// The four actions of the Tools menu, each with its questions and its
// messages; every failure is logged and shown, never thrown.
QCoro::Task<> exportDatabase(CatalogueArchive &archive, ArchivePrompts &prompts);
QCoro::Task<> importDatabase(CatalogueArchive &archive, ArchivePrompts &prompts);
QCoro::Task<> exportTagsAndDescriptions(TagsArchive &archive, ArchivePrompts &prompts, const HostLife &life);
QCoro::Task<> importTagsAndDescriptions(TagsArchive &archive, ArchivePrompts &prompts);

// The message after a successful catalogue import.
QString importedText(const QString &keptCopy);

} // namespace ombrisca::safety
