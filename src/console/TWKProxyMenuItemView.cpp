/*
 * Paints and runs the custom rows of a pop-up menu: a row that can be chosen and a titled
 * separator. Both draw from the QAction they stand for, reading its title, data, checked and
 * enabled states at each paint. The row widget receives the mouse and keys itself, so it must make
 * its action active on entry, close the menus and trigger the action on release or Space. A
 * release counts only once the row has been armed by a press on it or by a drag since it was
 * shown.
 */
#include "console/TWKProxyMenuItemView.hpp"

#include <QtGui/QCursor>
#include <QtGui/QFontMetricsF>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>

#include <cmath>
#include <utility>

#include "console/TWKConsoleSeams.hpp"
#include "console/TWKGraphics.hpp"
#include "console/TWKPopUpButton.hpp"
#include "console/TWKPreMojaveDarkMode.hpp"
#include "core/TWKTypes.hpp"
#include "quarvel/QVEasingGeometry.hpp"
#include "ui/Text.hpp"
#include "ui/YUp.hpp"

namespace {

QColor named(const char* name) { return TWKGraphics::sharedGraphics()->platformColorNamed(name); }

// The dark look is judged by the console's view because a row lives in a separate pop-up window. A
// null result leaves the bracket without effect.
QWidget* consoleView() {
    return TWKConsoleAppServices::hasShared() ? TWKConsoleAppServices::shared().consoleContentView() : nullptr;
}

QFont rowFont(QFont font) {
    // Subpixel smoothing needs an opaque background, and the badge text is drawn on a transparent
    // layer.
    font.setStyleStrategy(QFont::NoSubpixelAntialias);
    return font;
}

enum class Badge { None, Filled, Outlined };

// Bit 1 wins over the others: 9 gives a filled badge, 8, 16 or 24 an outlined one, and 2 none.
Badge badgeFor(const TWKProxyServerPtr& server) {
    if (!server) return Badge::None;
    const int32_t bits = server->IPv6Support();
    if (bits & 1) return Badge::Filled;
    if (bits & (8 | 16)) return Badge::Outlined;
    return Badge::None;
}

}  // namespace

// ---- TWKProxyMenuItemView

TWKProxyMenuItemView::TWKProxyMenuItemView(QAction* action, int height) : action_(action) {
    setFixedSize(280, height);
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
}

// The menu is found through the parent, so it is null until the row has been placed in one.
QMenu* TWKProxyMenuItemView::menu() const { return qobject_cast<QMenu*>(parentWidget()); }

bool TWKProxyMenuItemView::isHighlighted() const {
    const QMenu* m = menu();
    // The menu's active action is the one source of the highlight, so mouse and arrow keys cannot
    // light two rows.
    return m != nullptr && action_ != nullptr && m->activeAction() == action_;
}

void TWKProxyMenuItemView::sendAction() {
    // Closing the menus or triggering the action may delete the action or this row, so both are
    // held by guarded pointers and tested again before use.
    QPointer<QAction> action = action_;
    QPointer<TWKProxyMenuItemView> self(this);
    // Close the whole chain of pop-ups, as choosing a platform row does.
    for (QWidget* popup = QApplication::activePopupWidget(); popup != nullptr;) {
        popup->close();
        QWidget* next = QApplication::activePopupWidget();
        // A pop-up that stays active after close() would otherwise keep this loop running for
        // ever.
        if (next == popup) break;
        popup = next;
    }
    if (QMenu* m = menu()) m->hide();
    if (action && action->isEnabled()) action->trigger();
    if (self) update();
}

bool TWKProxyMenuItemView::event(QEvent* event) {
    if (event->type() == QEvent::Show) {
        armed_ = false;
        // The cursor's place at opening is the origin from which mouseMoveEvent() measures a drag.
        shownAt_ = QCursor::pos();
    }
    if (event->type() == QEvent::Show || event->type() == QEvent::ParentChange) {
        QMenu* m = menu();
        // Remembering the connected menu keeps one connection for it; without this each showing
        // would add another. The repaint removes the highlight from a row when a different one
        // becomes active.
        if (m != nullptr && hoverConnected_ != m) {
            hoverConnected_ = m;
            connect(m, &QMenu::hovered, this, [this] { update(); });
        }
    }
    return QWidget::event(event);
}

void TWKProxyMenuItemView::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    // A disabled row is never made active, so it leaves the current highlight where it was.
    if (QMenu* m = menu(); m != nullptr && action_ != nullptr && action_->isEnabled()) m->setActiveAction(action_);
    update();
}

