/*
 * Builds a debug page by hand and runs the actions behind its buttons: helper commands, server
 * sync, log generators and keychain edits. loadView() gives the inputs object names, and the
 * handlers read them back by those names, so both sides must change together. A command button
 * passes its own text to ctl(), which finds the handler in commands() and hands it the shared
 * center. Replies come back in callbacks and mostly end in the log; get-status also goes to the
 * main queue to fill the output field. The server popup is rebuilt whenever the proxy collection
 * reports a change.
 */
#include "app/debug/TWKAdminVC.hpp"

#include <QtCore/QPointer>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include <atomic>
#include <memory>

#include "app/TWKAdminLog.hpp"
#include "app/TWKMAppDelegate.hpp"
#include "app/support/TWKBeep.hpp"
#include "console/TWKGraphics.hpp"
#include "core/TWKCenter.hpp"
#include "core/TWKClient.hpp"
#include "core/TWKDNSArrayMaker.hpp"
#include "core/TWKKeychain.hpp"
#include "core/TWKProxyCollection.hpp"
#include "core/TWKProxyServer.hpp"
#include "core/TWKProxyServiceOpenVPN.hpp"
#include "core/TWKReg.hpp"
#include "core/TWKVPNLog.hpp"
#include "platform/console.hpp"
#include "platform/dispatch.hpp"
#include "platform/durations.hpp"
#include "platform/format.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Bridge.hpp"
#include "ui/Storyboard.hpp"
#include "ui/Text.hpp"

using platform::ErrorPtr;
using platform::Value;

// Splits at commas, trims blanks from both ends of a piece and drops pieces that are empty
// afterwards: "a, ,b," gives "a" and "b". Blanks inside a piece stay.
std::vector<std::string> TWKAdminListField(std::string_view text) {
    std::vector<std::string> items;
    size_t start = 0;
    // start may equal the size, which examines the empty piece after a trailing comma; substr
    // permits that position. For "a,b" start goes 0, 2, 4, and 4 exceeds the size of 3, which ends
    // the loop.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view item = text.substr(start, comma - start);
        // Compares plain characters, so the result does not depend on the locale and bytes of
        // UTF-8 text are left untouched.
        const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
        while (!item.empty() && blank(item.front())) item.remove_prefix(1);
        while (!item.empty() && blank(item.back())) item.remove_suffix(1);
        if (!item.empty()) items.emplace_back(item);
        start = comma + 1;
    }
    return items;
}

namespace {

// Null while there is no application delegate, so callers check the result before use.
TWKCenter* sharedCenter() {
    TWKMAppDelegate* delegate = TWKMAppDelegate::sharedAppDelegate();
    return delegate != nullptr ? &delegate->center() : nullptr;
}

// Gives an empty array for no items, not a null value. Where an empty field has to mean "not
// given", optionalList() is used instead.
Value listValue(const std::vector<std::string>& items) {
    Value list = Value::array();
    for (const std::string& item : items) list.push_back(item);
    return list;
}

// None for an empty field.
std::optional<Value> optionalList(const QString& text) {
    std::vector<std::string> items = TWKAdminListField(text.toStdString());
    // A field with nothing but blanks and commas counts as empty as well.
    if (items.empty()) return std::nullopt;
    return listValue(items);
}

}  // namespace

TWKAdminVC::TWKAdminVC(QObject* parent) : ui::ViewController(parent) {}

TWKAdminVC::~TWKAdminVC() = default;

// Tries a one-line field first and a multi-line one next. A name that matches neither reads as an
// empty string, so a misspelt name looks like an empty field and raises no error.
QString TWKAdminVC::fieldText(const char* name) {
    if (auto* line = ui::outlet<QLineEdit>(view(), name)) return line->text();
    if (auto* text = ui::outlet<QPlainTextEdit>(view(), name)) return text->toPlainText();
    return {};
}

// A missing box reads as unchecked.
bool TWKAdminVC::checked(const char* name) {
    auto* box = ui::outlet<QCheckBox>(view(), name);
    return box != nullptr && box->isChecked();
}

// A missing popup gives 0, which is also the data of the "Query" and "Any" entries, so it acts
// like the neutral choice.
int TWKAdminVC::selectedTag(const char* name) {
    auto* popup = ui::outlet<QComboBox>(view(), name);
    return popup != nullptr ? popup->currentData().toInt() : 0;
}

