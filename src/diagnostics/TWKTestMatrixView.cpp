/*
 * Draws a grid of site logos tinted by test status and turns pointer events into hovering,
 * pressing and clicking. build() computes the cell frames, in y-up coordinates, on request or at
 * the next paint, and tearDown() drops them when the size or the number of cells changes. Mouse
 * events are flipped to y-up, matched to a cell, and passed to setOverCell and setDraggingCell,
 * which repaint the affected cells and queue a call to the delegate. Untinted logos are cached per
 * host in a shared collection, and each view keeps its own tinted copies until its layout is
 * dropped.
 */
#include "diagnostics/TWKTestMatrixView.hpp"

#include <QtCore/QUrl>
#include <QtGui/QFontMetricsF>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtSvg/QSvgRenderer>
#include <QtWidgets/QMenu>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "console/TWKGraphics.hpp"
#include "console/TWKPreMojaveDarkMode.hpp"
#include "diagnostics/TWKDiagnosticsEnvironment.hpp"
#include "diagnostics/engine/TWKConnTestCenter.hpp"
#include "diagnostics/engine/TWKHTTPSTest.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Bundle.hpp"
#include "ui/Text.hpp"
#include "ui/YUp.hpp"

namespace {

constexpr int32_t kNotice = 2;
constexpr double kLogoPoints = 32;
constexpr double kLogoRatio = 2;

// NSPointInRect: the minimum edges belong to the rectangle, the maximum edges do not.
bool pointInRect(QPointF p, const QRectF& r) {
    // Neighbouring cells share an edge, and this rule gives a point on it to just one of them: the
    // right-hand cell, or in y-up terms the upper one.
    return p.x() >= r.left() && p.x() < r.right() && p.y() >= r.top() && p.y() < r.bottom();
}

// Alpha is averaged along with the colours, so a channel at 0.2 blended with one at 1.0 gives 0.6.
QColor blendHalf(const QColor& a, const QColor& b) {
    return QColor::fromRgbF((a.redF() + b.redF()) / 2, (a.greenF() + b.greenF()) / 2, (a.blueF() + b.blueF()) / 2,
                            (a.alphaF() + b.alphaF()) / 2);
}

// A transparent 32 × 32-point mask at ratio 2.
QImage newLogoImage() {
    const int side = static_cast<int>(kLogoPoints * kLogoRatio);
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    // With the ratio set, painters work in points, so the drawing code uses 0 to 32 although the
    // image has 64 pixels a side.
    image.setDevicePixelRatio(kLogoRatio);
    // A new QImage holds undefined pixels, which would show through as part of the mask.
    image.fill(Qt::transparent);
    return image;
}

// The flip is its own inverse: the mouse handlers use ui::toYDown to go from Qt's coordinates to
// y-up ones.
QRectF toYDownRect(const QRectF& r, double height) { return ui::toYDown(r, height); }

}  // namespace

std::optional<std::string> TWKTestMatrixHostOfURL(const std::string& url) {
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    // Strict parsing refuses malformed URLs. The caller gets no host then, and logoForSite answers
    // with the crossed-out image.
    if (!parsed.isValid() || parsed.host().isEmpty()) return std::nullopt;
    return parsed.host().toStdString();
}

// --- Logos ------------------------------------------------------------------------------------

TWKTestMatrixImageCollection& TWKTestMatrixImageCollection::sharedCollection() {
    static TWKTestMatrixImageCollection collection;
    return collection;
}

const QImage& TWKTestMatrixImageCollection::nilImage() {
    // The cross is drawn on first use and kept. Its black is irrelevant on screen, since tinting
    // uses just the alpha of a logo.
    if (nilImage_.isNull()) {
        QImage image = newLogoImage();
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(TWKGraphics::sharedGraphics()->CGColorFromHex("000000"), 2));
        painter.drawLine(QPointF(0, 0), QPointF(kLogoPoints, kLogoPoints));
        painter.drawLine(QPointF(0, kLogoPoints), QPointF(kLogoPoints, 0));
        painter.end();
        nilImage_ = image;
    }
    return nilImage_;
}

