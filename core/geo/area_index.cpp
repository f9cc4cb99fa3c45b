#include "core/geo/area_index.h"

#include <QTimeZone>

#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "core/geo/map_records.h"

namespace ombrisca::geo {

namespace {

bool isPhotoOrVideo(const PhotoPin &pin)
{
    return pin.mediaType == QLatin1String("photo") || pin.mediaType == QLatin1String("video");
}

// Where each record of pinRecordsJson's text ends: records are flat objects
// whose strings are escaped, so a '}' outside a string closes one.
std::vector<qsizetype> recordEnds(const QByteArray &records)
{
    std::vector<qsizetype> ends;
    bool inString = false;
    for (qsizetype i = 0; i < records.size(); ++i) {
        const char c = records.at(i);
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '}') {
            ends.push_back(i + 1);
        }
    }
    return ends;
}

} // namespace

AreaAnswer answerOf(Pins pins)
{
    AreaAnswer answer;
    answer.records = pinRecordsJson(pins);
    answer.pins = makePinList(std::move(pins));
    return answer;
}

QByteArrayView AreaIndex::record(qsizetype i) const
{
    return recordIn(m_records, m_recordEnds, i);
}

QByteArrayView AreaIndex::recordIn(const QByteArray &text, const std::vector<qsizetype> &ends, qsizetype i)
{
    // A record follows the '[' or the ',' after the one before.
    const qsizetype from = i == 0 ? 1 : ends[std::size_t(i - 1)] + 1;
    return QByteArrayView(text.constData() + from, ends[std::size_t(i)] - from);
}

std::shared_ptr<const AreaIndex> AreaIndex::build(Pins listed, const AreaIndex *previous)
{
    std::shared_ptr<AreaIndex> index(new AreaIndex);
    index->m_source = listed;
    index->m_timeZone = QTimeZone::systemTimeZoneId();
    if (previous && previous->m_timeZone != index->m_timeZone)
        previous = nullptr; // its dates are another zone's local time
    // The previous index's place of a pin: mostly the same place, as the
    // lists keep their order; otherwise looked up.
    std::unordered_map<const PhotoPin *, qsizetype> before;
    const auto placeBefore = [&](qsizetype at, const PhotoPin *pin) -> qsizetype {
        if (!previous)
            return -1;
        if (at < previous->m_pins.size() && previous->m_pins.at(at).get() == pin)
            return at;
        if (before.empty()) {
            before.reserve(std::size_t(previous->m_pins.size()));
            for (qsizetype i = 0; i < previous->m_pins.size(); ++i)
                before.emplace(previous->m_pins.at(i).get(), i);
        }
        const auto it = before.find(pin);
        return it == before.end() ? -1 : it->second;
    };
    // The photos and videos read from the catalogue; for each, the record
    // the previous index lends, or -1 where one has to be made.
    Pins fresh;
    std::vector<qsizetype> lent;
    index->m_pins.reserve(listed.size());
    index->m_places.reserve(std::size_t(listed.size()));
    for (const PinRef &pin : std::as_const(listed)) {
        if (!isPhotoOrVideo(*pin) || !wasRead(*pin) || !pin->hasPosition() || (pin->lat == 0 && pin->lng == 0))
            continue;
        lent.push_back(placeBefore(index->m_pins.size(), pin.get()));
        if (lent.back() < 0)
            fresh << pin;
        index->m_pins << pin;
        index->m_places.push_back({pin->lat, pin->lng});
    }
    bool samePlaces = previous && fresh.isEmpty() && index->m_pins.size() == previous->m_pins.size();
    for (std::size_t i = 0; samePlaces && i < lent.size(); ++i)
        samePlaces = lent[i] == qsizetype(i);
    if (samePlaces) {
        // The same pins in the same order: the same records.
        index->m_records = previous->m_records;
        index->m_recordEnds = previous->m_recordEnds;
        return index;
    }
    const QByteArray made = pinRecordsJson(fresh);
    const std::vector<qsizetype> madeEnds = recordEnds(made);
    if (qsizetype(madeEnds.size()) != fresh.size())
        throw std::runtime_error("the map records do not match their pins");
    if (fresh.size() == index->m_pins.size()) {
        index->m_records = made;
        index->m_recordEnds = madeEnds;
        return index;
    }
    // One text of the records in list order, lent and made.
    std::vector<QByteArrayView> parts;
    parts.reserve(lent.size());
    qsizetype total = 1;
    qsizetype next = 0;
    for (const qsizetype from : lent) {
        parts.push_back(from >= 0 ? previous->record(from) : recordIn(made, madeEnds, next++));
        total += parts.back().size() + 1;
    }
    index->m_records.reserve(total);
    index->m_records += '[';
    index->m_recordEnds.reserve(parts.size());
    for (const QByteArrayView part : parts) {
        index->m_records += part;
        index->m_recordEnds.push_back(index->m_records.size());
        index->m_records += ',';
    }
    return index;
}

AreaAnswer AreaIndex::answer(const area_queries::Area &area) const
{
    std::vector<qsizetype> inside;
    for (std::size_t i = 0; i < m_places.size(); ++i) {
        if (area.contains(m_places[i].lat, m_places[i].lng))
            inside.push_back(qsizetype(i));
    }
    Pins pins;
    pins.reserve(qsizetype(inside.size()));
    qsizetype total = 2;
    for (const qsizetype i : inside) {
        pins << m_pins.at(i);
        total += record(i).size() + 1;
    }
    // As pinRecordsJson writes them: in brackets, separated by commas.
    AreaAnswer answer;
    answer.records = QByteArray(total, Qt::Uninitialized);
    char *out = answer.records.data();
    *out++ = '[';
    for (const qsizetype i : inside) {
        if (i != inside.front())
            *out++ = ',';
        const QByteArrayView text = record(i);
        std::memcpy(out, text.data(), std::size_t(text.size()));
        out += text.size();
    }
    *out++ = ']';
    answer.records.truncate(out - answer.records.constData());
    answer.pins = makePinList(std::move(pins));
    return answer;
}

} // namespace ombrisca::geo