// The order here is the order of the buttons in the grid. A title must also be a key in
// commands(), otherwise its button does nothing but log an unhandled command.
std::vector<std::string> TWKAdminVC::commandTitles() {
    return {"get-status",        "set-app-bundle-path", "get-version",     "get-clients",       "debug-test-broadcast",
            "disconnect-all",    "get-nw-setids",       "get-nw-interfaceids", "set-proxyconfig", "openvpn-stop",
            "get-dns",           "set-dns",             "restore-dns",     "connect-openvpn",   "disconnect-openvpn",
            "get-openvpn-uuids", "killswitch"};
}

const std::map<std::string, TWKAdminVC::Command, std::less<>>& TWKAdminVC::commands() {
    // Built once, on the first call, and shared by all instances of the page. That is why the
    // handlers capture nothing and receive the page, the center and the title as arguments. A
    // callback that needs the title copies it, as the reference may be gone when the reply comes.
    static const std::map<std::string, Command, std::less<>> table = {
        {"get-status",
         [](TWKAdminVC& vc, TWKCenter& center, const std::string&) {
             // The page can be closed before the helper answers. A QPointer turns null when its
             // object is destroyed, so the late reply finds no page instead of a dangling pointer.
             QPointer<TWKAdminVC> self(&vc);
             center.ctlGetStatusWithCB([self](ErrorPtr error, std::optional<Value> reply) {
                 QVLog(1, "returned err {} dict {}", error, reply);
                 // Without a reply the output field keeps its previous text.
                 if (!reply) return;
                 const std::string text = platform::json::dump(*reply);
                 // Widgets may be touched on the GUI thread alone, so the text is carried to the
                 // main queue. The pointer is tested inside the block, because the page may go
                 // between queueing and running.
                 platform::dispatch::mainQueue()->async([self, text] {
                     if (self != nullptr) self->showStatus(text);
                 });
             });
         }},
        {"set-app-bundle-path",
         [](TWKAdminVC& vc, TWKCenter& center, const std::string& cmd) {
             center.ctlSetAppBundlePath(vc.fieldText("ctlAppBundlePath").toStdString(),
                                        [cmd](ErrorPtr error) { QVLog(1, "{} returned with {}", cmd, error); });
         }},
        {"get-version",
         [](TWKAdminVC&, TWKCenter& center, const std::string& cmd) {
             center.ctlGetInstalledHelperVersionWithCB(
                 [cmd](ErrorPtr error, int64_t version) { QVLog(1, "{} returned with {}, err {}", cmd, version, error); });
         }},
        {"get-clients",
         [](TWKAdminVC&, TWKCenter& center, const std::string& cmd) {
             center.ctlGetClientsWithCB([cmd](ErrorPtr error, std::optional<Value> clients) {
                 QVLog(1, "{} returned with {}, err {}", cmd, clients, error);
             });
         }},
        {"debug-test-broadcast",
         [](TWKAdminVC&, TWKCenter& center, const std::string& cmd) {
             center.ctlTestBroadcastWithCB([cmd](ErrorPtr error) { QVLog(1, "{} returned with err {}", cmd, error); });
         }},
        {"disconnect-all",
         [](TWKAdminVC&, TWKCenter& center, const std::string& cmd) {
             center.ctlDisconnectAllWithCB([cmd](ErrorPtr error) { QVLog(1, "{} returned with err {}", cmd, error); });
         }},
        {"get-nw-setids",
         [](TWKAdminVC&, TWKCenter& center, const std::string& cmd) {
             center.ctlGetSetIDsWithCB([cmd](ErrorPtr error, std::optional<Value> sets, std::optional<Value> current) {
                 QVLog(1, "{} returned with sets {} currentsetid {} err {}", cmd, sets, current, error);
             });
         }},
        {"get-nw-interfaceids",
         [](TWKAdminVC& vc, TWKCenter& center, const std::string& cmd) {
             // An empty field passes no value at all, not an empty list, so the callee can tell
             // the two apart. get-dns does the same.
             center.ctlGetInterfaceIDsForSetIDs(optionalList(vc.fieldText("ctlSetIDs")),
                                                [cmd](ErrorPtr error, std::optional<Value> ids) {
                                                    QVLog(1, "{} returned with ifaceids {} err {}", cmd, ids, error);
                                                });
         }},
        {"set-proxyconfig",
         [](TWKAdminVC& vc, TWKCenter& center, const std::string& cmd) {
             ErrorPtr parseError;
             std::optional<Value> config = platform::json::parse(vc.fieldText("ctlProxyConfigJSON").toStdString(), &parseError);
             // Valid JSON of another kind, such as [1], is refused too. No parse error exists
             // then, so a null error is logged.
             if (!config || !config->is_object()) {
                 QVLog(1, "Unable to parse json: {}", config ? ErrorPtr() : parseError);
                 return;
             }
             // Here an empty field does pass an empty list, unlike in get-nw-interfaceids.
             const Value interfaces = listValue(TWKAdminListField(vc.fieldText("ctlIfaceIDs").toStdString()));
             QVLog(1, "[center ctlSetProxyConfig:{} forInterfaces:{} withCB:]", *config, interfaces);
             center.ctlSetProxyConfig(*config, interfaces,
                                      [cmd](ErrorPtr error) { QVLog(1, "{} returned with err {}", cmd, error); });
         }},
        {"openvpn-stop",
         [](TWKAdminVC& vc, TWKCenter& center, const std::string& cmd) {
             // The boxes add distinct powers of two, so the sum is the same as combining bits:
             // Known and stunnel give 1 + 8 = 9, and all five give 31. No box ticked sends 0.
             uint32_t flags = 0;
             if (vc.checked("ctlOpenVPNStopKnown")) flags += 1;
             if (vc.checked("ctlOpenVPNStopStragglers")) flags += 2;
             if (vc.checked("ctlOpenVPNStopUnknown")) flags += 4;
             if (vc.checked("ctlOpenVPNStopStunnel")) flags += 8;
             if (vc.checked("ctlOpenVPNStopKez")) flags += 16;
             center.ctlOpenVPNStopFlags(flags, [cmd](ErrorPtr error, uint64_t stopped) {
                 QVLog(1, "{} returned with stopped {} err {}", cmd, stopped, error);
             });
         }},
        {"get-dns",
         [](TWKAdminVC& vc, TWKCenter& center, const std::string& cmd) {
             center.ctlGetDNSForInterfaces(optionalList(vc.fieldText("ctlGetDNSIfaceID")),
                                           [cmd](ErrorPtr error, std::optional<Value> dns) {
                                               QVLog(1, "{} returned with dns {} err {}", cmd, dns, error);
                                           });
         }},
        {"set-dns",
         [](TWKAdminVC& vc, TWKCenter& center, const std::string& cmd) {
             // Both keys are present even when their fields are empty; the lists are then empty
             // arrays.
             Value settings = Value::object();
             settings["servers"] = listValue(TWKAdminListField(vc.fieldText("ctlSetDNSServers").toStdString()));
             settings["searchdomains"] = listValue(TWKAdminListField(vc.fieldText("ctlSetDNSSearchDomains").toStdString()));
             center.ctlSetDNS(settings, [cmd](ErrorPtr error) { QVLog(1, "{} returned err {}", cmd, error); });
         }},
        {"restore-dns",
         [](TWKAdminVC&, TWKCenter& center, const std::string& cmd) {
             center.ctlRestoreDNSWithCB([cmd](ErrorPtr error) { QVLog(1, "{} returned err {}", cmd, error); });
         }},
        {"connect-openvpn",
         [](TWKAdminVC& vc, TWKCenter& center, const std::string& cmd) {
             bool ok = false;
             // Text that is no number, such as "30s" or an empty field, counts as 0. The reset is
             // explicit because Qt returns infinity, not 0, for a number too large for a double.
             double timeout = vc.fieldText("ctlConnectOpenVPNTimeout").trimmed().toDouble(&ok);
             if (!ok) timeout = 0;
             // ok is used again, so the timeout has to be settled before this conversion
             // overwrites it.
             long long port = vc.fieldText("ctlConnectOpenVPNStunnelPort").trimmed().toLongLong(&ok);
             if (!ok) port = 0;
             center.ctlConnectOpenVPNWithConfString(
                 vc.fieldText("ctlConnectOpenVPNConf").toStdString(), timeout, std::nullopt, port,
                 vc.checked("ctlOpenVPNKillSwitchTrigger"), [cmd](ErrorPtr error, int32_t, std::optional<std::string> uuid) {
                     QVLog(1, "{} returned uuid {} err {}", cmd, uuid, error);
                 });
         }},
        {"disconnect-openvpn",
         [](TWKAdminVC&, TWKCenter& center, const std::string& cmd) {
             center.ctlDisconnectOpenVPNWithCB([cmd](ErrorPtr error) { QVLog(1, "{} returned err {}", cmd, error); });
         }},
        {"get-openvpn-uuids",
         [](TWKAdminVC&, TWKCenter& center, const std::string& cmd) {
             center.ctlGetOpenVPNUUIDsWithCB([cmd](ErrorPtr error, std::optional<Value> uuids) {
                 QVLog(1, "{} returneduuids {} err {}", cmd, uuids, error);
             });
         }},
        {"killswitch",
         [](TWKAdminVC& vc, TWKCenter& center, const std::string& cmd) {
             const int tag = vc.selectedTag("ctlKillSwitchPopup");
             // Three states: tag 1 switches on, tag 2 switches off, and tag 0 leaves the optional
             // empty, which is the popup's "Query" entry.
             std::optional<bool> onOff;
             if (tag == 1) onOff = true;
             if (tag == 2) onOff = false;
             center.ctlKillSwitch(onOff, [cmd](ErrorPtr error, std::optional<Value> reply) {
                 QVLog(1, "{} returned err {} dict {}", cmd, error, reply);
             });
         }},
    };
    return table;
}