std::optional<QString> TWKTestMatrixImageCollection::letterForHost(const std::string& host) {
    std::vector<std::string> parts;
    size_t from = 0;
    while (true) {
        const size_t dot = host.find('.', from);
        parts.push_back(host.substr(from, dot == std::string::npos ? std::string::npos : dot - from));
        if (dot == std::string::npos) break;
        from = dot + 1;
    }
    // The host "www" alone leaves no parts, and the caller then uses the crossed-out image.
    if (!parts.empty() && parts.front() == "www") parts.erase(parts.begin());
    if (parts.empty()) return std::nullopt;
    const size_t n = parts.size();
    std::string label;
    const std::string& last = parts.back();
    if (n > 1 && (last == "com" || last == "org" || last == "net" || last == "gov")) {
        // n > 1 makes the index n - 2 valid; a host that is just "com" takes its own first letter
        // instead.
        label = parts[n - 2];
    } else if (n >= 3 && parts[n - 2] == "co") {
        label = parts[n - 3];
    } else {
        label = parts.front();
    }
    // An empty part, as in ".com", has no first character to show, so a dot stands in for it.
    if (label.empty()) return QStringLiteral(".");
    const QString text = QString::fromStdString(label);
    // A character outside the basic plane takes two UTF-16 units; cutting after the first would
    // leave half a character.
    const qsizetype length = text.at(0).isHighSurrogate() && text.size() > 1 ? 2 : 1;
    return text.left(length).toUpper();
}

QImage TWKTestMatrixImageCollection::makeLetterImage(const QString& letter) {
    QImage image = newLogoImage();
    const QFont font = TWKGraphics::boldAppFontOfSize(26);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font);
    // Measuring against the image uses the resolution the letter is drawn at, not that of a
    // screen.
    const QFontMetricsF metrics(font, &image);
    const double w = metrics.horizontalAdvance(letter);
    const double h = metrics.height();
    // The integral rectangle of the letter's size, centred (y-up), then drawn from its top.
    const double x = (kLogoPoints - w) / 2;
    const double y = (kLogoPoints - h) / 2;
    const double left = std::floor(x);
    const double bottom = std::floor(y);
    const double right = std::ceil(x + w);
    const double top = std::ceil(y + h);
    // The edges are rounded outwards so the box never cuts the letter. A letter 19.4 wide and 31
    // high has x from 6.3 to 25.7 and y from 0.5 to 31.5, which becomes a box from 6 to 26 and
    // from 0 to 32.
    const QRectF yDown(left, kLogoPoints - top, right - left, top - bottom);
    painter.setPen(TWKGraphics::sharedGraphics()->CGColorFromHex("000000"));
    painter.drawText(yDown, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, letter);
    painter.end();
    return image;
}

std::optional<QImage> TWKTestMatrixImageCollection::assetImage(const std::string& host) {
    const std::string name = "website-" + host;
    // A host with "/" or other characters outside the resource names never reaches the file system.
    if (!ui::Bundle::acceptsRequest(name, "websites")) return std::nullopt;
    // The vector file is tried first. If it is absent or cannot be parsed, the PNG gets its turn,
    // and if that fails too, the caller draws a letter.
    if (auto svg = ui::Bundle::pathForResource(name, "svg", "websites")) {
        QSvgRenderer renderer(QString::fromStdString(svg->string()));
        if (renderer.isValid()) {
            QImage image = newLogoImage();
            QPainter painter(&image);
            renderer.render(&painter, QRectF(0, 0, kLogoPoints, kLogoPoints));
            painter.end();
            return image;
        }
    }
    if (auto png = ui::Bundle::pathForResource(name, "png", "websites")) {
        QImage loaded(QString::fromStdString(png->string()));
        if (!loaded.isNull()) {
            QImage image = newLogoImage();
            QPainter painter(&image);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            // The picture is stretched to the full square, whatever its own proportions.
            painter.drawImage(QRectF(0, 0, kLogoPoints, kLogoPoints), loaded);
            painter.end();
            return image;
        }
    }
    return std::nullopt;
}

