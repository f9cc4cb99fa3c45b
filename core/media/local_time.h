#pragma once

#include <QDateTime>

#include <optional>

namespace ombrisca::media {

// The local date-time of calendar fields that may overflow, rolled over the
// way a calendar does: month 13 is January of the next year, 31 February is
// 3 March (2 March in a leap year), hour 24 is midnight of the next day.
// None when the result lies outside the calendar Qt can represent.
std::optional<QDateTime> rolledLocalDateTime(qint64 year, qint64 month, qint64 day, qint64 hour = 0,
                                             qint64 minute = 0, qint64 second = 0);

} // namespace ombrisca::media
