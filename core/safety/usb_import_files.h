#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// What an import from a card does on disk: listing the card, where each of
// its files goes in the archive, and whether the archive already holds it.
// Pure functions on plain values, safe on any thread.

namespace ombrisca::safety {

struct ImportFile
{
    QString path;
    qint64 size = 0;
};

// The files below `source`, depth first in name order at every level
// (a folder's files where its name sorts), links not followed. `ok` is false
// only when `source` itself cannot be read; folders below it that cannot be
// read are named in `unreadFolders`. Nothing under `skip` (the archive
// itself, when the folder chosen holds it) is listed.
struct ImportListing
{
    bool ok = false;
    QString error;
    QList<ImportFile> files;
    QStringList unreadFolders;
};
ImportListing listImportFiles(const QString &source, const QString &skip = QString());

// Where `file` (found below `source`) goes: `base`/`typeFolder`/ its path
// below `source` (its bare name when it is not below it). None when a part
// of that path is empty, "." or "..", or the result would lie outside
// `base`/`typeFolder`: names on a card are not ours to trust.
std::optional<QString> importDestination(const QString &base, const QString &typeFolder, const QString &source,
                                         const QString &file);

// Whether the filesystem of the folder `dir` takes names that differ only by
// case for one name (FAT, exFAT and the like), tried with a file of our own
// made there for a moment. False when nothing can be made there.
bool foldsCase(const QString &dir);

// Whether two files of `size` bytes have the same content as the content
// hash tells it: the parts the hash reads (the whole file up to 128 KiB,
// else the first and last 64 KiB) compared byte for byte, which gives the
// hash comparison's answer without computing either hash.
enum class ContentMatch { Same, Different, SourceUnreadable };
ContentMatch compareContent(const QString &source, const QString &existing, qint64 size);

} // namespace ombrisca::safety
