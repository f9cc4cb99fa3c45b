// Any bytes at the head of a video: the creation-time search must return and
// never read past the buffer.

#include <QByteArray>
#include <QDateTime>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/media/mp4_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // No copy: the fuzzer's own buffer has exactly `size` bytes, so reading
    // one byte too far is caught (a QByteArray copy would end in a NUL).
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto when = ombrisca::media::mp4CreationTimeFromBytes(bytes);
    // Whatever is accepted lies in the window the reader promises.
    if (when && (!when->isValid() || when->date().year() <= 1999
                 || when > QDateTime::currentDateTime().addSecs(24 * 3600)))
        std::abort();
    return 0;
}
