#pragma once

// The tray item: a QSystemTrayIcon with its root menu, made only where a tray exists. Images are the
// "statusbar-*" SVGs rendered at the sizes trays ask for; the busy look is the same at 40 % opacity.
#include <QtCore/QObject>
#include <QtGui/QIcon>

#include <memory>
#include <string>
#include <string_view>

class QMenu;
class QSystemTrayIcon;

class TWKStatusItem : public QObject {
    Q_OBJECT
public:
    // Null where no system tray is available.
    static std::unique_ptr<TWKStatusItem> create();
    // Tests on platforms without a tray: create() makes the item anyway (it shows nowhere).
    static void setAssumeTrayAvailable(bool assume);
    ~TWKStatusItem() override;

    QMenu* menu() const { return menu_.get(); }
    QSystemTrayIcon* trayIcon() const { return icon_; }

    // Sets the named image (falling back to "statusbar-direct"), drawn faded when disabled.
    void setImage(std::string_view name, bool disabled);
    // The transparent image of the blink.
    void setEmptyImage();
    // The image name in force ("" for the empty image) and whether it is faded.
    const std::string& imageName() const { return imageName_; }
    bool imageDisabled() const { return disabled_; }

    // The named image's icon; none when the resource is missing or does not render.
    static QIcon iconNamed(std::string_view name, bool disabled);
    // iconNamed with the "statusbar-direct" fallback; the name actually used goes to usedName.
    static QIcon statusIcon(std::string_view name, bool disabled, std::string* usedName = nullptr);
    static QIcon emptyIcon();

signals:
    // A click or double click on the item.
    void activated();

private:
    TWKStatusItem();
    std::unique_ptr<QMenu> menu_;
    QSystemTrayIcon* icon_ = nullptr;
    std::string imageName_;
    bool disabled_ = false;
};
