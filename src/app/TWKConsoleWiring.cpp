#include "app/TWKConsoleWiring.hpp"

#include <QtGui/QIcon>
#include <QtGui/QPainter>

#include "app/TWKDockIcon.hpp"
#include "console/TWKGraphics.hpp"

void TWKInstallConsoleImages() {
    // Runs on whichever thread asks for the icon: the icon's engine paints straight onto the image's
    // painter, and no QPixmap is involved.
    TWKDockIcon::setProxyImageFunction([](const TWKProxyServerPtr& server, int32_t variety, QSize size) {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        if (size.isEmpty()) return image;
        const QIcon icon = TWKGraphics::sharedGraphics()->imageForProxy(server, variety, QSizeF(size));
        QPainter painter(&image);
        icon.paint(&painter, QRect(QPoint(0, 0), size));
        painter.end();
        return image;
    });
}
