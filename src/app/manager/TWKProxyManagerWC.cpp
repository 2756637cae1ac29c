/*
 * Runs the server manager's window and sends the server list to the account. loadWindow builds the
 * bare widget and marks it with its controller; windowDidLoad then attaches undo, the resize
 * filter and the content's back pointer. A sync starts on demand through sync(), which answers
 * with alerts, or from the close handler, which only writes to the log. Either way the sync
 * preference must be on, and pending changes are queued before the transfer begins. The scene
 * factories at the end create the window, its content and its sheets.
 */
#include "app/manager/TWKProxyManagerWC.hpp"

#include <QtCore/QEvent>
#include <QtGui/QAction>
#include <QtGui/QKeySequence>
#include <QtGui/QUndoStack>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include <fmt/format.h>

#include "QVAlert.hpp"
#include "app/TWKMAppDelegate.hpp"
#include "app/manager/TWKProxyManagerImportVC.hpp"
#include "app/manager/TWKProxyManagerProxyVC.hpp"
#include "app/manager/TWKProxyManagerSheets.hpp"
#include "app/manager/TWKProxyManagerVC.hpp"
#include "core/TWKPrefs.hpp"
#include "core/TWKProxyCollection.hpp"
#include "core/TWKReg.hpp"
#include "platform/console.hpp"
#include "platform/defaults.hpp"
#include "platform/dispatch.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Storyboard.hpp"
#include "ui/Text.hpp"

namespace {

// loadWindow stores the controller under this key and forWindow looks it up, so both must keep
// using the same one.
constexpr char kControllerProperty[] = "twkProxyManagerWC";
// The platform's response of an alert's first button.
constexpr int64_t kFirstButtonResponse = 1000;

}  // namespace

TWKProxyManagerWC::TWKProxyManagerWC(QObject* parent) : ui::WindowController(parent) {
    connect(this, &ui::WindowController::windowWillClose, this, [this] { windowWillCloseHandler(); });
}

// Defined here because the header only forward-declares QUndoStack, and destroying undo_ needs the
// complete type.
TWKProxyManagerWC::~TWKProxyManagerWC() = default;

TWKProxyManagerWC* TWKProxyManagerWC::forWindow(QWidget* window) {
    if (window == nullptr) return nullptr;
    // A window without the property gives an invalid QVariant, which reads as a null QObject, and
    // qobject_cast passes the null on.
    return qobject_cast<TWKProxyManagerWC*>(window->property(kControllerProperty).value<QObject*>());
}

TWKProxyCollection& TWKProxyManagerWC::sharedProxyCollection() { return TWKProxyCollection::sharedProxyCollection(); }

TWKProxyManagerVC* TWKProxyManagerWC::managerVC() const {
    // Null while no content is set or when it is of another class, so callers test the result.
    return dynamic_cast<TWKProxyManagerVC*>(contentViewController());
}

QUndoStack* TWKProxyManagerWC::undoManager() {
    if (undo_ == nullptr) undo_ = std::make_unique<QUndoStack>();
    return undo_.get();
}

void TWKProxyManagerWC::loadWindow() {
    auto* window = new QWidget;
    window->setObjectName(QStringLiteral("proxyManagerWindow"));
    window->setWindowTitle(ui::localized("Server Manager"));
    window->setMinimumSize(640, 420);
    window->resize(900, 640);
    window->setProperty(kControllerProperty, QVariant::fromValue<QObject*>(this));
    setWindow(window);
}

void TWKProxyManagerWC::windowDidLoad() {
    QWidget* w = window();
    // The window is the action's parent and deletes it. The action enables and disables itself as
    // the stack gains and loses commands to undo.
    undoAction_ = undoManager()->createUndoAction(w, ui::localized("Undo"));
    undoAction_->setShortcut(QKeySequence::Undo);
    undoAction_->setShortcutContext(Qt::WindowShortcut);
    w->addAction(undoAction_);
    w->installEventFilter(this);
    if (TWKProxyManagerVC* vc = managerVC()) vc->setWindowController(this);
}

bool TWKProxyManagerWC::eventFilter(QObject* watched, QEvent* event) {
    if (isWindowLoaded() && watched == window() && event->type() == QEvent::Resize) {
        // The height decides: the editor's compact layout tightens vertical space.
        const bool mini = window()->height() < 680;
        // Signals only when the height crosses the limit: growing from 640 to 700 px emits false
        // once, and going on to 720 emits nothing. The flag is set before the signal, so a slot
        // calling mini() already gets the new value.
        if (mini != mini_) {
            mini_ = mini;
            emit miniChanged(mini_);
        }
    }
    // The resize is only observed; the base class still decides what happens to the event.
    return ui::WindowController::eventFilter(watched, event);
}

