// Differential: whenever the direct JPEG/TIFF reader answers, its answer must
// be the library's answer for the same bytes.

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/media/exif_extractor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto fast = ombrisca::media::ExifExtractor::fromBytes(bytes);
    const auto library = ombrisca::media::ExifExtractor::fromBytesWithLibrary(bytes);
    if (fast.dateTaken != library.dateTaken || fast.lat != library.lat || fast.lng != library.lng)
        std::abort();
    return 0;
}
