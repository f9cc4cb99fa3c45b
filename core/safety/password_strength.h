#pragma once

#include <QString>

namespace ombrisca::safety {

// How well a password protects an archive: a score from 0 to 3, the label
// shown under the password field and its colour.
struct PasswordStrength
{
    enum class Colour { Red, Orange, Yellow, Green };
    int score = 0;
    QString label;
    Colour colour = Colour::Red;
};

// Decided in this order: empty; fewer than 6 characters; fewer than 8;
// fewer than 2 character classes; fewer than 3 classes or fewer than 10
// characters; otherwise strong. The classes are upper-case A-Z, lower-case
// a-z, digits 0-9 and any other character.
PasswordStrength passwordStrength(const QString &password);

// The weakest score that needs no second thought before an export.
inline constexpr int kAcceptedPasswordScore = 2;

} // namespace ombrisca::safety