void TWKProxyMenuItemView::mousePressEvent(QMouseEvent* event) {
    armed_ = true;
    QWidget::mousePressEvent(event);
}

void TWKProxyMenuItemView::mouseMoveEvent(QMouseEvent* event) {
    const QPoint moved = event->globalPosition().toPoint() - shownAt_;
    // The menu can open with a row under the cursor while the button is still held, and that first
    // release must not choose it. The distance is the sum of both axes, so 6 across and 4 down
    // counts as 10.
    if ((event->buttons() & Qt::LeftButton) && moved.manhattanLength() >= QApplication::startDragDistance()) {
        armed_ = true;
    }
    QWidget::mouseMoveEvent(event);
}

void TWKProxyMenuItemView::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    // Reads and clears the flag in one step, so one arming allows one choice.
    if (!std::exchange(armed_, false)) return;
    sendAction();
}

void TWKProxyMenuItemView::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Space:
            event->accept();
            sendAction();
            return;
        // Left to the menu: it moves, closes and triggers the active row.
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Left:
        case Qt::Key_Right:
        case Qt::Key_Home:
        case Qt::Key_End:
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_Escape:
            // An ignored key event passes on to the parent widget, which is the menu.
            event->ignore();
            return;
        default:
            // Typing does nothing.
            event->accept();
            return;
    }
}

void TWKProxyMenuItemView::paintEvent(QPaintEvent*) {
    QWidget* console = consoleView();
    TWKPreMojaveDarkMode::Bracket bracket(console);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const double w = width();
    const double h = height();
    ui::YUp up(painter, h);
    TWKGraphics* graphics = TWKGraphics::sharedGraphics();

    const TWKProxyServerPtr server = action_ ? action_->data().value<TWKProxyServerPtr>() : nullptr;
    const Badge badge = badgeFor(server);
    const bool kez = server && server->proxyType() == TWKProxyTypeKez;
    QString title;
    if (server) {
        // Server rows show their name in capitals; other rows show their title as written.
        title = QString::fromStdString(server->displayName().value_or("")).toUpper();
    } else if (action_) {
        title = TWKPopUpButton::itemTitle(action_);
    }

    const bool enabled = action_ && action_->isEnabled();
    const QPalette& palette = this->palette();
    std::optional<QColor> background;
    QColor text;
    // An enabled row without the highlight gets no background and shows the menu behind it, while
    // a disabled row is filled with the window colour.
    if (enabled && isHighlighted()) {
        background = palette.color(QPalette::Active, QPalette::Highlight);
        text = palette.color(QPalette::Active, QPalette::HighlightedText);
    } else if (enabled) {
        text = named("label");
    } else {
        background = palette.color(QPalette::Active, QPalette::Window);
        text = palette.color(QPalette::Disabled, QPalette::WindowText);
    }
    if (background) painter.fillRect(QRectF(0, 0, w, h), *background);

    // A checked row has a bar 3 wide at the left edge and a dot 7 across near the right, from x =
    // 264 to 271 in a row 280 wide.
    if (action_ && action_->isChecked()) {
        const QColor mark = named("highlight");
        painter.fillRect(QRectF(0, 0, 3, h), mark);
        painter.setPen(Qt::NoPen);
        painter.setBrush(mark);
        painter.drawEllipse(QRectF(w - 16, h / 2 - 3.5, 7, 7));
    }

    bool image = false;
    // At a height of 30 the box is 28.8 by 18 and ends at x = 53.8, just short of the title at 59.
    const QRectF box(25, 6, 1.6 * (h - 12), h - 12);
    if (server && kez) {
        const auto kezImage = TWKGraphics::platformImageNamed(server->kezImageIdentifier().value_or(""));
        const platform::Rect fitted = QVFitRectCenteredInRect(
            false, platform::Rect{{0, 0}, {100, 100}},
            platform::Rect{{box.x(), box.y()}, {box.width(), box.height()}});
        if (kezImage && kezImage->pdf) {
            painter.save();
            kezImage->pdf->drawPageNumber(1, QRectF(fitted.origin.x, fitted.origin.y, fitted.size.width, fitted.size.height),
                                          std::nullopt, std::nullopt, &painter, kQVPDFFillModeFill);
            painter.restore();
        }
        // Set even when no picture was found, so the title stays in line with those of the other
        // server rows.
        image = true;
    } else if (server) {
        painter.save();
        // The flag is drawn from the origin, so the origin is moved to the box's corner first.
        painter.translate(25, 6);
        graphics->drawFlagImageInContext(painter, server, box.size(), true);
        painter.restore();
        image = true;
    }

    if (!title.isEmpty()) {
        ui::drawTextLine(painter, QPointF(image ? 59 : 29, 10), title, rowFont(TWKGraphics::boldAppFontOfSize(11)),
                         text);
    }

    if (badge != Badge::None) {
        const QColor secondary = named("secondaryLabel");
        // A stroke 1 wide lies half outside its path, so the outlined rectangle is half a unit
        // smaller on each side. Both badges then cover the same area, 2 to 28 across.
        const QRectF rect = badge == Badge::Outlined ? QRectF(2.5, 2.5, 25, h - 16) : QRectF(2, 2, 26, h - 15);
        // The badge is drawn in its own layer so the cut-out letters show the row, not a hole in the window.
        const double ratio = ui::backingScale(painter);
        // Sized in device pixels to stay sharp: a ratio of 2 and a height of 30 make 60 by 60.
        QImage layer(QSize(static_cast<int>(std::ceil(30 * ratio)), static_cast<int>(std::ceil(h * ratio))),
                     QImage::Format_ARGB32_Premultiplied);
        layer.setDevicePixelRatio(ratio);
        layer.fill(Qt::transparent);
        {
            // The inner scope ends this painter before the layer is drawn into the row.
            QPainter lp(&layer);
            lp.setRenderHint(QPainter::Antialiasing);
            lp.setRenderHint(QPainter::TextAntialiasing);
            ui::YUp layerUp(lp, h);
            QPainterPath path;
            path.addRoundedRect(rect, 3, 3);
            if (badge == Badge::Outlined) {
                lp.strokePath(path, QPen(secondary, 1));
            } else {
                lp.fillPath(path, secondary);
            }
            const QFont font = rowFont(TWKGraphics::boldAppFontOfSize(7));
            const QString label = ui::localized("IPv6");
            const QRectF bounds = QFontMetricsF(font).tightBoundingRect(label);
            // The text bounds are measured y-down from the baseline, so a centre above it is
            // negative. Adding that value in y-up space puts the baseline below the badge's middle
            // and centres the letters.
            const QPointF origin(rect.center().x() - bounds.center().x(), rect.center().y() + bounds.center().y());
            if (badge == Badge::Filled) lp.setCompositionMode(QPainter::CompositionMode_DestinationOut);
            ui::drawTextLine(lp, origin, label, font, badge == Badge::Filled ? QColor(Qt::black) : secondary);
        }
        painter.save();
        // The layer covers x = 225 to 255 in a row 280 wide, clear of the checked dot.
        painter.translate(w - 55, 5);
        // The layer is an upright image: draw it through a y-down frame at its place.
        painter.translate(0, h);
        painter.scale(1, -1);
        painter.drawImage(QRectF(0, 0, 30, h), layer);
        painter.restore();
    }
}

