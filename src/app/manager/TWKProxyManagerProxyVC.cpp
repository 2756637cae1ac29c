/*
 * Edits one proxy server: its names, host, address, location on a map and services. setProxyServer
 * loads the view, fills it through _update and then observes the server, so that later model
 * changes come back as a full or partial refresh. Edits go the other way, from a field through a
 * check into the server, followed by a notification naming the changed key. The map is a single
 * view shared with other users, taken into this editor's holder on an update and given back on
 * destruction. Service panes are made on first use and kept per type.
 */
#include "app/manager/TWKProxyManagerProxyVC.hpp"

#include <QtGui/QAction>
#include <QtWidgets/QApplication>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpacerItem>
#include <QtWidgets/QTabBar>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <cstdio>

#include "QVAppKitAdditions.hpp"
#include "app/TWKAppNotifications.hpp"
#include "app/manager/TWKHostResolver.hpp"
#include "app/manager/TWKProxyManagerVC.hpp"
#include "app/manager/TWKProxyManagerWC.hpp"
#include "app/manager/TWKWorldMapView.hpp"
#include "app/manager/services/TWKProxyManagerServiceVC.hpp"
#include "app/prefs/TWKLocationFieldController.hpp"
#include "app/support/TWKBeep.hpp"
#include "core/TWKProxyService.hpp"
#include "console/TWKGraphics.hpp"
#include "platform/hostname.hpp"
#include "platform/notifications.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Bridge.hpp"
#include "ui/Storyboard.hpp"
#include "ui/Text.hpp"

namespace {

constexpr char kProxyObsCxt[] = "kTWKProxyManagerProxyObsCxt";

// A missing value shows as an empty field; controlTextDidEndEditing does the reverse and stores
// empty text as no value.
QString textOf(const std::optional<std::string>& value) { return value ? ui::qs(*value) : QString(); }

// Call this after the setter, so that a listener reading the server finds the new value. The key
// tells it which property changed.
void postChanged(const TWKProxyServerPtr& server, const char* key) {
    platform::NotificationCenter::defaultCenter().post(kTWKProxyParametersChangedNotification, server.get(),
                                                       {{"key", std::string(key)}});
}

}  // namespace

TWKProxyManagerProxyVC::TWKProxyManagerProxyVC(QObject* parent) : ui::ViewController(parent) {}

TWKProxyManagerProxyVC::~TWKProxyManagerProxyVC() {
    // Observation ends first, so no change of the server can start a refresh while the editor is
    // being taken apart.
    stopObservingServer();
    giveBackMap();
    // The place search watches the location field: it goes before the field does.
    delete locationController_;
    locationController_ = nullptr;
}

// A Qt parent deletes its children, so a shared map left in the holder would be destroyed with
// this editor. It is detached only while it sits in this holder, because another holder may have
// taken it since. The lookup used here does not make a map just to give it back.
void TWKProxyManagerProxyVC::giveBackMap() {
    TWKWorldMapView* map = TWKProxyManagerVC::sharedMapViewIfMade();
    if (map == nullptr || proxyMapViewHolder_ == nullptr) return;
    if (map->parentWidget() == proxyMapViewHolder_) {
        map->hide();
        map->setParent(nullptr);
    }
}

