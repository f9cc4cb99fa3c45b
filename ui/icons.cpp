/*
 * Loads the program's SVG icons from the resources and paints over their rendered pixmaps to tint
 * them or add a dot.
 */
#include "ui/icons.h"

#include <QPainter>
#include <QPixmap>

namespace ombrisca::ui {

QIcon appIcon(const QString &name)
{
    return QIcon(QStringLiteral(":/icons/%1.svg").arg(name));
}

QPixmap tintedIcon(const QString &name, const QColor &colour, int side)
{
    QPixmap pixmap = appIcon(name).pixmap(side, side);
    QPainter painter(&pixmap);
    // SourceIn keeps the fill only where the icon has opacity, so the colour takes the icon's
    // shape.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), colour);
    return pixmap;
}

QIcon withDot(const QIcon &icon, int size)
{
    QPixmap pixmap = icon.pixmap(size, size);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xff, 0x8c, 0x1a));
    // At size 22 the dot is 7.92 wide and starts at x = 14.08.
    const qreal dot = size * 0.36;
    painter.drawEllipse(QRectF(size - dot, 0, dot, dot));
    return QIcon(pixmap);
}

} // namespace ombrisca::ui
