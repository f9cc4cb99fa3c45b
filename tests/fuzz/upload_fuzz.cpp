// Any command or merge body a phone may send: the readers must return or
// throw, never crash, a destination they accept must stay inside the
// folder it was asked for, and the fast Base64 decoder must agree with Qt's.

#include <QByteArray>
#include <QDir>
#include <QString>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "core/phonelink/routes/route_bodies.h"
#include "core/phonelink/routes/upload_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        const auto merge = ombrisca::phonelink::parseMergeBody(body);
        for (const auto &file : merge.files)
            if (file.mediaType < -2147483647)
                std::abort();
    } catch (const std::exception &) {
    }
    // The fast decoder answers exactly as the lenient one.
    if (ombrisca::phonelink::decodeBase64(body) != QByteArray::fromBase64(body))
        std::abort();
    nlohmann::json command;
    try {
        const auto parsed = ombrisca::phonelink::parseUploadCommand(body);
        if (parsed.body.contains("bytes") && !parsed.base64.isEmpty())
            std::abort(); // the content is read from one place only
        command = parsed.body;
    } catch (const std::exception &) {
        return 0;
    }
    const auto it = command.find("file");
    const auto record = ombrisca::phonelink::parseUploadRecord(it == command.end() ? command : *it);
    const QString base = QStringLiteral("/base");
    if (const auto destination = ombrisca::phonelink::computeDestPath(base, record, 2024)) {
        const QString clean = QDir::cleanPath(*destination);
        if (!clean.startsWith(base + QLatin1Char('/')) || clean != *destination)
            std::abort();
    }
    return 0;
}