// Lays out five groups from top to bottom, with a spacer between neighbours. The four spacers are
// kept in padBtw_, and the labels and fields in arrays, because _updateForMini resizes them later.
void TWKProxyManagerProxyVC::loadView() {
    auto* root = new QWidget;
    root->setObjectName(QStringLiteral("proxyEditor"));
    layout_ = new QVBoxLayout(root);
    layout_->setSpacing(0);
    layout_->setContentsMargins(18, 18, 18, 18);

    // Group 0: the icon and the name.
    auto* header = new QHBoxLayout;
    proxyIconView_ = new QLabel(root);
    proxyIconView_->setObjectName(QStringLiteral("proxyIconView"));
    proxyIconView_->setFixedSize(64, 64);
    proxyIconView_->setTextFormat(Qt::PlainText);
    proxyNameHeaderField_ = new QLabel(root);
    proxyNameHeaderField_->setObjectName(QStringLiteral("proxyNameHeaderField"));
    proxyNameHeaderField_->setTextFormat(Qt::PlainText);
    QFont big = proxyNameHeaderField_->font();
    big.setPointSizeF(big.pointSizeF() * 1.5);
    big.setBold(true);
    proxyNameHeaderField_->setFont(big);
    header->addWidget(proxyIconView_);
    header->addSpacing(10);
    header->addWidget(proxyNameHeaderField_, 1);
    layout_->addLayout(header);

    // Group 1: the fields.
    auto* form = new QGridLayout;
    form->setHorizontalSpacing(8);
    form->setVerticalSpacing(4);
    const char* names[5] = {"proxyNameField", "proxyShortNameField", "proxyHostnameField", "proxyCachedIPField",
                            "locationSearchField"};
    const char* titles[5] = {"Name", "Short name", "Host name", "IP address", "Location"};
    for (int i = 0; i < 5; ++i) {
        respLbl_[i] = new QLabel(ui::localized(titles[i]), root);
        respLbl_[i]->setObjectName(QStringLiteral("_resp_lbl%1").arg(i));
        respLbl_[i]->setTextFormat(Qt::PlainText);
        respLbl_[i]->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        respField_[i] = new QLineEdit(root);
        respField_[i]->setObjectName(QString::fromLatin1(names[i]));
        form->addWidget(respLbl_[i], i, 0);
        // Row 3, the IP address, takes one column and leaves column 2 to the Look Up button; the
        // other fields span both.
        form->addWidget(respField_[i], i, 1, 1, i == 3 ? 1 : 2);
    }
    proxyNameField_ = respField_[0];
    proxyShortNameField_ = respField_[1];
    proxyHostnameField_ = respField_[2];
    proxyCachedIPField_ = respField_[3];
    locationSearchField_ = respField_[4];
    locationSearchField_->setPlaceholderText(ui::localized("Search for a place"));
    proxyLookupButton_ = new QPushButton(ui::localized("Look Up"), root);
    proxyLookupButton_->setObjectName(QStringLiteral("proxyLookupButton"));
    proxyLookupButton_->setAutoDefault(false);
    form->addWidget(proxyLookupButton_, 3, 2);
    form->setColumnStretch(1, 1);
    layout_->addSpacerItem(padBtw_[0] = new QSpacerItem(0, 10, QSizePolicy::Minimum, QSizePolicy::Fixed));
    layout_->addLayout(form);

    // Group 2: the map.
    proxyMapViewHolder_ = new QWidget(root);
    proxyMapViewHolder_->setObjectName(QStringLiteral("proxyMapViewHolder"));
    proxyMapViewHolder_->setMinimumHeight(110);
    proxyMapViewHolder_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    layout_->addSpacerItem(padBtw_[1] = new QSpacerItem(0, 10, QSizePolicy::Minimum, QSizePolicy::Fixed));
    layout_->addWidget(proxyMapViewHolder_, 2);

    // Group 3: the service tabs and the add button.
    auto* strip = new QHBoxLayout;
    serviceSegCtl_ = new QTabBar(root);
    serviceSegCtl_->setObjectName(QStringLiteral("serviceSegCtl"));
    serviceSegCtl_->setDocumentMode(true);
    serviceSegCtl_->setExpanding(false);
    serviceSegCtl_->setDrawBase(false);
    serviceAddBtn_ = new QPushButton(QStringLiteral("+"), root);
    serviceAddBtn_->setObjectName(QStringLiteral("serviceAddBtn"));
    serviceAddBtn_->setToolTip(ui::localized("Add a service"));
    serviceAddBtn_->setAutoDefault(false);
    serviceAddBtn_->setFixedWidth(32);
    strip->addWidget(serviceSegCtl_);
    strip->addStretch(1);
    strip->addWidget(serviceAddBtn_);
    layout_->addSpacerItem(padBtw_[2] = new QSpacerItem(0, 10, QSizePolicy::Minimum, QSizePolicy::Fixed));
    layout_->addLayout(strip);

    // Group 4: the service pane.
    serviceHolder_ = new QWidget(root);
    serviceHolder_->setObjectName(QStringLiteral("serviceHolder"));
    serviceHolder_->setMinimumHeight(150);
    serviceHolder_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    layout_->addSpacerItem(padBtw_[3] = new QSpacerItem(0, 10, QSizePolicy::Minimum, QSizePolicy::Fixed));
    // The stretch of 1 against the map's 2 lets the map take the larger part of the height when
    // the window grows.
    layout_->addWidget(serviceHolder_, 1);

    // The location field is left out: its text is a search, handled by the location controller,
    // and reaches the server only through a chosen map item.
    for (QLineEdit* field : {proxyNameField_, proxyShortNameField_, proxyHostnameField_, proxyCachedIPField_}) {
        connect(field, &QLineEdit::editingFinished, this, [this, field] { controlTextDidEndEditing(field); });
    }
    connect(proxyLookupButton_, &QPushButton::clicked, this, [this] { lookupIP(); });
    connect(serviceAddBtn_, &QPushButton::clicked, this, [this] { serviceAdd(); });
    connect(serviceSegCtl_, &QTabBar::currentChanged, this, [this] { changeServiceSegCtl(); });

    TWKLocationFieldController::Options options;
    options.completerFailureFormat = "Failed {} with {}";
    options.onMapItem = [this](const platform::MapItem& item) { _setCurrentProxyLocationWithMapItem(item); };
    locationController_ = new TWKLocationFieldController(locationSearchField_, this,
                                                         TWKLocationFieldController::Owner::ProxyManagerProxy,
                                                         std::move(options), this);
    setView(root);
    // Comes after setView, because _updateForMini changes the layout only once the view is loaded.
    _updateForMini(false);
}

