/*
 * Draws push buttons and pop-up buttons in the console's own look, with the style number choosing
 * the bezel. A push button is painted as bezel, image and title, the last two placed by one shared
 * layout. A pop-up in style 1 is painted as capsule, chevrons and title with measures taken from
 * its control size, and in other styles it is left to its base class. Colours are fetched by name
 * during painting, so the dark-look bracket must be in the right state at each lookup.
 */
#include "console/TWKConsoleCells.hpp"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QMenu>
#include <QtWidgets/QStyleOptionButton>
#include <QtWidgets/QStyleOptionComboBox>

#include <algorithm>
#include <optional>

#include "QVAppKitAdditions.hpp"
#include "console/TWKGraphics.hpp"
#include "console/TWKPreMojaveDarkMode.hpp"
#include "console/TWKProxyPopUpButton.hpp"

namespace {

QColor named(const char* name) { return TWKGraphics::sharedGraphics()->platformColorNamed(name); }

// The radius is half the shorter side, which makes the ends full half circles: a 60 by 20
// rectangle gets radius 10.
QPainterPath capsulePath(const QRectF& rect) {
    QPainterPath path;
    const double r = std::min(rect.width(), rect.height()) / 2;
    path.addRoundedRect(rect, r, r);
    return path;
}

bool isAvenir(const QFont& font) { return font.family().contains(u"avenir", Qt::CaseInsensitive); }

constexpr double kDisabledAlpha = 0.4;

}  // namespace

// ---- TWKConsoleButton

TWKConsoleButton::TWKConsoleButton(QWidget* parent) : QPushButton(parent) {}

TWKConsoleButton::TWKConsoleButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {}

void TWKConsoleButton::setConsoleCellStyle(int style) {
    consoleCellStyle_ = style;
    update();
}

// Values other than 6 and 11 are ignored and the previous bezel style stays. Flatness reaches the
// painting through initStyleOption, so it shows only in console cell style 0.
void TWKConsoleButton::setBezelStyle(int bezelStyle) {
    if (bezelStyle != 6 && bezelStyle != 11) return;
    bezelStyle_ = bezelStyle;
    setFlat(bezelStyle == 6);
}

// Radius 8 unless the rectangle is too small for it: 100 by 30 gives 8, a height of 12 gives 6,
// and 10 by 30 gives 5 because two corners of 8 don't fit in the width.
double TWKConsoleButton::onboardingRadius(double width, double height) {
    double r = height < 16 ? height / 2 : 8;
    if (width < 2 * r) r = width / 2;
    return r;
}

QSize TWKConsoleButton::sizeHint() const { return QPushButton::sizeHint() + QSize(16, 0); }

QSize TWKConsoleButton::minimumSizeHint() const { return QPushButton::minimumSizeHint() + QSize(16, 0); }

// The push and the pop must stay paired around the three steps. drawBezel leaves early in several
// places, so the pop belongs here and not in the steps.
void TWKConsoleButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF frame(rect());
    TWKPreMojaveDarkMode::preMojavePushDarkMode(this);
    drawBezel(painter, frame);
    drawImage(painter, frame);
    drawTitle(painter, frame);
    TWKPreMojaveDarkMode::preMojavePopDarkMode(this);
}

void TWKConsoleButton::drawBezel(QPainter& painter, const QRectF& frame) {
    const bool pressed = isDown();
    switch (consoleCellStyle_) {
        case 0: {
            QStyleOptionButton option;
            initStyleOption(&option);
            // Draws the bevel alone. The complete button control would also draw icon and text,
            // which the next two steps draw themselves.
            style()->drawControl(QStyle::CE_PushButtonBevel, &option, &painter, this);
            return;
        }
        case 1: {
            painter.save();
            if (!isEnabled()) painter.setOpacity(kDisabledAlpha);
            // The half-unit inset keeps the 1-wide stroke inside the widget: the top line is
            // centred on 0.5 and covers 0 to 1.
            const QPainterPath path = capsulePath(frame.adjusted(0.5, 0.5, -0.5, -0.5));
            if (pressed) painter.fillPath(path, named("switch-bezel-down-fill"));
            painter.strokePath(path, QPen(named(pressed ? "controls-lit" : "switch-bezel-stroke"), 1));
            painter.restore();
            return;
        }
        case 2: {
            painter.save();
            if (!isEnabled()) painter.setOpacity(kDisabledAlpha);
            const QRectF r = frame.adjusted(0.5, 0.5, -0.5, -0.5);
            const double radius = onboardingRadius(r.width(), r.height());
            QPainterPath path;
            path.addRoundedRect(r, radius, radius);
            painter.fillPath(path, named(pressed ? "onboarding-bezel-down-fill" : "onboarding-bezel-fill"));
            painter.strokePath(path, QPen(named("onboarding-bezel-stroke"), 1));
            painter.restore();
            return;
        }
        // An unknown style gets no bezel, but its image and title are still drawn.
        default:
            return;
    }
}

