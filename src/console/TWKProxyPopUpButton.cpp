/*
 * Paints a pop-up button whose look follows its selected item: the server stored in that item's
 * data decides whether a flag is drawn and where the title starts. paintEvent lays down gradient,
 * outline, chevrons, flag and title in that order and takes the title's place from titleRect. The
 * blue state only switches the outline, chevrons and title to the highlight colour.
 */
#include "console/TWKProxyPopUpButton.hpp"

#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QMenu>

#include <algorithm>

#include "console/TWKConsoleSeams.hpp"
#include "console/TWKGraphics.hpp"
#include "console/TWKPreMojaveDarkMode.hpp"

namespace {

// Null for no item, and also for an item whose data holds no server, because value() then returns
// an empty pointer.
TWKProxyServerPtr serverOf(const QAction* item) {
    return item != nullptr ? item->data().value<TWKProxyServerPtr>() : nullptr;
}

}  // namespace

TWKProxyPopUpButton::TWKProxyPopUpButton(QWidget* parent) : TWKPopUpButton(parent) {}

void TWKProxyPopUpButton::setBlue(bool blue) {
    if (blue == blue_) return;
    blue_ = blue;
    update();
}

QRectF TWKProxyPopUpButton::titleRect() const {
    // At 200 × 22 a server gives x0 = 30 and a width of 144, otherwise 14 and 160. The indent
    // depends on the server alone, so one without a country keeps the gap but shows no flag. A
    // narrow button can make the width negative, which paintEvent checks before drawing.
    const double x0 = serverOf(selectedItem()) ? height() + 8 : 14;
    return {x0, 1, width() - x0 - 26, 20};
}

// A pop-up button is a flipped view: the numbers below are y-down, as the widget painter's are.
void TWKProxyPopUpButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    TWKPreMojaveDarkMode::Bracket bracket(this);
    TWKGraphics* graphics = TWKGraphics::sharedGraphics();
    const QColor stroke = graphics->platformColorNamed(blue_ ? "highlight" : "switch-bezel-stroke");

    // The half-unit inset centres the 1-wide outline on a pixel row. At 200 × 22 the capsule runs
    // from 1.5 to 197.5 across, with a radius of 9.5.
    QRectF r = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
    r.setWidth(r.width() - 1);
    QPainterPath capsule;
    const double radius = std::min(r.width(), r.height()) / 2;
    capsule.addRoundedRect(r, radius, radius);
    painter.save();
    painter.setClipPath(capsule, Qt::IntersectClip);
    QLinearGradient gradient(QPointF(0, 0), QPointF(0, height()));
    gradient.setColorAt(0, graphics->platformColorNamed("controls-bg-grad-0"));
    gradient.setColorAt(1, graphics->platformColorNamed("controls-bg-grad-1"));
    painter.fillRect(QRectF(0, 0, width(), height()), gradient);
    // Drops the clip before stroking, or the outer half of the outline would be cut off.
    painter.restore();
    painter.strokePath(capsule, QPen(stroke, 1));

    // The chevrons hang from the capsule's right end: at 200 × 22 they span 180.5 to 188.5, clear
    // of the title, which ends at 174.
    const double a = r.right() - 9;
    const double m = r.center().y();
    QPainterPath chevrons;
    chevrons.moveTo(a - 8, m + 2);
    chevrons.lineTo(a - 4, m + 6);
    chevrons.lineTo(a, m + 2);
    chevrons.moveTo(a - 8, m - 2);
    chevrons.lineTo(a - 4, m - 6);
    chevrons.lineTo(a, m - 2);
    QPen chevronPen(stroke, 1);
    chevronPen.setCapStyle(Qt::FlatCap);
    painter.strokePath(chevrons, chevronPen);

    const TWKProxyServerPtr server = serverOf(selectedItem());
    if (server) {
        if (const TWKCountryPtr country = server->country()) {
            const double h = height();
            painter.save();
            graphics->roundFlagImageForCountry(country, QSizeF(h, h))
                .paint(&painter, QRect(0, 0, height(), height()));
            painter.restore();
        }
    }

    const QRectF title = titleRect();
    if (title.width() > 0) {
        painter.setFont(font());
        painter.setPen(graphics->platformColorNamed(blue_ ? "highlight" : "label"));
        const QString text = fontMetrics().elidedText(titleOfSelectedItem(), Qt::ElideRight,
                                                      static_cast<int>(title.width()));
        painter.drawText(title, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
    }
}
