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

} // namespace ombrisca::platform
