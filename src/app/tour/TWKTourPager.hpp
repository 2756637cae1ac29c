#pragma once

// The strip of page dots of a step: one dot for each page but the first and the last, the current one
// filled. A click on a dot posts kTWKTourPagerClickedNotification with the page under "page".
#include <QtWidgets/QWidget>

#include <cstdint>
#include <optional>

class TWKTourPager : public QWidget {
    Q_OBJECT
public:
    explicit TWKTourPager(QWidget* parent = nullptr);

    int64_t numPages() const { return numPages_; }
    int64_t currentPage() const { return currentPage_; }
    // Both redraw, also with the current value.
    void setNumPages(int64_t pages);
    void setCurrentPage(int64_t page);

    // The page of a point in the view's own (y-down) coordinates; none off the dots' row.
    std::optional<int64_t> pageAt(QPointF point) const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    double rowWidth() const;
    double rowLeft() const;

    int64_t numPages_ = 0;
    int64_t currentPage_ = 0;
};
