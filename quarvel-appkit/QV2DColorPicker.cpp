/*
 * Draws a two-axis colour field with a round knob and turns left-button presses and drags into
 * knob positions. The field is computed pixel by pixel into a cached image at the first paint
 * after the axes, third component, knob size or widget size change; moving the knob just repaints,
 * so a drag reuses the image. Painting and mouse handling both take the field's rectangle from
 * pickerBounds, in y-up coordinates, so the knob lands where the pointer is. colorFor maps
 * fractions to a colour for the field's pixels and for the knob's fill, which keeps the two in
 * agreement.
 */
#include "QV2DColorPicker.hpp"

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "QVGraphics.hpp"
#include "QVShadow.hpp"
#include "platform/console.hpp"
#include "platform/defaults.hpp"
#include "ui/YUp.hpp"

namespace {

constexpr int kAxesMask = 0x1ffff;

// Whole pixels of a field fraction; an axis of one pixel sits at 0.
double fraction(int index, int count) { return count > 1 ? static_cast<double>(index) / (count - 1) : 0.0; }

// Clamped to 0..1; NaN reads as 0.
float unitComponent(double value) { return static_cast<float>(value >= 0 ? (value <= 1 ? value : 1) : 0); }

}  // namespace

QV2DColorPicker::QV2DColorPicker(QWidget* parent) : QWidget(parent) {}

QV2DColorPicker::~QV2DColorPicker() = default;

void QV2DColorPicker::setAxes(int axes) {
    // Higher bits are dropped before the switch in colorFor sees them: 0x20011 becomes 17.
    axes_ = axes & kAxesMask;
    invalidateImage();
    update();
}

void QV2DColorPicker::setThirdComponent(double value) {
    thirdComponent_ = value;
    invalidateImage();
    update();
}

void QV2DColorPicker::setPickerSize(double diameter) {
    pickerSize_ = diameter;
    // The diameter sets the field's inset, so the cached image would no longer have the field's
    // size.
    invalidateImage();
    update();
}

void QV2DColorPicker::setComps(QV2Components comps) {
    // The knob is not part of the cached image, so that stays. A position outside 0..1 moves the
    // knob off the field, while its fill takes the clamped colour.
    comps_ = comps;
    update();
}

void QV2DColorPicker::setComponentsChangedCB(std::function<void(double, double)> callback) {
    componentsChangedCB_ = std::move(callback);
}

QColor QV2DColorPicker::colorForComps(QV2Components comps) const { return colorFor(axes_, thirdComponent_, comps); }

QColor QV2DColorPicker::colorFor(int axes, double third, QV2Components comps) {
    // Device colours keep their components in 0..1 (QColor refuses others); hue 1 is the same red as 0.
    const float x = unitComponent(comps.compX);
    const float y = unitComponent(comps.compY);
    const float z = unitComponent(third);
    // For example 17 is 16 + 1: X is hue, Y saturation and the third component the brightness. 36
    // is 32 + 4: the third component is red, X green and Y blue.
    switch (axes) {
        case 17: return QColor::fromHsvF(x, y, z);
        case 18: return QColor::fromHsvF(x, z, y);
        case 20: return QColor::fromHsvF(z, x, y);
        case 33: return QColor::fromRgbF(x, y, z);
        case 34: return QColor::fromRgbF(x, z, y);
        case 36: return QColor::fromRgbF(z, x, y);
        default: return (axes & (16 | 32)) != 0 ? QColor(0, 0, 0) : QColor(255, 255, 255);
    }
}

QRectF QV2DColorPicker::pickerBounds(QSizeF viewSize, double pickerSize) {
    // A 100 x 60 view with a knob of 8 has an inset of 6 and gives a field of 88 x 48 at (6, 6). A
    // fractional inset rounds outwards: 5.5 gives 5 to 95 across. A view smaller than two insets
    // yields a negative size, which callers must test for.
    const double inset = pickerSize / 2 + 2;
    const double x0 = std::floor(inset);
    const double y0 = std::floor(inset);
    const double x1 = std::ceil(viewSize.width() - inset);
    const double y1 = std::ceil(viewSize.height() - inset);
    return {x0, y0, x1 - x0, y1 - y0};
}

