/*
 * Builds the console's window with its content controller and passes alert mode and globe moves on
 * to that controller. The test queries read the state of its panes and answer false when the
 * controller or the pane is absent.
 */
#include "console/TWKConsoleWC.hpp"

#include "console/TWKConsoleWindow.hpp"
#include "console/TWKMConsoleVC.hpp"

TWKConsoleWC::TWKConsoleWC(QObject* parent) : TWKAppConsoleController(parent) {}

TWKConsoleWC::~TWKConsoleWC() = default;

void TWKConsoleWC::loadWindow() {
    auto* window = new TWKConsoleWindow;
    window->setObjectName(QStringLiteral("consoleWindow"));
    window->setWindowTitle(QStringLiteral("Tarnwick"));
    setWindow(window);
    setContentViewController(std::make_unique<TWKMConsoleVC>());
}

void TWKConsoleWC::windowDidLoad() {
    // Moving by the background is TWKConsoleBGView's drag; the shadow is the window manager's.
    if (TWKMConsoleVC* content = consoleVC()) content->makeWindowButtons();
}

// Null until loadWindow() has set the content, or if the content is of another class, so callers
// check it.
TWKMConsoleVC* TWKConsoleWC::consoleVC() const { return qobject_cast<TWKMConsoleVC*>(contentViewController()); }

TWKConsoleWindow* TWKConsoleWC::consoleWindow() { return qobject_cast<TWKConsoleWindow*>(window()); }

void TWKConsoleWC::setAlertMode(int32_t mode) {
    // The base class takes the mode first; window() is then called for its effect alone, before
    // the content is looked up.
    TWKAppConsoleController::setAlertMode(mode);
    (void)window();
    if (TWKMConsoleVC* content = consoleVC()) content->setAlertMode(mode);
}

void TWKConsoleWC::repositionGlobeForViewModeChangeAnimated(bool animated) {
    (void)window();
    if (TWKMConsoleVC* content = consoleVC()) content->repositionGlobeForViewModeChangeAnimated(animated);
}

// Unlike the setters this does not call window(), so without content the answer is simply false.
bool TWKConsoleWC::isRunningAPingTest() const {
    const TWKMConsoleVC* content = consoleVC();
    if (content == nullptr) return false;
    const TWKPingPane* ping = content->pingPane();
    return ping != nullptr && ping->pingTestState() == 1;
}

// A test runs while its status is neither 0 (none) nor 5 (finished).
bool TWKConsoleWC::isRunningASpeedTest() const {
    const TWKMConsoleVC* content = consoleVC();
    if (content == nullptr) return false;
    const TWKSpeedPane* speed = content->speedPane();
    if (speed == nullptr) return false;
    const int32_t status = speed->speedTestStatus();
    // Status 3 counts as running, and so does any value other than 0 and 5, negative ones
    // included.
    return status != 0 && status != 5;
}
