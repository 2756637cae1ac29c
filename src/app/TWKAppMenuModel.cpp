/*
 * Derives the menus from plain input values, without touching the engine or any widget. build lays
 * out the status, connection, window and quit sections according to the kill switch, the engine's
 * state and the kind of menu; connectEntries separately makes the server list for the submenu that
 * build leaves empty. Small factories set the kind and the fields that go with it, and all other
 * fields keep their defaults, so a new entry is enabled and unchecked unless changed afterwards.
 */
#include "app/TWKAppMenuModel.hpp"

#include "core/TWKCenter.hpp"

namespace {

TWKAppMenuEntry info(std::string title) {
    TWKAppMenuEntry e;
    e.kind = TWKAppMenuEntryKind::Info;
    e.title = std::move(title);
    return e;
}

TWKAppMenuEntry action(std::string title, TWKAppMenuAction act, int64_t tag = 0) {
    TWKAppMenuEntry e;
    e.kind = TWKAppMenuEntryKind::Action;
    e.title = std::move(title);
    e.action = act;
    e.tag = tag;
    return e;
}

TWKAppMenuEntry separator() {
    TWKAppMenuEntry e;
    e.kind = TWKAppMenuEntryKind::Separator;
    return e;
}

TWKAppMenuEntry submenu(std::string title, std::string id) {
    TWKAppMenuEntry e;
    e.kind = TWKAppMenuEntryKind::Submenu;
    e.title = std::move(title);
    e.submenuId = std::move(id);
    return e;
}

std::string kindText(uint32_t type) {
    switch (type) {
        case TWKServiceTypeOpenVPN:
        case TWKServiceTypeLXVPN:
            return "VPN";
        case TWKServiceTypeSOCKS:
            return "SOCKS proxy";
        case TWKServiceTypeHTTPProxy:
            return "HTTP proxy";
        // A type without a label gives an empty string, which the caller places in the status line
        // as it is.
        default:
            return "";
    }
}

}  // namespace

std::string TWKAppMenuEntry::englishTitle() const {
    if (prefix) return *prefix + " " + title + ":";
    return title;
}

