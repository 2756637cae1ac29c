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
#include <vector>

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

// One box blur of radius r along rows (step 1) or columns (step stride) of an 8-bit plane; outside is 0.
void boxBlurLine(const uint8_t* in, uint8_t* out, int count, int step, int radius) {
    const int width = 2 * radius + 1;
    int sum = 0;
    for (int k = 0; k <= std::min(radius, count - 1); ++k) sum += in[k * step];
    for (int i = 0; i < count; ++i) {
        out[i * step] = static_cast<uint8_t>((sum + width / 2) / width);
        const int add = i + radius + 1;
        const int drop = i - radius;
        if (add < count) sum += in[add * step];
        if (drop >= 0) sum -= in[drop * step];
    }
}

// Three successive box blurs (horizontal, then vertical) over an alpha plane of width × height bytes.
void boxBlurAlpha(std::vector<uint8_t>& plane, int width, int height, double sigma) {
    if (sigma <= 0 || width <= 0 || height <= 0) return;
    std::vector<uint8_t> scratch(plane.size());
    for (int size : boxSizesForGauss(sigma)) {
        const int radius = (size - 1) / 2;
        if (radius <= 0) continue;
        for (int y = 0; y < height; ++y) {
            boxBlurLine(plane.data() + static_cast<size_t>(y) * width, scratch.data() + static_cast<size_t>(y) * width,
                        width, 1, radius);
        }
        for (int x = 0; x < width; ++x) boxBlurLine(scratch.data() + x, plane.data() + x, height, width, radius);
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

    const int width = shadow.width();
    const int height = shadow.height();
    std::vector<uint8_t> alpha(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(shadow.constScanLine(y));
        for (int x = 0; x < width; ++x) alpha[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(qAlpha(row[x]));
    }
    boxBlurAlpha(alpha, width, height, blur / 2 * scale);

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
