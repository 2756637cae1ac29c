/*
 * Builds the mini console's window around a TWKConsoleMiniVC and ties its level to the float
 * preference. loadWindow creates both; windowDidLoad then routes the window's pointer and resize
 * signals to the content and applies the preference, first by a direct read, afterwards on each
 * change the bridge reports. The two test queries look through the content's panes and answer
 * false when the content or pane is absent.
 */
#include "console/TWKConsoleMiniWC.hpp"

#include <QtWidgets/QVBoxLayout>

#include "console/TWKConsoleMiniVC.hpp"
#include "console/TWKConsoleMiniWindow.hpp"
#include "console/TWKConsolePrefs.hpp"
#include "platform/defaults.hpp"
#include "ui/Bridge.hpp"

TWKConsoleMiniWC::TWKConsoleMiniWC(QObject* parent) : TWKAppConsoleController(parent) {}

// The header only forward-declares ObservationBridge, so its unique_ptr has to be destroyed here,
// where the type is complete.
TWKConsoleMiniWC::~TWKConsoleMiniWC() { floatBridge_.reset(); }

void TWKConsoleMiniWC::loadWindow() {
    auto* window = new TWKConsoleMiniWindow;
    window->setObjectName(QStringLiteral("consoleMiniWindow"));
    // The disc sits inside the margins the accessories slide into.
    auto* layout = new QVBoxLayout(window);
    // These are the margins frame() subtracts, so the content fills exactly the disc's rectangle.
    layout->setContentsMargins(window->accessoryMargins());
    // A disc side of 216 makes the window 247 wide and high: 16 + 216 + 15.
    window->setFrame(QRect(window->frame().topLeft(), QSize(kDefaultDiscSide, kDefaultDiscSide)));
    setWindow(window);
    setContentViewController(std::make_unique<TWKConsoleMiniVC>());
}

// Translucent and frameless from the window itself; moving by the background is the disc's drag, the
// shadow the compositor's.
void TWKConsoleMiniWC::windowDidLoad() {
    TWKConsoleMiniWindow* window = miniWindow();
    if (window == nullptr) return;
    if (TWKConsoleMiniVC* content = miniVC()) {
        // The content is the context object of these connections, so they end with it and no
        // lambda runs on a dead pointer.
        connect(window, &TWKConsoleMiniWindow::pointerEntered, content,
                [content] { content->setCloseAndResizeButtonShown(true); });
        connect(window, &TWKConsoleMiniWindow::pointerLeft, content,
                [content] { content->setCloseAndResizeButtonShown(false); });
        connect(window, &TWKConsoleMiniWindow::resized, content, [content] { content->updateFloaters(); });
    }
    platform::Defaults& defaults = platform::Defaults::standard();
    // Applied directly because `changed` is connected only further down and reports changes, not
    // the value already stored.
    applyFloat(defaults.boolForKey(kTWKPrefsConsoleMiniFloat));
    floatBridge_ = std::make_unique<ui::ObservationBridge>();
    floatBridge_->observe(defaults, kTWKPrefsConsoleMiniFloat, 0, {});
    connect(floatBridge_.get(), &ui::ObservationBridge::changed, this,
            [this] { applyFloat(platform::Defaults::standard().boolForKey(kTWKPrefsConsoleMiniFloat)); });
}

void TWKConsoleMiniWC::applyFloat(bool floating) {
    setLevel(floating ? ui::WindowLevel::Floating : ui::WindowLevel::Normal);
}

TWKConsoleMiniVC* TWKConsoleMiniWC::miniVC() const { return qobject_cast<TWKConsoleMiniVC*>(contentViewController()); }

TWKConsoleMiniWindow* TWKConsoleMiniWC::miniWindow() { return qobject_cast<TWKConsoleMiniWindow*>(window()); }

bool TWKConsoleMiniWC::isRunningAPingTest() const {
    const TWKConsoleMiniVC* content = miniVC();
    const TWKPingPane* ping = content != nullptr ? content->pingPane() : nullptr;
    return ping != nullptr && ping->pingTestState() == 1;
}

// A test runs while its status is neither 0 (none) nor 5 (finished).
bool TWKConsoleMiniWC::isRunningASpeedTest() const {
    const TWKConsoleMiniVC* content = miniVC();
    const TWKSpeedPane* speed = content != nullptr ? content->speedPane() : nullptr;
    if (speed == nullptr) return false;
    const int32_t status = speed->speedTestStatus();
    return status != 0 && status != 5;
}
