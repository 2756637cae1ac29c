/*
 * Runs the server manager window: an outline of servers on the left and, on the right, either an
 * editor for the selected server or the import pane. Changes to the store arrive through two
 * bridges that live only while the view is on screen, and they lead to a refresh of the outline or
 * of a single row. Selection changes, refreshes and programmatic selection all end in
 * _updateUIBasedOnSelectedProxy(), which replaces the right side as a whole. Deleting goes through
 * an undo stack, while new servers are added to the store directly and then selected by a job on
 * the main queue. The refreshing_ flag keeps selection changes made by the code itself from
 * queuing a second rebuild.
 */
#include "app/manager/TWKProxyManagerVC.hpp"

#include <QtGui/QAction>
#include <QtGui/QKeySequence>
#include <QtGui/QUndoStack>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSplitter>
#include <QtWidgets/QTreeView>
#include <QtWidgets/QVBoxLayout>

#include <fmt/format.h>

#include "QVAlert.hpp"
#include "QVAppKitAdditions.hpp"
#include "app/TWKAppNotifications.hpp"
#include "app/TWKMAppDelegate.hpp"
#include "app/manager/TWKProxyManagerImportVC.hpp"
#include "app/manager/TWKProxyManagerProxyVC.hpp"
#include "app/manager/TWKProxyManagerSheets.hpp"
#include "app/manager/TWKProxyManagerWC.hpp"
#include "app/manager/TWKProxyOutlineDelegate.hpp"
#include "app/manager/TWKProxyOutlineModel.hpp"
#include "app/manager/TWKWorldMapView.hpp"
#include "app/support/TWKBeep.hpp"
#include "app/support/TWKPresentError.hpp"
#include "core/TWKProxyService.hpp"
#include "crossproject_shared/TWKErrors.hpp"
#include "platform/dispatch.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Bridge.hpp"
#include "ui/Storyboard.hpp"
#include "ui/Text.hpp"

namespace {

constexpr char kProxiesObsCxt[] = "kTWKProxyManagerProxiesObsCxt";

// Holds the one map for the whole process. The QPointer turns null by itself when the widget is
// destroyed, for example along with a parent, so the slot does not dangle.
QPointer<TWKWorldMapView>& mapSlot() {
    static QPointer<TWKWorldMapView> map;
    return map;
}

// Gives a printable name in every case: a null server and a server without a display name both
// become “(null)”.
std::string nameOf(const TWKProxyServerPtr& server) {
    const std::optional<std::string> name = server != nullptr ? server->displayName() : std::nullopt;
    return name.value_or("(null)");
}

}  // namespace

// --- deleting with undo ---

TWKDeleteServerCommand::TWKDeleteServerCommand(TWKProxyCollection& store, TWKProxyServerPtr server)
    : store_(store), server_(std::move(server)) {
    // The text names the undo step, for example “Delete Berlin” for a server of that name.
    setText(ui::qs(fmt::format("{} {}", ui::localized("Delete").toStdString(), nameOf(server_))));
}

// QUndoStack calls redo() from within push(), so pushing the command is what deletes the server.
void TWKDeleteServerCommand::redo() {
    // Only the push removes; an undone delete is dropped from the stack and never redone.
    if (removed_) return;
    removed_ = true;
    // An obsolete command is removed by the stack, so a removal that failed leaves no undo step
    // behind.
    if (!store_.removeProxy(server_, &error_)) setObsolete(true);
}

// The command's own shared pointer has kept the server alive since its removal, so the same object
// returns with its services and settings. Marking the command obsolete afterwards makes the stack
// drop it, which leaves no redo step.
void TWKDeleteServerCommand::undo() {
    // Without its old order value the server stays at the end of its group through later renumberings.
    server_->setOrder(std::nullopt);
    store_.addProxy(server_, false);
    setObsolete(true);
}

// --- the controller ---

