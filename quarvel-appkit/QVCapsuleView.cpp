/*
 * Shows one line of text in a rounded pill and asks layouts for a size that fits it. Draw type 1
 * outlines the pill, 2 fills it and any other value paints the widget red. The size hint and
 * paintEvent measure with the same font and kern, so the text fits the space requested for it.
 * Setters return early on an unchanged value; those that affect the text's extent also call
 * updateGeometry, while colour and draw type just repaint.
 */
#include "QVCapsuleView.hpp"

#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include <algorithm>
#include <cmath>

#include "QVAppKitAdditions.hpp"
#include "ui/Text.hpp"
#include "ui/YUp.hpp"

QVCapsuleView::QVCapsuleView(QWidget* parent) : QVCapsuleView(Defaults{}, parent) {}

QVCapsuleView::QVCapsuleView(const Defaults& defaults, QWidget* parent)
    : QWidget(parent),
      fontSize_(defaults.fontSize),
      color_(defaults.color),
      drawType_(defaults.drawType),
      fontName_(defaults.fontName) {}

void QVCapsuleView::setFontSize(double size) {
    if (size == fontSize_) return;
    fontSize_ = size;
    // Tells the parent layout to ask for the size hint again; a repaint alone would keep the old
    // size.
    updateGeometry();
    update();
}

void QVCapsuleView::setString(const std::optional<QString>& text) {
    if (text == string_) return;
    string_ = text;
    updateGeometry();
    update();
}

void QVCapsuleView::setColor(const std::optional<QColor>& color) {
    if (color == color_) return;
    color_ = color;
    update();
}

void QVCapsuleView::setDrawType(int type) {
    if (type == drawType_) return;
    drawType_ = type;
    update();
}

QFont QVCapsuleView::labelFont() const { return ui::specFont(fontName_, fontSize_, QFont::Normal); }

namespace {

struct Line {
    double width = 0;  // typographic width, the kern after the last glyph included
    double ascent = 0;
};

Line measure(const QFont& font, double kern, const QString& text) {
    QFont kerned = font;
    // Letter spacing adds the kern after each glyph, the last included, so callers subtract it
    // once to get the visible width.
    kerned.setLetterSpacing(QFont::AbsoluteSpacing, kern);
    const QFontMetricsF metrics(kerned);
    return {text.isEmpty() ? 0.0 : metrics.horizontalAdvance(text), metrics.ascent()};
}

}  // namespace

QSizeF QVCapsuleView::intrinsicContentSize() const {
    const Line line = measure(labelFont(), kern(), string_.value_or(QString()));
    // An ascent of 10 gives a padding of 14 in total, 7 on each side, and a height of 24. pad_ is
    // refreshed on each call, even though the method is const.
    pad_ = 1.4 * line.ascent;
    return {line.width - kern() + pad_, pad_ + line.ascent};
}

QSize QVCapsuleView::sizeHint() const {
    const QSizeF size = intrinsicContentSize();
    // Rounded up so that a fraction of a pixel is not cut off. The width can fall below 0 when the
    // kern exceeds text and padding, hence the floor.
    return {static_cast<int>(std::ceil(std::max(0.0, size.width()))), static_cast<int>(std::ceil(size.height()))};
}

QSize QVCapsuleView::minimumSizeHint() const { return sizeHint(); }

// Height 20 gives 0.6; height 10 would give 0.3 and is raised to 0.5; height 100 would give 3 and
// is held at 2.
double QVCapsuleView::lineWidthForHeight(double height) { return std::clamp(0.03 * height, 0.5, 2.0); }

QColor QVCapsuleView::textColorForFill(std::optional<QColor> fill) {
    double r = 0, g = 0, b = 0;
    const QColor nearBlack = QColor::fromRgbF(0.1f, 0.1f, 0.1f, 1.0f);
    if (!fill || !QVAppKitAdditions::SRGBGetRed(*fill, &r, &g, &b, nullptr)) return nearBlack;
    // Weighted by how bright each primary looks. Yellow reaches 0.886 and gets dark text; the
    // default purple, at about 0.21, gets white.
    const double luma = 0.299 * r + 0.587 * g + 0.114 * b;
    // "Above 0.8" as written: QColor's float components put grey 0.8 a hair over it. The margin is far
    // below one step of a 16-bit component.
    return luma > 0.8 + 1e-6 ? nearBlack : QColor::fromRgbF(1.0f, 1.0f, 1.0f, 1.0f);
}

void QVCapsuleView::paintEvent(QPaintEvent* /*event*/) {
    const double w = width(), h = height();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    ui::YUp up(painter, h);

    const QColor pillColor = color_.value_or(QColor::fromRgbF(0.5f, 0.0f, 0.5f, 1.0f));
    const double lineWidth = drawType_ == 1 ? lineWidthForHeight(h) : 0.0;
    // A stroke lies half on each side of its path, so the pill shrinks by half a line to keep the
    // outline inside the widget. At height 20 the line is 0.6 and the pill runs from 0.3 to 19.7.
    const QRectF pill = QRectF(0, 0, w, h).adjusted(lineWidth / 2, lineWidth / 2, -lineWidth / 2, -lineWidth / 2);
    const double radius = 0.25 * pill.height();
    QPainterPath path;
    path.addRoundedRect(pill, radius, radius);

    // The platform's default text colour where the label has none.
    QColor textColor = color_.value_or(QColor(Qt::black));
    if (drawType_ == 2) {
        painter.fillPath(path, pillColor);
        // On a filled pill the label's own colour would vanish, so the text contrasts with the
        // fill.
        textColor = textColorForFill(pillColor);
    } else if (drawType_ == 1) {
        QPen pen(pillColor, lineWidth);
        painter.strokePath(path, pen);
    } else {
        painter.fillRect(QRectF(0, 0, w, h), QColor(255, 0, 0));
    }

    const QString text = string_.value_or(QString());
    const QFont font = labelFont();
    const Line line = measure(font, kern(), text);
    // Without the trailing kern, so that the visible glyphs are centred.
    const double textWidth = line.width - kern();
    // The origin is the baseline's left end, in y-up units. A widget 66 x 24 with text 52 wide and
    // ascent 10 puts it at (7, 9), so the glyphs sit around the middle.
    const QPointF origin = textWidth > 0 ? QPointF((w - textWidth) / 2, h / 2 - 0.3 * line.ascent) : QPointF(0, 0);
    if (!text.isEmpty()) ui::drawTextLine(painter, origin, text, font, textColor, kern());
}