// The window controller can be found only once the view is in its window, so the connection is
// made here and not in loadView. observingMini_ keeps repeated appearances from connecting again;
// if no controller is found, the next appearance tries once more. The present state is applied at
// once, since the signal tells only of later changes.
void TWKProxyManagerProxyVC::viewDidAppear() {
    if (!observingMini_ && view() != nullptr) {
        if (TWKProxyManagerWC* wc = TWKProxyManagerWC::forWindow(view()->window())) {
            observingMini_ = true;
            connect(wc, &TWKProxyManagerWC::miniChanged, this, [this](bool mini) { _updateForMini(mini); });
            _updateForMini(wc->mini());
            return;
        }
    }
}

void TWKProxyManagerProxyVC::viewWillDisappear() {}

void TWKProxyManagerProxyVC::setProxyServer(TWKProxyServerPtr server) {
    // Asking for the view loads it; without that, _update would return at once and the fields
    // would stay empty.
    view();
    // The old bridge has to go before a new one is made, as startObservingServer refuses to start
    // while one exists.
    if (proxyServer_ != nullptr) stopObservingServer();
    proxyServer_ = std::move(server);
    _update();
    if (proxyServer_ != nullptr) startObservingServer();
}

void TWKProxyManagerProxyVC::startObservingServer() {
    if (proxyServer_ == nullptr || serverBridge_ != nullptr) {
        QVLog(8, "Unexpected start of the server observation");
        return;
    }
    serverBridge_ = new ui::ObservationBridge(this);
    for (const char* key : {"services", "shortName", "displayName", "hostname", "IP", "country", "ICC", "specLocName",
                            "parentHost", "specLoc"}) {
        serverBridge_->observe(*proxyServer_, key, 0, kProxyObsCxt);
    }
    // Only a change of the services rebuilds everything. The other keys refresh the fields,
    // because _update would also clear the location search and go back to the first service tab.
    connect(serverBridge_, &ui::ObservationBridge::changed, this, [this](const ui::Change& change) {
        if (change.key == "services") {
            _update();
        } else if (change.key == "specLoc") {
            _updateMap();
            _updateFields();
        } else {
            _updateFields();
        }
    });
}

void TWKProxyManagerProxyVC::stopObservingServer() {
    if (serverBridge_ == nullptr) return;
    delete serverBridge_;
    serverBridge_ = nullptr;
}