// ---- TWKProxyMenuItemSeparatorView

TWKProxyMenuItemSeparatorView::TWKProxyMenuItemSeparatorView(QAction* action, int height) : action_(action) {
    setFixedSize(280, height);
}

double TWKProxyMenuItemSeparatorView::rightRuleX() const {
    const QString title = action_ ? TWKPopUpButton::itemTitle(action_) : QString();
    // The title starts at 25 and is followed by a gap of 5: a width of 60.4 gives 90.4, rounded to
    // 90. With no title the rule starts at 30.
    return std::round(QFontMetricsF(TWKGraphics::boldAppFontOfSize(9)).horizontalAdvance(title) + 25 + 5);
}

void TWKProxyMenuItemSeparatorView::paintEvent(QPaintEvent*) {
    TWKPreMojaveDarkMode::Bracket bracket(consoleView());
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const double h = height();
    ui::YUp up(painter, h);
    const QColor color = named("secondaryLabel");
    // Rounding puts the rule on whole units so that its edges stay sharp; at a height of 21 it
    // starts at y = 10.
    painter.fillRect(QRectF(0, std::round(h / 2 - 1), 20, 2), color);
    const QString title = action_ ? TWKPopUpButton::itemTitle(action_) : QString();
    ui::drawTextLine(painter, QPointF(25, std::round(h / 2 - 7)), title, TWKGraphics::boldAppFontOfSize(9), color);
    // The width only has to pass the right edge, since painting is clipped to the widget.
    painter.fillRect(QRectF(rightRuleX(), std::round(h / 2 - 1), 99999, 2), color);
}