// Runs one command by its title. The title is logged before the lookup, so an unknown command
// leaves a trace as well.
void TWKAdminVC::ctl(const std::string& title) {
    QVLog(1, "Sending command {}", title);
    const auto& table = commands();
    const auto found = table.find(title);
    if (found == table.end()) {
        QVLog(8, "Unhandled command {}", title);
        return;
    }
    TWKCenter* center = sharedCenter();
    // The handlers take the center by reference, so a missing one has to end the command here.
    // Nothing further is logged in that case.
    if (center == nullptr) return;
    found->second(*this, *center, title);
}

// Must run on the GUI thread, since it changes widgets; the get-status handler takes care of that.
void TWKAdminVC::showStatus(const std::string& compactJSON) {
    auto* output = ui::outlet<QPlainTextEdit>(view(), "outputView");
    if (output == nullptr) return;
    // The text is parsed again just to print it indented. If that fails, it is shown as it came.
    std::optional<Value> value = platform::json::parse(compactJSON, nullptr);
    output->setFont(ui::specFont(QStringLiteral("Lato"), 7));
    QPalette palette = output->palette();
    // The colour is looked up at each call, so a status shown after a change of appearance gets
    // the current label colour.
    palette.setColor(QPalette::Text, TWKGraphics::sharedGraphics()->platformColorNamed("label"));
    output->setPalette(palette);
    output->setPlainText(ui::qs(value ? platform::json::dump(*value, platform::json::DumpStyle::Pretty) : compactJSON));
}