QImage TWKTestMatrixImageCollection::logoForSite(const std::optional<std::string>& host) {
    if (!host) return nilImage();
    // Assets and letters are cached by host, so the files are looked up once for each host. The
    // crossed-out image is not stored under a host, as nilImage() keeps it already.
    if (auto it = images_.find(*host); it != images_.end()) return it->second;
    if (auto asset = assetImage(*host)) {
        images_.emplace(*host, *asset);
        return *asset;
    }
    const std::optional<QString> letter = letterForHost(*host);
    if (!letter) return nilImage();
    QImage image = makeLetterImage(*letter);
    images_.emplace(*host, image);
    return image;
}

QImage TWKTestMatrixTintedLogo(const QImage& logo, const QColor& color, QSize size, double ratio) {
    QImage out(QSize(static_cast<int>(std::lround(size.width() * ratio)),
                     static_cast<int>(std::lround(size.height() * ratio))),
               QImage::Format_ARGB32_Premultiplied);
    out.setDevicePixelRatio(ratio);
    out.fill(Qt::transparent);
    // An empty or oversized request gives a null image, on which a painter cannot start; the calls
    // before this do nothing to it.
    if (out.isNull()) return out;
    QPainter painter(&out);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF whole(0, 0, size.width(), size.height());
    // The colour's alpha is applied while the mask is drawn, since the fill below cannot change
    // alpha. A mask pixel of 0.8 under a colour of alpha 0.5 ends at 0.4.
    painter.setOpacity(color.alphaF());
    painter.drawImage(whole, logo);
    painter.setOpacity(1);
    // SourceAtop keeps the alpha already in the image and replaces the colour beneath it. That
    // requires an opaque fill at full opacity, or some of the logo's own colour would remain.
    painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    QColor opaque = color;
    opaque.setAlphaF(1);
    painter.fillRect(whole, opaque);
    painter.end();
    return out;
}

// --- Layout -----------------------------------------------------------------------------------

TWKTestMatrixLayout TWKTestMatrixView::layoutFor(int W, int H, int64_t cells, int64_t desiredColumns) {
    TWKTestMatrixLayout layout;
    layout.width = W;
    layout.height = H;
    if (W <= 0 || H <= 0) return layout;
    layout.built = true;
    // With no cells the layout still counts as built, so painting goes ahead with nothing to draw
    // instead of logging a failure.
    if (cells <= 0) return layout;
    const double n = static_cast<double>(cells);
    double columns = 0;
    if (desiredColumns > 0) {
        columns = static_cast<double>(desiredColumns);
    } else {
        const double ratio = static_cast<double>(std::max(W, H)) / std::min(W, H);
        // c estimates the cells along the longer side. For 30 cells in 600 × 300, ratio is 2 and
        // sqrt(60) rounds to 8. In a wide view that is the number of columns; in a tall one it is
        // the rows, so the next line turns it into ceil(30 / 8) = 4 columns.
        double c = std::round(std::sqrt(ratio * n));
        if (W <= H) c = std::ceil(n / c);
        // At least five columns, and at least one for every full 90 points of width. The 600 × 300
        // example keeps 8, as 600 / 90 gives only 6; the tall one rises from 4 to 5.
        columns = std::max({5.0, std::trunc(c), std::trunc(W / 90.0)});
    }
    const double rows = std::ceil(n / columns);
    layout.numColumns = static_cast<uint64_t>(columns);
    layout.numRows = static_cast<uint64_t>(rows);
    const double w = (W - columns - 1) / columns;
    const double h = (H - rows - 1) / rows;
    // Columns always spread over the full width, but row height is limited to the smaller of w and
    // h. Rows are packed from the top, and any height left over stays at the bottom.
    const double s = std::min(w, h);
    layout.frames.reserve(static_cast<size_t>(cells));
    for (int64_t i = 0; i < cells; ++i) {
        const auto column = static_cast<double>(static_cast<uint64_t>(i) % layout.numColumns);
        const auto row = static_cast<double>(static_cast<uint64_t>(i) / layout.numColumns);
        // Continuing with 8 columns and 4 rows, w is 73.875 and s is 73.75. Cell 9 is in column 1,
        // row 1, so its frame starts at x = 75.875, y = 300 - 2 * 74.75 = 150.5.
        layout.frames.emplace_back(1 + column * (w + 1), H - (row + 1) * (s + 1), w + 1, s + 1);
    }
    return layout;
}

