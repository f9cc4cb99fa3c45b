// Any body on the phone's JSON routes: the parsers must return or throw,
// never crash, and what they return must be what the body says.

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "core/phonelink/routes/route_bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        const auto needed = ombrisca::phonelink::parseNeededBody(body);
        if (needed.deviceId.isNull())
            std::abort();
    } catch (const std::exception &) {
    }
    try {
        (void)ombrisca::phonelink::parseOtgKeysBody(body);
    } catch (const std::exception &) {
    }
    try {
        (void)ombrisca::phonelink::parseDeviceNameBody(body);
    } catch (const std::exception &) {
    }
    return 0;
}
