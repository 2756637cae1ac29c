/*
 * Passes console requests on to the application delegate and converts where the two interfaces
 * differ: the sender is dropped, an integer becomes a menu type, an empty address becomes no value
 * and a raw menu pointer becomes an owned one. It keeps no state of its own, so an answer reflects
 * the delegate at the moment of the call. Only the beep bypasses the delegate.
 */
#include "app/TWKConsoleAppServicesAdapter.hpp"

#include <QtWidgets/QMenu>

#include "app/TWKMAppDelegate.hpp"
#include "app/TWKMainMenu.hpp"
#include "app/support/TWKBeep.hpp"
#include "console/TWKAppConsoleController.hpp"
#include "console/TWKConsoleGlobe.hpp"
#include "ui/ViewController.hpp"

TWKProxyServerPtr TWKConsoleAppServicesAdapter::preferredProxy() { return delegate_.preferredProxy(); }

// The delegate's operations take no sender.
void TWKConsoleAppServicesAdapter::showProxyManager(QObject*) { delegate_.showProxyManager(); }

void TWKConsoleAppServicesAdapter::tryChangingActiveServiceTypeTo(uint32_t mode) {
    delegate_.tryChangingActiveServiceTypeTo(mode);
}

void TWKConsoleAppServicesAdapter::beep() { TWKBeep(); }

bool TWKConsoleAppServicesAdapter::isRunningASpeedTest() { return delegate_.isRunningASpeedTest(); }

bool TWKConsoleAppServicesAdapter::isRunningAPingTest() { return delegate_.isRunningAPingTest(); }

// Uses consoleWC rather than consoleWCLazy, so asking for the view does not create a console. A
// missing controller or content gives null.
QWidget* TWKConsoleAppServicesAdapter::consoleContentView() {
    TWKAppConsoleController* console = delegate_.consoleWC();
    if (console == nullptr) return nullptr;
    ui::ViewController* content = console->contentViewController();
    return content != nullptr ? content->view() : nullptr;
}

// The delegate hands out a plain QObject, so null means either that no globe is loaded or that the
// object is of another type.
TWKConsoleGlobe* TWKConsoleAppServicesAdapter::globeVC() { return dynamic_cast<TWKConsoleGlobe*>(delegate_.globeVC()); }

bool TWKConsoleAppServicesAdapter::loadGlobeVC() { return delegate_.loadGlobeVC(); }

bool TWKConsoleAppServicesAdapter::unloadGlobeVC() { return delegate_.unloadGlobeVC(); }

void TWKConsoleAppServicesAdapter::toggleGlobe() { delegate_.toggleGlobe(); }

std::unique_ptr<QMenu> TWKConsoleAppServicesAdapter::gearMenu() {
    // The raw pointer changes hands here: the caller's unique_ptr deletes the menu.
    return std::unique_ptr<QMenu>(TWKMainMenu::gearMenu(delegate_));
}

std::optional<QUrl> TWKConsoleAppServicesAdapter::accountURL() {
    const std::string url = delegate_.accountURL();
    if (url.empty()) return std::nullopt;
    return QUrl(QString::fromStdString(url));
}

void TWKConsoleAppServicesAdapter::showLog(QObject*) { delegate_.showLog(); }

void TWKConsoleAppServicesAdapter::reEnableInternet() { delegate_.reEnableInternet(); }

void TWKConsoleAppServicesAdapter::buildApplicationMenuInto(QMenu* menu, int32_t menuType) {
    // Given null, the delegate would make a new menu for its caller to own, and the result is
    // dropped below, so that menu would leak.
    if (menu == nullptr) return;
    delegate_.buildApplicationMenuInto(menu, static_cast<TWKAppMenuType>(menuType));
}

void TWKConsoleAppServicesAdapter::hideConsoleMini() { delegate_.hideConsoleMini(); }

bool TWKConsoleAppServicesAdapter::shouldPlaySounds() { return delegate_.shouldPlaySounds(); }

void TWKConsoleAppServicesAdapter::loadDefaultTestSuite() { delegate_.loadDefaultTestSuite(); }

void TWKConsoleAppServicesAdapter::showPrefsCustomSites() { delegate_.showPrefsCustomSites(); }
