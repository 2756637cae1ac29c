#pragma once

// Stand-ins for the console's accessory panes and globe until their own controllers are registered. They
// draw a plain background, record every call the console makes (tests read the records) and let the
// ping state be set. The collapsed page's controller lives here too: its view is empty.
#include <QtGui/QColor>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/TWKConsoleGlobe.hpp"
#include "console/TWKConsolePanes.hpp"
#include "platform/kvo.hpp"
#include "ui/ViewController.hpp"

class QLabel;
class TWKConsoleButton;

// One recorded call: its name, the sender when it has one, and its other arguments as text.
struct TWKPlaceholderCall {
    std::string name;
    QObject* sender = nullptr;
    std::string args;
};

// Announces "state" for a pane that owns it.
class TWKPlaceholderObservable : public platform::Observable {
public:
    void announce(std::string_view key, const std::function<void()>& change) {
        willChange(key);
        change();
        didChange(key);
    }
};

class TWKConsolePlaceholderPane : public ui::ViewController,
                                  public TWKInfoPane,
                                  public TWKSpeedPane,
                                  public TWKPingPane,
                                  public TWKTestMatrixPane,
                                  public TWKKillSwitchPane {
    Q_OBJECT
public:
    // The identifier it was registered under ("ping-vc", "kill-switch-wc"...).
    explicit TWKConsolePlaceholderPane(std::string identifier, QObject* parent = nullptr);
    ~TWKConsolePlaceholderPane() override;

    const std::string& identifier() const { return identifier_; }

    QWidget* paneView() override { return view(); }
    void updateContentBasedOnViewSize() override;
    void testSpeed(QObject* sender) override;
    void setConsoleType(int type) override;
    void setupConstraintsForGlobeShown(bool globe, bool fullScreen) override;
    void startPingingAll(QObject* sender) override;
    int32_t speedTestStatus() const override { return speedTestStatus_; }
    int32_t pingTestState() const override { return pingTestState_; }
    platform::Observable& pingObservable() override { return pingObservable_; }
    void setFinalStr(std::optional<QString> text) override;
    void updateFinalStr() override;
    void startAll(QObject* sender) override;
    // A real switch, made with the view.
    TWKSwitchControl* internetSwitch() override;
    void startPulsating() override;

    // Announces "state" on pingObservable() when the value changes.
    void setPingTestState(int32_t state);
    void setSpeedTestStatus(int32_t status) { speedTestStatus_ = status; }

    const std::vector<TWKPlaceholderCall>& calls() const { return calls_; }
    int callCount(std::string_view name) const;
    // The sender of the last call of that name, or null.
    QObject* lastSender(std::string_view name) const;
    const std::optional<QString>& finalStr() const { return finalStr_; }

protected:
    void loadView() override;

private:
    void record(std::string name, QObject* sender = nullptr, std::string args = {});

    std::string identifier_;
    std::vector<TWKPlaceholderCall> calls_;
    int32_t pingTestState_ = 0;
    int32_t speedTestStatus_ = 0;
    TWKPlaceholderObservable pingObservable_;
    std::optional<QString> finalStr_;
    TWKSwitchControl* internetSwitch_ = nullptr;
};

// Paints the globe's background gradient in place of the globe and records the console's calls.
class TWKConsolePlaceholderGlobe : public ui::ViewController, public TWKConsoleGlobe {
    Q_OBJECT
public:
    explicit TWKConsolePlaceholderGlobe(QObject* parent = nullptr);
    ~TWKConsolePlaceholderGlobe() override;

    QWidget* globeView() override { return view(); }
    double viewModeShift() const override { return viewModeShift_; }
    void setViewModeShift(double shift) override;
    void removeAnimations(std::string_view identifier) override;
    void addAnimation(const TWKGlobeAnimationRequest& request) override;
    void hideConsolePopover() override;
    void updateGlobeViewBackground() override;
    void setBgColorTop(const QColor& color) override;
    void setBgColorBottom(const QColor& color) override;
    void setNeedsDisplay() override;

    // The gradient's ends; the named dark colours until set.
    QColor bgColorTop() const;
    QColor bgColorBottom() const;

    const std::vector<TWKPlaceholderCall>& calls() const { return calls_; }
    int callCount(std::string_view name) const;
    const std::vector<TWKGlobeAnimationRequest>& animationRequests() const { return requests_; }
    int viewDidLoadCount() const { return viewDidLoadCount_; }
    void clearCalls() { calls_.clear(); requests_.clear(); }

protected:
    void loadView() override;
    void viewDidLoad() override { ++viewDidLoadCount_; }

private:
    void record(std::string name, std::string args = {});

    double viewModeShift_ = 0;
    std::optional<QColor> top_;
    std::optional<QColor> bottom_;
    std::vector<TWKPlaceholderCall> calls_;
    std::vector<TWKGlobeAnimationRequest> requests_;
    int viewDidLoadCount_ = 0;
};

// The collapsed page: nothing to show.
class TWKCollapsedVC : public ui::ViewController {
    Q_OBJECT
public:
    using ui::ViewController::ViewController;

protected:
    void loadView() override;
};
