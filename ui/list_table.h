#pragma once

class QTableView;

namespace ombrisca::ui {

// The window's long lists as tables: whole rows selected one at a time, no
// editing, no grid, names elided in the middle, pixel scrolling, no
// horizontal scroll bar, the dark look, and fixed row heights so nothing is
// measured over all the rows. `nameColumn` takes the width left.
void setUpListTable(QTableView *table, int rowHeight, int iconSize, int nameColumn);

} // namespace ombrisca::ui
