#pragma once

// The full console's content controller: the title strip with the window buttons, the connection
// controls, one of five accessory panes chosen by the view mode, the page strip, the globe behind the
// controls when the setting asks for it, the connection-error bar, the kill-switch overlay and the
// full-screen layout. It follows the engine, the server store and the settings. Main thread only.
#include <QtCore/QPointer>
#include <QtCore/QRectF>
#include <QtCore/QSize>
#include <QtGui/QColor>
#include <QtWidgets/QAbstractButton>

#include <array>
#include <memory>
#include <string_view>

#include "console/TWKConsolePanes.hpp"
#include "console/TWKConsoleSectionPicker.hpp"
#include "console/TWKConsoleVC.hpp"
#include "platform/kvo.hpp"

class QMenu;
class QToolButton;
class TWKAlertBarVC;
class TWKConsoleBGView;
class TWKConsoleButton;
class TWKConsoleGlobe;
class TWKConsolePaneStrip;
class TWKConsoleTitleBarViewBG;
class TWKConsoleWindow;
class TWKMultiStatusView;
class TWKProxyPopUpButton;
class TWKSwitchControl;

namespace ui {
class Coalescer;
class Ticker;
class Tween;
}  // namespace ui

// What a click on a page of the strip does to the view mode.
struct TWKViewModeDecision {
    int mode = 0;
    int remembered = 0;
    bool changed = false;
};

// The accessory holders in full screen, in the full-screen container's coordinates.
struct TWKFullScreenRects {
    QRectF status;
    QRectF speed;
    QRectF ping;
    QRectF testMatrix;
};

// A flat connection-type button: its title only, in the bold application font, in its own colour.
class TWKConnTypeButton : public QAbstractButton {
    Q_OBJECT
public:
    TWKConnTypeButton(const QString& title, int tag, QWidget* parent = nullptr);

    int tag() const { return tag_; }
    QColor titleColor() const { return titleColor_; }
    // Repaints on a change.
    void setTitleColor(const QColor& color);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int tag_;
    QColor titleColor_;
};

class TWKMConsoleVC : public TWKConsoleVC, public platform::Observable, public TWKConsoleSectionPickerDelegate {
    Q_OBJECT
public:
    static constexpr int kWidth = 404;
    static constexpr int kTitleHeight = 22;
    static constexpr int kControlsHeight = 54;
    static constexpr int kPickerHeight = 28;
    static constexpr int kAlertBarHeight = 28;

    explicit TWKMConsoleVC(QObject* parent = nullptr);
    ~TWKMConsoleVC() override;

    // Sizes and pages.
    static int heightClassificationForViewMode(int mode);
    // The zero size for a class above 2.
    static QSize sizeForHeight(int heightClass, bool globe, bool alertBar);
    // page -1 is the collapse button.
    static TWKViewModeDecision pageRule(int page, int current, int remembered);
    static TWKFullScreenRects fullScreenLayout(QSize size);

    // The stored mode, the stored globe setting and whether an error bar is set.
    QSize preferredSizeForCurrentViewMode() const;
    void updateViewModeAnimate(bool animate);
    int viewModeBeforeCollapse() const { return viewModeBeforeCollapse_; }
    // The holder shown while windowed.
    int currentHolder() const { return currentHolder_; }
    bool isHeightAnimating() const;

    // Accessory controllers (made from the storyboard "Console" when absent; each announced).
    void loadCollapsed();
    void loadInfo();
    void loadSpeed();
    void loadPing();
    void loadTestMatrix();
    void unloadCollapsed();
    void unloadInfo();
    void unloadSpeed();
    void unloadPing();
    void unloadTestMatrix();
    ui::ViewController* vcForAccessoryMode(int mode);
    ui::ViewController* collapsedVC() const { return panes_[0].controller.get(); }
    ui::ViewController* infoVC() const { return panes_[1].controller.get(); }
    ui::ViewController* speedVC() const { return panes_[2].controller.get(); }
    ui::ViewController* pingVC() const { return panes_[3].controller.get(); }
    ui::ViewController* testMatrixVC() const { return panes_[4].controller.get(); }
    TWKInfoPane* infoPane() const;
    TWKSpeedPane* speedPane() const;
    TWKPingPane* pingPane() const;
    TWKTestMatrixPane* testMatrixPane() const;

    // The page strip's delegate.
    void sectionPickerClickedGlobe(TWKConsoleSectionPicker* picker) override;
    // Pops up a fresh gear menu at the press, without a nested event loop.
    void sectionPickerClickedGear(TWKConsoleSectionPicker* picker, QMouseEvent* event) override;
    void sectionPickerClickedPage(TWKConsoleSectionPicker* picker, int page) override;
    // The last gear menu, kept until the next press.
    QMenu* gearMenu() const { return gearMenu_.get(); }

    // Globe.
    bool globeShown() const { return globeShown_; }
    void setGlobeShown(bool shown);
    bool globeInstalled() const;

    // Alert bar: takes ownership (null removes the bar); the old bar is released later.
    void setAlertBarVC(std::unique_ptr<TWKAlertBarVC> bar);
    // The connection-error bar: stored, then shown.
    void setAlertBarWarningVC(std::unique_ptr<TWKAlertBarVC> bar);
    TWKAlertBarVC* alertBarVC() const { return alertBarVC_.get(); }
    TWKAlertBarVC* alertBarWarningVC() const { return alertBarWarningVC_; }
    int alertBarHeight() const { return alertBarHeight_; }

    // Window buttons in the title strip.
    void makeWindowButtons();

