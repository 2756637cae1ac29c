#pragma once

// A drop shadow for anything a painter can draw: "set a shadow, then fill".
#include <QtCore/QPointF>
#include <QtGui/QColor>

#include <functional>

class QPainter;

// Draws the shadow of `draw`, then runs `draw` on the painter itself.
//
// The shadow is the alpha of what `draw` paints, rendered into a transparent image over the painter's clip
// bounds (the whole device without a clip) with the painter's device transform, blurred by a Gaussian of
// standard deviation blur / 2, tinted with `color` (its alpha multiplies) and composited under the drawing,
// moved by `offset`.
//
// `offset` and `blur` are in points and scaled by ui::backingScale(painter). The offset's y is visual and
// points up: (0, 2) moves the shadow two points up the screen whatever the painter's orientation (y-up or
// y-down). A blur of 0 gives a hard shadow. `draw` is called twice, first on a painter of the shadow image
// (same render hints, same transform), so it must draw only through the painter it is given.
void QVDrawWithShadow(QPainter& painter, QPointF offset, double blur, const QColor& color,
                      const std::function<void(QPainter&)>& draw);
