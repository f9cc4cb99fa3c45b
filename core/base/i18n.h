#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

// Every user-facing text is an Italian/English pair chosen at run time, kept
// next to the code that shows it so the exact texts stay searchable:
//
//     showMessage(tr2("Log copiato sul Desktop: %1", "Log copied to Desktop: %1").arg(name));
//
// Texts that exist only in Italian are written once. Log lines are Italian
// and do not go through here.

namespace ombrisca {

// The display language of the interface: Italian (the program's first
// language) or English. The program asks only whether it is the Italian one.
class AppLocalizations
{
public:
    virtual ~AppLocalizations() = default;
    virtual QString localeName() const = 0;
    bool isItalian() const;

    // The variant the interface speaks now.
    static const AppLocalizations &current();
};

class AppLocalizationsIt final : public AppLocalizations
{
public:
    QString localeName() const override { return QStringLiteral("it"); }
    static const AppLocalizationsIt &instance();
};

class AppLocalizationsEn final : public AppLocalizations
{
public:
    QString localeName() const override { return QStringLiteral("en"); }
    static const AppLocalizationsEn &instance();
};

// The language code of a locale name ("pt-BR" → "pt", "en_GB" → "en"), in
// lower case, with the deprecated codes replaced by their current ones
// ("iw" → "he", "in" → "id", "ji" → "yi", "jw" → "jv", "mo" → "ro").
QString canonicalLanguageCode(const QString &localeName);

// "it" or "en": the display locale when one is set, otherwise the system's
// preferred languages in their order; the first candidate whose language is
// Italian or English decides, and Italian when none does.
QString resolveDisplayLanguage(const std::optional<QString> &displayLocale, const QStringList &systemLanguages);

// The application's display locale (none = follow the system) and the
// language it gives. Process-wide; changed on the main thread, read anywhere.
class Localization : public QObject
{
    Q_OBJECT
public:
    static Localization &instance();

    std::optional<QString> displayLocale() const;
    // Sets the display locale (none follows the system) and tells the
    // interface to rebuild its texts at once.
    void setDisplayLocale(const std::optional<QString> &locale);

    // The system's preferred languages, most preferred first.
    QStringList systemLanguages() const;
    // Replaces the system's answer (tests); an empty list restores it.
    void setSystemLanguagesForTesting(const QStringList &languages);

    const AppLocalizations &current() const;

Q_SIGNALS:
    // The display language may have changed: paired texts must be shown again.
    void changed();

private:
    Localization();
    void resolve();
};

// "it" or "en": the current display language.
QString currentLanguage();
// Forces the display locale to a language code (none when empty).
void setCurrentLanguage(const QString &code);

inline QString tr2(const char *italian, const char *english)
{
    return QString::fromUtf8(AppLocalizations::current().isItalian() ? italian : english);
}

} // namespace ombrisca
