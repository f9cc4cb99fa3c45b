#include "ui/map/map_messages.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringDecoder>

#include "core/geo/map_link.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

namespace ombrisca::ui {

// The text is taken by value because the coroutine may suspend; the link is only referenced, so it
// must outlive the task.
QCoro::Task<> deliverMapMessage(geo::MapLink &link, QString text)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        co_return;
    const QJsonObject message = doc.object();
    const QJsonValue typeValue = message.value(QLatin1String("type"));
    // A missing type passes, but an explicit null is neither undefined nor a string and drops the
    // message.
    if (!typeValue.isUndefined() && !typeValue.isString())
        co_return;
    const QString type = typeValue.isString() ? typeValue.toString() : QStringLiteral("select");

    if (type == QLatin1String("pin")) {
        const QJsonValue idValue = message.value(QLatin1String("id"));
        if (!idValue.isUndefined() && !idValue.isString())
            co_return;
        // A missing id arrives here as an empty string.
        co_await link.onPinClicked(idValue.toString());
        co_return;
    }

    if (type == QLatin1String("geotag")) {
        const QJsonValue lat = message.value(QLatin1String("lat"));
        const QJsonValue lng = message.value(QLatin1String("lng"));
        if (lat.isDouble() && lng.isDouble())
            co_await link.onGeotagClicked(lat.toDouble(), lng.toDouble());
        co_return;
    }

    // Any other type, even an unknown one, is treated as an area and passed on by name.
    double edges[4];
    const char *const keys[] = {"latMin", "latMax", "lngMin", "lngMax"};
    for (int i = 0; i < 4; ++i) {
        const QJsonValue value = message.value(QLatin1String(keys[i]));
        if (!value.isDouble())
            co_return;
        edges[i] = value.toDouble();
    }
    link.onViewReported(type, edges[0], edges[1], edges[2], edges[3]);
}

namespace {

// Reads the map's records (a JSON list of flat objects, as the pins'
// records are written) into the columns the page takes. At 100,000 pins the
// records are 21 MB of object literals that the page needs most of a second
// to parse; the columns are a few strings it reads in milliseconds:
//   lat, lng   the positions, as doubles (Base64; the page runs on this
//              machine, so the byte order is the same)
//   info       per pin copies * 4 + isSafe + hasPc * 2, as 32-bit integers
//   text       the ids, names and dates one after the other, pin by pin
//   ends       where each of those strings ends in `text` (UTF-16 units)
// A string's JSON body is a JavaScript string body with the same value, so
// the texts are copied as they are; only their decoded lengths are counted.
class RecordColumns
{
public:
    // The expression between `prefix` and `suffix`, built as one string:
    // a hundred thousand pins make tens of megabytes of statement, and every
    // intermediate copy of it would add as much to the window's peak.
    static std::optional<QString> read(const QByteArray &records, QLatin1StringView prefix = {},
                                       QLatin1StringView suffix = {})
    {
        RecordColumns reader(records);
        if (!reader.readAll())
            return std::nullopt;
        return reader.expression(prefix, suffix);
    }

private:
    explicit RecordColumns(const QByteArray &records)
        : m_p(records.constData()),
          m_end(records.constData() + records.size())
    {
        // Each record is about 190 bytes, of which some 110 are its texts.
        const qsizetype guess = records.size() / 150 + 1;
        m_lat.reserve(guess);
        m_lng.reserve(guess);
        m_info.reserve(guess);
        m_ends.reserve(3 * guess);
        m_text.reserve(records.size() * 3 / 5);
    }

    enum Key : unsigned { Id, Lat, Lng, Name, Date, Copies, IsSafe, HasPc, KeyCount };

    void skipSpace()
    {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t'))
            ++m_p;
    }

    bool take(char c)
    {
        skipSpace();
        if (m_p < m_end && *m_p == c) {
            ++m_p;
            return true;
        }
        return false;
    }

    bool takeWord(std::string_view word)
    {
        if (size_t(m_end - m_p) < word.size() || std::string_view(m_p, word.size()) != word)
            return false;
        m_p += word.size();
        return true;
    }