int64_t TWKTestMatrixView::cellIndexAt(const TWKTestMatrixLayout& layout, QPointF point, bool grown) {
    if (!layout.built) return -1;
    for (size_t i = 0; i < layout.frames.size(); ++i) {
        // Grown frames overlap, and the lowest index wins. If cell 0 ends at x = 75.875, a point
        // at 76.5 in the same row belongs to cell 0 when grown and to cell 1 when not.
        const QRectF frame = grown ? layout.frames[i].adjusted(-1, -1, 1, 1) : layout.frames[i];
        if (pointInRect(point, frame)) return static_cast<int64_t>(i);
    }
    return -1;
}

// Centres a square of 70% of the cell's shorter side and rounds it outwards to whole points. The
// frame (1, 225.25, 74.875, 74.75) gives a square from 14 to 67 across and 238 to 291 up. The
// result is still y-up.
QRect TWKTestMatrixView::logoSquare(const QRectF& frame) {
    const double side = std::min(frame.width(), frame.height());
    double x = frame.x() + (frame.width() - side) / 2;
    double y = frame.y() + (frame.height() - side) / 2;
    x += 0.175 * side;
    y += 0.175 * side;
    const double inner = 0.7 * side;
    if (inner <= 0) return {};
    const double left = std::floor(x);
    const double bottom = std::floor(y);
    return QRect(static_cast<int>(left), static_cast<int>(bottom), static_cast<int>(std::ceil(x + inner) - left),
                 static_cast<int>(std::ceil(y + inner) - bottom));
}

const char* TWKTestMatrixView::colorNameForStatus(int32_t status) {
    switch (status) {
        case 2: return "test-matrix-fill-busy";
        case 3: return "test-matrix-fill-good";
        case 4: return "test-matrix-fill-bad";
        // Any status other than 2, 3 or 4 takes the waiting colour, and that includes 5, which the
        // pane describes as cancelled.
        default: return "test-matrix-fill-waiting";
    }
}

// --- The view ---------------------------------------------------------------------------------