TWKProxyManagerVC::TWKProxyManagerVC(QObject* parent)
    : ui::ViewController(parent), store_(TWKProxyCollection::sharedProxyCollection()) {}

TWKProxyManagerVC::~TWKProxyManagerVC() {
    // Covers a manager destroyed while its view is still on screen. The bridges are children of
    // this object and would otherwise last until the QObject base is destroyed, after the members
    // their handlers use are gone.
    if (obsBuilt_) _tearDownObservations();
    // The editor gives the shared map back before the views go.
    rightVC_.reset();
}

// Makes the map on first use and again if the previous one was destroyed. It starts without a
// parent at 500 by 500; an editor borrows it and hands it back before its own widgets go. Callers
// that must not create a map use sharedMapViewIfMade().
TWKWorldMapView* TWKProxyManagerVC::sharedMapView() {
    QPointer<TWKWorldMapView>& map = mapSlot();
    if (map == nullptr) {
        map = new TWKWorldMapView;
        map->resize(500, 500);
    }
    return map;
}

TWKWorldMapView* TWKProxyManagerVC::sharedMapViewIfMade() { return mapSlot().data(); }

// The position in this list is the index that the new-server sheet passes to
// makeNewProxyOfPrototypeIndex(), so the table and the creation code stay in step only through
// this one list. The reference stays valid for the life of the program.
const std::vector<TWKProxyPrototype>& TWKProxyManagerVC::proxyTypes() {
    static const std::vector<TWKProxyPrototype> types = {
        {"HTTP(s) proxy", "svc-http", TWKServiceTypeHTTPProxy},
        {"OpenVPN server", "svc-openvpn", TWKServiceTypeOpenVPN},
        {"SOCKS server", "svc-socks", TWKServiceTypeSOCKS},
        {"KEZ server", "svc-kez", TWKServiceTypeKez},
    };
    return types;
}

