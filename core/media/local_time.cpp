/*
 * Builds a local date-time from fields that may be out of range, by carrying whole years out of
 * the months and whole days out of the seconds.
 */
#include "core/media/local_time.h"

namespace ombrisca::media {

namespace {
// Rounds down where C++ division rounds towards zero. Month 0 needs this: floorDiv(-1, 12) is -1,
// which gives December of the year before.
qint64 floorDiv(qint64 a, qint64 b)
{
    qint64 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}
} // namespace

std::optional<QDateTime> rolledLocalDateTime(qint64 year, qint64 month, qint64 day, qint64 hour, qint64 minute,
                                             qint64 second)
{
    // Keep the arithmetic far from overflow; no real date is this far out.
    constexpr qint64 kLimit = 1'000'000;
    if (qAbs(year) > kLimit || qAbs(month) > kLimit || qAbs(day) > kLimit * 400 || qAbs(hour) > kLimit * 24
        || qAbs(minute) > kLimit * 1440 || qAbs(second) > kLimit * 86400)
        return std::nullopt;

    const qint64 y = year + floorDiv(month - 1, 12);
    const qint64 m = month - 1 - floorDiv(month - 1, 12) * 12 + 1;
    const QDate first(int(y), int(m), 1);
    if (!first.isValid())
        return std::nullopt;
    // Hour -1 gives -3600 seconds, so extraDays is -1 and secondOfDay 82800: 23:00 of the day
    // before.
    const qint64 seconds = hour * 3600 + minute * 60 + second;
    const qint64 extraDays = floorDiv(seconds, 86400);
    const qint64 secondOfDay = seconds - extraDays * 86400;
    const QDate date = first.addDays(day - 1 + extraDays);
    if (!date.isValid())
        return std::nullopt;
    const QTime time = QTime(0, 0).addSecs(int(secondOfDay));
    QDateTime result(date, time, Qt::LocalTime);
    if (!result.isValid())
        return std::nullopt;
    return result;
}

} // namespace ombrisca::media
