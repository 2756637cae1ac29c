/*
 * Lays out a fixed grid of cells in a bubble and turns mouse input on them into hover highlights
 * and actions. The view and its cells share the row objects, and hovering is a style bit in the
 * row, so a change there needs only a repaint of the cell. Moves over the view or a cell all end
 * in updateHover, which works in global coordinates. A left press on a usable row starts tracking;
 * a release inside the same cell runs the action, while a release elsewhere or a key press cancels
 * it.
 */
#include "console/TWKConsolePopoverView.hpp"

#include <QtCore/QCoreApplication>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtGui/QLinearGradient>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include <algorithm>

#include "QVPDF.hpp"
#include "console/TWKGraphics.hpp"
#include "console/TWKPreMojaveDarkMode.hpp"
#include "ui/Text.hpp"
#include "ui/YUp.hpp"

// --- rows and columns ---

TWKConsolePopoverViewRow::TWKConsolePopoverViewRow(int style, QString title, std::shared_ptr<QVPDF> pdf,
                                                   QVariant representedObject, Action action)
    : style_(style),
      title_(std::move(title)),
      pdf_(std::move(pdf)),
      representedObject_(std::move(representedObject)),
      action_(std::move(action)) {}

std::shared_ptr<TWKConsolePopoverViewRow> TWKConsolePopoverViewRow::rowWithStyle(int style, QString title,
                                                                                 std::shared_ptr<QVPDF> pdf,
                                                                                 QVariant representedObject,
                                                                                 Action action) {
    // The constructor is private, so std::make_shared could not call it. The view's own factory
    // uses new for the same reason.
    return std::shared_ptr<TWKConsolePopoverViewRow>(new TWKConsolePopoverViewRow(
        style, std::move(title), std::move(pdf), std::move(representedObject), std::move(action)));
}

TWKConsolePopoverViewColumn TWKConsolePopoverViewColumn::columnWithRows(
    std::vector<std::shared_ptr<TWKConsolePopoverViewRow>> rows) {
    return TWKConsolePopoverViewColumn{std::move(rows)};
}

// --- the view ---

std::unique_ptr<TWKConsolePopoverView> TWKConsolePopoverView::consolePopoverViewWithColumns(
    std::vector<TWKConsolePopoverViewColumn> columns) {
    return std::unique_ptr<TWKConsolePopoverView>(new TWKConsolePopoverView(std::move(columns)));
}

TWKConsolePopoverView::TWKConsolePopoverView(std::vector<TWKConsolePopoverViewColumn> columns)
    : columns_(std::move(columns)) {
    // The longest column sets the height; shorter ones leave blank space below. Columns of 3 and 5
    // rows give 186 × 136, and no columns at all give 6 × 36.
    size_t largest = 0;
    for (const TWKConsolePopoverViewColumn& column : columns_) largest = std::max(largest, column.rows.size());
    const int width = kColumnWidth * static_cast<int>(columns_.size()) + 2 * kSideMargin;
    const int height = kRowHeight * static_cast<int>(largest) + kTopMargin + kBottomMargin;
    setFixedSize(width, height);
    // Without this, moves arrive only while a button is down and hovering would not work.
    setMouseTracking(true);
    // Cell j of column i lies at y-up (3 + 90i, H − 30 − 20j), which is y-down (3 + 90i, 10 + 20j).
    for (size_t i = 0; i < columns_.size(); ++i) {
        for (size_t j = 0; j < columns_[i].rows.size(); ++j) {
            const QRect frame(kSideMargin + kColumnWidth * static_cast<int>(i), kTopMargin + kRowHeight * static_cast<int>(j),
                              kColumnWidth, kRowHeight);
            // The view is the parent and deletes the cells; cells_ holds bare pointers. Row 2 of
            // column 1, both counted from 0, lands at (93, 50).
            cells_.push_back(new TWKConsolePopoverViewCell(frame, columns_[i].rows[j], this));
        }
    }
}

