/*
 * Implements small independent widgets that keep their own state and repaint when a setter changes
 * what they show. The badge and the segmented control look up their named colours at each paint,
 * while the capsule and the status dot store the colour found when their type or style was set.
 * The text field rebuilds its content whenever its value or font changes. Only the segmented
 * control handles the mouse here: a press and a release on the same segment select it and then
 * emit the signal.
 */
#include "console/TWKSmallControls.hpp"

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QTextBlock>
#include <QtGui/QTextCursor>
#include <QtGui/QTextDocument>

#include <algorithm>
#include <cmath>

#include "QVGraphics.hpp"
#include "QVShadow.hpp"
#include "console/TWKGraphics.hpp"
#include "console/TWKPreMojaveDarkMode.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Text.hpp"
#include "ui/YUp.hpp"

namespace {
QColor named(const char* name) { return TWKGraphics::sharedGraphics()->platformColorNamed(name); }
}  // namespace

// ---- TWKIPv6View

TWKIPv6View::TWKIPv6View(QWidget* parent) : QWidget(parent) {}

void TWKIPv6View::setForegroundColor(const std::optional<QColor>& color) {
    foregroundColor_ = color;
    update();
}

void TWKIPv6View::setBadgeSize(unsigned size) {
    badgeSize_ = size;
    update();
}

// Works on the outline's size, one less than the badge each way, and keeps the radius at 3 or at
// half the shorter side if that is less. A 30 × 5 badge has a 29 × 4 outline: r starts at 3, but 4
// < 6 reduces it to 2.
double TWKIPv6View::badgeRadius(double width, double height) {
    const double w = width - 1;
    const double h = height - 1;
    double r = w < 6 ? w / 2 : 3;
    if (h < 2 * r) r = h / 2;
    return r;
}

void TWKIPv6View::drawBadgeInRect(QPainter& painter, QRectF rect, const QColor& color, unsigned size) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Inset by half a unit so that the 1-wide stroke stays inside rect. badgeRadius subtracts the
    // same 1 from each side; change both together.
    const QRectF outline(rect.x() + 0.5, rect.y() + 0.5, rect.width() - 1, rect.height() - 1);
    const double r = badgeRadius(rect.width(), rect.height());
    QPainterPath path;
    path.addRoundedRect(outline, r, r);
    painter.strokePath(path, QPen(color, 1));
    const QFont font = size == 1 ? TWKGraphics::appFontOfSize(9) : TWKGraphics::boldAppFontOfSize(10);
    // The painter is y-up, so these offsets count from the lower left corner of rect.
    const QPointF origin = size == 1 ? QPointF(rect.x() + 4, rect.y() + 3) : QPointF(rect.x() + 5, rect.y() + 5);
    ui::drawTextLine(painter, origin, ui::localized("IPv6"), font, color);
    painter.restore();
}

void TWKIPv6View::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    TWKPreMojaveDarkMode::Bracket bracket(this);
    // Flips the painter to the y-up coordinates drawBadgeInRect expects. Declared after the
    // painter, so it is destroyed first.
    ui::YUp up(painter, height());
    drawBadgeInRect(painter, QRectF(0, 0, width(), height()), foregroundColor_.value_or(named("label")), badgeSize_);
}

// ---- TWKCapsuleView

TWKCapsuleView::TWKCapsuleView(QWidget* parent)
    : QVCapsuleView(Defaults{9.0, std::nullopt, 1, QStringLiteral("Avenir Next Regular")}, parent) {
    // type_ starts at -1, so this call passes the equality test and really sets the colour and
    // text.
    setType(2);
}

void TWKCapsuleView::setType(int type) {
    if (type == type_) return;
    const char* text = nullptr;
    const char* colorName = nullptr;
    int drawType = 1;
    switch (type) {
        case 0: colorName = "clear"; break;
        case 1: text = "DEBUG"; colorName = "log-capsule-debug"; break;
        case 2: text = "NOTICE"; colorName = "log-capsule-notice"; break;
        case 3: text = "WARNING"; colorName = "log-capsule-warning"; drawType = 2; break;
        case 4: text = "ERROR"; colorName = "log-capsule-error"; drawType = 2; break;
        case 5: text = "OpenVPN"; colorName = "log-capsule-debug"; break;
        default:
            // Stored even though it is unexpected, so repeating the same value returns early and
            // logs only once. Colour and text stay those of the previous type.
            type_ = type;
            QVLog(8, "Unexpected value in setType: {}", type);
            return;
    }
    type_ = type;
    setColor(TWKGraphics::sharedGraphics()->platformColorNamed(colorName));
    // Type 0 leaves the draw type as it was; each type with a text sets it again.
    if (text == nullptr) {
        setString(std::nullopt);
        return;
    }
    setDrawType(drawType);
    setString(ui::localized(text));
}

// ---- TWKStatusIndicatorView

