// Any datagram: the discovery handler must return, and answer only a ping
// whose device id and token the store accepts.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/phonelink/discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    bool asked = false;
    const auto pong = ombrisca::phonelink::DiscoveryListener::answer(
        bytes,
        [&asked](const std::optional<QString> &id, const std::optional<QString> &token) {
            asked = true;
            return id == QStringLiteral("phone") && token == QStringLiteral("secret");
        },
        QStringLiteral("pc"));
    // A pong only after the store said yes, and always the same one.
    if (pong && (!asked || *pong != QByteArray(R"({"type":"ombrisca_pong","deviceName":"pc"})")))
        std::abort();
    return 0;
}