void TWKConsolePopoverView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    TWKPreMojaveDarkMode::Bracket dark(this);
    ui::YUp yUp(painter, height());
    TWKGraphics* graphics = TWKGraphics::sharedGraphics();
    // The half-pixel inset centres the 1 wide black outline on a pixel row, so its straight edges
    // stay sharp.
    const QRectF r = QRectF(0, 0, width(), height()).adjusted(2.5, 2.5, -2.5, -2.5);
    const QPainterPath outline = TWKCreateBubblePath(TWKBubbleArrowMinY, 8, 16, r);

    // The clip must end before the black outline is drawn, or only the inner half of that line
    // would show.
    painter.save();
    painter.setClipPath(outline);
    QLinearGradient gradient(QPointF(0, 0), QPointF(0, height()));
    gradient.setColorAt(0, graphics->platformColorNamed("console-popover-bg-0"));
    gradient.setColorAt(1, graphics->platformColorNamed("console-popover-bg-1"));
    painter.fillRect(QRectF(0, 0, width(), height()), gradient);
    // Only the inner half of this line shows inside the clip.
    QColor white = graphics->platformColorNamed("white");
    // Scales the colour's own alpha instead of replacing it, so a named colour that is already
    // translucent stays in proportion.
    white.setAlphaF(white.alphaF() * 0.25);
    painter.strokePath(outline, QPen(white, 2));
    painter.restore();

    painter.strokePath(outline, QPen(graphics->platformColorNamed("black"), 1));
}

void TWKConsolePopoverView::mouseMoveEvent(QMouseEvent* event) {
    updateHover(event->globalPosition());
    QWidget::mouseMoveEvent(event);
}

void TWKConsolePopoverView::leaveEvent(QEvent* event) {
    updateHover(std::nullopt);
    QWidget::leaveEvent(event);
}

// The position is global because callers have different local coordinates. Headers and disabled
// rows get the bit as well (a header goes from 4 to 6), but the cell's painting ignores it for
// them.
void TWKConsolePopoverView::updateHover(std::optional<QPointF> globalPosition) {
    const bool inView = globalPosition && rect().contains(mapFromGlobal(*globalPosition).toPoint());
    for (TWKConsolePopoverViewCell* cell : cells_) {
        const bool over = inView && cell->rect().contains(cell->mapFromGlobal(*globalPosition).toPoint());
        const int style = cell->row()->style();
        const int wanted = over ? style | TWKConsolePopoverRowStyleHovered : style & ~TWKConsolePopoverRowStyleHovered;
        // Skips cells whose state is unchanged, so a move within one row repaints nothing.
        if (wanted == style) continue;
        cell->row()->setStyle(wanted);
        cell->update();
    }
}

// --- the cells ---

TWKConsolePopoverViewCell::TWKConsolePopoverViewCell(const QRect& frame, std::shared_ptr<TWKConsolePopoverViewRow> row,
                                                     TWKConsolePopoverView* view)
    : QWidget(view), row_(std::move(row)), view_(view) {
    setGeometry(frame);
    setMouseTracking(true);
}

// A cell destroyed in the middle of a press still takes its filter off the application.
TWKConsolePopoverViewCell::~TWKConsolePopoverViewCell() { stopTracking(); }

