/*
 * Makes the images for the window icon. A request for a server's image goes to the installed
 * function if there is one, else to the default, which draws the country flag and falls back to
 * the application icon. The installed function is shared by the whole process without a lock, so
 * it has to be set before other threads ask for images.
 */
#include "app/TWKDockIcon.hpp"

#include <QtGui/QPainter>
#include <QtSvg/QSvgRenderer>

#include "core/TWKCountry.hpp"
#include "QVPDF.hpp"
#include "ui/Bundle.hpp"
#include "ui/YUp.hpp"

namespace {

TWKDockIcon::ProxyImageFunction& proxyImageFunction() {
    // Made on first use and empty until set; empty selects the default drawing.
    static TWKDockIcon::ProxyImageFunction function;
    return function;
}

QImage defaultProxyImage(const TWKProxyServerPtr& server, int32_t variety, QSize size) {
    if (server != nullptr && (variety == 1 || variety == 2)) {
        if (std::optional<std::string> icc = server->ICC()) {
            if (auto flag = QVPDF::pdfNamed(*icc, std::string_view(kTWKFlagResourceSubdirectory), true)) {
                QImage image(size, QImage::Format_ARGB32_Premultiplied);
                // A new QImage has undefined pixels, so it is cleared before anything is drawn
                // with transparency.
                image.fill(Qt::transparent);
                QPainter painter(&image);
                painter.setRenderHint(QPainter::Antialiasing);
                flag->drawPageNumber(1, QRectF(QPointF(0, 0), QSizeF(size)), std::nullopt, std::nullopt, &painter, 1);
                painter.end();
                return image;
            }
        }
    }
    return TWKDockIcon::applicationIcon(size);
}

}  // namespace

namespace TWKDockIcon {

void setProxyImageFunction(ProxyImageFunction function) { proxyImageFunction() = std::move(function); }

QImage imageForProxy(const TWKProxyServerPtr& server, int32_t variety, QSize size) {
    if (proxyImageFunction()) return proxyImageFunction()(server, variety, size);
    return defaultProxyImage(server, variety, size);
}

// Mode 3 gives variety 1, which the default drawing shows as a flag; mode 1 gives 5, for which it
// shows the application icon.
std::optional<int32_t> varietyForMode(int64_t mode) {
    switch (mode) {
        case 1:
            return 5;
        case 2:
            return 6;
        case 3:
            return 1;
        case 4:
            return 2;
        default:
            return std::nullopt;
    }
}

QImage applicationIcon(QSize size) {
    const auto path = ui::Bundle::pathForResource("AppIcon", "svg", "icons");
    if (!path) return {};
    QSvgRenderer renderer(QString::fromStdString(path->string()));
    // A file that is present but cannot be parsed gives a null image too, as a missing one does.
    if (!renderer.isValid()) return {};
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
    return image;
}

void drawBusyOverlay(QImage& image) {
    if (image.isNull()) return;
    const double w = image.width();
    const double h = image.height();
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    ui::YUp yUp(painter, h);
    painter.setBrush(QColor::fromRgbF(0.5f, 0.5f, 0.5f, 0.5f));
    painter.drawEllipse(QRectF(0, 0, w, h));
    const double c = 0.075 * w;
    // Left edges of the three dots, each 2c wide and 3c apart, with the middle one centred. For w
    // = 200, c is 15 and the edges are 40, 85 and 130.
    const double xs[] = {w / 2 - c - 3 * c, w / 2 - c, w / 2 - c + 3 * c};
    // Black goes first so that the white dots cover it except for a rim 3 units high, the distance
    // between the two shifts. The shifts are fixed and do not grow with the image.
    for (const auto& [shift, colour] : {std::pair<double, QColor>{-2.0, Qt::black}, {1.0, Qt::white}}) {
        painter.setBrush(colour);
        for (double x : xs) painter.drawEllipse(QRectF(x, h / 2 - c + shift, 2 * c, 2 * c));
    }
}

}  // namespace TWKDockIcon
