#pragma once

#include <QString>

// Every user-facing text is an Italian/English pair chosen at run time, kept
// next to the code that shows it so the exact texts stay searchable:
//
//     showMessage(tr2("Log copiato sul Desktop: %1", "Log copied to Desktop: %1").arg(name));
//
// Log lines are Italian and do not go through here.

namespace ombrisca {

// "it" or "en". Until a language is chosen, the system's: Italian when the
// system language is Italian, English otherwise.
QString currentLanguage();
void setCurrentLanguage(const QString &code);

inline QString tr2(const char *italian, const char *english)
{
    return QString::fromUtf8(currentLanguage() == QLatin1String("it") ? italian : english);
}

} // namespace ombrisca
