/*
 * Registers the debug scenes and opens them as tabs of a single window. registerDebugScenes() has
 * to run before showDebugPanels(), which asks the "Debug" storyboard for its initial controller;
 * that factory in turn fetches each tab's controller from the same storyboard by identifier.
 * gPanels holds the open window between calls.
 */
#include "app/debug/TWKDebugPanelsWC.hpp"

#include <QtCore/QPointer>

#include "app/TWKMAppDelegate.hpp"
#include "app/debug/QVPTPathView.hpp"
#include "app/debug/TWKAdminVC.hpp"
#include "app/debug/TWKCenterMonitorVC.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Storyboard.hpp"
#include "ui/TabViewController.hpp"

namespace {

// The path test page as a controller of its own.
class PathTestVC : public ui::ViewController {
public:
    using ui::ViewController::ViewController;

protected:
    void loadView() override { setView(QVPTMakePathTestPage()); }
};

// Null if the storyboard can't be opened; the callers then leave that tab out and still build the
// window.
template <class T>
std::unique_ptr<T> make(std::string_view identifier) {
    ui::Storyboard* board = ui::Storyboard::open("Debug");
    return board != nullptr ? board->instantiateController<T>(identifier) : nullptr;
}

// One window for the process; dropped when it closes.
QPointer<ui::WindowController> gPanels;

}  // namespace

TWKDebugPanelsWC::TWKDebugPanelsWC(QObject* parent) : ui::WindowController(parent) {}

void TWKDebugPanelsWC::loadWindow() {
    ui::WindowController::loadWindow();
    window()->setObjectName(QStringLiteral("debugPanelsWindow"));
    window()->setWindowTitle(QStringLiteral("Debug Panels"));
    window()->resize(980, 720);
}

// The factories run only on instantiation, so the identifiers requested in the initial one must
// match those registered here.
void registerDebugScenes() {
    ui::Storyboard::registerController("Debug", "admin-vc", [] { return std::make_unique<TWKAdminVC>(); });
    ui::Storyboard::registerController("Debug", "center-monitor-vc", [] { return std::make_unique<TWKCenterMonitorVC>(); });
    ui::Storyboard::registerController("Debug", "path-test-vc", [] { return std::make_unique<PathTestVC>(); });
    ui::Storyboard::registerInitialController("Debug", [] {
        auto controller = std::make_unique<TWKDebugPanelsWC>();
        auto tabs = std::make_unique<ui::TabViewController>();
        if (auto admin = make<TWKAdminVC>("admin-vc")) tabs->addTabViewItem("admin", QStringLiteral("Administration"), std::move(admin));
        if (auto monitor = make<TWKCenterMonitorVC>("center-monitor-vc")) {
            tabs->addTabViewItem("center-monitor", QStringLiteral("Centre Monitor"), std::move(monitor));
        }
        if (auto paths = make<ui::ViewController>("path-test-vc")) tabs->addTabViewItem("path-test", QStringLiteral("Path Test"), std::move(paths));
        controller->setContentViewController(std::move(tabs));
        return controller;
    });
}

void TWKMAppDelegate::showDebugPanels() {
    // While a window is open, a further call skips the building and just shows it again.
    if (gPanels == nullptr) {
        ui::Storyboard* board = ui::Storyboard::open("Debug");
        std::unique_ptr<QObject> object = board != nullptr ? board->instantiateInitialController() : nullptr;
        auto* wc = dynamic_cast<ui::WindowController*>(object.get());
        if (wc == nullptr) {
            QVLog(8, "couldn't instantiate the debug panels");
            return;
        }
        // Ownership passes from the unique_ptr to the delegate as QObject parent. On the early
        // return above, the unique_ptr still deletes the object.
        object.release();
        wc->setParent(this);
        // Deletion is deferred because the controller is still emitting this signal. gPanels is
        // cleared at once, so a call before the deletion builds a new window instead of showing
        // the closing one; the comparison keeps a newer window's pointer intact.
        connect(wc, &ui::WindowController::windowWillClose, this, [wc](QWidget*) {
            if (gPanels == wc) gPanels = nullptr;
            wc->deleteLater();
        });
        gPanels = wc;
    }
    gPanels->showWindow();
}
