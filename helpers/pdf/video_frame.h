#pragma once

#include <string>

namespace ombrisca::helpers {

// Writes one frame of `source`, fitted inside size x size, as a JPEG at
// `destination` through the FFmpeg executable `ffmpeg`, atomically like the
// libvips thumbnails. `fromStart` seeks to the start first (videos; a still
// picture has nowhere to seek). Each run gets at most 30 seconds. Empty on
// success, otherwise the reason.
std::string extractFrame(const std::string &ffmpeg, const std::string &source, const std::string &destination,
                         int size, bool fromStart);

} // namespace ombrisca::helpers