    // A string's body (after its opening quote, up to the closing one) and
    // its length once decoded, in UTF-16 units; false when it is not a
    // well-formed JSON string of valid UTF-8.
    bool stringBody(std::string_view &body, quint32 &units)
    {
        const char *start = m_p;
        units = 0;
        while (m_p < m_end) {
            const auto c = static_cast<unsigned char>(*m_p);
            if (c == '"') {
                body = std::string_view(start, size_t(m_p - start));
                ++m_p;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c == '\\') {
                if (m_end - m_p < 2)
                    return false;
                const char e = m_p[1];
                if (e == 'u') {
                    if (m_end - m_p < 6)
                        return false;
                    for (int i = 2; i < 6; ++i) {
                        if (!std::isxdigit(static_cast<unsigned char>(m_p[i])))
                            return false;
                    }
                    m_p += 6;
                } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
                    m_p += 2;
                } else {
                    return false;
                }
                ++units;
                continue;
            }
            int follow = 0;
            unsigned char low = 0x80, high = 0xbf;
            if (c < 0x80) {
                follow = 0;
            } else if (c >= 0xc2 && c <= 0xdf) {
                follow = 1;
            } else if (c >= 0xe0 && c <= 0xef) {
                follow = 2;
                if (c == 0xe0)
                    low = 0xa0;
                else if (c == 0xed)
                    high = 0x9f; // no halves of surrogate pairs
            } else if (c >= 0xf0 && c <= 0xf4) {
                follow = 3;
                if (c == 0xf0)
                    low = 0x90;
                else if (c == 0xf4)
                    high = 0x8f;
            } else {
                return false;
            }
            if (m_end - m_p <= follow)
                return false;
            for (int i = 1; i <= follow; ++i) {
                const auto next = static_cast<unsigned char>(m_p[i]);
                if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xbf))
                    return false;
            }
            m_p += 1 + follow;
            units += follow == 3 ? 2 : 1;
        }
        return false;
    }

    bool number(double &value)
    {
        skipSpace();
        const char *start = m_p;
        while (m_p < m_end && (std::isdigit(static_cast<unsigned char>(*m_p)) || *m_p == '-' || *m_p == '+'
                                  || *m_p == '.' || *m_p == 'e' || *m_p == 'E'))
            ++m_p;
        if (start == m_p || !(*start == '-' || std::isdigit(static_cast<unsigned char>(*start))))
            return false;
        const auto [end, error] = std::from_chars(start, m_p, value);
        return error == std::errc() && end == m_p && std::isfinite(value);
    }

    bool boolean(bool &value)
    {
        skipSpace();
        if (takeWord("true"))
            value = true;
        else if (takeWord("false"))
            value = false;
        else
            return false;
        return true;
    }

    static std::optional<Key> keyOf(std::string_view name)
    {
        static constexpr std::string_view names[KeyCount] = {
            "id", "lat", "lng", "name", "date", "copies", "isSafe", "hasPc"};
        for (unsigned k = 0; k < KeyCount; ++k) {
            if (names[k] == name)
                return Key(k);
        }
        return std::nullopt;
    }

    bool readRecord()
    {
        std::string_view texts[3];
        quint32 units[3] = {};
        double lat = 0, lng = 0, copies = 0;
        bool isSafe = false, hasPc = false;
        unsigned seen = 0;
        if (take('}'))
            return false;
        do {
            std::string_view name;
            quint32 ignored = 0;
            if (!take('"') || !stringBody(name, ignored) || !take(':'))
                return false;
            const std::optional<Key> key = keyOf(name);
            if (!key || (seen & (1u << *key)))
                return false;
            seen |= 1u << *key;
            bool ok = false;
            switch (*key) {
            case Id:
            case Name:
            case Date: {
                const int slot = *key == Id ? 0 : *key == Name ? 1 : 2;
                ok = take('"') && stringBody(texts[slot], units[slot]);
                break;
            }
            case Lat:
            case Lng:
                ok = number(*key == Lat ? lat : lng);
                break;
            case Copies:
                ok = number(copies) && copies >= 0 && copies < (1 << 29) && copies == std::floor(copies);
                break;
            case IsSafe:
            case HasPc:
                ok = boolean(*key == IsSafe ? isSafe : hasPc);
                break;
            case KeyCount:
                break;
            }
            if (!ok)
                return false;
        } while (take(','));
        if (!take('}') || seen != (1u << KeyCount) - 1)
            return false;

        m_lat.push_back(lat);
        m_lng.push_back(lng);
        m_info.push_back(qint32(copies) * 4 + (isSafe ? 1 : 0) + (hasPc ? 2 : 0));
        for (int i = 0; i < 3; ++i) {
            m_text.append(texts[i].data(), qsizetype(texts[i].size()));
            m_units += units[i];
            m_ends.push_back(m_units);
        }
        return true;
    }

    bool readAll()
    {
        if (!take('['))
            return false;
        if (!take(']')) {
            do {
                if (!take('{') || !readRecord())
                    return false;
            } while (take(','));
            if (!take(']'))
                return false;
        }
        skipSpace();
        return m_p == m_end;
    }

    template<typename T>
    static QByteArray base64(const std::vector<T> &values)
    {
        return QByteArray::fromRawData(reinterpret_cast<const char *>(values.data()),
            qsizetype(values.size() * sizeof(T)))
            .toBase64();
    }

    QString expression(QLatin1StringView prefix, QLatin1StringView suffix) const
    {
        const QByteArray count = QByteArray::number(qsizetype(m_lat.size()));
        const auto base64Size = [](std::size_t bytes) { return qsizetype((bytes + 2) / 3 * 4); };
        QString out;
        // UTF-8 never has fewer bytes than the UTF-16 units of the same text.
        out.reserve(prefix.size() + suffix.size() + 64 + count.size() + m_text.size()
                    + 2 * base64Size(m_lat.size() * sizeof(double)) + base64Size(m_info.size() * sizeof(qint32))
                    + base64Size(m_ends.size() * sizeof(quint32)));
        out += prefix;
        out += QLatin1StringView("pinsFromColumns({n:");
        out += QLatin1StringView(count);
        out += QLatin1StringView(",lat:\"");
        out += QLatin1StringView(base64(m_lat));
        out += QLatin1StringView("\",lng:\"");
        out += QLatin1StringView(base64(m_lng));
        out += QLatin1StringView("\",info:\"");
        out += QLatin1StringView(base64(m_info));
        out += QLatin1StringView("\",ends:\"");
        out += QLatin1StringView(base64(m_ends));
        out += QLatin1StringView("\",text:\"");
        // Decoded straight into the statement, without a text of its own.
        const qsizetype at = out.size();
        out.resize(at + m_text.size());
        QStringDecoder utf8(QStringDecoder::Utf8);
        const QChar *end = utf8.appendToBuffer(out.data() + at, m_text);
        out.truncate(end - out.constData());
        out += QLatin1StringView("\"})");
        out += suffix;
        return out;
    }

    const char *m_p;
    const char *m_end;
    std::vector<double> m_lat, m_lng;
    std::vector<qint32> m_info;
    std::vector<quint32> m_ends;
    quint32 m_units = 0;
    QByteArray m_text;
};

// A page call with the pins as its argument: as columns when they read as
// the map's records, else the records as they are (the page takes either).
QString pinsStatement(QLatin1StringView prefix, const QByteArray &records, QLatin1StringView suffix)
{
    if (std::optional<QString> statement = RecordColumns::read(records, prefix, suffix))
        return *std::move(statement);
    return prefix + QString::fromUtf8(records) + suffix;
}

} // namespace

QString setPinsStatement(const QByteArray &records)
{
    return pinsStatement(QLatin1StringView("map.invalidateSize(); setPins("), records, QLatin1StringView(")"));
}

QString updatePinsStatement(const QByteArray &records)
{
    return pinsStatement(QLatin1StringView("updatePins("), records, QLatin1StringView(")"));
}

QString updatePinsNoFitStatement(const QByteArray &records)
{
    return pinsStatement(QLatin1StringView("updatePinsNoFit("), records, QLatin1StringView(")"));
}

std::optional<QString> pinColumnsExpression(const QByteArray &records)
{
    return RecordColumns::read(records);
}

} // namespace ombrisca::ui
