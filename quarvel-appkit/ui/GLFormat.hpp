#pragma once

#include <QtGui/QSurfaceFormat>

namespace ui {

// OpenGL 3.3 core, 4 samples, depth 24, swap interval 0. Set as the default before the QApplication.
QSurfaceFormat defaultSurfaceFormat();

}  // namespace ui
