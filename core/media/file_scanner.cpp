/*
 * Finds a date written in a file name with one regular expression, checks its three numbers and
 * turns them into local midnight through rolledLocalDateTime().
 */
#include "core/media/file_scanner.h"

#include <QDate>
#include <QRegularExpression>

#include "core/media/local_time.h"

namespace ombrisca::media {

std::optional<qint64> FileScanner::dateFromFilename(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("(\\d{4})[_\\-]?(\\d{2})[_\\-]?(\\d{2})"));
    // Takes the leftmost match, with no word boundary asked: in "12345678_20190704" the groups are
    // 1234, 56 and 78, the year test refuses them and the later date is not tried.
    const QRegularExpressionMatch match = pattern.match(name);
    if (!match.hasMatch())
        return std::nullopt;
    // \d also matches other scripts' digits; only ASCII digits make a date.
    bool okYear = false, okMonth = false, okDay = false;
    const int year = match.captured(1).toInt(&okYear);
    const int month = match.captured(2).toInt(&okMonth);
    const int day = match.captured(3).toInt(&okDay);
    if (!okYear || !okMonth || !okDay)
        return std::nullopt;
    if (year <= 1999 || year > QDate::currentDate().year() + 1)
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > 31)
        return std::nullopt;
    const auto when = rolledLocalDateTime(year, month, day);
    if (!when)
        return std::nullopt;
    return when->toMSecsSinceEpoch();
}

} // namespace ombrisca::media