TWKStatusIndicatorView::TWKStatusIndicatorView(QWidget* parent) : QWidget(parent) {}

void TWKStatusIndicatorView::setIndicatorStyle(int style) {
    QVGraphics* graphics = QVGraphics::sharedGraphics();
    std::optional<QColor> outer;
    // The lowest colour bit wins: 10 (2 + 8) gives green, not red. 66 (64 + 2) gives a filled
    // green dot and 2 a green ring. 64 alone has no colour to fill with, so both colours end up
    // empty.
    if (style & 1) {
        outer = graphics->platformColorNamed("status-gray");
    } else if (style & 2) {
        outer = graphics->platformColorNamed("status-green");
    } else if (style & 4) {
        outer = graphics->platformColorNamed("status-yellow");
    } else if (style & 8) {
        outer = graphics->platformColorNamed("status-red");
    }
    setOuterColor(outer);
    setInnerColor((style & 64) != 0 ? outer : std::nullopt);
}

void TWKStatusIndicatorView::setOuterColor(const std::optional<QColor>& color) {
    outerColor_ = color;
    update();
}

void TWKStatusIndicatorView::setInnerColor(const std::optional<QColor>& color) {
    innerColor_ = color;
    update();
}

void TWKStatusIndicatorView::paintEvent(QPaintEvent*) {
    TWKPreMojaveDarkMode::Bracket bracket(this);
    // Drawn in a layer: the erased centre then shows what lies behind the view, not a hole in the window.
    QPainter widgetPainter(this);
    const qreal ratio = ui::backingScale(widgetPainter);
    // Sized in device pixels and rounded up, so a fractional scale doesn't cut off the edge. The
    // ratio set below lets the code that follows draw in widget coordinates.
    QImage layer(QSize(static_cast<int>(std::ceil(width() * ratio)), static_cast<int>(std::ceil(height() * ratio))),
                 QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(ratio);
    layer.fill(Qt::transparent);
    {
        // Lives only in this block, so painting on the layer has ended before the layer is drawn
        // into the widget.
        QPainter painter(&layer);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF outer = QRectF(rect()).adjusted(1, 1, -1, -1);
        // In a 12 × 12 view the outer circle is 10 across, the inset 1.5 and the centre 7.
        const double dx = 0.15 * outer.width();
        const double dy = 0.15 * outer.width();
        const QRectF inner = outer.adjusted(dx, dy, -dx, -dy);
        painter.setPen(Qt::NoPen);
        if (outerColor_) {
            painter.setBrush(*outerColor_);
            painter.drawEllipse(outer);
        }
        if (innerColor_) {
            painter.setBrush(*innerColor_);
        } else {
            // Clear mode erases whatever the brush covers. The black is never seen, but a brush is
            // needed for the ellipse to be filled at all.
            painter.setCompositionMode(QPainter::CompositionMode_Clear);
            painter.setBrush(Qt::black);
        }
        painter.drawEllipse(inner);
    }
    widgetPainter.drawImage(QPointF(0, 0), layer);
}

// ---- TWKTextField

TWKTextField::TWKTextField(QWidget* parent) : QLabel(parent) { ui::setPlainText(this, QString()); }

void TWKTextField::setStringValue(const QString& value) {
    value_ = value;
    apply();
}

void TWKTextField::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // The font's family decides which branch apply takes, and the rich text carries the font, so a
    // new font needs a rebuild. applying_ keeps a font change raised during apply from starting it
    // again.
    if (event->type() == QEvent::FontChange && !applying_) apply();
}

void TWKTextField::apply() {
    applying_ = true;
    if (font().family().contains(u"avenir", Qt::CaseInsensitive)) {
        // Replaces the stored value too, so stringValue then returns the space.
        if (value_.isEmpty()) value_ = QStringLiteral(" ");
        QTextDocument document;
        document.setDefaultFont(font());
        // Goes in as plain text, so a "<" in the value comes out of toHtml escaped and is shown as
        // a character, not read as a tag.
        document.setPlainText(value_);
        // True only when a text colour was set on this label itself. Otherwise no colour is
        // written into the HTML and the text keeps following the inherited palette.
        const bool ownColor =
            testAttribute(Qt::WA_SetPalette) && palette().isBrushSet(QPalette::Active, QPalette::WindowText);
        // Line height belongs to the block format, so each paragraph of a multi-line value needs
        // it set.
        for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
            QTextCursor cursor(block);
            QTextBlockFormat format = block.blockFormat();
            format.setLineHeight(73, QTextBlockFormat::ProportionalHeight);
            cursor.setBlockFormat(format);
        }
        if (ownColor) {
            QTextCursor all(&document);
            all.select(QTextCursor::Document);
            QTextCharFormat format;
            format.setForeground(palette().color(QPalette::Active, QPalette::WindowText));
            all.mergeCharFormat(format);
        }
        // Must be set explicitly, so that setText reads the HTML as such whatever format the label
        // had before.
        setTextFormat(Qt::RichText);
        setOpenExternalLinks(false);
        setTextInteractionFlags(textInteractionFlags() & ~Qt::LinksAccessibleByMouse & ~Qt::LinksAccessibleByKeyboard);
        setProperty("twkRichTextOk", true);
        setText(document.toHtml());
    } else {
        // An invalid QVariant removes the dynamic property, so the mark exists only while the rich
        // text branch is in use.
        setProperty("twkRichTextOk", QVariant());
        ui::setPlainText(this, value_);
    }
    applying_ = false;
}