QImage QV2DColorPicker::makeFieldImage(int width, int height, int axes, double third) {
    if (width < 1 || height < 1) return {};
    // This format stores bytes in R, G, B, A order on any processor, which the byte writes below
    // rely on.
    QImage image(width, height, QImage::Format_RGBA8888);
    if (image.isNull()) return image;
    image.fill(QColor(255, 255, 255, 255));
    for (int j = 0; j < height; ++j) {
        uint8_t* row = image.scanLine(j);
        // Rows count down while Y counts up: with three rows, Y is 1, 0.5 and 0.
        const double y = fraction(height - 1 - j, height);
        for (int i = 0; i < width; ++i) {
            const QColor c = colorFor(axes, third, {fraction(i, width), y});
            uint8_t* pixel = row + static_cast<ptrdiff_t>(i) * 4;
            // The cast truncates, so 0.5 becomes 127.
            pixel[0] = static_cast<uint8_t>(c.redF() * 255);
            pixel[1] = static_cast<uint8_t>(c.greenF() * 255);
            pixel[2] = static_cast<uint8_t>(c.blueF() * 255);
            pixel[3] = static_cast<uint8_t>(c.alphaF() * 255);
        }
    }
    return image;
}

void QV2DColorPicker::paintEvent(QPaintEvent*) {
    const QRectF field = pickerBounds(size(), pickerSize_);
    const bool hasField = field.width() >= 1 && field.height() >= 1;
    QPainter painter(this);
    if (hasField && fieldImage_.isNull()) {
        // Whole numbers after pickerBounds.
        fieldImage_ = makeFieldImage(static_cast<int>(field.width()), static_cast<int>(field.height()), axes_,
                                     thirdComponent_);
        if (fieldImage_.isNull()) {
            platform::console::log("Failure in QV2DColorPicker");
            // The cache is still null, so the next paint tries again.
            return;
        }
    }
    // Row 0 of the image is its top row: drawn in the plain painter so it stays upright.
    if (hasField) painter.drawImage(ui::toYDown(field, height()), fieldImage_);

    QVGraphics* graphics = QVGraphics::sharedGraphics();
    painter.setRenderHint(QPainter::Antialiasing);
    ui::YUp up(painter, height());
    if (hasField) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(graphics->CGColorFromHex("000000ff"), 1));
        // The field has whole coordinates, so a 1-wide pen centred half a unit outside fills
        // exactly the ring of pixels around it and covers none of the field.
        painter.drawRect(field.adjusted(-0.5, -0.5, 0.5, 0.5));
    }

    const QPointF centre(field.x() + comps_.compX * field.width(), field.y() + comps_.compY * field.height());
    const double radius = pickerSize_ / 2;
    const QColor fill = color();
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(graphics->CGColorFromHex("00000099"), 2));
    // Y points up here, so this dark ring sits one unit below the knob. It is drawn first, leaving
    // just its lower edge in view.
    painter.drawEllipse(centre - QPointF(0, 1), radius, radius);
    const QColor white = graphics->CGColorFromHex("ffffffff");
    QVDrawWithShadow(painter, QPointF(0, 0), 3, graphics->CGColorFromHex("00000099"), [&](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        // The fill goes before the outline, as it would otherwise cover the inner half of the
        // white ring.
        p.drawEllipse(centre, radius, radius);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(white, 2));
        p.drawEllipse(centre, radius, radius);
    });
}

void QV2DColorPicker::resizeEvent(QResizeEvent* event) {
    invalidateImage();
    QWidget::resizeEvent(event);
}

void QV2DColorPicker::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) processMouse(event->position());
}

void QV2DColorPicker::mouseMoveEvent(QMouseEvent* event) {
    // A move event has no button of its own; buttons() tells which ones are held.
    if ((event->buttons() & Qt::LeftButton) != 0) processMouse(event->position());
}

// The empty body leaves the event accepted, where QWidget's own handler would pass it on to the
// parent. Nothing remains to be reported, as presses and moves have done so.
void QV2DColorPicker::mouseReleaseEvent(QMouseEvent*) {}

void QV2DColorPicker::processMouse(QPointF position) {
    const QRectF field = pickerBounds(size(), pickerSize_);
    // No field, no fractions: nothing is reported.
    if (field.width() < 1 || field.height() < 1) return;
    const double yUp = height() - position.y();
    // A drag beyond the field holds the knob at the nearest edge. The size test above also keeps
    // these divisions away from zero.
    const double x = std::clamp((position.x() - field.x()) / field.width(), 0.0, 1.0);
    const double y = std::clamp((yUp - field.y()) / field.height(), 0.0, 1.0);
    setComps({x, y});
    if (legacySetSUD_) {
        platform::Defaults& defaults = platform::Defaults::standard();
        defaults.setDouble("viewHue", comps_.compX);
        defaults.setDouble("viewSat", comps_.compY);
    }
    // Comes last, so a callback that reads comps() or color() sees the new position. setComps
    // itself doesn't report, so the callback may call it without looping.
    if (componentsChangedCB_) componentsChangedCB_(comps_.compX, comps_.compY);
}
