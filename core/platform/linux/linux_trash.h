#pragma once

#include <QString>

namespace ombrisca::platform {

// Moves a file to the freedesktop Trash: the home trash (`homeTrash`, e.g.
// "~/.local/share/Trash") when the file is on the same filesystem, else the
// trash at the top of the file's own filesystem (".Trash/{uid}" when the
// administrator made a sticky ".Trash", else ".Trash-{uid}"). The file is
// only ever renamed, never copied: it is either in the trash, restorable
// with the desktop's tools, or where it was. Returns "" on success, else why
// nothing was moved.
QString moveFileToTrash(const QString &file, const QString &homeTrash);

} // namespace ombrisca::platform
