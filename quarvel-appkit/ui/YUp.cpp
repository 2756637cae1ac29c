/*
 * Flips a painter so that drawing code can count y upwards, converts points and rectangles to
 * match, and keeps a per-thread stack of painters. The scope objects undo in their destructors
 * what their constructors did, so they must end in reverse order of creation, and a CurrentPainter
 * on the thread that made it.
 */
#include "ui/YUp.hpp"

#include <QtGui/QPaintDevice>
#include <QtGui/QPaintEngine>
#include <QtGui/QPainter>

#include <vector>

namespace ui {

YUp::YUp(QPainter& painter, double height) : painter_(painter) {
    painter_.save();
    // Together these map y to height - y: with height 100, a point at y 30 lands at 70.
    painter_.translate(0, height);
    painter_.scale(1, -1);
}

YUp::~YUp() { painter_.restore(); }

QPointF toYDown(QPointF point, double height) { return {point.x(), height - point.y()}; }

QRectF toYDown(const QRectF& rect, double height) {
    // The y-up origin is the bottom edge, so the rectangle's own height comes off too: y 20 and
    // height 40 within 100 give a top of 40.
    return {rect.x(), height - rect.y() - rect.height(), rect.width(), rect.height()};
}

void drawTextLine(QPainter& painter, QPointF baselineOrigin, const QString& text, const QFont& font,
                  const QColor& color, double kern) {
    QFont f = font;
    if (kern != 0) f.setLetterSpacing(QFont::AbsoluteSpacing, kern);
    painter.save();
    painter.translate(baselineOrigin);
    // A second flip around the baseline cancels the outer one, which would otherwise mirror the
    // glyphs.
    painter.scale(1, -1);
    painter.setFont(f);
    painter.setPen(color);
    painter.drawText(QPointF(0, 0), text);
    painter.restore();
}

namespace {
std::vector<QPainter*>& painterStack() {
    thread_local std::vector<QPainter*> stack;
    return stack;
}
}  // namespace

CurrentPainter::CurrentPainter(QPainter& painter) { painterStack().push_back(&painter); }

CurrentPainter::~CurrentPainter() { painterStack().pop_back(); }

QPainter* CurrentPainter::get() {
    const auto& stack = painterStack();
    return stack.empty() ? nullptr : stack.back();
}

double backingScale(const QPainter& painter) {
    // The device the engine really paints on: a widget rendered into an image paints through a
    // redirection, where device() is still the widget.
    const QPaintEngine* engine = painter.paintEngine();
    const QPaintDevice* device = engine != nullptr && engine->paintDevice() != nullptr ? engine->paintDevice()
                                                                                        : painter.device();
    return device != nullptr ? device->devicePixelRatio() : 1.0;
}

}  // namespace ui