// Builds the button bar, the split view and the shortcuts, and connects them. The outline's model
// is set before anything asks for its selection model, because setModel() replaces that object and
// connections to the old one would not fire.
void TWKProxyManagerVC::loadView() {
    auto* root = new QWidget;
    root->setObjectName(QStringLiteral("proxyManager"));
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* bar = new QWidget(root);
    bar->setObjectName(QStringLiteral("managerButtons"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 6, 8, 6);
    // Each call appends to the row, so the order of calls is the order on screen. The stretch
    // added after Import… pushes the search field, Sync and Save to the right edge.
    auto button = [bar, row](const QString& title, const char* name, const QString& tip) {
        auto* b = new QPushButton(title, bar);
        b->setObjectName(QString::fromLatin1(name));
        b->setAutoDefault(false);
        b->setToolTip(tip);
        row->addWidget(b);
        return b;
    };
    QPushButton* addButton = button(QStringLiteral("+"), "btn_newProxy", ui::localized("New server"));
    btnDeleteProxy_ = button(QStringLiteral("−"), "btn_deleteProxy", ui::localized("Delete the selected server"));
    for (QPushButton* b : {addButton, btnDeleteProxy_}) b->setFixedWidth(32);
    QPushButton* importButton = button(ui::localized("Import…"), "btn_import", QString());
    row->addStretch(1);
    findField_ = new QLineEdit(bar);
    findField_->setObjectName(QStringLiteral("findField"));
    findField_->setPlaceholderText(ui::localized("Search"));
    findField_->setMaximumWidth(200);
    row->addWidget(findField_);
    QPushButton* syncButton = button(ui::localized("Sync"), "btn_sync", QString());
    QPushButton* saveButton = button(ui::localized("Save"), "btn_save", QString());
    layout->addWidget(bar);

    splitView_ = new QSplitter(Qt::Horizontal, root);
    splitView_->setObjectName(QStringLiteral("splitView"));
    splitView_->setChildrenCollapsible(false);
    proxiesOutline_ = new QTreeView(splitView_);
    proxiesOutline_->setObjectName(QStringLiteral("proxiesOutline"));
    proxiesOutline_->setHeaderHidden(true);
    proxiesOutline_->setSelectionMode(QAbstractItemView::SingleSelection);
    proxiesOutline_->setUniformRowHeights(false);
    proxiesOutline_->setRootIsDecorated(false);
    // Groups cannot be folded by the user, and _refresh() expands everything after each model
    // update, so no server stays hidden under a closed group.
    proxiesOutline_->setItemsExpandable(false);
    proxiesOutline_->setIndentation(10);
    proxiesOutline_->setIconSize(QSize(28, 28));
    proxiesOutline_->setDragEnabled(true);
    proxiesOutline_->setAcceptDrops(true);
    proxiesOutline_->setDragDropMode(QAbstractItemView::DragDrop);
    proxiesOutline_->setDefaultDropAction(Qt::MoveAction);
    proxiesOutline_->setDropIndicatorShown(true);
    proxiesOutline_->setMinimumWidth(200);
    model_ = new TWKProxyOutlineModel(store_, this);
    proxiesOutline_->setModel(model_);
    proxiesOutline_->setItemDelegate(new TWKProxyOutlineDelegate(proxiesOutline_));
    rightHolder_ = new QWidget(splitView_);
    rightHolder_->setObjectName(QStringLiteral("rightHolder"));
    rightHolder_->setMinimumWidth(380);
    splitView_->addWidget(proxiesOutline_);
    splitView_->addWidget(rightHolder_);
    // Extra width goes to the right pane alone: widening the window by 100 pixels leaves the
    // outline at about 260 and gives the 100 to the editor.
    splitView_->setStretchFactor(0, 0);
    splitView_->setStretchFactor(1, 1);
    splitView_->setSizes({260, 640});
    layout->addWidget(splitView_, 1);

    // Commands of the window: there is no menu bar, so they are the window's shortcuts.
    auto action = [root, this](const QString& title, QKeySequence key, void (TWKProxyManagerVC::*fn)()) {
        auto* a = new QAction(title, root);
        if (!key.isEmpty()) a->setShortcut(key);
        // The shortcut works wherever the focus is in the window, including the text fields of the
        // editor.
        a->setShortcutContext(Qt::WindowShortcut);
        connect(a, &QAction::triggered, this, [this, fn] { (this->*fn)(); });
        root->addAction(a);
        return a;
    };
    action(ui::localized("New"), QKeySequence::New, &TWKProxyManagerVC::newDocument);
    action(ui::localized("Find"), QKeySequence::Find, &TWKProxyManagerVC::performFindPanelAction);
    action(ui::localized("Save"), QKeySequence::Save, &TWKProxyManagerVC::saveDocument);
    deleteAction_ = new QAction(ui::localized("Delete"), proxiesOutline_);
    deleteAction_->setObjectName(QStringLiteral("deleteAction"));
    deleteAction_->setShortcuts({QKeySequence(Qt::Key_Delete), QKeySequence(Qt::Key_Backspace)});
    // Limited to the outline having the focus itself. With a window-wide shortcut, Backspace in
    // the search field or the editor would ask to delete a server instead of a character.
    deleteAction_->setShortcutContext(Qt::WidgetShortcut);
    proxiesOutline_->addAction(deleteAction_);
    connect(deleteAction_, &QAction::triggered, this, [this] { deleteAction(); });

    connect(addButton, &QPushButton::clicked, this, [this] { newDocument(); });
    connect(btnDeleteProxy_, &QPushButton::clicked, this, [this] { deleteAction(); });
    connect(importButton, &QPushButton::clicked, this, [this] { import(); });
    connect(saveButton, &QPushButton::clicked, this, [this] { saveDocument(); });
    connect(syncButton, &QPushButton::clicked, this, [this] {
        // A manager without a window controller has nothing to pass the sync to, so the button
        // then does nothing.
        if (wc_ != nullptr) wc_->sync();
    });
    connect(proxiesOutline_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        updateDeleteState();
        // The delete controls follow every change, but the right side is rebuilt from here only
        // for changes that _refresh() and selectProxy() did not make, since both rebuild it
        // themselves once they are done.
        if (!refreshing_) scheduleRightUpdate();
    });
    setView(root);
    updateDeleteState();
}

