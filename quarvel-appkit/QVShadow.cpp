#include "QVShadow.hpp"

#include <QtGui/QImage>
#include <QtGui/QPaintDevice>
#include <QtGui/QPaintEngine>
#include <QtGui/QPainter>
#include <QtGui/QTransform>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "QVDrawing.hpp"
#include "ui/YUp.hpp"

namespace {

// Widths of three box blurs whose succession approximates a Gaussian of standard deviation sigma.
std::array<int, 3> boxSizesForGauss(double sigma) {
    constexpr int n = 3;
    const double ideal = std::sqrt(12 * sigma * sigma / n + 1);
    int lower = static_cast<int>(std::floor(ideal));
    if (lower % 2 == 0) --lower;
    const int upper = lower + 2;
    const double mIdeal = (12 * sigma * sigma - n * lower * lower - 4 * n * lower - 3 * n) / (-4.0 * lower - 4);
    const long m = std::lround(mIdeal);
    std::array<int, 3> sizes{};
    for (int i = 0; i < n; ++i) sizes[i] = i < m ? lower : upper;
    return sizes;
}

// Three successive box blurs over a premultiplied image, all four bytes of a pixel alike.
void boxBlurImage(QImage& image, double sigma) {
    const int width = image.width();
    const int height = image.height();
    if (sigma <= 0 || width <= 0 || height <= 0) return;
    std::vector<uint32_t> scratch(static_cast<size_t>(width) * height);
    for (int size : boxSizesForGauss(sigma)) {
        if (size <= 1) continue;
        boxBlurBitmap(image.constBits(), scratch.data(), width, height, size);
        std::memcpy(image.bits(), scratch.data(), scratch.size() * sizeof(uint32_t));
    }
}

// The device the engine really paints on (a widget rendered into an image paints through a redirection).
const QPaintDevice* targetDevice(const QPainter& painter) {
    const QPaintEngine* engine = painter.paintEngine();
    if (engine != nullptr && engine->paintDevice() != nullptr) return engine->paintDevice();
    return painter.device();
}

}  // namespace

void QVDrawWithShadow(QPainter& painter, QPointF offset, double blur, const QColor& color,
                      const std::function<void(QPainter&)>& draw) {
    const QPaintDevice* device = targetDevice(painter);
    if (!painter.isActive() || device == nullptr || color.alpha() == 0) {
        if (painter.isActive()) draw(painter);
        return;
    }
    const double scale = ui::backingScale(painter);
    // Device pixels of the target; the clip, when set, narrows them.
    QRect area(0, 0, static_cast<int>(std::lround(device->width() * device->devicePixelRatio())),
               static_cast<int>(std::lround(device->height() * device->devicePixelRatio())));
    const QTransform deviceTransform = painter.deviceTransform();
    if (painter.hasClipping()) area &= deviceTransform.mapRect(painter.clipBoundingRect()).toAlignedRect();
    if (area.isEmpty()) {
        draw(painter);
        return;
    }

    QImage shadow(area.size(), QImage::Format_ARGB32_Premultiplied);
    if (shadow.isNull()) {
        draw(painter);
        return;
    }
    shadow.fill(Qt::transparent);
    {
        QPainter shadowPainter(&shadow);
        shadowPainter.setRenderHints(painter.renderHints());
        shadowPainter.setTransform(deviceTransform * QTransform::fromTranslate(-area.x(), -area.y()));
        shadowPainter.setPen(painter.pen());
        shadowPainter.setBrush(painter.brush());
        shadowPainter.setFont(painter.font());
        draw(shadowPainter);
    }

    boxBlurImage(shadow, blur / 2 * scale);
    const int width = shadow.width();
    const int height = shadow.height();
    std::vector<uint8_t> alpha(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(shadow.constScanLine(y));
        for (int x = 0; x < width; ++x) alpha[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(qAlpha(row[x]));
    }

    const int r = color.red(), g = color.green(), b = color.blue(), a = color.alpha();
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(shadow.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int value = (alpha[static_cast<size_t>(y) * width + x] * a + 127) / 255;
            row[x] = qRgba((r * value + 127) / 255, (g * value + 127) / 255, (b * value + 127) / 255, value);
        }
    }

    // Back to device pixels: the device transform without the world transform is what the painter adds on
    // its own (a redirection offset, the device pixel ratio).
    const QTransform deviceOnly = painter.worldTransform().inverted() * deviceTransform;
    painter.save();
    painter.setWorldTransform(deviceOnly.inverted());
    painter.drawImage(QPointF(area.x() + offset.x() * scale, area.y() - offset.y() * scale), shadow);
    painter.restore();

    draw(painter);
}
