/*
 * Grades a password by length first and by its mix of characters second, returning at the first
 * rule that matches.
 */
#include "core/safety/password_strength.h"

namespace ombrisca::safety {

PasswordStrength passwordStrength(const QString &password)
{
    using Colour = PasswordStrength::Colour;
    const QString weak = QStringLiteral("Debole — aggiungi cifre, maiuscole o simboli");
    if (password.isEmpty())
        return {0, QStringLiteral("Nessuna protezione — il file sarà leggibile da chiunque"), Colour::Red};
    if (password.size() < 6)
        return {0, QStringLiteral("Troppo corta (min. 8 caratteri)"), Colour::Red};
    if (password.size() < 8)
        return {1, weak, Colour::Orange};
    bool upper = false;
    bool lower = false;
    bool digit = false;
    bool other = false;
    // Both this loop and size() work on UTF-16 units: "è" counts as other, and an emoji stored as
    // a surrogate pair adds two to the length.
    for (const QChar ch : password) {
        const char16_t c = ch.unicode();
        if (c >= u'A' && c <= u'Z')
            upper = true;
        else if (c >= u'a' && c <= u'z')
            lower = true;
        else if (c >= u'0' && c <= u'9')
            digit = true;
        else
            other = true;
    }
    const int classes = int(upper) + int(lower) + int(digit) + int(other);
    if (classes < 2)
        return {1, weak, Colour::Orange};
    // "Abcdef12" mixes three classes but has 8 characters, so it scores 2; "Abcdefgh12", with 10,
    // goes on to 3.
    if (classes < 3 || password.size() < 10)
        return {2, QStringLiteral("Sufficiente"), Colour::Yellow};
    return {3, QStringLiteral("Robusta ✓"), Colour::Green};
}

} // namespace ombrisca::safety
