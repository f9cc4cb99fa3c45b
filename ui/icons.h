#pragma once

#include <QIcon>
#include <QString>

namespace ombrisca::ui {

// One of the program's own icons (assets/icons/<name>.svg).
QIcon appIcon(const QString &name);
// The icon with a small orange dot in its top right corner: something there
// wants attention.
QIcon withDot(const QIcon &icon, int size = 22);

} // namespace ombrisca::ui
