#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QString>

#include <optional>

namespace ombrisca {

// Writes `content` to `path` whole or not at all: under a temporary name in
// the same folder, renamed into place once complete, so a crash or a full
// disk never leaves a truncated file. With `permissions`, the file has them
// before any byte is written. The folder must exist. Returns "" on success,
// otherwise why it failed.
QString writeFileAtomically(const QString &path, const QByteArray &content,
                            std::optional<QFileDevice::Permissions> permissions = std::nullopt);

// The same, making the folder (and its parents) first when it is missing.
QString writeWholeFile(const QString &path, const QByteArray &content,
                       std::optional<QFileDevice::Permissions> permissions = std::nullopt);

// How writeNewFileAtomically ended.
enum class NewFileResult { Written, Exists, Failed };

// Writes `content` whole under a temporary name in the folder of `path`, then
// gives it that name only if nothing has it: an existing file is never
// replaced, so the caller can choose another name. `error` says why it
// failed. The folder must exist.
NewFileResult writeNewFileAtomically(const QString &path, const QByteArray &content, QString *error);

// Gives the file `from` the name `to` only if nothing has it (the folder is
// flushed after), so the caller can choose another name on Exists; `error`
// says why it failed. Both lie in one folder.
NewFileResult moveToNewName(const QString &from, const QString &to, QString *error);

// Flushes a file's content, or a folder's entries, to the disk. False when
// it could not.
bool syncFile(const QString &path);
bool syncFolder(const QString &folder);

// Creates `path` anew, readable by its owner only, and writes `content`. An
// entry already at `path` (a leftover, or a link someone planted) is removed
// first and never followed. Returns "" on success, otherwise why it failed.
QString writeNewPrivateFile(const QString &path, const QByteArray &content);

// Opens `path` for reading only when it is a regular file and not itself a
// link (a path swapped for a link could otherwise hand out any file this
// user may read). Returns the descriptor, or -1 with `error` set.
int openRegularFileNoFollow(const QString &path, QString *error);

} // namespace ombrisca
