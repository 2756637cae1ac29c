#pragma once

// Drawing recipes use y-up numbers (origin bottom-left) unchanged: a YUp scope flips the painter.
#include <QtCore/QPointF>
#include <QtCore/QRectF>
#include <QtCore/QString>
#include <QtGui/QColor>
#include <QtGui/QFont>

class QPainter;

namespace ui {

// Makes the painter y-up over a device of the given logical height for its scope.
class YUp {
public:
    YUp(QPainter& painter, double height);
    ~YUp();
    YUp(const YUp&) = delete;
    YUp& operator=(const YUp&) = delete;

private:
    QPainter& painter_;
};

QPointF toYDown(QPointF point, double height);
QRectF toYDown(const QRectF& rect, double height);

// One line of text in a y-up painter, upright, its baseline starting at baselineOrigin. kern is extra
// spacing in pixels between characters.
void drawTextLine(QPainter& painter, QPointF baselineOrigin, const QString& text, const QFont& font,
                  const QColor& color, double kern = 0);

// The current graphics context: a per-thread stack of painters.
class CurrentPainter {
public:
    explicit CurrentPainter(QPainter& painter);
    ~CurrentPainter();
    CurrentPainter(const CurrentPainter&) = delete;
    CurrentPainter& operator=(const CurrentPainter&) = delete;

    // The innermost painter of this thread, or null.
    static QPainter* get();
};

// Device pixels per logical pixel of the device the painter paints on (not of any widget).
double backingScale(const QPainter& painter);

}  // namespace ui
