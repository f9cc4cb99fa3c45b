#pragma once

class QApplication;

namespace ombrisca::ui {

// The program's dark look: Fusion with a dark palette and thin, always
// visible scroll bars (8 px, radius 4, white thumb at 38 % — 70 % while
// hovered or dragged — over a white track at 10 %).
void applyTheme(QApplication &app);

} // namespace ombrisca::ui