void TWKProxyManagerWC::windowWillCloseHandler() {
    // Ends an edit in progress: the focused field commits when it loses the focus.
    if (QWidget* focus = QApplication::focusWidget(); focus != nullptr && focus->window() == window()) {
        // Focus-out is delivered before this call returns, so the commit comes ahead of the sync
        // below. The focus widget is application-wide, hence the test that it belongs to this
        // window.
        focus->clearFocus();
    }
    TWKMAppDelegate* delegate = TWKMAppDelegate::sharedAppDelegate();
    // Once termination has been deferred, closing starts no sync here. Without a delegate the sync
    // goes ahead.
    if (delegate != nullptr && delegate->alreadyDeferredAppTermination()) return;
    syncOnClose();
}

void TWKProxyManagerWC::syncOnClose() {
    if (!platform::Defaults::standard().boolForKey(kTWKPrefsSyncEnabled)) return;
    TWKProxyCollection& store = sharedProxyCollection();
    bool needed = false;
    platform::ErrorPtr error;
    if (!store.queueSyncUpdateIfNeededRetWasNeeded(&needed, &error)) {
        QVLog(8, "Error in windowWillClose: {}", error);
    }
    // Runs even when queueing failed above. The callback captures nothing, so it may fire after
    // this controller is gone.
    store.syncWithRegcode(TWKReg::sharedReg().regcode(), [](platform::ErrorPtr e) {
        if (e != nullptr) {
            QVLog(8, "Sync proxies err: {}", e);
        } else {
            QVLog(2, "Synced proxies successfully, following close of Proxy Manager");
        }
    });
}

void TWKProxyManagerWC::sync() {
    if (!platform::Defaults::standard().boolForKey(kTWKPrefsSyncEnabled)) {
        QVAlertBlock(ui::localized("Sync not enabled").toStdString(),
                     ui::localized("To sync your proxy settings to the cloud, you must enable cloud syncing in Preferences.")
                         .toStdString(),
                     {ui::localized("Open Preferences").toStdString(), ui::localized("Cancel").toStdString()},
                     [](int64_t index) {
                         // Index 0 is the first button in the list, Open Preferences; any other
                         // answer leaves things as they are.
                         if (index != 0) return;
                         if (TWKMAppDelegate* delegate = TWKMAppDelegate::sharedAppDelegate()) delegate->showPrefsInterface();
                     });
        return;
    }
    TWKProxyCollection& store = sharedProxyCollection();
    bool needed = false;
    platform::ErrorPtr error;
    // A failure to queue is only logged and does not stop the sync; the alert below depends on the
    // sync's own result.
    if (!store.queueSyncUpdateIfNeededRetWasNeeded(&needed, &error)) QVLog(8, "sync err: {}", error);
    store.syncWithRegcode(TWKReg::sharedReg().regcode(), [](platform::ErrorPtr e) {
        if (e == nullptr) {
            QVLog(2, "Successfully synced proxies with server");
            return;
        }
        QVLog(8, "sync err: {}", e);
        const std::string description = e->localizedDescription();
        // The alert is user interface and must run on the main queue. The text is copied into the
        // block, so it does not depend on the error object living until then.
        platform::dispatch::mainQueue()->async([description] {
            QVAlertBlock(ui::localized("Sync failed").toStdString(), description, {}, [](int64_t index) {
                platform::console::log(fmt::format("RC: {}", index == 0 ? kFirstButtonResponse : index));
            });
        });
    });
}

void registerProxyManagerScenes() {
    ui::Storyboard::registerInitialController("ProxyManager", [] {
        auto controller = std::make_unique<TWKProxyManagerWC>();
        // windowDidLoad gets the content through managerVC() to hand it this controller, so the
        // content has to be set before the window loads.
        controller->setContentViewController(std::make_unique<TWKProxyManagerVC>());
        return controller;
    });
    ui::Storyboard::registerController("ProxyManager", "proxy-vc", [] { return std::make_unique<TWKProxyManagerProxyVC>(); });
    ui::Storyboard::registerController("ProxyManager", "import-config-vc",
                                       [] { return std::make_unique<TWKProxyManagerImportVC>(); });
    ui::Storyboard::registerController("ProxyManager", "newProxySheetVC", [] { return std::make_unique<TWKNewProxySheetVC>(); });
    ui::Storyboard::registerController("ProxyManager", "deleteConfirmVC",
                                       [] { return std::make_unique<TWKDeleteProxyConfirmSheetVC>(); });
    ui::Storyboard::registerController("ProxyManager", "backToBasicConfirmVC",
                                       [] { return std::make_unique<TWKBackToBasicConfirmSheetVC>(); });
}
