#pragma once

// The mini console's content controller: the disc with the round server pop-up and its connection ring,
// the speed gauge, the public-IP or ping pane chosen by a two-segment control, the gear and the expand
// button, and the close and resize accessories that slide out while the pointer is over the mini console.
// It follows the engine, the server store, the ping pane and the appearance. Main thread only.
#include <QtCore/QPointer>
#include <QtCore/QRectF>
#include <QtCore/QSizeF>

#include <memory>
#include <string>

#include "console/TWKConsolePanes.hpp"
#include "console/TWKConsoleVC.hpp"
#include "platform/kvo.hpp"

class QAbstractButton;
class TWKCircularPopUpButton;
class TWKConsoleGearMenuView;
class TWKConsoleMiniAccessoryController;
class TWKConsoleMiniBGView;
class TWKConsoleMiniWindow;
class TWKSegmentedControl;

namespace ui {
class Coalescer;
class Ticker;
}  // namespace ui

// The accessories' frames in the mini window's (y-down) coordinates.
struct TWKMiniAccessoryRects {
    QRectF close;
    QRectF resize;
};

class TWKConsoleMiniVC : public TWKConsoleVC, public platform::Observable {
    Q_OBJECT
public:
    explicit TWKConsoleMiniVC(QObject* parent = nullptr);
    ~TWKConsoleMiniVC() override;

    // With r = half the disc's height and d = r·√½: at f = 0 each accessory's inner corner lies 6 inside the
    // disc's 45° point; at f = 1 the close one has moved out by 0.8 of its size to the upper left, the resize
    // one by 0.4 of its size to the lower right.
    static TWKMiniAccessoryRects placeAccessories(QRectF disc, QSizeF close, QSizeF resize, double f);

    // Panes.
    ui::ViewController* speedVC() const { return speedVC_.get(); }
    ui::ViewController* pingVC() const { return pingVC_.get(); }
    ui::ViewController* infoVC() const { return infoVC_.get(); }
    TWKSpeedPane* speedPane() const { return speedPane_; }
    TWKPingPane* pingPane() const { return pingPane_; }
    TWKInfoPane* infoPane() const { return infoPane_; }

    // Outlets.
    TWKCircularPopUpButton* proxiesMenu() const { return proxiesMenu_; }
    TWKConsoleGearMenuView* gearBtn() const { return gearBtn_; }
    QAbstractButton* expandBtn() const { return expandBtn_; }
    TWKConsoleMiniBGView* miniBGView() const { return miniBGView_; }
    QWidget* switchHolder() const { return switchHolder_; }
    QWidget* contentHolder() const { return contentHolder_; }
    QWidget* speedHolder() const { return speedHolder_; }
    TWKSegmentedControl* sectionSegCtl() const { return sectionSegCtl_; }

    // The connection ring: 0 direct, 0.35 connecting, 1 connected; announced as "targetFilledness".
    double targetFilledness() const { return targetFilledness_; }
    bool isFillednessTweening() const;
    void updateUIInResponseToAnUpdateFromTWKCenter();

    // The accessories.
    bool closeAndResizeButtonShown() const { return closeAndResizeButtonShown_; }
    void setCloseAndResizeButtonShown(bool shown);
    double closeAndResizeFract() const { return closeAndResizeFract_; }
    // Puts the slide at f, at rest, and applies it.
    void setCloseAndResizeFract(double f);
    bool isSlideTicking() const;
    // One slide step without the ticker: re-places the accessories for the window's frame.
    void updateFloaters();
    TWKConsoleMiniAccessoryController* miniCloseWC() const { return miniCloseWC_.get(); }
    TWKConsoleMiniAccessoryController* miniResizeWC() const { return miniResizeWC_.get(); }

    // Actions.
    void buildProxiesMenu() override;
    void applySectionSegCtlStateToViews();
    void updateContentBasedOnViewSize();
    // Posts kTWKNotificationToggledMini with the sender as object.
    void expandWindow(QObject* sender);

protected:
    void loadView() override;
    void viewDidLoad() override;
    void buildUpObservations() override;
    void tearDownObservations() override;
    void observeChange(const ui::Change& change) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildViews();
    void layoutDisc();
    void loadPane(const char* identifier, std::unique_ptr<ui::ViewController>& slot, QWidget* holder);
    void pingStateChanged();
    void tweenFilledness(double now);
    void gameLoop(bool fromTimer);
    // Made on first need; false when a scene is missing.
    bool makeAccessories();
    TWKConsoleMiniWindow* miniWindow() const;

    // Outlets.
    TWKConsoleMiniBGView* miniBGView_ = nullptr;
    TWKCircularPopUpButton* proxiesMenu_ = nullptr;
    TWKConsoleGearMenuView* gearBtn_ = nullptr;
    QAbstractButton* expandBtn_ = nullptr;
    QWidget* switchHolder_ = nullptr;
    QWidget* contentHolder_ = nullptr;
    QWidget* speedHolder_ = nullptr;
    TWKSegmentedControl* sectionSegCtl_ = nullptr;

    // Panes.
    std::unique_ptr<ui::ViewController> speedVC_;
    std::unique_ptr<ui::ViewController> pingVC_;
    std::unique_ptr<ui::ViewController> infoVC_;
    TWKSpeedPane* speedPane_ = nullptr;
    TWKPingPane* pingPane_ = nullptr;
    TWKInfoPane* infoPane_ = nullptr;

    // The ring.
    double targetFilledness_ = 0;
    double lastFillednessTweenFire_ = 0;
    ui::Ticker* fillednessTweenTimer_ = nullptr;

    // The slide.
    bool closeAndResizeButtonShown_ = false;
    double closeAndResizeFract_ = 0;
    double closeAndResizeFractTarget_ = 0;
    double closeAndResizeVelocity_ = 0;
    double lastFire_ = 0;
    ui::Ticker* animTimer_ = nullptr;
    std::unique_ptr<TWKConsoleMiniAccessoryController> miniCloseWC_;
    std::unique_ptr<TWKConsoleMiniAccessoryController> miniResizeWC_;

    // Observations.
    std::unique_ptr<ui::Coalescer> updateCoalescer_;
    std::unique_ptr<ui::ObservationBridge> pingBridge_;
    std::unique_ptr<ui::NotificationBridge> notificationBridge_;
    QMetaObject::Connection appearanceConnection_;
};
