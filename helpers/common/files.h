#pragma once

// Thumbnails are written under a temporary name beside the destination and
// renamed into place, so a reader sees either no file or a whole one.

#include <string>

namespace ombrisca::helpers {

// A name no other writer uses, in the destination's folder (rename() only
// works within one file system), ending in ".jpg" for tools that choose the
// format by extension.
std::string temporaryBeside(const std::string &destination);

// Creates the folder that will hold `path` if missing; empty on success,
// otherwise the reason.
std::string ensureParentFolder(const std::string &path);

// Moves `temporary` onto `destination`, removing it on failure; empty on
// success, otherwise the reason.
std::string commitTemporary(const std::string &temporary, const std::string &destination);

// The text for errno, safe to call from several threads.
std::string errnoText(int error);

} // namespace ombrisca::helpers