TWKTestMatrixView::TWKTestMatrixView(QWidget* parent) : QWidget(parent) {
    const TWKDiagnosticsEnvironment& env = TWKDiagnosticsEnvironment::shared();
    center_ = env.testCenter;
    openURL_ = env.openURL;
    // Without tracking, Qt sends move events only while a button is held, and hovering would go
    // unnoticed.
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

TWKTestMatrixView::~TWKTestMatrixView() {
    tearDown();
    delete menu_.data();
}

void TWKTestMatrixView::setTestCenter(TWKConnTestCenter* center) {
    center_ = center;
    update();
}

void TWKTestMatrixView::setDelegate(TWKTestMatrixViewDelegate* delegate) {
    delegate_ = delegate;
    // Calls go out only if both pointers are set, so a delegate that is not also a QObject
    // receives none.
    delegateObject_ = dynamic_cast<QObject*>(delegate);
}

void TWKTestMatrixView::setNumberOfCells(int64_t count) {
    // An equal count keeps the layout, and with it the hovered cell.
    if (count == numberOfCells_) return;
    numberOfCells_ = count;
    tearDown();
    update();
}

QRect TWKTestMatrixView::builtRect() const {
    return layout_.built ? QRect(0, 0, layout_.width, layout_.height) : QRect();
}

void TWKTestMatrixView::build() {
    if (layout_.built || width() <= 0 || height() <= 0) return;
    // Both resets run while layout_ is still unbuilt, so their redraw areas are empty and build()
    // can be called from paintEvent without requesting another paint of a cell.
    setDraggingCell(-1);
    setOverCell(-1);
    layout_ = layoutFor(width(), height(), numberOfCells_, desiredNumColumns_);
    trackingRect_ = QRectF();
    for (const QRectF& frame : layout_.frames) trackingRect_ = trackingRect_.united(frame);
    // The next move then counts as an entry and finds the cell under the pointer in the new
    // layout.
    pointerInside_ = false;
}

void TWKTestMatrixView::tearDown() {
    if (!layout_.built) return;
    layout_ = TWKTestMatrixLayout{};
    trackingRect_ = QRectF();
    pointerInside_ = false;
    // Tinted logos are made for one cell size, so they go with the layout. overCell_ and
    // draggingCell_ stay until build() resets them.
    tinted_.clear();
}

QRect TWKTestMatrixView::redrawAreaForCellIdx(int64_t index) const {
    if (!layout_.built || index < 0 || index >= numberOfCells_ || static_cast<size_t>(index) >= layout_.frames.size()) {
        return {};
    }
    const QRectF grown = layout_.frames[static_cast<size_t>(index)].adjusted(-1, -1, 1, 1);
    return toYDownRect(grown, height()).toAlignedRect();
}

void TWKTestMatrixView::setNeedsDisplayForCellIdx(int64_t index) {
    const QRect area = redrawAreaForCellIdx(index);
    if (!area.isEmpty()) update(area);
}

void TWKTestMatrixView::setOverCell(int64_t cell) {
    if (cell == overCell_) return;
    const int64_t old = overCell_;
    // During a drag the pressed cell is the one of interest, so passing over other cells does not
    // emit the signal.
    const bool announce = draggingCell_ < 0;
    overCell_ = cell;
    if (announce) emit highlightedCellChanged(highlightedCell());
    // The delegate is called from the event loop, after the current handler has finished. It
    // receives the value of overCell_ at that time: moving from 3 to 4 before the loop runs gives
    // two calls, both with 4.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (delegate_ != nullptr && delegateObject_) {
                delegate_->testMatrixViewDidHighlightCellAtIndex(*this, overCell_);
            }
        },
        Qt::QueuedConnection);
    setNeedsDisplayForCellIdx(old);
    setNeedsDisplayForCellIdx(cell);
}

void TWKTestMatrixView::setDraggingCell(int64_t cell) {
    if (cell == draggingCell_) return;
    const int64_t old = draggingCell_;
    draggingCell_ = cell;
    emit highlightedCellChanged(highlightedCell());
    // Queued like the call in setOverCell, but it reports highlightedCell(), so the delegate hears
    // of the right cell both when a drag starts and when it ends.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (delegate_ != nullptr && delegateObject_) {
                delegate_->testMatrixViewDidHighlightCellAtIndex(*this, highlightedCell());
            }
        },
        Qt::QueuedConnection);
    setNeedsDisplayForCellIdx(old);
    setNeedsDisplayForCellIdx(cell);
}

void TWKTestMatrixView::setPressed(bool on) {
    if (on == pressed_) return;
    pressed_ = on;
    update();
}

// --- Pointer ----------------------------------------------------------------------------------

void TWKTestMatrixView::pointerAt(QPointF yUpPoint) {
    // Entry and exit are derived from moves, by comparing this point with the state left by the
    // last one. Being inside the widget is not enough: the space below the last row can lie
    // outside trackingRect_.
    const bool inside = layout_.built && pointInRect(yUpPoint, trackingRect_);
    if (inside && !pointerInside_) {
        pointerInside_ = true;
        mouseEntered(yUpPoint);
    } else if (!inside && pointerInside_) {
        pointerInside_ = false;
        mouseExited();
    } else if (inside) {
        mouseMoved(yUpPoint);
    }
}

