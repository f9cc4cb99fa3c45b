#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

#include "core/phonelink/transport/tls_request_server.h"

namespace ombrisca::phonelink {

// Reads a command of the upload socket as its bytes arrive, only as far as
// its top-level "device_id" and "token", and judges the credentials as soon
// as both are known — before a file's worth of Base64 has been held. The
// phone may write them after the file: until then nothing is decided.
// Whatever it admits, the command's handler checks again on the whole JSON.
class UploadGate : public TlsRequestServer::RequestGate
{
public:
    using Check = std::function<bool(const std::optional<QString> &deviceId, const std::optional<QString> &token)>;
    explicit UploadGate(Check check) : m_check(std::move(check)) {}

    Verdict feed(const char *data, qsizetype size) override;
    Verdict finish() override;
    // The reply a command with wrong credentials has always had; a request
    // that is not a JSON object gets none.
    QByteArray refusal() const override;

private:
    // Where the reader stands in the top-level object.
    enum class Slot { BeforeObject, Key, Colon, Value, Scalar, AfterValue, Done, NotAnObject };
    Verdict judge();
    void endString();

    Check m_check;
    Slot m_slot = Slot::BeforeObject;
    int m_depth = 0;       // 1 inside the top-level object
    bool m_inString = false;
    bool m_escaped = false;
    bool m_stringIsKey = false;
    bool m_capturing = false;
    bool m_captureTooLong = false;
    QByteArray m_capture;   // the current key, or a value worth keeping, as written (escapes and all)
    QByteArray m_key;       // the last top-level key, decoded
    std::optional<QString> m_deviceId;
    std::optional<QString> m_token;
    bool m_badCredentialText = false; // a credential that is no text, or far too long to be one
};

} // namespace ombrisca::phonelink
