#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace ombrisca::ui {

// One of the program's own icons (assets/icons/<name>.svg).
QIcon appIcon(const QString &name);
// One of the program's own icons drawn in one colour, `side` pixels.
QPixmap tintedIcon(const QString &name, const QColor &colour, int side);
// The icon with a small orange dot in its top right corner: something there
// wants attention.
QIcon withDot(const QIcon &icon, int size = 22);

} // namespace ombrisca::ui
