/*
 * Connects the console's controls to the engine, the proxy collection and the application
 * services. The server menu is built from model entries, and each item carries its kind, tag and
 * server, so later calls can turn the items back into entries and choose a selection by index.
 * User choices become engine switches, and where a choice can't be carried out the control is set
 * back to match the engine or the lack of a proxy. Each public action on a control expects the
 * main thread.
 */
#include "console/TWKConsoleCommon.hpp"

#include <QtCore/QMetaObject>
#include <QtCore/QPointer>
#include <QtCore/QThread>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidgetAction>

#include "QVAlert.hpp"
#include "console/TWKConsoleSeams.hpp"
#include "console/TWKPopUpButton.hpp"
#include "console/TWKProxyMenuItemView.hpp"
#include "console/TWKSwitchControl.hpp"
#include "core/TWKProxyCollection.hpp"
#include "crossproject_shared/TWKErrors.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Text.hpp"

namespace {

// Checked only in builds with Qt assertions enabled; elsewhere callers must keep to the GUI thread
// unaided.
void assertMainThread() { Q_ASSERT(QThread::currentThread() == qApp->thread()); }

// Null both for a missing item and for an item without a stored server, such as a header.
TWKProxyServerPtr serverOf(const QAction* item) {
    return item != nullptr ? item->data().value<TWKProxyServerPtr>() : nullptr;
}

}  // namespace

// The item must not be null. One without the property reads as kind 0.
TWKServerMenuEntry::Kind TWKConsoleCommon::kindOf(const QAction* item) {
    return static_cast<TWKServerMenuEntry::Kind>(item->property("twkKind").toInt());
}

// Entries keep the order of the items, so an index computed from them is also an index into
// itemArray(). The view height isn't recovered.
std::vector<TWKServerMenuEntry> TWKConsoleCommon::entriesOf(const TWKPopUpButton& sender) {
    std::vector<TWKServerMenuEntry> entries;
    for (const QAction* item : sender.itemArray()) {
        TWKServerMenuEntry entry;
        entry.kind = kindOf(item);
        entry.title = ui::ss(TWKPopUpButton::itemTitle(item));
        entry.server = serverOf(item);
        entry.enabled = item->isEnabled();
        entry.tag = TWKPopUpButton::itemTag(item);
        entries.push_back(std::move(entry));
    }
    return entries;
}

void TWKConsoleCommon::buildProxiesMenuIntoPopUpButton(TWKPopUpButton& sender) {
    assertMainThread();
    // Must be read before removeAllItems, which takes the selected item away.
    const TWKProxyServerPtr remembered = serverOf(sender.selectedItem());
    sender.removeAllItems();
    const std::vector<TWKServerMenuEntry> entries =
        TWKServerMenuModel::build(TWKProxyCollection::sharedProxyCollection().orderedProxies());
    std::vector<QAction*> items;
    for (const TWKServerMenuEntry& entry : entries) {
        auto* item = new QWidgetAction(&sender);
        const bool server = entry.kind == TWKServerMenuEntry::Kind::Server;
        // A server's title is shown as it is, while the other titles are passed through
        // localization.
        TWKPopUpButton::setItemTitle(item, server ? QString::fromStdString(entry.title) : ui::localized(entry.title));
        item->setProperty("tag", entry.tag);
        item->setProperty("twkKind", static_cast<int>(entry.kind));
        if (entry.server) item->setData(QVariant::fromValue(entry.server));
        item->setEnabled(entry.enabled);
        const bool header = entry.kind == TWKServerMenuEntry::Kind::KindHeader ||
                            entry.kind == TWKServerMenuEntry::Kind::EditHeader;
        if (header) {
            item->setDefaultWidget(new TWKProxyMenuItemSeparatorView(item, entry.viewHeight));
        } else {
            item->setDefaultWidget(new TWKProxyMenuItemView(item, entry.viewHeight));
        }
        sender.addItem(item);
        // Kept parallel to entries, so that the model's index picks the matching item at the end.
        items.push_back(item);
    }
    std::optional<size_t> index = TWKServerMenuModel::indexToSelect(entries, remembered);
    if (!index) {
        // Nothing to keep (DIRECT was selected, or nothing yet): show what the engine is on.
        const TWKConsoleEngine& engine = TWKConsoleEngine::shared();
        index = TWKServerMenuModel::indexForEngine(entries, engine.state(), engine.activeSpec(), engine.standbySpec());
    }
    // If neither the remembered server nor the engine's state gives an index, no item is selected
    // here.
    if (index) sender.selectItem(items[*index]);
}