// Brings the whole editor in line with the current server, or empties and locks it when there is
// none. The tabs are rebuilt before _updateDetailArea, which picks the pane from the selected tab.
void TWKProxyManagerProxyVC::_update() {
    if (!isViewLoaded()) return;
    if (TWKLocationSuggestionsWC* wc = locationController_ ? locationController_->suggestionsWC() : nullptr) {
        wc->cancelSuggestions();
    }
    // _updateFields leaves a location field alone while it has the focus, so text typed for the
    // previous server is removed here.
    locationSearchField_->clear();
    _updateFields();
    _updateMap();
    // Only servers of the user type can be changed. The fields turn read-only, so their text can
    // still be selected and copied, while the two buttons and the location field are disabled.
    const bool editable = proxyServer_ != nullptr && proxyServer_->proxyType() == TWKProxyTypeUser;
    for (QLineEdit* field : {proxyHostnameField_, proxyNameField_, proxyShortNameField_, proxyCachedIPField_,
                             locationSearchField_}) {
        field->setReadOnly(!editable);
    }
    proxyLookupButton_->setEnabled(editable);
    locationSearchField_->setEnabled(editable);
    serviceAddBtn_->setEnabled(editable);

    std::vector<uint32_t> types = proxyServer_ != nullptr ? proxyServer_->serviceTypesAsArray() : std::vector<uint32_t>{};
    // Sorted by name, so the tab order does not depend on the order in which the server lists its
    // services.
    std::sort(types.begin(), types.end(),
              [](uint32_t a, uint32_t b) { return TWKStringFromServiceType(a) < TWKStringFromServiceType(b); });
    {
        // Removing and adding tabs changes the current index, and each currentChanged would
        // refresh the detail area from a half-built strip. The signals are held back, and one call
        // after the block does the work.
        const QSignalBlocker block(serviceSegCtl_);
        while (serviceSegCtl_->count() > 0) serviceSegCtl_->removeTab(0);
        if (types.empty()) {
            serviceSegCtl_->addTab(ui::localized("No services"));
            // The tag -1 marks the placeholder tab; _updateDetailArea turns it into type 0, which
            // has no pane.
            serviceSegCtl_->setTabData(0, -1);
        } else {
            for (uint32_t type : types) {
                const int i = serviceSegCtl_->addTab(ui::qs(TWKStringFromServiceType(type)));
                serviceSegCtl_->setTabData(i, static_cast<int>(type));
            }
        }
        serviceSegCtl_->setEnabled(!types.empty());
        // A rebuild selects the first tab unless _addService has left a type to show. If that type
        // has no tab yet, the first one stays selected.
        int selected = 0;
        if (pendingSegment_) {
            for (int i = 0; i < serviceSegCtl_->count(); ++i) {
                if (serviceSegCtl_->tabData(i).toInt() == static_cast<int>(*pendingSegment_)) selected = i;
            }
            // While consumePendingNow_ is false, the wish outlives this pass and also serves the
            // next rebuild.
            if (consumePendingNow_) pendingSegment_.reset();
        }
        serviceSegCtl_->setCurrentIndex(selected);
    }
    _updateDetailArea();
}

void TWKProxyManagerProxyVC::_updateFields() {
    if (!isViewLoaded()) return;
    const TWKProxyServerPtr& s = proxyServer_;
    ui::setPlainText(proxyNameHeaderField_, s ? textOf(s->displayName()) : QString());
    proxyNameField_->setText(s ? textOf(s->displayName()) : QString());
    proxyHostnameField_->setText(s ? textOf(s->hostname()) : QString());
    proxyShortNameField_->setText(s ? textOf(s->shortName()) : QString());
    proxyCachedIPField_->setText(s ? textOf(s->IP()) : QString());
    // A refresh caused by some other property must not overwrite a search the user is typing.
    if (!locationSearchField_->hasFocus()) locationSearchField_->setText(s ? textOf(s->specLocName()) : QString());
    const int variety = s && s->proxyType() == TWKProxyTypeTarnwick ? TWKProxyImageVarietyBezel : TWKProxyImageVarietyRoundFlag;
    const QSize size = proxyIconView_->size();
    const qreal ratio = proxyIconView_->devicePixelRatioF();
    const QIcon icon = TWKGraphics::sharedGraphics()->imageForProxy(s, variety, QSizeF(size));
    QPixmap pixmap = icon.pixmap(size, ratio);
    proxyIconView_->setPixmap(pixmap);
}

// Takes over the shared map: pins left from an earlier use are removed, and the map is moved into
// this holder if it is elsewhere. Without a server the region is worked out from a default
// TWKSpecLoc.
void TWKProxyManagerProxyVC::_updateMap() {
    if (!isViewLoaded()) return;
    TWKWorldMapView* map = TWKProxyManagerVC::sharedMapView();
    map->removeAllAnnotations();
    if (map->parentWidget() != proxyMapViewHolder_) {
        map->setParent(proxyMapViewHolder_);
        QVAppKitAdditions::addConstraintsPin4SidesWithPriority(map, 900);
        // Qt hides a widget when its parent changes, so the map has to be shown again.
        map->show();
    }
    const TWKEditorMapPlacement placement = TWKEditorMapRegion(proxyServer_ ? proxyServer_->specLoc() : TWKSpecLoc{});
    if (placement.pin) map->addPin(placement.pin->y(), placement.pin->x());
    map->setRegion(placement.region, true);
}