void TWKAdminVC::populateCenterStateFromHelper() {
    TWKCenter* center = sharedCenter();
    if (center == nullptr) return;
    // The lambda keeps a plain pointer, so the center has to outlive the pending reply. On failure
    // there is no reply and the center's state stays as it was.
    center->ctlGetStatusWithCB([center](ErrorPtr, std::optional<Value> reply) {
        if (reply) center->populateStateFromCtlDictionary(*reply);
    });
}

void TWKAdminVC::getProxiesFromServer() {
    const std::optional<std::string> code = TWKReg::sharedReg().regcode();
    // Without a registration code there is no account to ask for, so the button beeps and sends
    // nothing. writeProxiesToServer() has the same guard.
    if (!code) {
        TWKBeep();
        return;
    }
    TWKProxyCollection::sharedProxyCollection().syncWithRegcode(
        code, [](ErrorPtr error) { QVLog(1, "Loaded from server with err: {}", error); });
}

void TWKAdminVC::writeProxiesToServer() {
    const std::optional<std::string> code = TWKReg::sharedReg().regcode();
    if (!code) {
        TWKBeep();
        return;
    }
    TWKProxyCollection::sharedProxyCollection().writeToServerWithRegcode(
        code, [](ErrorPtr error) { QVLog(2, "Saved with err: {}", error); });
}

void TWKAdminVC::serverPing() {
    TWKClient::sharedClient().pingWithCB(
        [](ErrorPtr error, std::optional<Value> reply) { QVLog(1, "Pinged: {} {}", error, reply); });
}

void TWKAdminVC::printVPNLog() { QVLog(1, "{}", TWKVPNLog::sharedVPNLog().printedLog()); }

void TWKAdminVC::getVersions() {
    TWKCenter* center = sharedCenter();
    if (center == nullptr) return;
    // The embedded version is logged at once and the installed one when the helper answers, so
    // other lines may come between the two.
    QVLog(1, "EMBEDDED {}", center->embeddedHelperVersion());
    center->ctlGetInstalledHelperVersionWithCB([](ErrorPtr error, int64_t version) {
        QVLog(1, "TOP LEVEL FOR INSTALLED HELPER. {} {}", error, version);
    });
}

void TWKAdminVC::admin_dns_servers_string() {
    TWKCenter* center = sharedCenter();
    // With no center or no active connection the proxy passed on is null, and the resulting server
    // list is still printed.
    TWKNetworkStateDescriptionPtr active = center != nullptr ? center->activeSpec() : nullptr;
    const std::vector<std::string> servers =
        TWKDNSArrayMaker::DNSServersForConnectionToProxyService(active != nullptr ? active->proxy() : nullptr);
    platform::console::log(platform::json::dump(listValue(servers)));
}

