/*
 * Draws a row of dots and turns a click on the row into a notification carrying the page number.
 * The first and last pages have no dot: 11 pages give 9 dots, for pages 1 to 9. Painting and hit
 * testing share rowWidth() and rowLeft(), so they agree on where the row lies. A click leaves the
 * current page alone; that changes through setCurrentPage().
 */
#include "app/tour/TWKTourPager.hpp"

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>

#include <algorithm>
#include <cmath>

#include "app/TWKAppNotifications.hpp"
#include "console/TWKGraphics.hpp"
#include "platform/notifications.hpp"
#include "ui/YUp.hpp"

namespace {
constexpr double kDot = 6;
constexpr double kGap = 4;
}  // namespace

TWKTourPager::TWKTourPager(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("pager"));
    setCursor(Qt::PointingHandCursor);
}

void TWKTourPager::setNumPages(int64_t pages) {
    numPages_ = pages;
    update();
}

void TWKTourPager::setCurrentPage(int64_t page) {
    currentPage_ = page;
    update();
}

QSize TWKTourPager::sizeHint() const { return {120, 12}; }

double TWKTourPager::rowWidth() const {
    // There is one gap fewer than dots: 11 pages give 9 * 6 + 8 * 4 = 86.
    return static_cast<double>(numPages_ - 2) * kDot + static_cast<double>(numPages_ - 3) * kGap;
}

// At a width of 120 that row starts at (120 - 86) * 0.5 = 17; rounding keeps the start on a whole
// unit.
double TWKTourPager::rowLeft() const { return std::round((width() - rowWidth()) * 0.5); }

void TWKTourPager::paintEvent(QPaintEvent*) {
    if (numPages_ < 3) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    ui::YUp yUp(painter, height());
    TWKGraphics* graphics = TWKGraphics::sharedGraphics();
    const QColor stroke = graphics->platformColorNamed("label");
    const QColor fill = graphics->platformColorNamed("secondaryLabel");
    painter.translate(rowLeft(), height() - kDot - 1);
    for (int64_t i = 1; i <= numPages_ - 2; ++i) {
        QPainterPath dot;
        dot.addEllipse(QRectF(0, 0, kDot, kDot));
        // On the first or last page no index matches, so no dot is filled.
        if (i == currentPage_) painter.fillPath(dot, fill);
        painter.strokePath(dot, QPen(stroke, 1));
        painter.translate(kDot + kGap, 0);
    }
}

std::optional<int64_t> TWKTourPager::pageAt(QPointF point) const {
    if (numPages_ < 3) return std::nullopt;
    // Flipped to the coordinates the dots are painted in, where they span height - 7 to height -
    // 1.
    const double y = height() - point.y();
    const double W = rowWidth();
    const double L = rowLeft();
    if (y < height() - 7 || y > height() - 1 || point.x() < L || point.x() > L + W) return std::nullopt;
    // Cuts the row into equal slices, so a click in a gap also finds a page: 25 into a row of 86
    // with 9 dots gives floor(2.6) = 2, page 3.
    const auto index = static_cast<int64_t>(std::floor((point.x() - L) / W * static_cast<double>(numPages_ - 2)));
    // A click exactly on the right end gives index 9, one too many, which the clamp brings back to
    // 8, page 9.
    return std::clamp<int64_t>(index, 0, numPages_ - 3) + 1;
}

void TWKTourPager::mousePressEvent(QMouseEvent* event) {
    const std::optional<int64_t> page = pageAt(event->position());
    if (!page) return;
    platform::NotificationCenter::defaultCenter().post(kTWKTourPagerClickedNotification, this,
                                                       platform::UserInfo{{"page", *page}});
}
