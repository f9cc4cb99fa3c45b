/*
 * Draws an arc that a timer turns by 12 degrees every 40 ms while the widget is shown, a full turn
 * in 1.2 seconds.
 */
#include "ui/spinner.h"

#include <QPainter>

namespace ombrisca::ui {

Spinner::Spinner(int size, QWidget *parent) : QWidget(parent)
{
    setFixedSize(size, size);
    m_timer.setInterval(40);
    connect(&m_timer, &QTimer::timeout, this, [this]() {
        m_angle = (m_angle + 12) % 360;
        update();
    });
}

void Spinner::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(QColor(0x7b, 0x8c, 0xde), width() / 9.0, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    const qreal margin = pen.widthF();
    // Angles count in sixteenths of a degree, counter-clockwise, so the minus makes the arc turn
    // clockwise; 270 * 16 leaves a quarter open.
    painter.drawArc(QRectF(margin, margin, width() - 2 * margin, height() - 2 * margin), -m_angle * 16, 270 * 16);
}

void Spinner::showEvent(QShowEvent *)
{
    m_timer.start();
}

void Spinner::hideEvent(QHideEvent *)
{
    m_timer.stop();
}

} // namespace ombrisca::ui