void TWKAdminVC::admin_resync(QWidget* sender) {
    if (TWKMAppDelegate* delegate = TWKMAppDelegate::sharedAppDelegate()) delegate->resyncEverything(sender);
}

// Serves the three keyring buttons: 1 gets, 2 sets, 3 removes. The inputs are read and the port
// checked before the action is chosen, so even a get or a remove needs a valid port.
void TWKAdminVC::keychainAction(int tag) {
    const std::string server = fieldText("kcService").toStdString();
    const std::string account = fieldText("kcAccount").toStdString();
    const std::string password = fieldText("kcPW").toStdString();
    bool ok = false;
    // An empty field fails the conversion and ends in the beep; "0" is accepted. The wide type
    // lets an entry like 70000 arrive whole and be refused, where a 16-bit type would have wrapped
    // it to 4464.
    const long long port = fieldText("kcPort").trimmed().toLongLong(&ok);
    // The port becomes a 16-bit number: anything else would name another port.
    if (!ok || port < 0 || port > 65535) {
        TWKBeep();
        return;
    }
    // Stays 0 for the "Any" entry. The case numbers are the item data set in loadView(), so the
    // two lists must be kept in step.
    uint32_t protocol = 0;
    switch (selectedTag("kcProto")) {
        case 2: protocol = kTWKKeychainProtocolHTTPProxy; break;
        case 3: protocol = kTWKKeychainProtocolHTTPSProxy; break;
        case 4: protocol = kTWKKeychainProtocolSOCKS; break;
        default: break;
    }
    // May be null. The keychain action runs all the same and just has nowhere to show its outcome.
    auto* pw = ui::outlet<QLineEdit>(view(), "kcPW");
    TWKKeychain& keychain = TWKKeychain::sharedKeychain();
    const auto p16 = static_cast<uint16_t>(port);
    switch (tag) {
        case 1: {
            const std::optional<std::string> found = keychain.inernetPasswordForService(server, account, p16, protocol);
            // The password field doubles as the output: it shows the password found, or a marker
            // when there is none.
            if (pw != nullptr) pw->setText(found ? ui::qs(*found) : QStringLiteral("<none>"));
            break;
        }
        case 2:
            // The order of the condition matters: the item is written first and the field is
            // tested afterwards, so a missing field does not skip the write. On success the field
            // is left as typed. The removal below works the same way.
            if (!keychain.setInternetPassword(password, server, account, p16, protocol) && pw != nullptr) {
                pw->setText(QStringLiteral("<didn't set>"));
            }
            break;
        case 3:
            if (!keychain.removeInternetPasswordForService(server, account, p16, protocol) && pw != nullptr) {
                pw->setText(QStringLiteral("<didn't remove>"));
            }
            break;
        default: break;
    }
}

void TWKAdminVC::admin_log() {
    // Counts down from 100 to 1, which gives 99 notices through QVLog and a single fault, at 23,
    // written straight to the admin log. That one message is a known needle among the others.
    for (int counter = 100; counter >= 1; --counter) {
        const std::string self = platform::baseDescription("TWKAdminVC", this);
        if (counter == 23) {
            // Asking first avoids formatting a message that would be discarded.
            if (TWKAdminLog().isEnabled(platform::OSLogType::Fault)) {
                TWKAdminLog().write(platform::OSLogType::Fault, fmt::format("Hello world {}", self));
            }
        } else {
            QVLog(2, "Hello world {}", self);
        }
    }
}

// Writes one message at each of the levels 1, 2, 4 and 8, which shows which of them the current
// log settings let through.
void TWKAdminVC::sprayLog() {
    QVLog(1, "Here is a debug message.");
    QVLog(2, "Here is a notice message.");
    QVLog(4, "Here is a warning message.");
    QVLog(8, "Here is an error message.");
}

void TWKAdminVC::spamLog() {
    // Runs on the calling thread, so the window does not respond until the 10000 messages have
    // been handed over. The number in the text makes gaps and reordering visible.
    for (int i = 0; i < 10000; ++i) QVLog(2, "Here is a log message. This one is number {}", i);
}

