/*
 * Loads the program's icons from its SVG resources and paints an attention dot onto a rendered
 * copy of one.
 */
#include "ui/icons.h"

#include <QPainter>
#include <QPixmap>

namespace ombrisca::ui {

QIcon appIcon(const QString &name)
{
    return QIcon(QStringLiteral(":/icons/%1.svg").arg(name));
}

QIcon withDot(const QIcon &icon, int size)
{
    QPixmap pixmap = icon.pixmap(size, size);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xff, 0x8c, 0x1a));
    // At size 22 the dot is 7.92 wide and starts at x 14.08, flush with the right edge.
    const qreal dot = size * 0.36;
    painter.drawEllipse(QRectF(size - dot, 0, dot, dot));
    return QIcon(pixmap);
}

} // namespace ombrisca::ui