void TWKTestMatrixView::mouseEntered(QPointF yUpPoint) {
    // While a cell is pressed, mouseDragged alone decides which cell the pointer is over.
    if (draggingCell_ == -1) setOverCell(cellIdxForPointInView(yUpPoint));
}

void TWKTestMatrixView::mouseExited() {
    if (draggingCell_ == -1) setOverCell(-1);
}

void TWKTestMatrixView::mouseMoved(QPointF yUpPoint) { setOverCell(cellIdxForPointInView(yUpPoint)); }

void TWKTestMatrixView::mouseDown() {
    if (overCell_ < 0) return;
    const int64_t cell = overCell_;
    setDraggingCell(cell);
    setPressed(true);
    setNeedsDisplayForCellIdx(cell);
}

void TWKTestMatrixView::mouseDragged(QPointF yUpPoint) {
    setOverCell(cellIndexAt(layout_, yUpPoint, false));
    // With cell 4 pressed, moving onto cell 5 releases the pressed look and moving back restores
    // it, since draggingCell_ stays 4 throughout.
    setPressed(overCell_ == draggingCell_);
}

void TWKTestMatrixView::mouseUp() {
    // A click counts only if the button is released over the cell it was pressed on. The delegate
    // is called directly, before draggingCell_ is reset below.
    if (draggingCell_ >= 0 && draggingCell_ == overCell_ && delegate_ != nullptr && delegateObject_) {
        delegate_->testMatrixViewDidClickCellAtIndex(*this, draggingCell_);
    }
    setDraggingCell(-1);
    setPressed(false);
    update();
}

void TWKTestMatrixView::mouseMoveEvent(QMouseEvent* event) {
    const QPointF point = ui::toYDown(event->position(), height());
    if (event->buttons() & Qt::LeftButton) {
        // Drags bypass pointerAt, so the flag is kept current here; otherwise the first move after
        // the release could miss an entry or an exit.
        if (layout_.built) pointerInside_ = pointInRect(point, trackingRect_);
        mouseDragged(point);
    } else {
        pointerAt(point);
    }
    event->accept();
}

void TWKTestMatrixView::mousePressEvent(QMouseEvent* event) {
    // The pointer got here by moving; a press without a move before it (synthesised) counts that move.
    pointerAt(ui::toYDown(event->position(), height()));
    if (event->button() == Qt::LeftButton) {
        mouseDown();
    } else if (event->button() == Qt::RightButton) {
        rightMouseDown(event->globalPosition());
    }
    event->accept();  // a press on the grid never moves the window
}

void TWKTestMatrixView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) mouseUp();
    event->accept();
}

void TWKTestMatrixView::leaveEvent(QEvent* event) {
    // No more moves arrive once the pointer has left the widget, so the exit has to be raised
    // here.
    if (pointerInside_) {
        pointerInside_ = false;
        mouseExited();
    }
    QWidget::leaveEvent(event);
}

void TWKTestMatrixView::rightMouseDown(QPointF globalPoint) {
    if (overCell_ < 0 || center_ == nullptr) return;
    const auto suite = center_->HTTPSTestSuite();
    // The grid may hold more cells than the present suite has tests, so the hovered index is
    // checked against the suite.
    if (!suite || static_cast<size_t>(overCell_) >= suite->size()) return;
    const std::string url = (*suite)[static_cast<size_t>(overCell_)]->URL();
    if (menu_) menu_->close();
    auto* menu = new QMenu(ui::localized("Test site"), this);
    menu->setObjectName(QStringLiteral("testSiteMenu"));
    // The menu deletes itself on closing. popup() returns at once, so the action captures its own
    // copy of the URL, and the suite may change while the menu is open.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const QString title = QStringLiteral("%1 %2 %3").arg(ui::localized("Open"), QString::fromStdString(url),
                                                           ui::localized("in browser"));
    // An ampersand in the URL's query would otherwise be taken as a shortcut marker and vanish
    // from the title.
    QAction* open = menu->addAction(ui::escapeMnemonic(title));
    open->setData(QString::fromStdString(url));
    connect(open, &QAction::triggered, this, [this, url] { visitURL(url); });
    menu_ = menu;
    menu->popup(globalPoint.toPoint());
}

