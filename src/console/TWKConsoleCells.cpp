#include "console/TWKConsoleCells.hpp"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include "console/TWKGraphics.hpp"

namespace {

constexpr int kOnboardingStyle = 2;

}  // namespace

TWKConsoleButton::TWKConsoleButton(QWidget* parent) : QPushButton(parent) {}

TWKConsoleButton::TWKConsoleButton(const QString& title, QWidget* parent) : QPushButton(title, parent) {}

void TWKConsoleButton::setConsoleCellStyle(int style) {
    style_ = style;
    update();
}

void TWKConsoleButton::setBezelStyle(int style) {
    bezelStyle_ = style;
    update();
}

void TWKConsoleButton::paintEvent(QPaintEvent* event) {
    if (style_ != kOnboardingStyle) {
        QPushButton::paintEvent(event);
        return;
    }
    TWKGraphics* graphics = TWKGraphics::sharedGraphics();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(bounds, 8, 8);
    painter.fillPath(path, graphics->platformColorNamed(isDown() ? "onboarding-bezel-down-fill" : "onboarding-bezel-fill"));
    painter.setPen(QPen(graphics->platformColorNamed("onboarding-bezel-stroke"), 1));
    painter.drawPath(path);
    QColor text = graphics->platformColorNamed("label");
    if (!isEnabled()) text.setAlphaF(text.alphaF() * 0.4);
    painter.setPen(text);
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextShowMnemonic, this->text());
}
