#include "core/base/i18n.h"

#include <QLocale>

#include <mutex>

namespace ombrisca {

namespace {
std::mutex g_mutex;
QString g_language;
} // namespace

QString currentLanguage()
{
    std::lock_guard lock(g_mutex);
    if (g_language.isEmpty())
        return QLocale::system().language() == QLocale::Italian ? QStringLiteral("it") : QStringLiteral("en");
    return g_language;
}

void setCurrentLanguage(const QString &code)
{
    std::lock_guard lock(g_mutex);
    g_language = (code == QLatin1String("it")) ? QStringLiteral("it") : QStringLiteral("en");
}

} // namespace ombrisca