void TWKConsolePopoverViewCell::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    TWKPreMojaveDarkMode::Bracket dark(this);
    TWKGraphics* graphics = TWKGraphics::sharedGraphics();
    const int style = row_->style();
    const bool disabled = style & TWKConsolePopoverRowStyleDisabled;
    const bool header = style & TWKConsolePopoverRowStyleHeader;
    if (disabled) painter.setOpacity(0.4);
    if (!disabled && !header && (style & TWKConsolePopoverRowStyleHovered)) {
        // From "-over-0" at the bottom to "-over-1" at the top.
        QLinearGradient gradient(QPointF(0, height()), QPointF(0, 0));
        gradient.setColorAt(0, graphics->platformColorNamed("console-popover-over-0"));
        gradient.setColorAt(1, graphics->platformColorNamed("console-popover-over-1"));
        painter.fillRect(rect(), gradient);
    }
    // The text rectangle, y-up (12, 0, w − 16, h − 2).
    QRectF text(12, 0, width() - 16, height() - 2);
    if (const std::shared_ptr<QVPDF>& pdf = row_->PDF()) {
        painter.save();
        {
            // The flip is confined to the icon by this scope and the save and restore around it.
            // The icon's box, y-up (12, 5, 16, 12), has its top 3 below the top of a 20 high cell.
            ui::YUp yUp(painter, height());
            pdf->drawPageNumber(1, QRectF(text.x(), 5, 16, 12), std::nullopt, &painter, 1.0, kQVPDFFillModeFit, false);
        }
        painter.restore();
        // Makes room for the icon: in a 90 wide cell the text goes from x 12, width 74, to x 36,
        // width 44.
        text.adjust(24, 0, -6, 0);
    }
    const QRectF yDown = ui::toYDown(text, height());
    const QFont font = ui::specFont(QGuiApplication::font().family(), 11, header ? QFont::Bold : QFont::Normal);
    painter.setFont(font);
    painter.setPen(graphics->platformColorNamed("console-popover-text"));
    // Measured with the font that is drawn, so a title that is too long ends in an ellipsis within
    // the rectangle.
    const QString title = QFontMetricsF(font).elidedText(row_->title(), Qt::ElideRight, yDown.width());
    painter.drawText(yDown, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, title);
}

void TWKConsolePopoverViewCell::mousePressEvent(QMouseEvent* event) {
    event->accept();
    if (event->button() != Qt::LeftButton || tracking_) return;
    // A disabled row is shown faded and does nothing.
    if (!row_->action() || (row_->style() & TWKConsolePopoverRowStyleDisabled)) return;
    tracking_ = true;
    // Key events go to the focused widget, not to this cell, so they have to be caught at the
    // application.
    qApp->installEventFilter(this);
}

void TWKConsolePopoverViewCell::mouseMoveEvent(QMouseEvent* event) {
    event->accept();
    // While a button is held, Qt sends moves to the pressed cell even when the pointer is over
    // another, so the view works out which row is under it.
    if (view_) view_->updateHover(event->globalPosition());
}

void TWKConsolePopoverViewCell::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    if (!tracking_ || event->button() != Qt::LeftButton) return;
    // Comes before the action, which may destroy this cell, and before the bounds test, so a
    // release outside ends the tracking too.
    stopTracking();
    if (!rect().contains(event->position().toPoint())) return;
    // The action may drop the view (and this cell) before it returns: it runs from a copy.
    const TWKConsolePopoverViewRow::Action action = row_->action();
    // Keeps the row alive during the call even if the action drops the view. Nothing may touch the
    // cell after the action returns.
    const std::shared_ptr<TWKConsolePopoverViewRow> keep = row_;
    action(*this);
}

void TWKConsolePopoverViewCell::leaveEvent(QEvent* event) {
    // Covers a pointer that leaves with no further move to report it. While tracking, the moves
    // still arriving here keep the bit up to date instead.
    if (!tracking_ && (row_->style() & TWKConsolePopoverRowStyleHovered)) {
        row_->setStyle(row_->style() & ~TWKConsolePopoverRowStyleHovered);
        update();
    }
    QWidget::leaveEvent(event);
}

// Sees the application's events during a press. Returning true withholds one from its target;
// after a key has ended the tracking, the later mouse release finds tracking_ false and runs
// nothing.
bool TWKConsolePopoverViewCell::eventFilter(QObject* watched, QEvent* event) {
    if (!tracking_) return QWidget::eventFilter(watched, event);
    switch (event->type()) {
        case QEvent::ShortcutOverride:
            // Keeps shortcuts from firing; the key press that follows ends the tracking.
            event->accept();
            return true;
        case QEvent::KeyPress:
            // Any key, a modifier too, ends the tracking and is taken.
            stopTracking();
            return true;
        default:
            return false;
    }
}

// May be called repeatedly: release, key press and destructor all come here. The application
// object can already be gone when a cell is destroyed late.
void TWKConsolePopoverViewCell::stopTracking() {
    if (!tracking_) return;
    tracking_ = false;
    if (qApp != nullptr) qApp->removeEventFilter(this);
}
