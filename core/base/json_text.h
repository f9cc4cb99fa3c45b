#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <charconv>
#include <cstdio>
#include <string_view>
#include <utility>

namespace ombrisca {

// JSON written straight into text, key by key in the order given, for large
// replies that would otherwise be held a second time as a tree of objects.
// Strings are escaped as JSON requires; numbers take their shortest exact
// form.
class JsonText
{
public:
    explicit JsonText(qsizetype reserve) { m_out.reserve(reserve); }

    JsonText &raw(std::string_view text)
    {
        m_out.append(text.data(), qsizetype(text.size()));
        return *this;
    }
    JsonText &key(std::string_view name)
    {
        comma();
        m_out += '"';
        m_out.append(name.data(), qsizetype(name.size()));
        m_out += "\":";
        m_fresh = true;
        return *this;
    }
    JsonText &string(const QString &text)
    {
        comma();
        const QByteArray utf8 = text.toUtf8();
        m_out += '"';
        for (const char ch : utf8) {
            const auto c = static_cast<unsigned char>(ch);
            switch (c) {
            case '"': m_out += "\\\""; break;
            case '\\': m_out += "\\\\"; break;
            case '\b': m_out += "\\b"; break;
            case '\f': m_out += "\\f"; break;
            case '\n': m_out += "\\n"; break;
            case '\r': m_out += "\\r"; break;
            case '\t': m_out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    m_out += escaped;
                } else {
                    m_out += ch;
                }
            }
        }
        m_out += '"';
        return *this;
    }
    JsonText &integer(qint64 value)
    {
        comma();
        m_out += QByteArray::number(value);
        return *this;
    }
    JsonText &boolean(bool value)
    {
        comma();
        m_out += value ? "true" : "false";
        return *this;
    }
    // A number in its shortest exact form (always with a fraction or an
    // exponent, so it reads back as a real number).
    JsonText &real(double value)
    {
        comma();
        appendReal(value);
        return *this;
    }
    // A stored number as it is (an integer stays one), or null.
    JsonText &number(const QVariant &value)
    {
        comma();
        if (value.isNull()) {
            m_out += "null";
        } else if (value.typeId() == QMetaType::Double) {
            appendReal(value.toDouble());
        } else {
            m_out += QByteArray::number(value.toLongLong());
        }
        return *this;
    }
    JsonText &open(char bracket)
    {
        comma();
        m_out += bracket;
        m_fresh = true;
        return *this;
    }
    JsonText &close(char bracket)
    {
        m_out += bracket;
        m_fresh = false;
        return *this;
    }
    JsonText &strings(const QStringList &list)
    {
        open('[');
        for (const QString &s : list)
            string(s);
        return close(']');
    }
    QByteArray take() { return std::exchange(m_out, QByteArray()); }
    // The text written since the last drain, for a writer that sends it on
    // as it goes; the room reserved stays for what follows.
    qsizetype pending() const { return m_out.size(); }
    template<typename Sink>
    void drainTo(Sink &&sink)
    {
        sink(std::as_const(m_out));
        m_out.resize(0);
    }

private:
    void appendReal(double value)
    {
        char buffer[32];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
        const std::string_view text(buffer, std::size_t(end - buffer));
        m_out.append(text.data(), qsizetype(text.size()));
        if (text.find_first_of(".eE") == std::string_view::npos)
            m_out += ".0";
    }
    void comma()
    {
        if (!m_fresh)
            m_out += ',';
        m_fresh = false;
    }
    QByteArray m_out;
    bool m_fresh = true;
};

} // namespace ombrisca
