/*
 * Stores the day under the caller's key and skips the notification when that day is already there.
 */
#include "core/platform/daily_notification.h"

#include "core/base/db_prefs.h"
#include "core/platform/platform.h"

namespace ombrisca::platform {

QCoro::Task<> showDailyNotification(DbPrefs &prefs, QString dayKey, QString text)
{
    co_await showDailyNotification(prefs, std::move(dayKey), DbPrefs::today(), QStringLiteral("Ombrisca"),
                                   std::move(text));
}

QCoro::Task<bool> showDailyNotification(DbPrefs &prefs, QString dayKey, QString today, QString title, QString text)
{
    // Only equality counts, so any other stored value, even a later day, lets it show again.
    if (co_await prefs.getString(dayKey) == today)
        co_return false;
    co_await prefs.setString(dayKey, today);
    current().showNotification(title, text);
    co_return true;
}

} // namespace ombrisca::platform