// Floods the log from many threads at once: 100 blocks of 100 rounds with 4 messages each, 40000
// in total. It then waits on the calling thread, for a limited time.
void TWKAdminVC::DDoSLog() {
    platform::dispatch::QueuePtr queue = platform::dispatch::concurrentQueue("tarnwick-debug-DDoS");
    platform::dispatch::GroupPtr group = platform::dispatch::Group::make();
    // Shared ownership keeps the counter alive for blocks that are still running after the wait
    // has timed out and this function has returned.
    auto count = std::make_shared<std::atomic<uint64_t>>(0);
    for (int a = 0; a < 100; ++a) {
        group->async(queue, [a, count] {
            for (int b = 0; b < 100; ++b) {
                // fetch_add returns the value before the addition, so the rounds get distinct
                // numbers from 0 to 9999 whichever thread runs them. They need not appear in the
                // log in that order.
                const uint64_t abs = count->fetch_add(1);
                QVLog(1, "Here is a debug message. a={} b={} ABS:{}", a, b, abs);
                QVLog(2, "Here is a notice message.");
                QVLog(4, "Here is a warning message.");
                QVLog(8, "Here is an error message.");
            }
        });
    }
    // A timeout just stops the waiting; the blocks carry on and keep logging.
    if (!group->waitFor(platform::seconds(platform::dur::TWKAdminDDoSWait))) {
        QVLog(8, "Timed out ###");
    } else {
        QVLog(2, "Group procced");
    }
}

void TWKAdminVC::rebuildAdminProxies() {
    auto* popup = ui::outlet<QComboBox>(view(), "adminProxies");
    if (popup == nullptr) return;
    // Clearing and refilling changes the current index, and the first item added becomes current
    // by itself. Blocking the signals keeps listeners from taking that for a choice.
    const QSignalBlocker block(popup);
    popup->clear();
    for (const TWKProxyServerPtr& server : TWKProxyCollection::sharedProxyCollection().orderedProxies()) {
        // Leaves out servers without an OpenVPN service, as there would be no connection plans to
        // print for them.
        if (server->serviceForType(TWKServiceTypeOpenVPN) == nullptr) continue;
        // The UUID goes along as item data, and changeAdminProxy() finds the server by it. The row
        // number would not do, since the collection may change its order, and a host name can be
        // missing or shared.
        popup->addItem(ui::qs(server->hostname().value_or("")), ui::qs(server->UUID().string()));
    }
    // Undoes the automatic selection of the first item, so the popup starts with no server chosen.
    popup->setCurrentIndex(-1);
}

// Prints the connection plans of the chosen server to the console. The server is looked up at this
// moment, so one that has left the collection since the popup was filled is reported as missing.
void TWKAdminVC::changeAdminProxy(int index) {
    auto* popup = ui::outlet<QComboBox>(view(), "adminProxies");
    TWKProxyServerPtr server;
    if (popup != nullptr && index >= 0 && index < popup->count()) {
        server = TWKProxyCollection::sharedProxyCollection().proxyWithUUID(popup->itemData(index).toString().toStdString());
    }
    if (server == nullptr) {
        platform::console::log("px missing");
        return;
    }
    // The cast gives null both when the server has no such service and when the service is of
    // another class, so one test covers the two cases.
    auto service = std::dynamic_pointer_cast<TWKProxyServiceOpenVPN>(server->serviceForType(TWKServiceTypeOpenVPN));
    if (service == nullptr) {
        platform::console::log("px missing");
        return;
    }
    const uint64_t n = service->numberOfConnectionPlans();
    platform::console::log(fmt::format("Proxy {} has {} connection plan{}", server->description(), n, n == 1 ? "" : "s"));
    for (uint64_t i = 0; i < n; ++i) {
        // Declared inside the loop so that no host, port or error carries over from the plan
        // before. A port of -1 in the output means that the plan set none.
        std::optional<std::string> host;
        int64_t port = -1;
        ErrorPtr error;
        // A plan that yields no text does not end the loop: it is logged with length 0 and its
        // error, and the next plan follows.
        const std::optional<std::string> conf = service->generateNativeConfStringForPlan(i, &host, &port, &error);
        const size_t length = conf ? QString::fromStdString(*conf).size() : 0;
        platform::console::log(fmt::format("Plan {} is a {} byte conf, with stunnel {} port {}. Error was {}", i, length,
                                           host, port, error));
    }
}

// Needs the widgets from loadView(), since the popup is found by name.
void TWKAdminVC::viewDidLoad() {
    rebuildAdminProxies();
    // The popup is refilled on each call, but the observer is made once. A second bridge would
    // rebuild the list twice per change.
    if (storeBridge_ != nullptr) return;
    // The bridge is a child of this controller and is deleted with it, which also ends the
    // connection below.
    storeBridge_ = new ui::ObservationBridge(this);
    storeBridge_->observe(TWKProxyCollection::sharedProxyCollection(), "orderedProxies", 0, "TWKAdminVC");
    connect(storeBridge_, &ui::ObservationBridge::changed, this, [this] {
        platform::console::log("Ordered proxies updated");
        rebuildAdminProxies();
    });
}

