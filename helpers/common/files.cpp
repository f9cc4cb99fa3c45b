/*
 * Helps a caller replace a file by renaming: make the destination's folder, write under a unique
 * sibling name, then commit that name onto the destination. Failures come back as text, and an
 * empty string means success.
 */
#include "common/files.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <unistd.h>

namespace ombrisca::helpers {

std::string temporaryBeside(const std::string &destination)
{
    static std::atomic<unsigned long> counter{0};
    // The process id separates processes and the atomic counter separates threads: in process 42
    // the first call for "a.jpg" gives "a.jpg.tmp-42-1.jpg".
    return destination + ".tmp-" + std::to_string(::getpid()) + '-' + std::to_string(++counter) + ".jpg";
}

std::string ensureParentFolder(const std::string &path)
{
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (parent.empty())
        return {};
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error)
        return "cannot create folder " + parent.string() + ": " + error.message();
    return {};
}

std::string commitTemporary(const std::string &temporary, const std::string &destination)
{
    if (std::rename(temporary.c_str(), destination.c_str()) == 0)
        return {};
    // Saved before unlink(), which may overwrite errno.
    const int error = errno;
    ::unlink(temporary.c_str());
    return "cannot move the thumbnail to " + destination + ": " + errnoText(error);
}

std::string errnoText(int error)
{
    return std::generic_category().message(error);
}

} // namespace ombrisca::helpers