void TWKProxyManagerVC::viewWillAppear() {
    QVLog(1, "VWA");
    // The flag guards against a second set of bridges should the view appear twice without
    // disappearing in between.
    if (!obsBuilt_) _buildUpObservations();
    // Store changes made while the view was off screen were not observed, so the outline has to be
    // brought up to date on every appearance.
    scheduleRefresh();
}

void TWKProxyManagerVC::viewWillDisappear() {
    QVLog(1, "VWDA");
    if (obsBuilt_) _tearDownObservations();
}

// Two sources are watched: the parameters of single servers, which reload one row, and the list of
// servers, which refreshes the whole outline. Must be paired with _tearDownObservations(); a
// second call without it is logged and ignored.
void TWKProxyManagerVC::_buildUpObservations() {
    if (obsBuilt_) {
        QVLog(2, "{} tried to _buildUpObservations when _obsBuilt", "TWKProxyManagerVC");
        return;
    }
    QVLog(1, "TWKProxyManager building up observations");
    paramsBridge_ = new ui::NotificationBridge(this);
    // No sender is given here, so _proxyParamsChanged() has to check for itself that the
    // notification comes from a server in the store.
    paramsBridge_->observe(platform::NotificationCenter::defaultCenter(), std::string(kTWKProxyParametersChangedNotification),
                           nullptr);
    connect(paramsBridge_, &ui::NotificationBridge::posted, this,
            [this](const platform::Notification& n) { _proxyParamsChanged(n); });
    proxiesBridge_ = new ui::ObservationBridge(this);
    proxiesBridge_->observe(store_, "proxies", 0, kProxiesObsCxt);
    // The bridge already hands the change over on the main queue, in order with the jobs posted after it.
    connect(proxiesBridge_, &ui::ObservationBridge::changed, this, [this] { _refresh(); });
    obsBuilt_ = true;
}

void TWKProxyManagerVC::_tearDownObservations() {
    if (!obsBuilt_) {
        QVLog(2, "{} tried to _tearDownObservations when !_obsBuilt", "TWKProxyManagerVC");
        return;
    }
    QVLog(1, "TWKProxyManager tearing down observations");
    // Deleting a bridge also drops its connection to this object. The pointers are cleared so that
    // the next appearance starts from a clean state.
    delete paramsBridge_;
    paramsBridge_ = nullptr;
    delete proxiesBridge_;
    proxiesBridge_ = nullptr;
    obsBuilt_ = false;
}

// The sender is compared by address with the servers now in the store, and only a match justifies
// the cast below. A notification from some other object, or from a server already removed, is
// logged and dropped.
void TWKProxyManagerVC::_proxyParamsChanged(const platform::Notification& notification) {
    const TWKProxyArrayPtr servers = store_.proxies();
    const bool isServer = notification.object != nullptr &&
                          std::any_of(servers->begin(), servers->end(),
                                      [&](const TWKProxyServerPtr& s) { return s.get() == notification.object; });
    if (!isServer) {
        QVLog(8, "Unexpected class when we sought TWKProxyServer");
        return;
    }
    if (model_ != nullptr) model_->reloadServer(static_cast<const TWKProxyServer*>(notification.object));
}

// The job holds a QPointer rather than this, so it does nothing when the manager is gone by the
// time it runs. Calls are not merged: three calls mean three refreshes.
void TWKProxyManagerVC::scheduleRefresh() {
    QPointer<TWKProxyManagerVC> self(this);
    platform::dispatch::mainQueue()->async([self] {
        if (self) self->_refresh();
    });
}

