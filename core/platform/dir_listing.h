#pragma once

#include <QList>
#include <QString>

namespace ombrisca::platform {

// One name in a folder, with what a scan needs to know of it without opening
// it. Links are not followed, except to tell whether one leads to a folder.
struct DirEntry
{
    enum class Kind : quint8 { File, Dir, Link, Other };

    QString name;
    Kind kind = Kind::Other;
    bool linkToDir = false; // Link only
    qint64 size = -1;       // File only; -1 when the file vanished before it could be looked at
    qint64 mtimeMs = 0;     // File only, milliseconds since the epoch
};

struct DirListing
{
    bool ok = false;
    // Why the folder could not be read: "cartella non trovata",
    // "permesso negato" or the system's own text.
    QString error;
    // Sorted by name in plain code-unit order, so every run over the same
    // folder meets the files in the same order.
    QList<DirEntry> entries;
};

// Reads one folder: one directory read plus one status call per file (none
// for the sub-folders). A catalogue scan lists tens of thousands of files, so
// this is the cheap form of QDir::entryInfoList. Any thread.
DirListing listDirectory(const QString &dir);

// Whether `dir` lies on one of the kernel's own filesystems (processes,
// devices, control groups, …), where no file of the user's can be.
bool isPseudoFilesystem(const QString &dir);

} // namespace ombrisca::platform
