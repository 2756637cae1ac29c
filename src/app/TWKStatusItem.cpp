/*
 * Renders SVG resources into tray icons and keeps the QSystemTrayIcon, its menu and the recorded
 * image state together. create() first checks that a tray exists, then the constructor wires the
 * menu and the click signal and sets a first image. Later changes go through setImage() or
 * setEmptyImage(), which record the name and fading along with the new icon.
 */
#include "app/TWKStatusItem.hpp"

#include <QtGui/QPainter>
#include <QtGui/QPixmap>
#include <QtSvg/QSvgRenderer>
#include <QtWidgets/QMenu>
#include <QtWidgets/QSystemTrayIcon>

#include "ui/Bundle.hpp"
#include "ui/Text.hpp"

namespace {

constexpr int kSizes[] = {16, 22, 24, 32, 44, 48};
constexpr double kDisabledOpacity = 0.4;
bool gAssumeTray = false;

}  // namespace

std::unique_ptr<TWKStatusItem> TWKStatusItem::create() {
    if (!gAssumeTray && !QSystemTrayIcon::isSystemTrayAvailable()) return nullptr;
    return std::unique_ptr<TWKStatusItem>(new TWKStatusItem());
}

void TWKStatusItem::setAssumeTrayAvailable(bool assume) { gAssumeTray = assume; }

// icon_ is a QObject child of this item, while menu_ has no parent and is owned by the unique_ptr;
// the tray icon merely borrows it.
TWKStatusItem::TWKStatusItem() : menu_(std::make_unique<QMenu>()) {
    menu_->setTitle(ui::localized("Tarnwick"));
    icon_ = new QSystemTrayIcon(this);
    icon_->setToolTip(QStringLiteral("Tarnwick"));
    icon_->setContextMenu(menu_.get());
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) emit activated();
    });
    setImage("statusbar-direct", false);
    // An item made under the assumed tray is complete but stays unshown.
    if (QSystemTrayIcon::isSystemTrayAvailable()) icon_->show();
}

TWKStatusItem::~TWKStatusItem() {
    if (icon_ != nullptr) {
        icon_->hide();
        // Members die before QObject deletes its children, so menu_ would go while icon_ still
        // pointed to it. Detaching the menu first avoids that.
        icon_->setContextMenu(nullptr);
    }
}

QIcon TWKStatusItem::iconNamed(std::string_view name, bool disabled) {
    const auto path = ui::Bundle::pathForResource(name, "svg", "icons");
    if (!path) return {};
    QSvgRenderer renderer(QString::fromStdString(path->string()));
    if (!renderer.isValid()) return {};
    QIcon icon;
    for (int size : kSizes) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, size, size));
        // Painting must end before the pixmap is drawn into another one or copied.
        painter.end();
        if (disabled) {
            // The renderer sets opacities of its own: fade the finished image.
            QPixmap faded(size, size);
            faded.fill(Qt::transparent);
            QPainter fade(&faded);
            fade.setOpacity(kDisabledOpacity);
            fade.drawPixmap(0, 0, pixmap);
            fade.end();
            pixmap = faded;
        }
        icon.addPixmap(pixmap);
    }
    return icon;
}

QIcon TWKStatusItem::statusIcon(std::string_view name, bool disabled, std::string* usedName) {
    QIcon icon = iconNamed(name, disabled);
    std::string used(name);
    // The name test spares a second attempt at the fallback itself. If the fallback fails too, the
    // icon stays null and setImage() shows the transparent one.
    if (icon.isNull() && name != "statusbar-direct") {
        icon = iconNamed("statusbar-direct", disabled);
        used = "statusbar-direct";
    }
    if (usedName != nullptr) *usedName = used;
    return icon;
}

QIcon TWKStatusItem::emptyIcon() {
    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::transparent);
    return QIcon(pixmap);
}

void TWKStatusItem::setImage(std::string_view name, bool disabled) {
    std::string used;
    QIcon icon = statusIcon(name, disabled, &used);
    imageName_ = used;
    disabled_ = disabled;
    icon_->setIcon(icon.isNull() ? emptyIcon() : icon);
}

void TWKStatusItem::setEmptyImage() {
    imageName_.clear();
    disabled_ = false;
    icon_->setIcon(emptyIcon());
}