// The job reads the selection when it runs, not when it is queued. If the user moves from A to B
// before then, the right side is built for B.
void TWKProxyManagerVC::scheduleRightUpdate() {
    QPointer<TWKProxyManagerVC> self(this);
    platform::dispatch::mainQueue()->async([self] {
        if (self) self->_updateUIBasedOnSelectedProxy();
    });
}

// Returns null before the view is loaded and when no row is selected. Should several rows be
// selected after all, that is logged and the first one counts.
TWKProxyServerPtr TWKProxyManagerVC::selectedProxy() const {
    if (proxiesOutline_ == nullptr) return nullptr;
    const QModelIndexList rows = proxiesOutline_->selectionModel()->selectedRows();
    if (rows.isEmpty()) return nullptr;
    if (rows.size() > 1) QVLog(8, "Not expecting multiple selection in {}", "proxiesOutline");
    return model_->serverAt(rows.front());
}

// Selects a server from code and rebuilds the right side before returning. A server the model does
// not know clears the selection, which brings up the import pane, so a new server must have
// reached the model before this is called.
void TWKProxyManagerVC::selectProxy(const TWKProxyServerPtr& server) {
    if (proxiesOutline_ == nullptr) return;
    const QModelIndex index = model_->indexOfServer(server.get());
    refreshing_ = true;
    if (index.isValid()) {
        proxiesOutline_->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        proxiesOutline_->setCurrentIndex(index);
        proxiesOutline_->scrollTo(index);
    } else {
        proxiesOutline_->clearSelection();
    }
    refreshing_ = false;
    _updateUIBasedOnSelectedProxy();
}

