#include "app/TWKConsoleWiring.hpp"

#include <QtGui/QIcon>
#include <QtGui/QPainter>

#include <memory>

#include "app/TWKConsoleAppServicesAdapter.hpp"
#include "app/TWKDockIcon.hpp"
#include "app/TWKMAppDelegate.hpp"
#include "console/TWKConsoleSeams.hpp"
#include "console/TWKGraphics.hpp"

namespace {

// Owns the installed seams as a child of the delegate, and takes them out when it goes.
class ConsoleSeams : public QObject {
public:
    ConsoleSeams(TWKMAppDelegate& delegate, TWKCenter* center) : QObject(&delegate), services_(delegate) {
        setObjectName(QStringLiteral("consoleSeams"));
        if (center != nullptr) {
            engine_ = std::make_unique<TWKCenterConsoleEngine>(*center);
            TWKConsoleEngine::setShared(engine_.get());
        }
        TWKConsoleAppServices::setShared(&services_);
    }
    ~ConsoleSeams() override {
        if (engine_ != nullptr && TWKConsoleEngine::hasShared() && &TWKConsoleEngine::shared() == engine_.get()) {
            TWKConsoleEngine::setShared(nullptr);
        }
        if (TWKConsoleAppServices::hasShared() && &TWKConsoleAppServices::shared() == &services_) {
            TWKConsoleAppServices::setShared(nullptr);
        }
    }

private:
    std::unique_ptr<TWKCenterConsoleEngine> engine_;
    TWKConsoleAppServicesAdapter services_;
};

}  // namespace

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

void TWKInstallConsoleSeams(TWKMAppDelegate& delegate) {
    delete delegate.findChild<QObject*>(QStringLiteral("consoleSeams"), Qt::FindDirectChildrenOnly);
    new ConsoleSeams(delegate, delegate.environment().center);
}
