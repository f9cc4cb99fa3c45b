#include "core/geo/map_records.h"

#include <charconv>
#include <string_view>

#include "core/base/file_names.h"
#include "core/base/json_text.h"

namespace ombrisca::geo {

namespace {

// The records written straight into one buffer: a hundred thousand pins
// would otherwise make a string for each id, date and name on the way. The
// text is the one JsonText writes, which the page reads.
class RecordWriter
{
public:
    explicit RecordWriter(qsizetype reserve, QByteArray before = {}) : m_out(std::move(before))
    {
        m_out.reserve(m_out.size() + reserve);
    }

    void raw(std::string_view text) { m_out.append(text.data(), qsizetype(text.size())); }
    // Printable ASCII without quotes or backslashes, as nearly every name
    // is, goes in as it is; any other text as JsonText escapes it.
    void string(const QString &text)
    {
        const char16_t *units = reinterpret_cast<const char16_t *>(text.constData());
        const qsizetype size = text.size();
        for (qsizetype i = 0; i < size; ++i) {
            const char16_t c = units[i];
            if (c < 0x20 || c >= 0x80 || c == u'"' || c == u'\\') {
                JsonText escaped(size * 3 + 2);
                escaped.string(text);
                m_out += escaped.take();
                return;
            }
        }
        const qsizetype at = m_out.size();
        m_out.resize(at + size + 2);
        char *out = m_out.data() + at;
        *out++ = '"';
        for (qsizetype i = 0; i < size; ++i)
            *out++ = char(units[i]);
        *out = '"';
    }
    void ascii(const char *text, qsizetype size)
    {
        m_out += '"';
        m_out.append(text, size);
        m_out += '"';
    }
    // As JsonText writes numbers: the shortest exact form, a real number
    // always with a fraction or an exponent.
    void real(double value)
    {
        char buffer[32];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
        const std::string_view text(buffer, std::size_t(end - buffer));
        raw(text);
        if (text.find_first_of(".eE") == std::string_view::npos)
            raw(".0");
    }
    void integer(qint64 value)
    {
        char buffer[24];
        raw(std::string_view(buffer, std::size_t(std::to_chars(buffer, buffer + sizeof buffer, value).ptr - buffer)));
    }
    QByteArray take() { return std::move(m_out); }

private:
    QByteArray m_out;
};

} // namespace

namespace {

// The records of pins[from, to), each after a comma except the list's first
// one when `first`.
void writeRecords(RecordWriter &out, const Pins &pins, qsizetype from, qsizetype to, bool onlyUnsafe, bool first,
                  LocalClock &clock)
{
    // The pins and their names lie all over the heap: asked for a few pins
    // ahead, they are in the cache when their record is written instead of
    // costing a wait each.
    constexpr qsizetype kAhead = 12;
    for (qsizetype i = from; i < to; ++i) {
        if (i + kAhead < to) {
            // A pin spans several cache lines: the first fields and the counts at its end.
            const PhotoPin *ahead = pins.at(i + kAhead).get();
            __builtin_prefetch(ahead);
            __builtin_prefetch(&ahead->createdAt);
            __builtin_prefetch(&ahead->copies);
        }
        if (i + kAhead / 2 < to)
            __builtin_prefetch(pins.at(i + kAhead / 2)->name.constData());
        const PhotoPin *pin = pins.at(i).get();
        if (!pin->hasPosition() || (onlyUnsafe && pin->isSafe))
            continue;
        out.raw(first ? "{\"id\":" : ",{\"id\":");
        first = false;
        if (char digits[64]; pin->id.hexDigits(digits))
            out.ascii(digits, 64);
        else
            out.string(pin->id.toString());
        out.raw(",\"lat\":");
        out.real(pin->lat);
        out.raw(",\"lng\":");
        out.real(pin->lng);
        out.raw(",\"name\":");
        out.string(displayFileName(pin->name));
        out.raw(",\"date\":");
        if (char date[23]; pin->dateChars(clock, date))
            out.ascii(date, 23);
        else
            out.string(pin->dateText(clock));
        out.raw(",\"copies\":");
        out.integer(pin->copies);
        out.raw(pin->isSafe ? ",\"isSafe\":true" : ",\"isSafe\":false");
        out.raw(pin->hasPc() ? ",\"hasPc\":true}" : ",\"hasPc\":false}");
    }
}

// A record is some 190 bytes: room for all of them at once, as the text
// would otherwise grow by doubling to near twice its size.
qsizetype roomFor(qsizetype pins)
{
    return pins * 208 + 2;
}

} // namespace

QByteArray pinRecordsJson(const Pins &pins, bool onlyUnsafe)
{
    RecordWriter out(roomFor(pins.size()));
    LocalClock clock;
    out.raw("[");
    writeRecords(out, pins, 0, pins.size(), onlyUnsafe, true, clock);
    out.raw("]");
    return out.take();
}

QByteArray pinRecordsPart(const Pins &pins, qsizetype from, qsizetype to, LocalClock &clock, QByteArray before)
{
    const bool opens = before.endsWith('[');
    RecordWriter out(roomFor(to - from), std::move(before));
    writeRecords(out, pins, from, to, false, opens, clock);
    return out.take();
}

} // namespace ombrisca::geo
