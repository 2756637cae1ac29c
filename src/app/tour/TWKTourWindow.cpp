/*
 * Sets up an empty window whose layout has no margins, so the content reaches its edges.
 */
#include "app/tour/TWKTourWindow.hpp"

#include <QtWidgets/QVBoxLayout>

TWKTourWindow::TWKTourWindow(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("tourWindow"));
    setAttribute(Qt::WA_TranslucentBackground);
    // Showing the bubble leaves the keyboard focus where it is.
    setAttribute(Qt::WA_ShowWithoutActivating);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The window follows the layout's size hint and cannot be resized by hand.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}
