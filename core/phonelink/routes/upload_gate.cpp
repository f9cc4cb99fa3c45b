#include "core/phonelink/routes/upload_gate.h"

#include <nlohmann/json.hpp>

namespace ombrisca::phonelink {

namespace {

// Credentials are short: a longer text cannot be one, and is not held.
constexpr qsizetype kMaxCaptured = 4096;

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A JSON string's inside, escapes decoded; none when it is not valid.
std::optional<QString> decodeString(const QByteArray &inside)
{
    // Putting the quotes back lets the JSON parser do the unescaping, so a\/b comes out as a/b.
    // Exceptions are off: a bad escape or invalid UTF-8 gives a discarded value, which is not a
    // string.
    const auto text = nlohmann::json::parse("\"" + inside.toStdString() + "\"", nullptr, false);
    if (!text.is_string())
        return std::nullopt;
    return QString::fromStdString(text.get<std::string>());
}

} // namespace

using Verdict = TlsRequestServer::RequestGate::Verdict;

Verdict UploadGate::feed(const char *data, qsizetype size)
{
    for (qsizetype i = 0; i < size; ++i) {
        const char c = data[i];
        if (m_inString) {
            if (!m_capturing && !m_escaped) {
                // The bulk of a command is one long string: skip to its
                // possible end without looking at each byte twice.
                while (i < size && data[i] != '"' && data[i] != '\\')
                    ++i;
                if (i == size)
                    break;
            }
            const char d = data[i];
            if (m_escaped) {
                m_escaped = false;
            } else if (d == '\\') {
                m_escaped = true;
            } else if (d == '"') {
                m_inString = false;
                endString();
                // Judged at once, as when the string is the last byte of a
                // piece: the verdict must not depend on how the bytes came.
                if (const Verdict verdict = judge(); verdict != Verdict::Undecided)
                    return verdict;
                continue;
            }
            if (m_capturing) {
                if (m_capture.size() < kMaxCaptured)
                    m_capture += d;
                else
                    m_captureTooLong = true;
            }
            continue;
        }
        if (isSpace(c))
            continue;
        if (m_depth > 1) {
            // Inside a nested value: only its strings and its end matter.
            if (c == '"')
                m_inString = true;
            else if (c == '{' || c == '[')
                ++m_depth;
            else if (c == '}' || c == ']') {
                if (--m_depth == 1)
                    m_slot = Slot::AfterValue;
            }
            continue;
        }
        switch (m_slot) {
        case Slot::BeforeObject:
            if (c != '{') {
                m_slot = Slot::NotAnObject;
                break;
            }
            m_depth = 1;
            m_slot = Slot::Key;
            break;
        case Slot::Key:
            if (c == '}') {
                m_slot = Slot::Done;
            } else if (c == '"') {
                m_inString = true;
                m_stringIsKey = true;
                m_capturing = true;
                m_capture.clear();
                m_captureTooLong = false;
            } else {
                m_slot = Slot::NotAnObject;
            }
            break;
        case Slot::Colon:
            m_slot = c == ':' ? Slot::Value : Slot::NotAnObject;
            break;
        case Slot::Value: {
            const bool credential = m_key == "device_id" || m_key == "token";
            if (c == '"') {
                m_inString = true;
                m_stringIsKey = false;
                m_capturing = credential;
                m_capture.clear();
                m_captureTooLong = false;
            } else if (c == '{' || c == '[') {
                m_depth = 2;
                if (credential)
                    m_badCredentialText = true;
            } else {
                m_slot = Slot::Scalar;
                if (credential)
                    m_badCredentialText = true;
            }
            break;
        }
        case Slot::Scalar:
        case Slot::AfterValue:
            if (c == ',')
                m_slot = Slot::Key;
            else if (c == '}')
                m_slot = Slot::Done;
            else if (m_slot == Slot::AfterValue)
                m_slot = Slot::NotAnObject;
            break;
        case Slot::Done:
        case Slot::NotAnObject: break;
        }
        if (const Verdict verdict = judge(); verdict != Verdict::Undecided)
            return verdict;
    }
    return judge();
}

void UploadGate::endString()
{
    const bool key = m_stringIsKey;
    m_stringIsKey = false;
    if (!m_capturing) {
        // Strings inside nested values end here too and must leave m_slot alone.
        if (!key && m_depth == 1)
            m_slot = Slot::AfterValue;
        return;
    }
    m_capturing = false;
    const std::optional<QString> text = m_captureTooLong ? std::nullopt : decodeString(m_capture);
    m_capture.clear();
    if (key) {
        // A key that is too long or does not decode becomes empty, which matches neither
        // credential, so its value is passed over.
        m_key = text ? text->toUtf8() : QByteArray();
        m_slot = Slot::Colon;
        return;
    }
    m_slot = Slot::AfterValue;
    // The first of a repeated key is the one judged; the handler judges
    // the whole command again anyway.
    std::optional<QString> &slot = m_key == "device_id" ? m_deviceId : m_token;
    if (!text)
        m_badCredentialText = true;
    else if (!slot)
        slot = text;
}

Verdict UploadGate::judge()
{
    // Tested before the credentials, so a bad text refuses the command even when both are known.
    if (m_slot == Slot::NotAnObject || m_badCredentialText)
        return Verdict::Refuse;
    if (m_deviceId && m_token)
        return m_check(m_deviceId, m_token) ? Verdict::Admit : Verdict::Refuse;
    // The object ended without both.
    return m_slot == Slot::Done ? Verdict::Refuse : Verdict::Undecided;
}

Verdict UploadGate::finish()
{
    // No more bytes will come, so a command cut off before a verdict is refused.
    const Verdict verdict = judge();
    return verdict == Verdict::Undecided ? Verdict::Refuse : verdict;
}

QByteArray UploadGate::refusal() const
{
    if (m_slot == Slot::NotAnObject || m_slot == Slot::BeforeObject)
        return QByteArray();
    return QByteArrayLiteral(R"({"status":"error","error":"unauthorized"})");
}

} // namespace ombrisca::phonelink
