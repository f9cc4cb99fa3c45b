/*
 * Gives the program's list tables one common look and behaviour, and paints a row's text as one or
 * two lines. The painting relies on the fixed row height: it splits the given rectangle in half
 * and measures nothing but the text's width.
 */
#include "ui/list_table.h"

#include <QHeaderView>
#include <QPainter>
#include <QStyleOptionViewItem>
#include <QTableView>

namespace ombrisca::ui {

void setUpListTable(QTableView *table, int rowHeight, int iconSize, int nameColumn)
{
    table->setIconSize(QSize(iconSize, iconSize));
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setShowGrid(false);
    table->setWordWrap(false);
    table->setTextElideMode(Qt::ElideMiddle);
    // Without tracking, the table gets mouse moves only while a button is pressed.
    table->setMouseTracking(true);
    table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QHeaderView *rows = table->verticalHeader();
    rows->hide();
    rows->setSectionResizeMode(QHeaderView::Fixed);
    rows->setDefaultSectionSize(rowHeight);
    QHeaderView *columns = table->horizontalHeader();
    columns->setHighlightSections(false);
    columns->setSectionResizeMode(QHeaderView::Fixed);
    // Has to follow the call for all columns, which would overwrite it. The model must already be
    // set, so that the column exists.
    columns->setSectionResizeMode(nameColumn, QHeaderView::Stretch);
    table->setStyleSheet(QStringLiteral(
        "QTableView { background: #161821; alternate-background-color: #1c1f2b; border: none; "
        "selection-background-color: #2c3550; }"
        "QHeaderView::section { background: #161821; color: #9aa0b4; border: none; "
        "border-bottom: 1px solid #262a38; padding: 4px 6px; }"));
}

void paintNameAndSecondLine(QPainter *painter, const QStyleOptionViewItem &option, const QRect &text,
                            const QString &name, const QColor &nameColour, const QString &second,
                            const QColor &secondColour)
{
    // The pen and the font change below; the caller gets its painter back as it was.
    painter->save();
    painter->setPen(nameColour);
    const QFontMetrics metrics(option.font);
    // In a 40 pixel high rectangle the name sits at the bottom of the upper 20 pixels and the
    // second line starts 21 pixels down, so the two stay close together around the middle.
    const QRect first = second.isEmpty() ? text : text.adjusted(0, 0, 0, -text.height() / 2);
    painter->drawText(first, Qt::AlignLeft | (second.isEmpty() ? Qt::AlignVCenter : Qt::AlignBottom),
                      metrics.elidedText(name, Qt::ElideMiddle, text.width()));
    if (!second.isEmpty()) {
        QFont small = option.font;
        small.setPointSizeF(small.pointSizeF() * 0.85);
        painter->setFont(small);
        painter->setPen(secondColour);
        painter->drawText(text.adjusted(0, text.height() / 2 + 1, 0, 0), Qt::AlignLeft | Qt::AlignTop,
                          QFontMetrics(small).elidedText(second, Qt::ElideRight, text.width()));
    }
    painter->restore();
}

} // namespace ombrisca::ui
