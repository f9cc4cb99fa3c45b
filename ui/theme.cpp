/*
 * Gives the whole application one dark look: it installs the Fusion style, then a palette, then a
 * style sheet for the scroll bars, and keeps no state of its own.
 */
#include "ui/theme.h"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>

namespace ombrisca::ui {

namespace {
// The alpha values are shares of 255: 26 is 10 %, 97 is 38 % and 179 is 70 %. The minimum of 24 px
// keeps the thumb large enough to grab in a very long list.
const char *const kScrollBarStyle = R"(
QScrollBar:vertical, QScrollBar:horizontal {
    background: rgba(255, 255, 255, 26);
    border: 1px solid transparent;
    border-radius: 4px;
    margin: 0;
}
QScrollBar:vertical { width: 8px; }
QScrollBar:horizontal { height: 8px; }
QScrollBar::handle:vertical, QScrollBar::handle:horizontal {
    background: rgba(255, 255, 255, 97);
    border-radius: 4px;
}
QScrollBar::handle:vertical { min-height: 24px; }
QScrollBar::handle:horizontal { min-width: 24px; }
QScrollBar::handle:vertical:hover, QScrollBar::handle:horizontal:hover,
QScrollBar::handle:vertical:pressed, QScrollBar::handle:horizontal:pressed {
    background: rgba(255, 255, 255, 179);
}
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }
)";
} // namespace

void applyTheme(QApplication &app)
{
    // Fusion paints from the palette, where a native style may ignore parts of it. The application
    // takes ownership of the style object.
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette p;
    const QColor window(0x12, 0x16, 0x1c);
    const QColor base(0x1a, 0x20, 0x28);
    const QColor text(0xe6, 0xe9, 0xee);
    const QColor accent(0x4f, 0xc3, 0xf7);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, base);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Link, accent);
    p.setColor(QPalette::Highlight, accent);
    p.setColor(QPalette::HighlightedText, Qt::black);
    p.setColor(QPalette::PlaceholderText, QColor(0x8a, 0x93, 0xa0));
    // The calls without a group set the colour for the disabled state too, so these two must come
    // after them or they would be overwritten.
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x6b, 0x73, 0x7e));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x6b, 0x73, 0x7e));
    app.setPalette(p);
    app.setStyleSheet(QString::fromUtf8(kScrollBarStyle));
}

} // namespace ombrisca::ui
