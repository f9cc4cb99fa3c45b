#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <variant>

namespace ombrisca::geo {

// The local time's offset from UTC, remembered per quarter hour (clock
// changes fall on one) for as long as the object lives: formatting a hundred
// thousand dates would otherwise ask the time-zone rules a hundred thousand
// times. A day whose first and last quarter hours have the same offset (all
// but the two days of a year the clocks change) is remembered whole, since
// the photos of a large collection fall in as many quarter hours as there
// are photos, and each question to the rules takes a lock of the C library.
// One per batch of work, so a change of the system's time zone shows in the
// next batch.
class LocalClock
{
public:
    long offsetSeconds(qint64 msSinceEpoch);

private:
    long quarterOffset(qint64 quarter);

    std::unordered_map<qint64, long> m_days; // days of one offset
    std::unordered_map<qint64, long> m_offsets; // quarter hours of the others
};

// A file's content hash as a pin keeps it: the 64 lowercase hex digits of a
// SHA-256 as their 32 bytes, any other text as it is. A pin per file of a
// large catalogue would otherwise hold 150 bytes of UTF-16 digits and their
// allocation for each file. Converts to and from QString, and compares with
// one without making a copy.
class PinId
{
public:
    PinId() = default;
    PinId(const QString &text); // NOLINT: stands in for the text it holds
    PinId(const char16_t *text) : PinId(QString::fromUtf16(text)) {}

    QString toString() const;
    // The text of a content hash (64 lowercase hex digits) into `out`;
    // false, and `out` untouched, for an id held as other text.
    bool hexDigits(char (&out)[64]) const;
    operator QString() const { return toString(); } // NOLINT: as above
    bool isEmpty() const
    {
        const QString *text = std::get_if<QString>(&m_value);
        return text && text->isEmpty();
    }

    bool operator==(const PinId &other) const { return m_value == other.m_value; }
    bool operator==(QStringView text) const;
    bool operator==(const QString &text) const { return *this == QStringView(text); }
    // The same as the text these UTF-8 bytes hold; a null view stands for a
    // null text.
    bool equalsUtf8(QByteArrayView utf8) const;

private:
    using Digits = std::array<unsigned char, 32>;
    std::variant<QString, Digits> m_value;
};

// Where a volume keeps its files, as stored: what a pin of a file on it needs
// to find the file. One per volume, shared by the pins of its files.
struct PinFolders
{
    std::optional<QString> scanFrom;
    std::optional<QString> rootPath;
};

// One catalogue file as the map and the panels show it. Pins are shared
// between the lists that hold them and are never changed once a list holds
// them (other threads may be reading them): a changed file gets a new pin.
struct PhotoPin
{
    PinId id; // the content hash
    QString path; // stored path of the best copy, "" when it has none
    QString name;
    double lat = std::numeric_limits<double>::quiet_NaN();
    double lng = std::numeric_limits<double>::quiet_NaN();
    // The file's creation time in milliseconds since 1970 (none when the
    // catalogue has none); date() is the same as local time.
    std::optional<qint64> createdAt;
    double size = 0;
    QString description;
    QStringList tags;
    QString mediaType; // "photo", "video", "audio", "document", "other"
    std::optional<qint64> bestVolumeId;
    // The best copy's volume's folders (none without volume data).
    std::shared_ptr<const PinFolders> folders;
    qint32 copies = 0;
    bool isSafe = false;

    const std::optional<QString> &scanFrom() const;
    const std::optional<QString> &rootPath() const;
    // Folders of this pin's own (pins read together share their volume's).
    void setFolders(std::optional<QString> scanFrom, std::optional<QString> rootPath);

    std::optional<QDateTime> date() const
    {
        return createdAt ? std::optional<QDateTime>(QDateTime::fromMSecsSinceEpoch(*createdAt)) : std::nullopt;
    }
    // The creation time as local text, "YYYY-MM-DD HH:MM:SS.mmm"; "" when none.
    QString dateText() const;
    QString dateText(LocalClock &clock) const;
    // The same 23 characters into `text`, without making a string; false
    // where dateText() gives anything else (no date, a year outside
    // 0000-9999).
    bool dateChars(LocalClock &clock, char (&text)[23]) const;

    bool hasPosition() const { return !std::isnan(lat) && !std::isnan(lng); }
    // A live copy on a PC or external volume.
    bool hasPc() const { return !path.isEmpty(); }
};

using PinRef = std::shared_ptr<PhotoPin>;
using Pins = QList<PinRef>;
// A list with an identity: the side panel may show the very list object the
// map shows, and "is it the same list" is a question the program asks.
using PinList = std::shared_ptr<Pins>;

inline PinList makePinList(Pins pins = {})
{
    return std::make_shared<Pins>(std::move(pins));
}

} // namespace ombrisca::geo
