// Any bytes at the head of a photo: the EXIF reader must return, with or
// without values, and never crash, hang or read out of bounds.

#include <QByteArray>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/media/exif_extractor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // No copy, so a read past the fuzzer's exact-size buffer is caught.
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    const ombrisca::media::ExifData exif = ombrisca::media::ExifExtractor::fromBytes(bytes);
    // A position that is present is a real number.
    if ((exif.lat && !std::isfinite(*exif.lat)) || (exif.lng && !std::isfinite(*exif.lng)))
        std::abort();
    if (exif.dateTaken && !exif.dateTaken->isValid())
        std::abort();
    return 0;
}
