/*
 * Slides five strip-sized holders as one block: a new offset and a resize both end in
 * layoutHolders, which places them afresh from the offset and the current width.
 */
#include "console/TWKConsolePaneStrip.hpp"

#include <cmath>

TWKConsolePaneStrip::TWKConsolePaneStrip(QWidget* parent) : QWidget(parent) {
    for (int i = 0; i < kHolders; ++i) {
        auto* holder = new QWidget(this);
        holder->setObjectName(QStringLiteral("holder%1").arg(i));
        holders_[static_cast<size_t>(i)] = holder;
    }
    layoutHolders();
}

void TWKConsolePaneStrip::setOffset(double offset) {
    if (offset == offset_) return;
    offset_ = offset;
    layoutHolders();
}

void TWKConsolePaneStrip::layoutHolders() {
    // Rounded once for all holders, so neighbours stay flush at fractional offsets.
    const int x0 = static_cast<int>(std::lround(offset_));
    for (int i = 0; i < kHolders; ++i) {
        QWidget* holder = holders_[static_cast<size_t>(i)];
        // A holder moved to another parent keeps its geometry there.
        if (holder->parentWidget() != this) continue;
        holder->setGeometry(x0 + width() * i, 0, width(), height());
    }
}

void TWKConsolePaneStrip::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutHolders();
}