// ---- TWKSegmentedControl

TWKSegmentedControl::TWKSegmentedControl(QWidget* parent) : QWidget(parent) {}

void TWKSegmentedControl::setSegmentCount(int count) {
    // Remaining segments keep their label and tag, new ones start empty with tag 0, and a negative
    // count gives none. A selection past the new end is cleared.
    segments_.resize(static_cast<size_t>(std::max(0, count)));
    if (selected_ >= count) selected_ = -1;
    update();
}

void TWKSegmentedControl::setLabel(int segment, const QString& label) {
    if (segment < 0 || segment >= segmentCount()) return;
    segments_[static_cast<size_t>(segment)].label = label;
    update();
}

QString TWKSegmentedControl::label(int segment) const {
    return segment >= 0 && segment < segmentCount() ? segments_[static_cast<size_t>(segment)].label : QString();
}

void TWKSegmentedControl::setTag(int segment, int tag) {
    if (segment >= 0 && segment < segmentCount()) segments_[static_cast<size_t>(segment)].tag = tag;
}

int TWKSegmentedControl::tag(int segment) const {
    return segment >= 0 && segment < segmentCount() ? segments_[static_cast<size_t>(segment)].tag : 0;
}

void TWKSegmentedControl::setSelectedSegment(int segment) {
    // An index out of range clears the selection. activated is not emitted here, so selecting from
    // code stays silent.
    selected_ = segment >= 0 && segment < segmentCount() ? segment : -1;
    update();
}

int TWKSegmentedControl::selectedTag() const { return selected_ >= 0 ? tag(selected_) : -1; }

QRectF TWKSegmentedControl::rectForSegment(int i, QSizeF size, int count) {
    if (count <= 0) return {};
    // A width of 90 with 3 segments gives segment 1 the span from 30 to 60.
    const double sw = size.width() / count;
    return {i * sw, 0, sw, size.height()};
}

QSize TWKSegmentedControl::sizeHint() const {
    const QFontMetrics metrics(TWKGraphics::boldAppFontOfSize(11));
    int widest = 0;
    for (const Segment& s : segments_) widest = std::max(widest, metrics.horizontalAdvance(s.label));
    // Segments are equally wide, so the widest label sets them all: 3 segments with a widest label
    // of 40 give 3 × 56 = 168. An empty control still asks for one segment's padding, 16.
    return {std::max(1, segmentCount()) * (widest + 16), 22};
}

int TWKSegmentedControl::segmentAt(QPointF point) const {
    for (int i = 0; i < segmentCount(); ++i) {
        // contains includes the edges, so a point on a shared border belongs to the left segment.
        if (rectForSegment(i, QSizeF(size()), segmentCount()).contains(point)) return i;
    }
    return -1;
}

void TWKSegmentedControl::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    pressed_ = segmentAt(event->position());
}

void TWKSegmentedControl::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const int segment = segmentAt(event->position());
    // Cleared before the test, so a release that selects nothing can't leave a press behind for
    // the next one.
    const int pressed = std::exchange(pressed_, -1);
    if (segment < 0 || segment != pressed) return;
    setSelectedSegment(segment);
    // Emitted after the selection is stored, so a slot already reads the new one. Clicking the
    // selected segment emits again.
    emit activated();
}

void TWKSegmentedControl::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    TWKPreMojaveDarkMode::Bracket bracket(this);
    const QFont font = TWKGraphics::boldAppFontOfSize(11);
    for (int i = 0; i < segmentCount(); ++i) {
        // Rounds outwards to whole pixels, so neighbouring frames may overlap by one: at width 100
        // with 3 segments, the middle one covers 33 to 67.
        const QRect frame = rectForSegment(i, QSizeF(size()), segmentCount()).toAlignedRect();
        const QColor color = named(i == selected_ ? "highlight" : "label");
        const QString text = segments_[static_cast<size_t>(i)].label;
        QVDrawWithShadow(painter, QPointF(0, -1), 0, QColor(Qt::black), [&](QPainter& p) {
            p.setFont(font);
            p.setPen(color);
            p.drawText(frame, Qt::AlignCenter | Qt::TextSingleLine, text);
        });
    }
}
