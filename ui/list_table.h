#pragma once

#include <QColor>
#include <QRect>
#include <QString>

class QPainter;
class QStyleOptionViewItem;
class QTableView;

namespace ombrisca::ui {

// The window's long lists as tables: whole rows selected one at a time, no
// editing, no grid, names elided in the middle, pixel scrolling, no
// horizontal scroll bar, the dark look, and fixed row heights so nothing is
// measured over all the rows. `nameColumn` takes the width left.
void setUpListTable(QTableView *table, int rowHeight, int iconSize, int nameColumn);

// A list row's name in `text` (elided in the middle) and, under it, a
// smaller second line in its own colour (elided at the end); the name alone,
// centred, when there is no second line.
void paintNameAndSecondLine(QPainter *painter, const QStyleOptionViewItem &option, const QRect &text,
                            const QString &name, const QColor &nameColour, const QString &second,
                            const QColor &secondColour);

} // namespace ombrisca::ui
