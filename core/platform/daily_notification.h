#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace ombrisca {
class DbPrefs;
}

namespace ombrisca::platform {

// Shows a desktop notification at most once per calendar day for the setting
// `dayKey`, which remembers the day it was last shown.
QCoro::Task<> showDailyNotification(DbPrefs &prefs, QString dayKey, QString text);

// The same with its own title, for the day `today` ("YYYY-MM-DD", so callers
// with a clock of their own decide what today is); true when it was shown.
QCoro::Task<bool> showDailyNotification(DbPrefs &prefs, QString dayKey, QString today, QString title, QString text);

} // namespace ombrisca::platform
