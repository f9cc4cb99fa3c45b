// Any command or merge body a phone may send: the readers must return or
// throw, never crash, a destination they accept must stay inside the
// folder it was asked for, and the fast Base64 decoders must agree with Qt's.

#include <QByteArray>
#include <QDir>
#include <QString>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "core/phonelink/routes/route_bodies.h"
#include "core/phonelink/routes/upload_gate.h"
#include "core/phonelink/routes/upload_record.h"

namespace {

// The upload gate's verdict on `body` fed in pieces of `piece` bytes.
ombrisca::phonelink::UploadGate::Verdict gateVerdict(const QByteArray &body, qsizetype piece)
{
    using Verdict = ombrisca::phonelink::UploadGate::Verdict;
    ombrisca::phonelink::UploadGate gate([](const std::optional<QString> &device, const std::optional<QString> &token) {
        return device == QStringLiteral("d") && token == QStringLiteral("t");
    });
    for (qsizetype at = 0; at < body.size(); at += piece) {
        const Verdict verdict = gate.feed(body.constData() + at, std::min(piece, body.size() - at));
        if (verdict != Verdict::Undecided)
            return verdict;
    }
    return gate.finish();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    // However the bytes arrive, the gate judges a command the same way.
    if (gateVerdict(body, 1) != gateVerdict(body, qMax<qsizetype>(1, body.size())))
        std::abort();
    try {
        const auto merge = ombrisca::phonelink::parseMergeBody(body);
        for (const auto &file : merge.files)
            if (file.mediaType < -2147483647)
                std::abort();
    } catch (const std::exception &) {
    }
    // The fast decoder answers exactly as the lenient one, and the one for
    // clean text, whenever it answers.
    if (ombrisca::phonelink::decodeBase64(body) != QByteArray::fromBase64(body))
        std::abort();
    QByteArray decoded(ombrisca::phonelink::base64DecodeRoom(body.size()), Qt::Uninitialized);
    if (const auto made = ombrisca::phonelink::decodeCleanBase64(body, decoded.data());
        made && decoded.left(*made) != QByteArray::fromBase64(body))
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
