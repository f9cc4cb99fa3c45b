#include "core/geo/area_index.h"

#include <QTimeZone>

#include <algorithm>
#include <cstring>
#include <future>
#include <limits>
#include <stdexcept>

#include "core/geo/map_records.h"

namespace ombrisca::geo {

namespace {

bool isPhotoOrVideo(const PhotoPin &pin)
{
    return pin.mediaType == QLatin1String("photo") || pin.mediaType == QLatin1String("video");
}

} // namespace

AreaAnswer answerOf(Pins pins)
{
    AreaAnswer answer;
    answer.records = pinRecordsJson(pins);
    answer.pins = makePinList(std::move(pins));
    return answer;
}

std::shared_ptr<const AreaIndex> AreaIndex::build(Pins listed)
{
    if (listed.size() > qsizetype(std::numeric_limits<quint32>::max()))
        throw std::length_error("too many pins for the area index");
    std::shared_ptr<AreaIndex> index(new AreaIndex);
    index->m_source = std::move(listed);
    index->m_timeZone = QTimeZone::systemTimeZoneId();
    const Pins &pins = index->m_source;
    qsizetype placed = 0;
    const auto counts = [](const PhotoPin &pin) {
        return isPhotoOrVideo(pin) && wasRead(pin) && pin.hasPosition() && !(pin.lat == 0 && pin.lng == 0);
    };
    for (const PinRef &pin : pins)
        placed += counts(*pin) ? 1 : 0;
    index->m_places.reserve(std::size_t(placed));
    index->m_at.reserve(std::size_t(placed));
    for (qsizetype i = 0; i < pins.size(); ++i) {
        const PhotoPin &pin = *pins.at(i);
        if (!counts(pin))
            continue;
        index->m_places.push_back({pin.lat, pin.lng});
        index->m_at.push_back(quint32(i));
        if (pin.createdAt)
            index->m_clock.offsetSeconds(*pin.createdAt);
    }
    return index;
}

AreaAnswer AreaIndex::answer(const area_queries::Area &area) const
{
    std::vector<quint32> inside;
    for (std::size_t i = 0; i < m_places.size(); ++i) {
        if (area.contains(m_places[i].lat, m_places[i].lng))
            inside.push_back(m_at[i]);
    }
    Pins pins;
    pins.reserve(qsizetype(inside.size()));
    for (const quint32 at : inside)
        pins << m_source.at(at);
    // The records are written now rather than kept: the pins are not
    // changed once listed, and the dates follow the zone of the moment.
    AreaAnswer answer;
    answer.records = recordsOf(pins);
    answer.pins = makePinList(std::move(pins));
    return answer;
}

QByteArray AreaIndex::recordsOf(const Pins &pins) const
{
    // A record costs the waits for its pin and its name, wherever they lie
    // in memory: a wide view's records are written in parts at once.
    const qsizetype size = pins.size();
    const int parts = int(std::clamp<qsizetype>(size / kPinsPerPart, 1, kParts));
    const auto bound = [&](int part) { return size * part / parts; };
    // The build's clock knows the offset of every date the index holds, so
    // the parts only read it; in another zone since, each asks the system.
    const bool sameZone = QTimeZone::systemTimeZoneId() == m_timeZone;
    std::vector<LocalClock> own(sameZone ? 0 : std::size_t(parts));
    const auto clockOf = [&](int part) -> LocalClock & { return sameZone ? m_clock : own[std::size_t(part)]; };
    std::vector<std::future<QByteArray>> others;
    for (int part = 1; part < parts; ++part) {
        others.push_back(std::async(std::launch::async, pinRecordsPart, std::cref(pins), bound(part),
                                    bound(part + 1), std::ref(clockOf(part)), QByteArray()));
    }
    std::vector<QByteArray> written;
    written.push_back(pinRecordsPart(pins, 0, bound(1), clockOf(0), QByteArrayLiteral("[")));
    for (std::future<QByteArray> &other : others)
        written.push_back(other.get());
    // As pinRecordsJson writes them, in brackets: every pin of the index
    // has a position, so each part holds a record and the first opens the
    // list.
    qsizetype total = 1;
    for (const QByteArray &part : written)
        total += part.size();
    // Joined in parallel too: the copy into fresh memory is mostly the
    // system mapping its pages.
    QByteArray records(total, Qt::Uninitialized);
    std::vector<std::future<void>> copies;
    qsizetype at = 0;
    for (const QByteArray &text : written) {
        char *to = records.data() + at;
        if (at == 0)
            std::memcpy(to, text.data(), std::size_t(text.size()));
        else
            copies.push_back(std::async(std::launch::async,
                                        [to, text]() { std::memcpy(to, text.data(), std::size_t(text.size())); }));
        at += text.size();
    }
    for (std::future<void> &copy : copies)
        copy.get();
    records[at] = ']';
    return records;
}

} // namespace ombrisca::geo
