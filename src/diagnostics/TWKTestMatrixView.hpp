#pragma once

// The grid of the HTTPS test matrix: one cell per test of the centre's suite, left to right and top to
// bottom, each showing the site's logo tinted with the colour of the test's status. It tracks the cell
// under the pointer and the pressed one, tells its delegate of highlights and clicks, and offers a
// context menu that opens the site in the browser. GUI thread only.
//
// The layout's numbers are y-up (origin bottom-left, row 0 at the top); mouse positions are flipped once
// at the edge of each handler.
#include <QtCore/QPointF>
#include <QtCore/QPointer>
#include <QtCore/QRect>
#include <QtCore/QRectF>
#include <QtGui/QColor>
#include <QtGui/QImage>
#include <QtWidgets/QMenu>
#include <QtWidgets/QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

class QUrl;
class TWKConnTestCenter;
class TWKTestMatrixView;

// What the grid tells its controller.
class TWKTestMatrixViewDelegate {
public:
    virtual ~TWKTestMatrixViewDelegate() = default;
    // The new highlighted index, -1 for none.
    virtual void testMatrixViewDidHighlightCellAtIndex(TWKTestMatrixView& view, int64_t index) = 0;
    virtual void testMatrixViewDidClickCellAtIndex(TWKTestMatrixView& view, int64_t index) = 0;
};

// One layout of the grid over integral bounds W × H, in y-up view coordinates.
struct TWKTestMatrixLayout {
    // False: no layout (the zero built rectangle).
    bool built = false;
    int width = 0;
    int height = 0;
    uint64_t numColumns = 0;
    uint64_t numRows = 0;
    std::vector<QRectF> frames;
};

// The site logos: an image of the resources' "websites" folder when one exists for the host, otherwise
// a letter drawn from the host name. 32 × 32-point alpha masks made at device ratio 2. GUI thread only.
class TWKTestMatrixImageCollection {
public:
    static TWKTestMatrixImageCollection& sharedCollection();

    // No host: nilImage. Cached per host, for the life of the collection.
    QImage logoForSite(const std::optional<std::string>& host);
    // A black "X" of 2-point lines from corner to corner.
    const QImage& nilImage();

    // The letter the host gets ("" when none: nilImage), by the label rule.
    static std::optional<QString> letterForHost(const std::string& host);

private:
    static QImage makeLetterImage(const QString& letter);
    static std::optional<QImage> assetImage(const std::string& host);

    std::map<std::string, QImage, std::less<>> images_;
    QImage nilImage_;
};

class TWKTestMatrixView : public QWidget {
    Q_OBJECT
public:
    // Reads the centre and the URL opener of the diagnostics environment in force.
    explicit TWKTestMatrixView(QWidget* parent = nullptr);
    ~TWKTestMatrixView() override;

    // The layout of `cells` cells over W × H (no layout over empty bounds).
    static TWKTestMatrixLayout layoutFor(int W, int H, int64_t cells, int64_t desiredColumns);
    // The first cell, in index order, whose frame (grown by 1 point on every side when `grown`) holds the
    // y-up point; -1 when none does or there is no layout.
    static int64_t cellIndexAt(const TWKTestMatrixLayout& layout, QPointF point, bool grown);
    // The square, in y-up view coordinates, where a cell's logo is drawn.
    static QRect logoSquare(const QRectF& frame);
    // The colour name of a status.
    static const char* colorNameForStatus(int32_t status);

    TWKConnTestCenter* testCenter() const { return center_; }
    void setTestCenter(TWKConnTestCenter* center);
    void setDelegate(TWKTestMatrixViewDelegate* delegate);

    int64_t numberOfCells() const { return numberOfCells_; }
    // A different number tears the layout down and redraws.
    void setNumberOfCells(int64_t count);
    int64_t desiredNumColumns() const { return desiredNumColumns_; }
    void setDesiredNumColumns(int64_t columns) { desiredNumColumns_ = columns; }
    uint64_t numColumns() const { return layout_.numColumns; }
    uint64_t numRows() const { return layout_.numRows; }
    int64_t overCell() const { return overCell_; }
    int64_t draggingCell() const { return draggingCell_; }
    bool pressed() const { return pressed_; }
    // draggingCell when it is 0 or more, else overCell.
    int64_t highlightedCell() const { return draggingCell_ >= 0 ? draggingCell_ : overCell_; }

    const TWKTestMatrixLayout& layout() const { return layout_; }
    // The integral bounds the layout was built for; empty without a layout.
    QRect builtRect() const;
    // Lays the cells out when there is no layout.
    void build();
    // Drops the layout.
    void tearDown();
    // Index of the cell at a y-up point (frames grown by 1 point), or -1.
    int64_t cellIdxForPointInView(QPointF yUpPoint) const { return cellIndexAt(layout_, yUpPoint, true); }
    // Asks for a redraw of one cell's area (its frame grown by 1 point).
    void setNeedsDisplayForCellIdx(int64_t index);
    // That area in y-down widget coordinates; empty for a bad index or without a layout.
    QRect redrawAreaForCellIdx(int64_t index) const;

    void setOverCell(int64_t cell);
    void setDraggingCell(int64_t cell);
    void setPressed(bool on);

    // The context menu last popped up (tests).
    QMenu* contextMenu() const { return menu_; }

signals:
    void highlightedCellChanged(int64_t cell);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    // The pointer handling of the grid, with y-up points.
    void pointerAt(QPointF yUpPoint);
    void mouseEntered(QPointF yUpPoint);
    void mouseExited();
    void mouseMoved(QPointF yUpPoint);
    void mouseDown();
    void mouseDragged(QPointF yUpPoint);
    void mouseUp();
    void rightMouseDown(QPointF globalPoint);
    void visitURL(const std::string& url);
    void drawCell(QPainter& painter, const QRectF& frame, const QColor& color, const std::optional<std::string>& host);

    TWKConnTestCenter* center_ = nullptr;
    std::function<bool(const QUrl&)> openURL_;
    TWKTestMatrixViewDelegate* delegate_ = nullptr;
    QPointer<QObject> delegateObject_;
    int64_t numberOfCells_ = 0;
    int64_t desiredNumColumns_ = 0;
    int64_t overCell_ = -1;
    int64_t draggingCell_ = -1;
    bool pressed_ = false;
    TWKTestMatrixLayout layout_;
    // The tracking area: the union of the cell frames (y-up), and whether the pointer is inside it.
    QRectF trackingRect_;
    bool pointerInside_ = false;
    QPointer<QMenu> menu_;
    // Tinted logos by host, colour, pixel size and ratio.
    std::map<std::tuple<std::string, QRgb, int, int, double>, QImage> tinted_;
};

// The host of a URL as its logo is chosen by (the URL parser's host, user information and port aside);
// none for a URL that does not parse or has no host.
std::optional<std::string> TWKTestMatrixHostOfURL(const std::string& url);

// The logo tinted with one colour: its pixels take the colour (their alpha times the colour's), the rest
// stays transparent. A new image of the given logical size at the ratio.
QImage TWKTestMatrixTintedLogo(const QImage& logo, const QColor& color, QSize size, double ratio);