namespace TWKAppMenuModel {

std::vector<TWKAppMenuEntry> build(const TWKAppMenuInputs& in) {
    std::vector<TWKAppMenuEntry> out;
    // A tripped kill switch replaces the whole connection section and also hides Preferences
    // below. The status bar menu then has five entries: the status line, "Re-enable Internet",
    // "Open Tarnwick", a separator and "Quit Tarnwick".
    if (in.killSwitchTripped) {
        out.push_back(info("Tarnwick Kill Switch: ON"));
        out.push_back(action("Re-enable Internet", TWKAppMenuAction::ReEnableInternet));
    } else {
        // Busy wins over an active service: even with a service type set, neither the server's
        // name nor "Disconnect" is shown until the engine leaves that state.
        const bool busy = in.centerState == TWKCenterStateBusy;
        if (busy) {
            out.push_back(info("Tarnwick busy…"));
        } else if (in.activeServiceType) {
            TWKAppMenuEntry line = info(kindText(*in.activeServiceType));
            line.prefix = "Connected via";
            out.push_back(std::move(line));
            TWKAppMenuEntry name = info(in.activeServerMenuName);
            // Keeps the builder from looking the server's name up as a translatable text.
            name.literal = true;
            out.push_back(std::move(name));
        } else {
            out.push_back(info("Direct connection"));
        }
        out.push_back(action("Check IP…", TWKAppMenuAction::VerifyIP));
        out.push_back(separator());
        if (!busy && in.activeServiceType) {
            out.push_back(action("Disconnect", TWKAppMenuAction::Disconnect));
            out.push_back(separator());
        }
        out.push_back(submenu("Connect", "connect"));
        TWKAppMenuEntry mode = submenu("Preferred mode", "mode");
        for (const auto& [title, tag] : {std::pair<const char*, int64_t>{"VPN", TWKConnModeVPN},
                                         {"SOCKS", TWKConnModeSOCKS},
                                         {"HTTP Proxy", TWKConnModeHTTPProxy}}) {
            TWKAppMenuEntry item = action(title, TWKAppMenuAction::ChangeMode, tag);
            // A mode that matches none of the three tags, such as the input's default of 0, leaves
            // every item unchecked.
            item.checked = tag == in.connMode;
            mode.children.push_back(std::move(item));
        }
        out.push_back(std::move(mode));
        out.push_back(separator());
    }
    if (in.menuType == TWKAppMenuTypeMiniGear) {
        out.push_back(action("Full window", TWKAppMenuAction::ShowConsole));
        TWKAppMenuEntry fl = action("Float window atop others", TWKAppMenuAction::ToggleFloatWindow);
        fl.checked = in.miniFloat;
        out.push_back(std::move(fl));
        out.push_back(separator());
    } else {
        // Reached for both the status bar and the Dock menu; only the status bar menu gets a quit
        // item further down.
        out.push_back(action("Open Tarnwick", TWKAppMenuAction::BringToForeground));
    }
    if (!in.killSwitchTripped) out.push_back(action("Preferences…", TWKAppMenuAction::ShowPrefs));
    if (in.menuType == TWKAppMenuTypeStatusBar) {
        out.push_back(separator());
        out.push_back(action("Quit Tarnwick", TWKAppMenuAction::Terminate));
    }
    return out;
}

std::vector<TWKAppMenuEntry> connectEntries(const std::vector<TWKAppMenuServerRow>& servers, int32_t centerState,
                                            const std::optional<std::string>& activeServerUUID) {
    std::vector<TWKAppMenuEntry> out;
    std::optional<int32_t> lastKind;
    for (const TWKAppMenuServerRow& row : servers) {
        // An empty lastKind differs from any value, so the first row always gets here. Headers
        // follow changes of type and nothing is sorted, so the rows must come grouped: types
        // Tarnwick, Kez, Tarnwick would give three headers, the first one twice.
        if (row.proxyType != lastKind) {
            const char* header = nullptr;
            switch (row.proxyType) {
                case TWKProxyTypeTarnwick:
                    header = "TARNWICK SERVERS";
                    break;
                case TWKProxyTypeKez:
                    header = "KEZ SERVERS";
                    break;
                case TWKProxyTypeUser:
                    header = "CUSTOM SERVERS";
                    break;
                default:
                    break;
            }
            if (header != nullptr) {
                TWKAppMenuEntry h;
                h.kind = TWKAppMenuEntryKind::Header;
                h.title = header;
                h.enabled = false;
                out.push_back(std::move(h));
                // Remembered only when a header was added, so a row of an unlisted type between
                // two Tarnwick rows does not make that header appear again.
                lastKind = row.proxyType;
            }
        }
        // Filtering comes after the header, so a group whose servers are all down or disabled
        // still shows its heading.
        if (row.isDown || !row.enabled) continue;
        TWKAppMenuEntry item = action(row.menuName, TWKAppMenuAction::ChangeToProxy);
        item.literal = true;
        item.data = row.uuid;
        item.enabled = centerState != TWKCenterStateBusy;
        if (activeServerUUID && *activeServerUUID == row.uuid) {
            // The server in use is marked but cannot be chosen again, whatever the engine's state.
            item.checked = true;
            item.enabled = false;
        }
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace TWKAppMenuModel

std::string statusItemImageName(std::optional<uint32_t> type) {
    if (!type) return "statusbar-direct";
    switch (*type) {
        case TWKServiceTypeOpenVPN:
            return "statusbar-vpn";
        case TWKServiceTypeSOCKS:
            return "statusbar-socks";
        // Types without a case of their own, the HTTP proxy among them, share this image.
        default:
            return "statusbar-proxy";
    }
}