    // Observation, controls and menus.
    void buildProxiesMenu() override;
    void updateProxyMenuSelection();
    void updateUIInResponseToAnUpdateFromTWKCenter();
    void updateAlertBar();
    void updateConnectionMode();
    void updateAppearance();
    void updateConsoleCells();
    int rolloverConnMode() const { return rolloverConnMode_; }

    // The kill-switch overlay: 1 shows it, 0 removes it; other values are stored.
    void setAlertMode(int32_t mode);
    int32_t alertMode() const { return alertMode_; }
    ui::ViewController* killSwitchVC() const { return killSwitchVC_.get(); }

    // For the tour.
    void demoStatus();
    void demoSpeed();
    void demoPing();
    void demoSites();

    // Outlets.
    TWKConsoleBGView* consoleBG() const { return consoleBG_; }
    QWidget* bigMama() const { return bigMama_; }
    QWidget* fullMama() const { return fullMama_; }
    TWKConsolePaneStrip* paneStrip() const { return strip_; }
    QWidget* holder(int i) const;
    QWidget* alertBarHolder() const { return alertBarHolder_; }
    TWKConsoleSectionPicker* picker() const { return picker_; }
    TWKSwitchControl* onOffSwitch() const { return onOffSwitch_; }
    TWKProxyPopUpButton* proxiesMenu() const { return proxiesMenu_; }
    TWKMultiStatusView* networkSpinner() const { return networkSpinner_; }
    TWKConsoleButton* networkCancelButton() const { return networkCancelButton_; }
    TWKConnTypeButton* btnConnTypeVPN() const { return btnConnType_[0]; }
    TWKConnTypeButton* btnConnTypeProxy() const { return btnConnType_[1]; }
    TWKConnTypeButton* btnConnTypeSocks() const { return btnConnType_[2]; }

protected:
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear() override;
    void viewWillDisappear() override;
    void buildUpObservations() override;
    void tearDownObservations() override;
    void observeChange(const ui::Change& change) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct PaneSlot {
        std::unique_ptr<ui::ViewController> controller;
    };

    // Layout.
    void buildViews();
    void buildControls();
    void layoutWindowed();
    void layoutControls();
    void applyWindowSize(int height);
    void updateViewPositionsForCurrentViewMode(bool animated = false);
    void updateWindowSizeForCurrentViewMode();
    void heightTick(double now);
    void makePicker();
    void placeFullScreenHolders();
    bool hasWarningBar() const;
    void updateButtonStatesForCurrentViewMode();
    bool viewPositionsNeedToChangeForCurrentMode() const;
    void stopHeightAnimation();
    void load(int mode);
    void unload(int mode);
    TWKConsoleWindow* consoleWindow() const;
    void enterFullScreen();
    void exitFullScreen();
    void moveBigMamaToFullMama();
    void moveFullMamaToBigMama();
    void buildUpBoundsObservations();
    void tearDownBoundsObservations();

    // Observation and controls.
    void defaultsChanged(const std::string& key);
    void applyIPv6Setting();
    void showCancel();
    void hideCancel();
    void startDemo(int mode);

    // Views.
    TWKConsoleBGView* consoleBG_ = nullptr;
    TWKConsoleTitleBarViewBG* fakeTitleBarView_ = nullptr;
    QWidget* bigMama_ = nullptr;
    QWidget* controls_ = nullptr;
    TWKConsolePaneStrip* strip_ = nullptr;
    QWidget* alertBarHolder_ = nullptr;
    TWKConsoleSectionPicker* picker_ = nullptr;
    QWidget* fullMama_ = nullptr;
    TWKSwitchControl* onOffSwitch_ = nullptr;
    TWKProxyPopUpButton* proxiesMenu_ = nullptr;
    TWKMultiStatusView* networkSpinner_ = nullptr;
    TWKConsoleButton* networkCancelButton_ = nullptr;
    TWKConsoleButton* miniToggle_ = nullptr;
    std::array<TWKConnTypeButton*, 3> btnConnType_{};
    std::array<QToolButton*, 3> windowButtons_{};

    // Panes.
    std::array<PaneSlot, 5> panes_;

    // View modes.
    int currentHolder_ = 0;
    int viewModeBeforeCollapse_ = 0;
    int consoleHeight_ = kWidth;
    ui::Ticker* heightTicker_ = nullptr;
    double heightFrom_ = 0;
    double heightTo_ = 0;
    double heightStart_ = 0;
    ui::Tween* slide_ = nullptr;

    // Globe.
    bool globeShown_ = false;
    QPointer<QWidget> globeView_;

    // Alert bar.
    std::unique_ptr<TWKAlertBarVC> alertBarVC_;
    TWKAlertBarVC* alertBarWarningVC_ = nullptr;
    int alertBarHeight_ = 0;

    // Full screen.
    bool observingBounds_ = false;
    std::array<QMetaObject::Connection, 2> boundsConnections_;
    bool fullScreen_ = false;
    QPointer<QWidget> clickFilterWindow_;

    // Controls.
    int rolloverConnMode_ = 0;
    QObject* busyContext_ = nullptr;
    std::unique_ptr<ui::Coalescer> updateCoalescer_;
    std::unique_ptr<ui::ObservationBridge> defaultsBridge_;
    std::unique_ptr<ui::NotificationBridge> notificationBridge_;
    QMetaObject::Connection appearanceConnection_;
    std::unique_ptr<QMenu> gearMenu_;

    // Kill-switch overlay.
    int32_t alertMode_ = 0;
    std::unique_ptr<ui::ViewController> killSwitchVC_;
    TWKKillSwitchPane* killSwitchPane_ = nullptr;
};