TWKProxyManagerServiceVC* TWKProxyManagerProxyVC::cachedPane(uint32_t type) const {
    auto it = cachedServiceEditVCs_.find(type);
    return it == cachedServiceEditVCs_.end() ? nullptr : it->second.data();
}

// Shows the pane of the selected tab. The tab's data gives the type: no tab or the tag -1 becomes
// type 0, which leaves the holder empty. Another type uses its cached pane, or has one made from
// the storyboard the first time.
void TWKProxyManagerProxyVC::_updateDetailArea() {
    if (!isViewLoaded()) return;
    const int index = serviceSegCtl_->currentIndex();
    const int tag = index >= 0 ? serviceSegCtl_->tabData(index).toInt() : -1;
    const uint32_t type = tag < 0 ? 0 : static_cast<uint32_t>(tag);
    TWKProxyManagerServiceVC* pane = cachedPane(type);
    if (pane == nullptr && type != 0) {
        const std::string name = TWKStringFromServiceType(type);
        QVLog(1, "Loading service edit view for {}", name);
        if (ui::Storyboard* board = ui::Storyboard::open("ProxyManagerServices")) {
            // The identifier is put together from the type's name, so changing what
            // TWKStringFromServiceType returns also changes which scene is looked up.
            std::unique_ptr<TWKProxyManagerServiceVC> made =
                board->instantiateController<TWKProxyManagerServiceVC>("editview-" + name);
            if (made != nullptr) {
                // The editor becomes the Qt parent and deletes the pane with itself, so the
                // unique_ptr has to let go of it; otherwise the pane would be deleted at the end
                // of this block.
                made->setParent(this);
                pane = made.release();
                cachedServiceEditVCs_[type] = pane;
            }
        }
    }
    // The old pane's view is detached, not deleted, because its cached controller shows it again
    // later. Only direct children are taken, which keeps the widgets inside a pane together.
    for (QWidget* child : serviceHolder_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        child->hide();
        child->setParent(nullptr);
    }
    if (pane != nullptr) {
        // Set on each pass, since a cached pane may still hold the service of the server shown
        // before.
        pane->setProxyService(proxyServer_ ? proxyServer_->serviceForType(type) : nullptr);
        QWidget* paneView = pane->view();
        paneView->setParent(serviceHolder_);
        // The holder grows for a pane that needs more than 150 and returns to 150 for a smaller
        // one.
        serviceHolder_->setMinimumHeight(std::max(150, paneView->minimumSizeHint().height()));
        paneView->setGeometry(serviceHolder_->rect());
        QVAppKitAdditions::addConstraintsPin4SidesWithPriority(paneView, 900);
        paneView->show();
    } else if (type != 0) {
        QVLog(8, "Unable to load service edit view for {}", TWKStringFromServiceType(type));
    }
}

void TWKProxyManagerProxyVC::changeServiceSegCtl() {
    QVLog(1, "Service seg ctl");
    _updateDetailArea();
}

void TWKProxyManagerProxyVC::serviceAdd() {
    QVLog(1, "Service add button");
    QMenu* menu = buildServiceAddMenu();
    // The menu is built even when the editor is not visible, but it is opened only on screen, just
    // below the button.
    if (isViewLoaded() && view()->isVisible()) menu->popup(serviceAddBtn_->mapToGlobal(QPoint(0, serviceAddBtn_->height())));
}

QMenu* TWKProxyManagerProxyVC::buildServiceAddMenu() {
    // Freed later by the event loop, since the old menu may still be in the middle of delivering
    // an action. The menu is rebuilt each time to match the services the server has now.
    if (addMenu_ != nullptr) addMenu_->deleteLater();
    addMenu_ = new QMenu(serviceAddBtn_);
    addMenu_->setObjectName(QStringLiteral("service-add"));
    const uint32_t present = proxyServer_ != nullptr ? proxyServer_->serviceTypes() : 0;
    const std::pair<const char*, uint32_t> items[] = {
        {"HTTP Proxy", TWKServiceTypeHTTPProxy}, {"OpenVPN", TWKServiceTypeOpenVPN}, {"SOCKS", TWKServiceTypeSOCKS}};
    for (const auto& [title, type] : items) {
        QAction* action = addMenu_->addAction(ui::localized(title));
        action->setData(static_cast<int>(type));
        // Service types are bits of one mask, so an item stays enabled only while the server has
        // no service of that type.
        action->setEnabled((present & type) == 0);
        connect(action, &QAction::triggered, this, [this, type = type] { _addService(type); });
    }
    return addMenu_;
}

