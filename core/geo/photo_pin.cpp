/*
 * Turns a pin's stored creation time into local date text and keeps content hashes in a compact
 * form that still compares with text. A date goes from UTC milliseconds through the clock's cached
 * offset to a day count, then to calendar fields written as characters; years that don't fit four
 * digits go to Qt instead. A hash is packed once, on construction, and later comparisons read the
 * bytes digit by digit without rebuilding the string.
 */
#include "core/geo/photo_pin.h"

#include <ctime>

namespace ombrisca::geo {

namespace {

// Year, month and day of a count of days since 1970-01-01 (proleptic
// Gregorian calendar).
void civilFromDays(qint64 days, qint64 &year, int &month, int &day)
{
    // Counts from 0000-03-01, so that the leap day ends a year and the month lengths follow one
    // formula. Day 0 becomes 719468: era 4, year 369 of it, day 306, month index 10, which gives
    // 1970-01-01.
    days += 719'468;
    const qint64 era = (days >= 0 ? days : days - 146'096) / 146'097;
    const qint64 dayOfEra = days - era * 146'097;
    const qint64 yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
    const qint64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const qint64 mp = (5 * dayOfYear + 2) / 153;
    day = int(dayOfYear - (153 * mp + 2) / 5 + 1);
    month = int(mp < 10 ? mp + 3 : mp - 9);
    year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

} // namespace

long LocalClock::offsetSeconds(qint64 ms)
{
    constexpr qint64 kQuartersPerDay = 96;
    // Rounds down, also before 1970: -1 ms is in quarter -1, where plain division would give 0.
    // The day below is rounded the same way, and is a UTC day.
    const qint64 quarter = ms >= 0 ? ms / 900'000 : (ms - 899'999) / 900'000;
    const qint64 day = quarter >= 0 ? quarter / kQuartersPerDay : (quarter - kQuartersPerDay + 1) / kQuartersPerDay;
    if (const auto it = m_days.find(day); it != m_days.end())
        return it->second;
    if (const auto it = m_offsets.find(quarter); it != m_offsets.end())
        return it->second;
    const long first = quarterOffset(day * kQuartersPerDay);
    // Only the two ends are compared; when they differ, just the quarter asked for is remembered,
    // and the day's other quarters are each looked up in turn.
    if (first == quarterOffset(day * kQuartersPerDay + kQuartersPerDay - 1)) {
        m_days.emplace(day, first);
        return first;
    }
    const long offset = quarterOffset(quarter);
    m_offsets.emplace(quarter, offset);
    return offset;
}

long LocalClock::quarterOffset(qint64 quarter)
{
    const std::time_t seconds = std::time_t(quarter * 900);
    std::tm local{};
    // A time the C library can't convert counts as UTC.
    return localtime_r(&seconds, &local) ? local.tm_gmtoff : 0;
}

QString PhotoPin::dateText() const
{
    LocalClock clock;
    return dateText(clock);
}

QString PhotoPin::dateText(LocalClock &clock) const
{
    if (!createdAt)
        return {};
    char text[23];
    // With a date present, this fails only for a year outside 0000-9999.
    if (!dateChars(clock, text))
        return QDateTime::fromMSecsSinceEpoch(*createdAt).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    return QString::fromLatin1(text, 23);
}

bool PhotoPin::dateChars(LocalClock &clock, char (&text)[23]) const
{
    if (!createdAt)
        return false;
    const qint64 local = *createdAt + qint64(clock.offsetSeconds(*createdAt)) * 1000;
    // Keeps the time of day positive before 1970: a local time of -1 gives 86399999, and the day
    // below comes out as -1.
    const qint64 msOfDay = ((local % 86'400'000) + 86'400'000) % 86'400'000;
    const qint64 days = (local - msOfDay) / 86'400'000;
    qint64 year = 0;
    int month = 0;
    int day = 0;
    civilFromDays(days, year, month, day);
    if (year < 0 || year > 9999)
        return false;
    // Fills from the right, which pads with zeros; digits beyond `width` would be lost, hence the
    // year check above.
    const auto put = [&text](int at, qint64 value, int width) {
        for (int i = width - 1; i >= 0; --i, value /= 10)
            text[at + i] = char('0' + value % 10);
    };
    put(0, year, 4);
    text[4] = '-';
    put(5, month, 2);
    text[7] = '-';
    put(8, day, 2);
    text[10] = ' ';
    put(11, msOfDay / 3'600'000, 2);
    text[13] = ':';
    put(14, msOfDay / 60'000 % 60, 2);
    text[16] = ':';
    put(17, msOfDay / 1000 % 60, 2);
    text[19] = '.';
    put(20, msOfDay % 1000, 3);
    return true;
}

namespace {

// Uppercase digits give -1 on purpose: packing them would bring the text back in lowercase. As -1
// equals no half byte, the comparisons below fail on such a character without a separate check.
template<typename Char>
int hexValue(Char c)
{
    if (c >= Char('0') && c <= Char('9'))
        return int(c - Char('0'));
    if (c >= Char('a') && c <= Char('f'))
        return int(c - Char('a')) + 10;
    return -1;
}

constexpr char kHexDigits[] = "0123456789abcdef";

} // namespace

// Returns a reference, so the empty answer needs an object that outlives the call.
const std::optional<QString> &PhotoPin::scanFrom() const
{
    static const std::optional<QString> none;
    return folders ? folders->scanFrom : none;
}

const std::optional<QString> &PhotoPin::rootPath() const
{
    static const std::optional<QString> none;
    return folders ? folders->rootPath : none;
}

void PhotoPin::setFolders(std::optional<QString> scanFrom, std::optional<QString> rootPath)
{
    // Makes a new object rather than writing to the old one, which other pins may share.
    if (!scanFrom && !rootPath)
        folders.reset();
    else
        folders = std::make_shared<const PinFolders>(PinFolders{std::move(scanFrom), std::move(rootPath)});
}

// Any text that can be packed is packed, so equal texts have the same form and two ids can be
// compared as they are. The pair "a5" becomes 10 << 4 | 5, or 165.
PinId::PinId(const QString &text)
{
    if (text.size() != 64) {
        m_value = text;
        return;
    }
    Digits digits;
    for (qsizetype i = 0; i < 32; ++i) {
        const int high = hexValue(text.at(2 * i).unicode());
        const int low = hexValue(text.at(2 * i + 1).unicode());
        if (high < 0 || low < 0) {
            m_value = text;
            return;
        }
        digits[std::size_t(i)] = static_cast<unsigned char>(high << 4 | low);
    }
    m_value = digits;
}

bool PinId::hexDigits(char (&out)[64]) const
{
    const Digits *digits = std::get_if<Digits>(&m_value);
    if (!digits)
        return false;
    char *at = out;
    for (const unsigned char byte : *digits) {
        *at++ = kHexDigits[byte >> 4];
        *at++ = kHexDigits[byte & 0xf];
    }
    return true;
}

QString PinId::toString() const
{
    char digits[64];
    return hexDigits(digits) ? QString::fromLatin1(digits, 64) : std::get<QString>(m_value);
}

bool PinId::operator==(QStringView text) const
{
    const Digits *digits = std::get_if<Digits>(&m_value);
    if (!digits)
        return std::get<QString>(m_value) == text;
    if (text.size() != 64)
        return false;
    for (std::size_t i = 0; i < 32; ++i) {
        if (hexValue(text[qsizetype(2 * i)].unicode()) != (*digits)[i] >> 4
            || hexValue(text[qsizetype(2 * i + 1)].unicode()) != ((*digits)[i] & 0xf))
            return false;
    }
    return true;
}

bool PinId::equalsUtf8(QByteArrayView utf8) const
{
    const Digits *digits = std::get_if<Digits>(&m_value);
    if (!digits) {
        const QString &text = std::get<QString>(m_value);
        // Null and empty text differ here, so a null view doesn't match an empty id.
        if (utf8.isNull() || text.isNull())
            return utf8.isNull() && text.isNull();
        return QAnyStringView::equal(QUtf8StringView(utf8), text);
    }
    if (utf8.size() != 64)
        return false;
    for (std::size_t i = 0; i < 32; ++i) {
        if (hexValue(utf8[qsizetype(2 * i)]) != (*digits)[i] >> 4
            || hexValue(utf8[qsizetype(2 * i + 1)]) != ((*digits)[i] & 0xf))
            return false;
    }
    return true;
}

} // namespace ombrisca::geo
