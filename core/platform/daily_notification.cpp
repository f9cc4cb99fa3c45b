/*
 * Compares a stored day with today's to decide whether to notify.
 */
#include "core/platform/daily_notification.h"

#include "core/base/db_prefs.h"
#include "core/platform/platform.h"

namespace ombrisca::platform {

QCoro::Task<> showDailyNotification(DbPrefs &prefs, QString dayKey, QString text)
{
    const QString today = DbPrefs::today();
    if (co_await prefs.getString(dayKey) == today)
        co_return;
    // Stored first, so a stop before the notification skips the day instead of repeating it.
    co_await prefs.setString(dayKey, today);
    current().showNotification(QStringLiteral("Ombrisca"), text);
}

} // namespace ombrisca::platform
