#pragma once

// The application menu as data: the tray menu, the Dock menu and the mini console's gear menu, and
// the "Connect" submenu's server list. No Qt: TWKAppMenuBuilder turns entries into a QMenu.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/TWKAppTypes.hpp"

enum class TWKAppMenuEntryKind { Info, Action, Separator, Submenu, Header };

enum class TWKAppMenuAction {
    None,
    ReEnableInternet,
    VerifyIP,
    Disconnect,
    ChangeMode,
    ShowConsole,
    ToggleFloatWindow,
    BringToForeground,
    ShowPrefs,
    Terminate,
    ChangeToProxy,
};

struct TWKAppMenuEntry {
    TWKAppMenuEntryKind kind = TWKAppMenuEntryKind::Info;
    // English; localised by the builder unless literal (server names are outside text).
    std::string title;
    bool literal = false;
    // A status line "<localised prefix> <localised kind>:" when the prefix is set.
    std::optional<std::string> prefix;
    TWKAppMenuAction action = TWKAppMenuAction::None;
    int64_t tag = 0;
    bool enabled = true;
    bool checked = false;
    // A server item's UUID text.
    std::string data;
    // A submenu's identity ("connect", "mode") and its items.
    std::string submenuId;
    std::vector<TWKAppMenuEntry> children;

    // The title as shown, before localisation of the parts.
    std::string englishTitle() const;
    bool operator==(const TWKAppMenuEntry&) const = default;
};

struct TWKAppMenuInputs {
    bool killSwitchTripped = false;
    int32_t centerState = 0;
    // The active state's service type; none when direct.
    std::optional<uint32_t> activeServiceType;
    std::string activeServerMenuName;
    int64_t connMode = 0;
    bool miniFloat = false;
    TWKAppMenuType menuType = TWKAppMenuTypeStatusBar;
};

// One server of the store, as the "Connect" submenu needs it.
struct TWKAppMenuServerRow {
    std::string uuid;
    std::string menuName;
    int32_t proxyType = 0;
    bool isDown = false;
    bool enabled = true;
};

namespace TWKAppMenuModel {

// The menu's items; the "Connect" submenu (submenuId "connect") is left empty.
std::vector<TWKAppMenuEntry> build(const TWKAppMenuInputs& inputs);
// The "Connect" submenu's items, servers in the given order.
std::vector<TWKAppMenuEntry> connectEntries(const std::vector<TWKAppMenuServerRow>& servers, int32_t centerState,
                                            const std::optional<std::string>& activeServerUUID);

}  // namespace TWKAppMenuModel

// The tray image's name for the active service type (none: direct).
std::string statusItemImageName(std::optional<uint32_t> activeServiceType);