// Builds the page in two columns, the helper console on the left and the actions and keyring on
// the right. Parents own the widgets throughout; the outer scroll area starts without one and is
// handed over by setView() at the end.
void TWKAdminVC::loadView() {
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("adminScroll"));
    scroll->setWidgetResizable(true);
    auto* root = new QWidget(scroll);
    root->setObjectName(QStringLiteral("adminForm"));
    auto* columns = new QHBoxLayout(root);

    // The helper console.
    auto* console = new QGroupBox(QStringLiteral("Helper"), root);
    auto* form = new QFormLayout(console);
    // The three helpers below create an input, name it and add it to the layout. The name is what
    // fieldText(), checked() and selectedTag() search for, so renaming an input here silently
    // turns its value into an empty or default one.
    auto line = [&](const char* name, const char* label, bool secret = false) {
        auto* edit = new QLineEdit(console);
        edit->setObjectName(QString::fromLatin1(name));
        if (secret) edit->setEchoMode(QLineEdit::Password);
        form->addRow(QString::fromLatin1(label), edit);
        return edit;
    };
    auto text = [&](const char* name, const char* label, int height) {
        auto* edit = new QPlainTextEdit(console);
        edit->setObjectName(QString::fromLatin1(name));
        edit->setFont(ui::fixedFont(10));
        edit->setFixedHeight(height);
        form->addRow(QString::fromLatin1(label), edit);
        return edit;
    };
    auto check = [&](const char* name, const char* label, QBoxLayout* row) {
        auto* box = new QCheckBox(QString::fromLatin1(label), console);
        box->setObjectName(QString::fromLatin1(name));
        row->addWidget(box);
        return box;
    };
    line("ctlAppBundlePath", "Bundle path");
    line("ctlSetIDs", "Set IDs");
    line("ctlIfaceIDs", "Service IDs");
    text("ctlProxyConfigJSON", "Proxy JSON", 60);
    auto* stops = new QHBoxLayout;
    check("ctlOpenVPNStopKnown", "Known", stops);
    check("ctlOpenVPNStopStragglers", "Stragglers", stops);
    check("ctlOpenVPNStopUnknown", "Unknown", stops);
    check("ctlOpenVPNStopStunnel", "stunnel", stops);
    check("ctlOpenVPNStopKez", "Kez", stops);
    form->addRow(QStringLiteral("Stop"), stops);
    line("ctlGetDNSIfaceID", "DNS service IDs");
    line("ctlSetDNSIfaceIDs", "Set DNS IDs");
    line("ctlSetDNSServers", "DNS servers");
    line("ctlSetDNSSearchDomains", "Search domains");
    line("ctlConnectOpenVPNTimeout", "Timeout");
    line("ctlConnectOpenVPNStunnelPort", "stunnel port");
    auto* trigger = new QHBoxLayout;
    check("ctlOpenVPNKillSwitchTrigger", "Kill-switch trigger", trigger);
    form->addRow(QString(), trigger);
    text("ctlConnectOpenVPNConf", "OpenVPN conf", 80);
    auto* killSwitch = new QComboBox(console);
    killSwitch->setObjectName(QStringLiteral("ctlKillSwitchPopup"));
    // The numbers are read back by the killswitch command: 1 means on, 2 means off, and 0 asks for
    // the state without changing it.
    killSwitch->addItem(QStringLiteral("Query"), 0);
    killSwitch->addItem(QStringLiteral("On"), 1);
    killSwitch->addItem(QStringLiteral("Off"), 2);
    form->addRow(QStringLiteral("Kill switch"), killSwitch);
    auto* commandGrid = new QGridLayout;
    int index = 0;
    // Fills the grid row by row, three buttons wide. With 17 titles the last one has index 16 and
    // lands in row 16 / 3 = 5, column 16 % 3 = 1, counted from 0.
    for (const std::string& title : commandTitles()) {
        auto* button = new QPushButton(ui::qs(title), console);
        button->setObjectName(QStringLiteral("ctl_") + ui::qs(title));
        // Inside a dialog an auto-default button could be pressed by Enter in a text field, which
        // would send a command unasked.
        button->setAutoDefault(false);
        // The text on the button is the key for the lookup in ctl(), so a translated or reworded
        // label would no longer find its command.
        connect(button, &QPushButton::clicked, this, [this, button] { ctl(button->text().toStdString()); });
        commandGrid->addWidget(button, index / 3, index % 3);
        ++index;
    }
    form->addRow(commandGrid);
    auto* output = new QPlainTextEdit(console);
    output->setObjectName(QStringLiteral("outputView"));
    output->setReadOnly(true);
    output->setMinimumHeight(120);
    form->addRow(QStringLiteral("Status"), output);
    columns->addWidget(console, 3);

    // The other actions.
    auto* side = new QVBoxLayout;
    auto* actions = new QGroupBox(QStringLiteral("Actions"), root);
    auto* actionList = new QVBoxLayout(actions);
    // The function is copied into the connection, because this helper's argument is gone by the
    // time of a click. The button is passed along for actions that need to know their sender, as
    // the resync does.
    auto action = [&](const char* title, std::function<void(QPushButton*)> fn) {
        auto* button = new QPushButton(QString::fromLatin1(title), actions);
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, this, [button, fn] { fn(button); });
        actionList->addWidget(button);
    };
    action("Populate Centre From Helper", [this](QPushButton*) { populateCenterStateFromHelper(); });
    action("Get Servers From Server", [this](QPushButton*) { getProxiesFromServer(); });
    action("Write Servers To Server", [this](QPushButton*) { writeProxiesToServer(); });
    action("Ping Server", [this](QPushButton*) { serverPing(); });
    action("Print VPN Log", [this](QPushButton*) { printVPNLog(); });
    action("Versions", [this](QPushButton*) { getVersions(); });
    action("DNS Servers", [this](QPushButton*) { admin_dns_servers_string(); });
    action("Resync Everything", [this](QPushButton* b) { admin_resync(b); });
    action("Log: Hello World", [this](QPushButton*) { admin_log(); });
    action("Log: Spray", [this](QPushButton*) { sprayLog(); });
    action("Log: Spam", [this](QPushButton*) { spamLog(); });
    action("Log: DDoS", [this](QPushButton*) { DDoSLog(); });
    auto* plans = new QComboBox(actions);
    plans->setObjectName(QStringLiteral("adminProxies"));
    // The activated signal comes from a user's choice and not from code, so refilling the popup
    // prints nothing. It also comes when the same entry is picked again, which repeats the
    // printout.
    connect(plans, &QComboBox::activated, this, [this](int i) { changeAdminProxy(i); });
    actionList->addWidget(new QLabel(QStringLiteral("OpenVPN plans of"), actions));
    actionList->addWidget(plans);
    side->addWidget(actions);

    auto* keyring = new QGroupBox(QStringLiteral("Keyring"), root);
    auto* kcForm = new QFormLayout(keyring);
    for (const auto& [name, label] : {std::pair<const char*, const char*>{"kcService", "Server"},
                                      {"kcAccount", "Account"},
                                      {"kcPW", "Password"},
                                      {"kcPort", "Port"}}) {
        auto* edit = new QLineEdit(keyring);
        edit->setObjectName(QString::fromLatin1(name));
        // Compared as a string_view, since == on two char pointers would compare addresses and not
        // the text.
        if (std::string_view(name) == "kcPW") edit->setEchoMode(QLineEdit::Password);
        kcForm->addRow(QString::fromLatin1(label), edit);
    }
    auto* proto = new QComboBox(keyring);
    proto->setObjectName(QStringLiteral("kcProto"));
    // The item data must match the cases in keychainAction(), where 0 has no case and leaves the
    // protocol at 0.
    proto->addItem(QStringLiteral("Any"), 0);
    proto->addItem(QStringLiteral("HTTP proxy"), 2);
    proto->addItem(QStringLiteral("HTTPS proxy"), 3);
    proto->addItem(QStringLiteral("SOCKS"), 4);
    kcForm->addRow(QStringLiteral("Protocol"), proto);
    auto* kcButtons = new QHBoxLayout;
    for (const auto& [title, tag] : {std::pair<const char*, int>{"Get", 1}, {"Set", 2}, {"Remove", 3}}) {
        auto* button = new QPushButton(QString::fromLatin1(title), keyring);
        button->setAutoDefault(false);
        button->setProperty("tag", tag);
        // The tag is copied under its own name because a structured binding cannot be captured
        // directly in C++17. keychainAction() uses this copy.
        connect(button, &QPushButton::clicked, this, [this, tag = tag] { keychainAction(tag); });
        kcButtons->addWidget(button);
    }
    kcForm->addRow(kcButtons);
    side->addWidget(keyring);
    side->addStretch(1);
    columns->addLayout(side, 2);
    // The scroll area takes ownership of the form. Qt wants the form's layout in place before this
    // call, so it comes after the columns are filled.
    scroll->setWidget(root);
    setView(scroll);
}