void TWKTestMatrixView::visitURL(const std::string& url) {
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed.isValid()) return;
    const QString scheme = parsed.scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) return;
    if (openURL_) openURL_(parsed);
}

// --- Drawing ----------------------------------------------------------------------------------

void TWKTestMatrixView::resizeEvent(QResizeEvent* event) {
    if (layout_.built && builtRect() != QRect(0, 0, width(), height())) {
        tearDown();
        update();
    }
    QWidget::resizeEvent(event);
}

void TWKTestMatrixView::drawCell(QPainter& painter, const QRectF& frame, const QColor& color,
                                 const std::optional<std::string>& host) {
    const QRect square = logoSquare(frame);
    if (square.isEmpty()) return;
    const double ratio = ui::backingScale(painter);
    const QRect target = toYDownRect(QRectF(square), height()).toAlignedRect();
    // Everything that alters the picture is in the key, so a new status colour or a move to a
    // screen of another scale makes a new entry. The "h:" prefix keeps a host from matching the
    // "-" used for no host.
    const auto key = std::make_tuple(host ? "h:" + *host : std::string("-"), color.rgba(), square.width(),
                                     square.height(), ratio);
    auto it = tinted_.find(key);
    if (it == tinted_.end()) {
        const QImage logo = TWKTestMatrixImageCollection::sharedCollection().logoForSite(host);
        it = tinted_.emplace(key, TWKTestMatrixTintedLogo(logo, color, square.size(), ratio)).first;
    }
    painter.save();
    painter.drawImage(target, it->second);
    painter.restore();
}

void TWKTestMatrixView::paintEvent(QPaintEvent* event) {
    build();
    if (!layout_.built) {
        QVLog(kNotice, "Couldn't draw");
        return;
    }
    TWKPreMojaveDarkMode::Bracket bracket(this);
    TWKGraphics* graphics = TWKGraphics::sharedGraphics();
    const auto suite = center_ != nullptr ? center_->HTTPSTestSuite() : nullptr;
    const int64_t count = numberOfCells_;
    // A copy, because tearDown() two lines on empties layout_ while the loop still needs the
    // frames.
    const std::vector<QRectF> frames = layout_.frames;
    const int64_t highlighted = highlightedCell();
    // If the size no longer matches, this pass is drawn with the old frames and the next paint
    // builds new ones.
    if (builtRect() != QRect(0, 0, width(), height())) tearDown();

    QPainter painter(this);
    const QRect dirty = event->rect();
    const QColor lit = graphics->platformColorNamed("test-matrix-fill-lit");
    for (int64_t i = 0; i < count && static_cast<size_t>(i) < frames.size(); ++i) {
        // The suite can be shorter than the number of cells until the pane sets a new count; the
        // cells beyond it stay blank.
        if (!suite || static_cast<size_t>(i) >= suite->size()) break;
        const QRectF& frame = frames[static_cast<size_t>(i)];
        // Frames are y-up and the dirty area is y-down, so the frame is flipped before the two are
        // compared.
        if (!toYDownRect(frame, height()).intersects(QRectF(dirty))) continue;
        const TWKHTTPSTest& test = *(*suite)[static_cast<size_t>(i)];
        QColor color = graphics->platformColorNamed(colorNameForStatus(test.status()));
        if (i == highlighted) color = blendHalf(color, lit);
        drawCell(painter, frame, color, TWKTestMatrixHostOfURL(test.URL()));
    }
}