// Centres icon, gap and text as one group. In a frame 100 wide, a 16-wide icon and 40 of text make
// 60 with the gap of 4, so the icon starts at 20 and the title at 40. Without an icon the title
// gets the whole frame and drawTitle centres it there.
void TWKConsoleButton::layoutContents(const QRectF& frame, QRectF* imageRect, QRectF* titleRect) const {
    const bool hasIcon = !icon().isNull();
    const bool hasText = !text().isEmpty();
    const QSizeF iconSize = hasIcon ? QSizeF(this->iconSize()) : QSizeF();
    const double textWidth = hasText ? fontMetrics().horizontalAdvance(text()) : 0;
    const double gap = hasIcon && hasText ? 4 : 0;
    const double total = iconSize.width() + gap + textWidth;
    const double left = frame.center().x() - total / 2;
    *imageRect = QRectF(left, frame.center().y() - iconSize.height() / 2, iconSize.width(), iconSize.height());
    *titleRect = hasIcon ? QRectF(left + iconSize.width() + gap, frame.top(), textWidth + 1, frame.height()) : frame;
}

// The bracket closes here, before the title, as the cell's image step does.
void TWKConsoleButton::drawImage(QPainter& painter, const QRectF& frame) {
    TWKPreMojaveDarkMode::preMojavePushDarkMode(this);
    if (!icon().isNull()) {
        QRectF imageRect;
        QRectF titleRect;
        layoutContents(frame, &imageRect, &titleRect);
        // The pixmap is requested at the target's pixel ratio so that it stays sharp on dense
        // screens, while imageRect remains in logical units.
        const qreal ratio = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : devicePixelRatioF();
        const QPixmap pixmap = icon().pixmap(iconSize(), ratio, isEnabled() ? QIcon::Normal : QIcon::Disabled);
        // An unset property reads as false, so an icon keeps its own colours unless the button was
        // marked.
        if (property("templateImage").toBool()) {
            const QColor tint = named(isDown() ? "label" : isEnabled() ? "secondaryLabel" : "quaternaryLabel");
            // The tint's alpha is taken out here and applied once as painter opacity below. A tint
            // with alpha 0.5 colours the image fully and then draws it at half strength.
            QColor opaque = tint;
            opaque.setAlpha(255);
            const QImage tinted = QVAppKitAdditions_NSImage::imageByTinting(pixmap.toImage(), opaque);
            painter.save();
            painter.setOpacity(painter.opacity() * tint.alphaF());
            painter.drawImage(imageRect, tinted);
            painter.restore();
        } else {
            painter.drawPixmap(imageRect, pixmap, QRectF(pixmap.rect()));
        }
    }
    TWKPreMojaveDarkMode::preMojavePopDarkMode(this);
}

void TWKConsoleButton::drawTitle(QPainter& painter, const QRectF& frame) {
    if (text().isEmpty()) return;
    QRectF imageRect;
    QRectF titleRect;
    layoutContents(frame, &imageRect, &titleRect);
    painter.save();
    // Titles in an Avenir font are drawn 2 units higher. The translation is undone by the restore
    // at the end.
    if (isAvenir(font())) painter.translate(0, -2);
    if (!isEnabled()) painter.setOpacity(kDisabledAlpha);
    painter.setFont(font());
    {
        // The image step has closed the dark bracket; the console's own bezel takes the title into the dark look.
        std::optional<TWKPreMojaveDarkMode::Bracket> dark;
        // The bracket has to cover only the colour lookup. The pen keeps the resolved colour, so
        // the text can be drawn after the bracket has closed.
        if (consoleCellStyle_ == 1) dark.emplace(this);
        painter.setPen(named(isDown() ? "controls-lit" : "controls"));
    }
    // With an icon the title's rectangle already starts behind it, so centring would upset the
    // group's layout.
    const int align = icon().isNull() ? Qt::AlignCenter : (Qt::AlignLeft | Qt::AlignVCenter);
    painter.drawText(titleRect, align | Qt::TextShowMnemonic | Qt::TextSingleLine, text());
    painter.restore();
}

// ---- TWKConsolePopUpButton

TWKConsolePopUpButton::TWKConsolePopUpButton(QWidget* parent) : TWKPopUpButton(parent) {}

void TWKConsolePopUpButton::setConsoleCellStyle(int style) {
    consoleCellStyle_ = style;
    update();
}

void TWKConsolePopUpButton::setBezelStyle(int bezelStyle) {
    if (bezelStyle != 6 && bezelStyle != 11) return;
    bezelStyle_ = bezelStyle;
}

void TWKConsolePopUpButton::setControlSize(TWKControlSize size) {
    controlSize_ = size;
    // The size hints depend on the control size, so the layout must ask for them again, not just
    // repaint.
    updateGeometry();
    update();
}

