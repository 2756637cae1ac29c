#pragma once

// The rounded-rectangle outline and the tangent arc shared by the gradient view, the badge and the
// console's bubbles. Coordinates are y-up (origin bottom-left), as the drawing recipes give them;
// defined in QVGradientView.cpp.
#include <QtCore/QPointF>
#include <QtCore/QRectF>
#include <QtGui/QPainterPath>

// Corner bits of QVCreateRoundedRectPath, in y-up coordinates: drawn through ui::YUp, bit 1 is the
// visual top-left.
inline constexpr int kQVCornerTopLeft = 1;
inline constexpr int kQVCornerTopRight = 2;
inline constexpr int kQVCornerBottomRight = 4;
inline constexpr int kQVCornerBottomLeft = 8;

// The outline of rect (y-up) with the corners named by `corners` rounded by `radius`. The radius is
// limited by half the rectangle's LONGER side only, so a radius above half the shorter side overshoots
// that side; 0 or less (or no bits) gives the plain rectangle starting at (minX, minY). Used by the
// gradient view's clip and border and by the badge outline.
QPainterPath QVCreateRoundedRectPath(int corners, double radius, QRectF rect);

// The tangent arc: from the path's current point a line to where the arc of `radius` touches the line
// from the current point to p1, then the arc to where it touches the line from p1 to p2. Collinear
// points, or a radius of 0 or less, give a line to p1.
void QVPathAddArcToPoint(QPainterPath& path, QPointF p1, QPointF p2, double radius);
