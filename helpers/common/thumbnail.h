#pragma once

// One picture to one JPEG thumbnail with libvips.

#include <cstdint>
#include <string>

namespace ombrisca::helpers {

// Pictures declaring more pixels than this are refused before decoding: a
// few bytes of PNG can declare a picture of tens of gigabytes.
inline constexpr std::uint64_t kMaxPixels = 500'000'000;

// Starts libvips with its caches off, so memory stays flat however many
// pictures pass through. False, with a line on standard error, if it cannot.
bool startVips(const char *program, const char *argv0);

struct ThumbnailResult
{
    std::string error;         // empty on success, otherwise why not
    bool decodeFailed = false; // the file is there but libvips could not decode it
    bool ok() const { return error.empty(); }
};

// Writes `destination`: a JPEG exactly `size` pixels wide, upright, the height
// following the aspect ratio, alpha flattened onto white, no metadata. The
// first page of a multi-page file (PDF, TIFF, GIF). The file appears whole or
// not at all; its folder is created if missing.
ThumbnailResult makeThumbnail(const std::string &source, const std::string &destination, int size);

} // namespace ombrisca::helpers