void TWKConsoleCommon::updateProxyMenuSelectionForPopUpButton(TWKPopUpButton& sender) {
    assertMainThread();
    const TWKConsoleEngine& engine = TWKConsoleEngine::shared();
    const auto index = TWKServerMenuModel::indexForEngine(entriesOf(sender), engine.state(), engine.activeSpec(),
                                                          engine.standbySpec());
    if (!index) {
        QVLog(8, "Unexpectedly, selItem was nil");
        return;
    }
    sender.selectItem(sender.itemArray().at(static_cast<qsizetype>(*index)));
}

void TWKConsoleCommon::changeProxy(TWKPopUpButton& sender) {
    assertMainThread();
    // This entry opens a window and isn't a connection choice, so the selection goes back to what
    // the engine is using.
    if (sender.selectedTag() == kTWKServerMenuProxyManagerTag) {
        TWKConsoleAppServices::shared().showProxyManager(&sender);
        updateProxyMenuSelectionForPopUpButton(sender);
        return;
    }
    const TWKProxyServerPtr chosen = serverOf(sender.selectedItem());
    if (chosen) {
        // A menu built before the server was deleted still offers it: connecting would go direct.
        const std::string uuid = chosen->UUID().string();
        if (!TWKProxyCollection::sharedProxyCollection().proxyWithUUID(uuid)) {
            QVLog(8, "Chosen server is no longer listed: {}", uuid);
            buildProxiesMenuIntoPopUpButton(sender);
            // The rebuild may select by the remembered server, so the selection is then set
            // explicitly from the engine's state.
            updateProxyMenuSelectionForPopUpButton(sender);
            return;
        }
    }
    // An item without a server arrives here as null, the same value onOff passes to switch the
    // proxy off.
    TWKConsoleEngine::shared().switchToProxy(chosen);
}

void TWKConsoleCommon::onOff(TWKSwitchControl& sender) {
    assertMainThread();
    if (!sender.isOn()) {
        TWKConsoleEngine::shared().switchToProxy(nullptr);
        return;
    }
    if (const TWKProxyServerPtr preferred = TWKConsoleAppServices::shared().preferredProxy()) {
        TWKConsoleEngine::shared().switchToProxy(preferred);
        return;
    }
    TWKConsoleAppServices::shared().beep();
    QVLog(8, "No proxies available. Switching off.");
    TWKSwitchControl* target = &sender;
    // Queued so that the switch finishes handling the current action before it is flipped back.
    // With the switch as context, the call is dropped if the switch is destroyed first.
    QMetaObject::invokeMethod(target, [target] { target->setOn(false); }, Qt::QueuedConnection);
}

void TWKConsoleCommon::changeServiceType(int tag) {
    assertMainThread();
    struct Mode {
        uint32_t mode;
        const char* name;
    };
    // Indexed by the tag, whose order differs from the mode numbers: tag 0 gives mode 1, tag 1
    // gives mode 3 and tag 2 gives mode 2.
    static constexpr Mode kModes[] = {{1, "vpn"}, {3, "socks"}, {2, "proxy"}};
    if (tag >= 0 && tag <= 2) {
        const Mode& m = kModes[tag];
        QVLog(2, "Setting active service type to {} ({})", m.mode, m.name);
        TWKConsoleAppServices::shared().tryChangingActiveServiceTypeTo(m.mode);
        return;
    }
    // Reached for tags outside 0 to 2. The service type stays unchanged and two alerts are shown,
    // the second after the first has returned its response.
    const platform::ErrorPtr first =
        TWKErrors::errorWithCode(20000, std::string("Unspecified err :: in changeServiceType:"));
    const std::string firstText = first->localizedDescription();
    const int response = QVRunAlertPanel(firstText, "", std::string_view("OK"), std::nullopt, std::nullopt);
    QVLog(8, "Err << mr:{} : {}", response, firstText);
    const platform::ErrorPtr second =
        TWKErrors::errorWithCode(20000, std::string("Unspecified err << in changeServiceType:"));
    const int secondResponse =
        QVRunAlertPanel(second->localizedDescription(), "", std::string_view("OK"), std::nullopt, std::nullopt);
    QVLog(1, "Modal response << : {}", secondResponse);
}

void TWKConsoleCommon::cancelNetworkConn(QWidget& sender) {
    assertMainThread();
    // The control disappears at once, without waiting for the outcome of the cancel.
    sender.hide();
    TWKConsoleEngine::shared().cancel();
}
