/*
 * Fills a menu bar or a menu with the program's submenus and ties their items to the application
 * delegate. build() makes the submenus through addMenu() and the entries through addItem(), which
 * wraps a small function taking the delegate; a click runs that function if the delegate still
 * exists. gearMenu() runs the same build() on a fresh menu, so both forms hold the same entries.
 * Nothing is cleared first: a second build() on one parent appends a second set.
 */
#include "app/TWKMainMenu.hpp"

#include <QtCore/QPointer>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>

#include <functional>

#include "app/TWKMAppDelegate.hpp"
#include "ui/Text.hpp"

namespace {

// QMenuBar and QMenu have no common base that offers addMenu(), so each is tried by cast. Null or
// a widget of another kind gives null.
QMenu* addMenu(QWidget* parent, const char* title) {
    if (auto* bar = qobject_cast<QMenuBar*>(parent)) return bar->addMenu(ui::localized(title));
    if (auto* menu = qobject_cast<QMenu*>(parent)) return menu->addMenu(ui::localized(title));
    return nullptr;
}

QAction* addItem(QMenu* menu, const char* title, TWKMAppDelegate& delegate, std::function<void(TWKMAppDelegate&)> fn) {
    QAction* action = menu->addAction(ui::localized(title));
    // The menu may outlive the delegate, so the lambda holds a guarded pointer and a late click
    // does nothing.
    QPointer<TWKMAppDelegate> target(&delegate);
    QObject::connect(action, &QAction::triggered, menu, [target, fn] {
        if (target != nullptr) fn(*target);
    });
    return action;
}

}  // namespace

namespace TWKMainMenu {

void build(QWidget* parent, TWKMAppDelegate& d) {
    QMenu* app = addMenu(parent, "Tarnwick");
    // The later submenus hang on the same parent, so this one check covers them too.
    if (app == nullptr) return;
    addItem(app, "Preferences…", d, [](TWKMAppDelegate& x) { x.showPrefs(); });
    addItem(app, "Server Manager…", d, [](TWKMAppDelegate& x) { x.showProxyManager(); });
    addItem(app, "Sync with Server", d, [](TWKMAppDelegate& x) { x.syncWithServer(); });
    addItem(app, "Uninstall Tarnwick…", d, [](TWKMAppDelegate& x) { x.uninstallTarnwick(); });
    app->addSeparator();
    addItem(app, "Quit Tarnwick", d, [](TWKMAppDelegate& x) { x.terminate(TWKTerminationSource::User); });

    QMenu* view = addMenu(parent, "View");
    // Only the first pair spells out its type; the element type of the list is deduced from it.
    // The tag is kept twice, in the click function and as the item's data, so the "Globe" item can
    // be recognised by its 99.
    for (const auto& [title, tag] : {std::pair<const char*, int64_t>{"Collapsed", 0},
                                     {"Status", 1},
                                     {"Speed", 2},
                                     {"Ping", 3},
                                     {"HTTPS Test Matrix", 4},
                                     {"Globe", 99}}) {
        QAction* item = addItem(view, title, d, [tag = tag](TWKMAppDelegate& x) { x.viewModeMenu(tag); });
        item->setData(QVariant::fromValue<qlonglong>(tag));
    }

    QMenu* window = addMenu(parent, "Window");
    addItem(window, "Console", d, [](TWKMAppDelegate& x) { x.showConsole(); });
    addItem(window, "Mini Console", d, [](TWKMAppDelegate& x) { x.showConsoleMini(); });
    addItem(window, "Log", d, [](TWKMAppDelegate& x) { x.showLog(); });
    addItem(window, "Welcome", d, [](TWKMAppDelegate& x) { x.showOnboarding(); });

    QMenu* help = addMenu(parent, "Help");
    QAction* beta = addItem(help, "Send Beta Feedback…", d, [](TWKMAppDelegate& x) { x.submitBetaFeedback(); });
    // Decided once, while the menu is built: a later change of isBeta() doesn't reach an existing
    // menu.
    beta->setVisible(d.isBeta());

#ifdef TWK_DEBUG_MENU
    QMenu* debug = addMenu(parent, "Debug");
    addItem(debug, "Test Kill Switch", d, [](TWKMAppDelegate& x) { x.testKillSwitch(); });
    addItem(debug, "Dump Defaults", d, [](TWKMAppDelegate& x) { x.dumpDefaults(); });
    addItem(debug, "Clear PKI", d, [](TWKMAppDelegate& x) { x.clearPKI(); });
    addItem(debug, "Debug Panels…", d, [](TWKMAppDelegate& x) { x.showDebugPanels(); });
    addItem(debug, "Refresh UI", d, [](TWKMAppDelegate& x) { x.debugRefreshUI(); });
    addItem(debug, "Unload Console", d, [](TWKMAppDelegate&) {});
    addItem(debug, "OpenGL Console", d, [](TWKMAppDelegate& x) { x.DEBUGShowMetalConsole(); });
    addItem(debug, "Resync Everything", d, [](TWKMAppDelegate& x) { x.resyncEverythingWithCB([](platform::ErrorPtr) {}); });
#endif
}

QMenu* gearMenu(TWKMAppDelegate& delegate) {
    auto* menu = new QMenu();
    build(menu, delegate);
    return menu;
}

}  // namespace TWKMainMenu
