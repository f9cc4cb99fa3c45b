/*
 * Checks how the display language is chosen from a stored preference and the system's list, and
 * how the process-wide Localization applies that choice. The first test works on plain values; the
 * second changes the shared instance and has to put its system list back to empty.
 */
#include "core/base/i18n.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <optional>

using namespace ombrisca;

TEST(Localization, DisplayLanguageResolution)
{
    // The system list is searched in order for a supported language, with Italian as the fallback.
    // A stored choice wins over the system, and an unsupported one does not fall through to it:
    // "fr" on an English system gives "it", not "en".
    const struct
    {
        const char *name;
        std::optional<QString> stored;
        QStringList system;
        const char *expected;
    } cases[] = {
        {"German only", std::nullopt, {"de-DE"}, "it"},
        {"German, then English", std::nullopt, {"de-DE", "en-US"}, "en"},
        {"English, then Italian", std::nullopt, {"en_GB", "it_IT"}, "en"},
        {"Italian system", std::nullopt, {"it-IT"}, "it"},
        {"nothing known", std::nullopt, {}, "it"},
        {"stored en on an Italian system", QStringLiteral("en"), {"it-IT"}, "en"},
        {"stored it on an English system", QStringLiteral("it"), {"en-US"}, "it"},
        {"stored fr", QStringLiteral("fr"), {"en-US"}, "it"},
        {"deprecated Hebrew code then English", std::nullopt, {"iw-IL", "EN"}, "en"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolveDisplayLanguage(c.stored, c.system), QString::fromLatin1(c.expected));
    }
    // Outdated codes are replaced by current ones and the region is dropped, after either a hyphen
    // or an underscore.
    EXPECT_EQ(canonicalLanguageCode(QStringLiteral("iw")), QStringLiteral("he"));
    EXPECT_EQ(canonicalLanguageCode(QStringLiteral("in_ID")), QStringLiteral("id"));
    EXPECT_EQ(canonicalLanguageCode(QStringLiteral("pt-BR")), QStringLiteral("pt"));
}

TEST(Localization, SettingTheLocaleSwitchesThePairsAtOnce)
{
    Localization &l10n = Localization::instance();
    l10n.setSystemLanguagesForTesting({QStringLiteral("de-DE")});
    // Attached after the system list is set, so the expected count of 2 covers just the two
    // setDisplayLocale calls below.
    QSignalSpy changed(&l10n, &Localization::changed);

    l10n.setDisplayLocale(QStringLiteral("en"));
    EXPECT_FALSE(AppLocalizations::current().isItalian());
    EXPECT_EQ(tr2("Chiudi", "Close"), QStringLiteral("Close"));
    // None follows the system again: German only gives Italian.
    l10n.setDisplayLocale(std::nullopt);
    EXPECT_TRUE(AppLocalizations::current().isItalian());
    EXPECT_EQ(&AppLocalizations::current(), &AppLocalizationsIt::instance());
    EXPECT_EQ(tr2("Chiudi", "Close"), QStringLiteral("Chiudi"));
    EXPECT_EQ(changed.count(), 2);

    // The instance outlives this test, so the German list must not reach later ones.
    l10n.setSystemLanguagesForTesting({});
}
