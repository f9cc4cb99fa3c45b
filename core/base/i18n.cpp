/*
 * Settles the display language and publishes it as an atomic pointer to one of two static
 * variants. The setters store their input under g_mutex, then resolve() recomputes the language
 * and swaps g_current, and only then is changed() emitted. Text lookups read g_current without the
 * lock; before the first resolve they go through Localization::instance(), whose constructor fills
 * it.
 */
#include "core/base/i18n.h"

#include <QHash>
#include <QLocale>
#include <QRegularExpression>

#include <atomic>
#include <mutex>

namespace ombrisca {

namespace {

std::mutex g_mutex;
std::optional<QString> g_displayLocale;
QStringList g_systemOverride;
std::atomic<const AppLocalizations *> g_current{nullptr};

const AppLocalizations &variantFor(const QString &language)
{
    if (language == QLatin1String("en"))
        return AppLocalizationsEn::instance();
    return AppLocalizationsIt::instance();
}

// The caller holds g_mutex, which is not recursive and so must not be locked again here.
QStringList systemLanguagesLocked()
{
    if (!g_systemOverride.isEmpty())
        return g_systemOverride;
    return QLocale::system().uiLanguages();
}

} // namespace

bool AppLocalizations::isItalian() const
{
    // Comparing addresses is enough because the Italian variant is a single static object.
    return this == &AppLocalizationsIt::instance();
}

const AppLocalizations &AppLocalizations::current()
{
    if (const AppLocalizations *variant = g_current.load())
        return *variant;
    return Localization::instance().current();
}

const AppLocalizationsIt &AppLocalizationsIt::instance()
{
    static const AppLocalizationsIt variant;
    return variant;
}

const AppLocalizationsEn &AppLocalizationsEn::instance()
{
    static const AppLocalizationsEn variant;
    return variant;
}

QString canonicalLanguageCode(const QString &localeName)
{
    QString code = localeName.trimmed().toLower();
    // Cuts at the first separator: "en_gb.utf-8" becomes "en".
    const qsizetype cut = code.indexOf(QRegularExpression(QStringLiteral("[-_.@]")));
    if (cut >= 0)
        code.truncate(cut);
    static const QHash<QString, QString> kDeprecated = {
        {QStringLiteral("iw"), QStringLiteral("he")}, {QStringLiteral("in"), QStringLiteral("id")},
        {QStringLiteral("ji"), QStringLiteral("yi")}, {QStringLiteral("jw"), QStringLiteral("jv")},
        {QStringLiteral("mo"), QStringLiteral("ro")},
    };
    return kDeprecated.value(code, code);
}

QString resolveDisplayLanguage(const std::optional<QString> &displayLocale, const QStringList &systemLanguages)
{
    // A set locale replaces the system list rather than leading it: "fr" over a system in English
    // still gives "it".
    const QStringList candidates = displayLocale ? QStringList{*displayLocale} : systemLanguages;
    for (const QString &candidate : candidates) {
        const QString code = canonicalLanguageCode(candidate);
        if (code == QLatin1String("it") || code == QLatin1String("en"))
            return code;
    }
    return QStringLiteral("it");
}

Localization &Localization::instance()
{
    static Localization *localization = new Localization; // lives as long as the process
    return *localization;
}

Localization::Localization()
{
    resolve();
}

std::optional<QString> Localization::displayLocale() const
{
    std::lock_guard lock(g_mutex);
    return g_displayLocale;
}

void Localization::setDisplayLocale(const std::optional<QString> &locale)
{
    {
        std::lock_guard lock(g_mutex);
        // Blank text counts as no choice, so the system's languages decide again.
        g_displayLocale = (locale && !locale->trimmed().isEmpty()) ? locale : std::nullopt;
    }
    // The lock is released by now: resolve() takes the same mutex, and slots of changed() may call
    // displayLocale().
    resolve();
    Q_EMIT changed();
}

QStringList Localization::systemLanguages() const
{
    std::lock_guard lock(g_mutex);
    return systemLanguagesLocked();
}

void Localization::setSystemLanguagesForTesting(const QStringList &languages)
{
    {
        std::lock_guard lock(g_mutex);
        g_systemOverride = languages;
    }
    resolve();
    Q_EMIT changed();
}

const AppLocalizations &Localization::current() const
{
    if (const AppLocalizations *variant = g_current.load())
        return *variant;
    return AppLocalizationsIt::instance();
}

void Localization::resolve()
{
    QString language;
    {
        std::lock_guard lock(g_mutex);
        language = resolveDisplayLanguage(g_displayLocale, systemLanguagesLocked());
    }
    // Both variants are function statics, so a reader that loaded the old pointer can go on using
    // it.
    g_current.store(&variantFor(language));
}

QString currentLanguage()
{
    return AppLocalizations::current().localeName();
}

void setCurrentLanguage(const QString &code)
{
    // The code is not checked here: "fr" is stored as given and resolves to Italian.
    Localization::instance().setDisplayLocale(code.isEmpty() ? std::nullopt : std::optional<QString>(code));
}

} // namespace ombrisca