// Keeps the selection across a model update by remembering the server itself, because row
// positions may shift. If the server at row 2 moves to row 5, it is looked up again and selected
// there. A server that has gone is not selected again. The right side is rebuilt in either case,
// even when the selection stays the same.
void TWKProxyManagerVC::_refresh() {
    if (proxiesOutline_ == nullptr) return;
    const TWKProxyServerPtr remembered = selectedProxy();
    refreshing_ = true;
    model_->refresh();
    proxiesOutline_->expandAll();
    const QModelIndex again = model_->indexOfServer(remembered.get());
    if (again.isValid()) {
        proxiesOutline_->selectionModel()->select(again, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        proxiesOutline_->setCurrentIndex(again);
    }
    refreshing_ = false;
    _updateUIBasedOnSelectedProxy();
}

// Clears the right side, then builds the pane for the current selection. The old controller is
// destroyed before the new one is created because editors share one map: the old editor has to
// hand it back before the next one can take it.
void TWKProxyManagerVC::_updateUIBasedOnSelectedProxy() {
    if (rightHolder_ == nullptr) return;
    const TWKProxyServerPtr selected = selectedProxy();
    for (QWidget* child : rightHolder_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        child->hide();
        child->setParent(nullptr);
        // The current controller's view is only detached here and goes with its controller just
        // below. Other children have no such owner and are deleted once control is back in the
        // event loop.
        if (rightVC_ == nullptr || child != rightVC_->view()) child->deleteLater();
    }
    rightVC_.reset();
    // The value is 0 with nothing shown, 1 for the import pane and 2 for the editor. It stays 0
    // when the storyboard or the controller cannot be opened.
    rightViewType_ = 0;
    ui::Storyboard* board = ui::Storyboard::open("ProxyManager");
    std::unique_ptr<ui::ViewController> next =
        board != nullptr ? board->instantiateController<ui::ViewController>(selected ? "proxy-vc" : "import-config-vc")
                         : nullptr;
    if (next != nullptr) {
        QWidget* view = next->view();
        view->setParent(rightHolder_);
        // Gives the pane its full size at once; the constraints then keep its four sides on the
        // holder when the splitter or the window is resized.
        view->setGeometry(rightHolder_->rect());
        QVAppKitAdditions::addConstraintsPin4SidesWithPriority(view, 900);
        view->show();
        rightViewType_ = selected ? 2 : 1;
        if (selected) {
            if (auto* editor = dynamic_cast<TWKProxyManagerProxyVC*>(next.get())) editor->setProxyServer(selected);
        }
        rightVC_ = std::move(next);
    }
    updateDeleteState();
}

// The button and the keyboard action are switched together, so neither offers a deletion that
// deleteProxy() would refuse.
void TWKProxyManagerVC::updateDeleteState() {
    const TWKProxyServerPtr selected = selectedProxy();
    const bool enabled = selected != nullptr && selected->canBeEdited();
    if (btnDeleteProxy_ != nullptr) btnDeleteProxy_->setEnabled(enabled);
    if (deleteAction_ != nullptr) deleteAction_->setEnabled(enabled);
}

// Inside a window the deletions share the window controller's undo stack. A manager without one
// makes its own on first use and keeps it.
QUndoStack* TWKProxyManagerVC::undoManager() {
    if (wc_ != nullptr) return wc_->undoManager();
    if (ownUndo_ == nullptr) ownUndo_ = std::make_unique<QUndoStack>();
    return ownUndo_.get();
}

// Error 20008 means that nothing is selected. The other checks are left to deleteProxy().
bool TWKProxyManagerVC::deleteSelectedProxy(platform::ErrorPtr* retErr) {
    const TWKProxyServerPtr selected = selectedProxy();
    if (selected == nullptr) {
        if (retErr != nullptr) *retErr = TWKErrors::errorWithCode(20008);
        return false;
    }
    return deleteProxy(selected, retErr);
}

// Refuses a null server and one that cannot be edited with error 20009. The error pointer may be
// null when the caller does not want the reason.
bool TWKProxyManagerVC::deleteProxy(const TWKProxyServerPtr& server, platform::ErrorPtr* retErr) {
    if (server == nullptr || !server->canBeEdited()) {
        if (retErr != nullptr) *retErr = TWKErrors::errorWithCode(20009);
        return false;
    }
    auto* command = new TWKDeleteServerCommand(store_, server);
    // The stack takes ownership and runs the removal within this call. The command must not be
    // used afterwards, since the stack may already have deleted it.
    undoManager()->push(command);
    // A failed removal marks itself obsolete and the stack has already dropped it.
    return true;
}

// Only one new-server sheet at a time: a second request while it is up just beeps. A remembered
// sheet without a presenter no longer counts as up and does not block a new one.
void TWKProxyManagerVC::newDocument() {
    if (newProxySheetVC_ != nullptr && newProxySheetVC_->presentingViewController() != nullptr) {
        TWKBeep();
        return;
    }
    ui::Storyboard* board = ui::Storyboard::open("ProxyManager");
    std::unique_ptr<TWKNewProxySheetVC> sheet =
        board != nullptr ? board->instantiateController<TWKNewProxySheetVC>("newProxySheetVC") : nullptr;
    if (sheet == nullptr) return;
    // The plain pointer is taken before the move, because presentAsSheet() receives the ownership
    // and the unique pointer is empty afterwards.
    newProxySheetVC_ = sheet.get();
    presentAsSheet(std::move(sheet));
}

void TWKProxyManagerVC::endNewProxySheet() {
    if (newProxySheetVC_ != nullptr) dismissController(newProxySheetVC_);
    newProxySheetVC_ = nullptr;
}

// Only asks; the deletion itself starts when the sheet's Delete button calls
// deleteSelectedProxy(). The selection is checked again here, so a call that does not come from
// the disabled controls still opens no sheet for a server that cannot be edited.
void TWKProxyManagerVC::deleteAction() {
    if (deleteProxyConfirmSheetVC_ != nullptr && deleteProxyConfirmSheetVC_->presentingViewController() != nullptr) {
        TWKBeep();
        return;
    }
    const TWKProxyServerPtr selected = selectedProxy();
    if (selected == nullptr || !selected->canBeEdited()) return;
    ui::Storyboard* board = ui::Storyboard::open("ProxyManager");
    std::unique_ptr<TWKDeleteProxyConfirmSheetVC> sheet =
        board != nullptr ? board->instantiateController<TWKDeleteProxyConfirmSheetVC>("deleteConfirmVC") : nullptr;
    if (sheet == nullptr) return;
    sheet->view();
    sheet->setProxy(selected);
    deleteProxyConfirmSheetVC_ = sheet.get();
    presentAsSheet(std::move(sheet));
}

void TWKProxyManagerVC::endDeleteProxyConfirmSheet() {
    if (deleteProxyConfirmSheetVC_ != nullptr) dismissController(deleteProxyConfirmSheetVC_);
    deleteProxyConfirmSheetVC_ = nullptr;
}

void TWKProxyManagerVC::import() {
    if (TWKMAppDelegate* delegate = TWKMAppDelegate::sharedAppDelegate()) delegate->importProxyConfigsUI();
}

// Turns a row of the new-server sheet into a user server with one service. Rows outside the list
// are ignored: with four prototypes 0 to 3 are valid and 4 does nothing. The negative check comes
// first because a cast of -1 to size_t would give a huge number.
void TWKProxyManagerVC::makeNewProxyOfPrototypeIndex(int64_t row) {
    const std::vector<TWKProxyPrototype>& types = proxyTypes();
    if (row < 0 || static_cast<size_t>(row) >= types.size()) return;
    const uint32_t type = types[static_cast<size_t>(row)].type;
    QVLog(1, "Will make new {}", TWKStringFromServiceType(type));
    // This type opens its preferences instead, and no server is added to the store.
    if (type == TWKServiceTypeKez) {
        if (TWKMAppDelegate* delegate = TWKMAppDelegate::sharedAppDelegate()) delegate->showPrefsKez();
        return;
    }
    auto server = std::make_shared<TWKProxyServer>();
    server->setProxyType(TWKProxyTypeUser);
    server->setEnabled(true);
    // A plain instance: addService gives it its parent (and refuses a service that already has one).
    TWKProxyServiceFactory factory = TWKProxyService::classForProxyServiceType(type);
    TWKProxyServicePtr service = factory != nullptr ? factory() : nullptr;
    // Without a service there is no use in the server, so it is dropped before the store has seen
    // it.
    if (service == nullptr) return;
    server->addService(service);
    server->setDisplayName(fmt::format("{} {}", ui::localized("New").toStdString(), TWKStringFromServiceType(type)));
    store_.addProxy(server, true);
    store_.renumberProxyOrder();
    QPointer<TWKProxyManagerVC> self(this);
    // Selecting has to wait for the model. The store's change is handed over on the main queue and
    // refreshes the outline first; this job comes after it and then finds the new row. It holds
    // the server by shared pointer, so the object outlives this method whatever happens to the
    // list meanwhile.
    platform::dispatch::mainQueue()->async([self, server] {
        if (self) self->selectProxy(server);
    });
}

// The order values are renumbered before writing so that the saved list carries the current order.
// A failure is always reported: with the store's own error when there is one, otherwise with a
// general message.
void TWKProxyManagerVC::saveDocument() {
    store_.renumberProxyOrder();
    platform::ErrorPtr error;
    if (!store_.writeToDiskRetErr(&error)) {
        if (error != nullptr) {
            TWKPresentError(*error);
        } else {
            QVAlert(ui::localized("The server list could not be saved.").toStdString(), "");
        }
    }
}

void TWKProxyManagerVC::performFindPanelAction() {
    // With the shortcut focus reason a QLineEdit selects its old text, so typing replaces the
    // previous search.
    if (findField_ != nullptr) findField_->setFocus(Qt::ShortcutFocusReason);
}