void TWKProxyManagerProxyVC::_addService(uint32_t type) {
    if (proxyServer_ == nullptr) return;
    // A plain instance: addService gives it its parent (and refuses a service that already has one).
    TWKProxyServiceFactory factory = TWKProxyService::classForProxyServiceType(type);
    TWKProxyServicePtr service = factory != nullptr ? factory() : nullptr;
    bool added = false;
    if (service != nullptr) added = proxyServer_->addService(service);
    // The new service's pane shows now and after the observation's update that follows an add.
    pendingSegment_ = type;
    // A successful add is followed by a "services" change and so by a second _update; the type is
    // kept for that one. After a refused add no such change comes, so this pass uses the type up,
    // or some later rebuild would jump to that tab.
    consumePendingNow_ = !added;
    _update();
    consumePendingNow_ = true;
}

// Writes one finished field into the server and announces it. editingFinished also comes when a
// field merely loses the focus, so a locked field or a server that cannot be edited is turned away
// first.
void TWKProxyManagerProxyVC::controlTextDidEndEditing(QLineEdit* field) {
    if (proxyServer_ == nullptr || !proxyServer_->canBeEdited() || field->isReadOnly()) return;
    const QString text = field->text();
    auto optional = [](const QString& t) -> std::optional<std::string> {
        if (t.isEmpty()) return std::nullopt;
        return t.toStdString();
    };
    if (field == proxyNameField_) {
        proxyServer_->setDisplayName(optional(text));
        postChanged(proxyServer_, "displayName");
    } else if (field == proxyShortNameField_) {
        proxyServer_->setShortName(optional(text));
        postChanged(proxyServer_, "shortName");
    } else if (field == proxyHostnameField_ || field == proxyCachedIPField_) {
        // These become lines of the configurations the helper runs: a host or an address, or nothing.
        const QString trimmed = text.trimmed();
        const std::string value = trimmed.toStdString();
        const bool host = field == proxyHostnameField_;
        // Empty or blank text is accepted and clears the value. The host field takes a name or a
        // literal address, the address field only a literal, so a host name typed there is
        // refused.
        const bool ok = trimmed.isEmpty() || (host ? platform::isValidHostOrIPLiteral(value) : platform::isIPLiteral(value));
        if (!ok) {
            TWKBeep();
            // Refused text is replaced by the stored value, and neither the server nor its
            // listeners hear of it.
            field->setText(textOf(host ? proxyServer_->hostname() : proxyServer_->IP()));
            return;
        }
        if (host) {
            proxyServer_->setHostname(optional(trimmed));
            postChanged(proxyServer_, "hostname");
        } else {
            proxyServer_->setIP(optional(trimmed));
            postChanged(proxyServer_, "IP");
        }
        // Shows what was stored. Setting the text from code does not send editingFinished, so this
        // does not come back here.
        if (trimmed != text) field->setText(trimmed);
    }
}

// Resolves the name as it stands in the field, even if it has not been stored yet. The answer
// arrives later on the main queue.
void TWKProxyManagerProxyVC::lookupIP() {
    if (!isViewLoaded()) return;
    const std::string name = proxyHostnameField_->text().trimmed().toStdString();
    if (name.empty() || !platform::isValidHostOrIPLiteral(name)) {
        TWKBeep();
        return;
    }
    // The editor may be closed while the look-up runs; the answer is then dropped.
    QPointer<TWKProxyManagerProxyVC> self(this);
    const bool started = TWKHostResolver::current().resolve(name, [self](std::vector<std::string> addresses) {
        if (self) self->lookupAnswered(addresses);
    });
    if (!started) {
        QVLog(8, "Failed to resolve IP: {}", QVLogSafe(name));
        TWKBeep();
    }
}