// Regular has its own measures; Small, Mini and Large share the second row.
TWKConsolePopUpButton::ConsoleMetrics TWKConsolePopUpButton::consoleMetricsFor(TWKControlSize size) {
    if (size == TWKControlSize::Regular) return {1.0, 2.0, 8, 4, 2.0, 9};
    return {0.5, 1.0, 6, 3, 1.5, 6};
}

namespace {
// Extra width added to the base class's hints: a hint of 80 becomes 96 for Regular and 86 for
// Small. Large adds nothing.
int widening(TWKControlSize size) {
    switch (size) {
        case TWKControlSize::Regular: return 16;
        case TWKControlSize::Small: return 6;
        case TWKControlSize::Mini: return 4;
        case TWKControlSize::Large: return 0;
    }
    return 0;
}
}  // namespace

QSize TWKConsolePopUpButton::sizeHint() const { return TWKPopUpButton::sizeHint() + QSize(widening(controlSize_), 0); }

QSize TWKConsolePopUpButton::minimumSizeHint() const {
    return TWKPopUpButton::minimumSizeHint() + QSize(widening(controlSize_), 0);
}

// Asks the platform style for the text field of an equivalent combo box, so the title's place
// follows the style although the bezel is custom.
QRectF TWKConsolePopUpButton::titleFrame() const {
    QStyleOptionComboBox option;
    initComboOption(option);
    return QRectF(style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this));
}

void TWKConsolePopUpButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    TWKPreMojaveDarkMode::Bracket bracket(this);
    if (consoleCellStyle_ != 1) {
        paintPlatform(painter, true);
        return;
    }
    const ConsoleMetrics k = consoleMetricsFor(controlSize_);
    // An open menu counts as pressed too, so the capsule stays filled for as long as the menu is
    // visible.
    const bool pressed = isDown() || menu()->isVisible();
    const double opacity = isEnabled() ? 1.0 : kDisabledAlpha;

    // Bezel.
    painter.save();
    painter.setOpacity(opacity);
    const QPainterPath capsule = capsulePath(QRectF(rect()).adjusted(k.bezelInset, k.bezelInset, -k.bezelInset,
                                                                      -k.bezelInset));
    if (pressed) painter.fillPath(capsule, named("switch-bezel-down-fill"));
    painter.strokePath(capsule, QPen(named("switch-bezel-stroke"), k.lineWidth));
    painter.restore();

    // Chevrons.
    QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
    // In a widget 100 wide the inset gives a right edge of 99 and this moves it to 98, from which
    // the chevrons' inset is measured.
    r.setWidth(r.width() - 1);
    const double x0 = r.right() - k.chevronRightInset;
    const double y0 = r.center().y();
    QPainterPath chevrons;
    // The first three points form the lower chevron, pointing down. The next three mirror it about
    // the vertical centre and point up.
    chevrons.moveTo(x0 - k.chevronWidth, y0 + k.chevronGap);
    chevrons.lineTo(x0 - k.chevronWidth / 2, y0 + k.chevronGap + k.chevronHeight);
    chevrons.lineTo(x0, y0 + k.chevronGap);
    chevrons.moveTo(x0 - k.chevronWidth, y0 - k.chevronGap);
    chevrons.lineTo(x0 - k.chevronWidth / 2, y0 - k.chevronGap - k.chevronHeight);
    chevrons.lineTo(x0, y0 - k.chevronGap);
    // Null for a pop-up that isn't a TWKProxyPopUpButton. Such a button keeps the normal stroke
    // colour, as does a proxy pop-up that isn't blue.
    const auto* proxy = dynamic_cast<const TWKProxyPopUpButton*>(static_cast<const TWKPopUpButton*>(this));
    const QColor chevronColor = named(proxy != nullptr && proxy->blue() ? "highlight" : "switch-bezel-stroke");
    painter.save();
    painter.setOpacity(opacity);
    QPen chevronPen(chevronColor, k.lineWidth);
    chevronPen.setCapStyle(Qt::FlatCap);
    painter.strokePath(chevrons, chevronPen);
    painter.restore();

    // Title.
    const QString title = titleOfSelectedItem();
    if (!title.isEmpty()) {
        painter.save();
        // Shifts the text only. The elision below still uses the unshifted field's width.
        if (controlSize_ == TWKControlSize::Regular || controlSize_ == TWKControlSize::Small) painter.translate(4, 0);
        painter.setOpacity(opacity);
        painter.setFont(font());
        painter.setPen(named("switch-bezel-stroke"));
        const QRectF frame = titleFrame();
        painter.drawText(frame, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         fontMetrics().elidedText(title, Qt::ElideRight, static_cast<int>(frame.width())));
        painter.restore();
    }
}