// Prefers the first IPv4 address and falls back to the first IPv6 one; a colon tells them apart,
// as it occurs only in IPv6 text. For a list of one IPv6 address followed by two IPv4 ones, the
// second entry is chosen.
void TWKProxyManagerProxyVC::lookupAnswered(const std::vector<std::string>& addresses) {
    std::optional<std::string> firstV4, firstV6;
    for (const std::string& address : addresses) {
        std::printf("IP address: %s\n", address.c_str());
        const bool v6 = address.find(':') != std::string::npos;
        if (v6 && !firstV6) firstV6 = address;
        if (!v6 && !firstV4) firstV4 = address;
    }
    std::fflush(stdout);
    const std::optional<std::string> chosen = firstV4 ? firstV4 : firstV6;
    const std::string host = proxyHostnameField_->text().trimmed().toStdString();
    // An empty list leaves nothing chosen, so a name that was not found ends here with a beep and
    // the server unchanged.
    if (!chosen || proxyServer_ == nullptr || !proxyServer_->canBeEdited() || !platform::isValidHostOrIPLiteral(host) ||
        !platform::isIPLiteral(*chosen)) {
        TWKBeep();
        return;
    }
    proxyServer_->setHostname(host);
    proxyServer_->setIP(*chosen);
    postChanged(proxyServer_, "IP");
}

void TWKProxyManagerProxyVC::completeLocationSearch(TWKLocationCompletionButton* sender) {
    if (locationController_ == nullptr) return;
    locationController_->completeLocationSearch(sender != nullptr ? std::optional(sender->completion()) : std::nullopt);
}

void TWKProxyManagerProxyVC::_setCurrentProxyLocationWithMapItem(const platform::MapItem& item) {
    if (proxyServer_ == nullptr) return;
    QVLog(2, "Setting current proxy location with {}", QVLogSafe(platform::json::dump(item.placemark.toValue())));
    // The country code is stored in lower case, "DE" as "de"; an empty one is stored as no code at
    // all.
    const std::string icc = QString::fromStdString(item.placemark.isoCountryCode).toLower().toStdString();
    // TWKSpecLoc takes the longitude first. Code, position and name go to the server in one call.
    proxyServer_->setICC(icc.empty() ? std::nullopt : std::optional(icc),
                         TWKSpecLoc{item.placemark.longitude, item.placemark.latitude}, item.placemark.name);
    postChanged(proxyServer_, "specLoc");
}

// Switches between the normal and the compact layout. Compact saves 14 at the top and bottom and 8
// at each of the four gaps, 2 * 14 + 4 * 8 = 60 in height, before the smaller font saves more. The
// side margins stay as they are.
void TWKProxyManagerProxyVC::_updateForMini(bool mini) {
    mini_ = mini;
    if (!isViewLoaded()) return;
    QVLog(1, "Updating {} for change to mini", "TWKProxyManagerProxyVC");
    const int pad = mini ? 4 : 18;
    const int between = mini ? 2 : 10;
    const QMargins m = layout_->contentsMargins();
    layout_->setContentsMargins(m.left(), pad, m.right(), pad);
    for (QSpacerItem* spacer : padBtw_) spacer->changeSize(0, between, QSizePolicy::Minimum, QSizePolicy::Fixed);
    const QFont font = ui::specFont(QApplication::font().family(), mini ? 9 : 13);
    for (QWidget* control : responsiveControls()) control->setFont(font);
    // A layout does not notice changeSize on its spacers; it has to be invalidated. Activating it
    // applies the new sizes now instead of at the next layout event.
    layout_->invalidate();
    layout_->activate();
}

int TWKProxyManagerProxyVC::padTop() const { return layout_ ? layout_->contentsMargins().top() : 0; }
int TWKProxyManagerProxyVC::padBot() const { return layout_ ? layout_->contentsMargins().bottom() : 0; }
// An index outside 0 to 3, or a spacer not made yet, gives 0.
int TWKProxyManagerProxyVC::padBetween(int i) const {
    return i >= 0 && i < 4 && padBtw_[i] ? padBtw_[i]->sizeHint().height() : 0;
}

// The controls whose font follows the compact mode; the name in the header and the service tabs
// keep theirs.
std::array<QWidget*, 10> TWKProxyManagerProxyVC::responsiveControls() const {
    return {respField_[0], respField_[1], respField_[2], respField_[3], respField_[4],
            respLbl_[0],   respLbl_[1],   respLbl_[2],   respLbl_[3],   respLbl_[4]};
}
