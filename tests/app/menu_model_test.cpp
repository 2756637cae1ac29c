// The application menu as data: items by state, kill switch and menu type; the server list; the
// tray image names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/TWKAppMenuModel.hpp"
#include "core/TWKCenter.hpp"

namespace {

using Kind = TWKAppMenuEntryKind;
using Act = TWKAppMenuAction;

// One line per entry: kind, title, action, tag, enabled, checked; submenus followed by their items.
std::string describe(const std::vector<TWKAppMenuEntry>& entries, const std::string& indent = "") {
    std::string out;
    for (const auto& e : entries) {
        const char* kind = "info";
        switch (e.kind) {
            case Kind::Info: kind = "info"; break;
            case Kind::Action: kind = "action"; break;
            case Kind::Separator: kind = "---"; break;
            case Kind::Submenu: kind = "submenu"; break;
            case Kind::Header: kind = "header"; break;
        }
        // The indent and kind come first for all kinds. A separator stops there, so a title or
        // flag set on it by mistake would not show in a comparison.
        out += indent + kind;
        if (e.kind != Kind::Separator) {
            // For the status line englishTitle() joins prefix, title and a colon: "Connected via"
            // and "VPN" give "Connected via VPN:". The action number and tag are printed for
            // Action entries alone, so those fields are not compared on a header or submenu.
            out += " " + e.englishTitle();
            if (e.kind == Kind::Action) out += " #" + std::to_string(static_cast<int>(e.action)) + "/" + std::to_string(e.tag);
            if (!e.enabled) out += " [off]";
            if (e.checked) out += " [x]";
        }
        out += "\n";
        // Children are printed two spaces deeper. build() leaves "Connect" without children, so
        // nothing follows it in the expected texts; its servers come from connectEntries(), which
        // has its own test.
        if (e.kind == Kind::Submenu) out += describe(e.children, indent + "  ");
    }
    return out;
}

// Gives the "#action/tag" suffix just as describe() prints it. The number is taken from the enum,
// so renumbering the actions does not break the expected texts.
std::string act(Act a, int64_t tag = 0) { return "#" + std::to_string(static_cast<int>(a)) + "/" + std::to_string(tag); }

struct MenuCase {
    const char* name;
    TWKAppMenuInputs in;
    std::string expected;
};

// The server name is filled in for all cases, even direct and busy ones. The expected texts
// thereby also show that a name without a connection in force stays out of the menu.
TWKAppMenuInputs inputs(bool ks, int32_t state, std::optional<uint32_t> type, int64_t mode, bool floating,
                        TWKAppMenuType menuType) {
    TWKAppMenuInputs in;
    in.killSwitchTripped = ks;
    in.centerState = state;
    in.activeServiceType = type;
    in.activeServerMenuName = "Frankfurt de1";
    in.connMode = mode;
    in.miniFloat = floating;
    in.menuType = menuType;
    return in;
}

// Builds the expected mode part. The mark goes to the line whose tag equals the argument: 3 marks
// SOCKS, while 0 and 7 match none of the tags 1, 3 and 2 and leave all three unmarked. The order
// on screen is not the order of the tags.
std::string modeMenu(int64_t checked) {
    auto line = [&](const char* t, int64_t tag) {
        return std::string("  action ") + t + " " + act(Act::ChangeMode, tag) + (tag == checked ? " [x]" : "") + "\n";
    };
    return "submenu Connect\nsubmenu Preferred mode\n" + line("VPN", 1) + line("SOCKS", 3) + line("HTTP Proxy", 2) + "---\n";
}

TEST(TWKAppMenuModel, ItemsByStateKillSwitchAndType) {
    // The pieces carry their own separators: checkIP and disconnect end with one and quit begins
    // with one. A piece left out of a case thus takes its separator along, and no case has to
    // place one by hand.
    const std::string checkIP = "action Check IP… " + act(Act::VerifyIP) + "\n---\n";
    const std::string disconnect = "action Disconnect " + act(Act::Disconnect) + "\n---\n";
    const std::string open = "action Open Tarnwick " + act(Act::BringToForeground) + "\n";
    const std::string prefs = "action Preferences… " + act(Act::ShowPrefs) + "\n";
    const std::string quit = "---\naction Quit Tarnwick " + act(Act::Terminate) + "\n";
    const std::string ks = "info Tarnwick Kill Switch: ON\naction Re-enable Internet " + act(Act::ReEnableInternet) + "\n";
    auto gear = [&](bool floating) {
        return "action Full window " + act(Act::ShowConsole) + "\naction Float window atop others " +
               act(Act::ToggleFloatWindow) + (floating ? " [x]" : "") + "\n---\n";
    };
    // A tripped kill switch outranks state and service type: "tripped, tray" has state 3 and type
    // 4, yet the status line, modes and preferences are gone. State 1 likewise hides a connection
    // with type 4. The Dock menu lacks Quit, and the gear menu has window items in place of "Open
    // Tarnwick". A type without a title, such as 8, leaves the text before the colon empty.
    const std::vector<MenuCase> cases = {
        {"direct", inputs(false, 3, std::nullopt, 2, false, TWKAppMenuTypeStatusBar),
         "info Direct connection\n" + checkIP + modeMenu(2) + open + prefs + quit},
        {"busy while connected", inputs(false, 1, 4u, 1, false, TWKAppMenuTypeStatusBar),
         "info Tarnwick busy…\n" + checkIP + modeMenu(1) + open + prefs + quit},
        {"OpenVPN", inputs(false, 3, 4u, 1, false, TWKAppMenuTypeStatusBar),
         "info Connected via VPN:\ninfo Frankfurt de1\n" + checkIP + disconnect + modeMenu(1) + open + prefs + quit},
        {"LX VPN", inputs(false, 3, 16u, 3, false, TWKAppMenuTypeDock),
         "info Connected via VPN:\ninfo Frankfurt de1\n" + checkIP + disconnect + modeMenu(3) + open + prefs},
        {"SOCKS", inputs(false, 3, 2u, 3, false, TWKAppMenuTypeStatusBar),
         "info Connected via SOCKS proxy:\ninfo Frankfurt de1\n" + checkIP + disconnect + modeMenu(3) + open + prefs + quit},
        {"HTTP", inputs(false, 3, 1u, 2, false, TWKAppMenuTypeStatusBar),
         "info Connected via HTTP proxy:\ninfo Frankfurt de1\n" + checkIP + disconnect + modeMenu(2) + open + prefs + quit},
        {"IKEv2 has no kind", inputs(false, 3, 8u, 0, false, TWKAppMenuTypeStatusBar),
         "info Connected via :\ninfo Frankfurt de1\n" + checkIP + disconnect + modeMenu(0) + open + prefs + quit},
        {"tripped, tray", inputs(true, 3, 4u, 1, false, TWKAppMenuTypeStatusBar), ks + open + quit},
        {"tripped, Dock", inputs(true, 1, std::nullopt, 1, false, TWKAppMenuTypeDock), ks + open},
        {"tripped, gear", inputs(true, 3, std::nullopt, 1, true, TWKAppMenuTypeMiniGear), ks + gear(true)},
        {"gear floating", inputs(false, 3, std::nullopt, 2, true, TWKAppMenuTypeMiniGear),
         "info Direct connection\n" + checkIP + modeMenu(2) + gear(true) + prefs},
        {"gear not floating, unknown mode", inputs(false, 3, std::nullopt, 7, false, TWKAppMenuTypeMiniGear),
         "info Direct connection\n" + checkIP + modeMenu(7) + gear(false) + prefs},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(TWKAppMenuModel::build(c.in)), c.expected) << c.name;
    }
}

TEST(TWKAppMenuModel, ServerNamesAreLiteralAndStatusLineIsComposed) {
    TWKAppMenuInputs in = inputs(false, 3, 4u, 1, false, TWKAppMenuTypeStatusBar);
    // The server bears the same name as a menu item, so the text alone cannot tell them apart.
    // Entry 1 is the server name and must be flagged literal; entry 2 is "Check IP…", an ordinary
    // title.
    in.activeServerMenuName = "Preferences…";
    const auto entries = TWKAppMenuModel::build(in);
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[0].prefix, std::optional<std::string>("Connected via"));
    EXPECT_EQ(entries[0].title, "VPN");
    EXPECT_TRUE(entries[1].literal);
    EXPECT_FALSE(entries[2].literal);
}

struct ConnectCase {
    const char* name;
    std::vector<TWKAppMenuServerRow> rows;
    int32_t state;
    std::optional<std::string> active;
    std::string expected;
};

TEST(TWKAppMenuModel, ConnectEntries) {
    // The title is derived from the id, so an expected line such as "action name b" tells which
    // row it came from. Rows are up and enabled unless a case says otherwise.
    auto row = [](std::string uuid, int32_t kind, bool down = false, bool enabled = true) {
        return TWKAppMenuServerRow{uuid, "name " + uuid, kind, down, enabled};
    };
    const std::string srv = act(Act::ChangeToProxy);
    // A header is due when a row's kind differs from the last one that had a header, so kinds 1,
    // 4, 1 give three headers and rows are not regrouped. Kind 0 neither prints a header nor
    // replaces the last kind: in 1, 0, 1 the third row stays under the first header. A skipped row
    // still brings its header, which is why a list of servers that are all down is not empty.
    const std::vector<ConnectCase> cases = {
        {"own servers all down", {row("a", 1, true), row("b", 1, true)}, 3, std::nullopt, "header TARNWICK SERVERS [off]\n"},
        {"kinds 1, 4, 1",
         {row("a", 1), row("b", 4), row("c", 1)},
         3,
         std::nullopt,
         "header TARNWICK SERVERS [off]\naction name a " + srv + "\nheader CUSTOM SERVERS [off]\naction name b " + srv +
             "\nheader TARNWICK SERVERS [off]\naction name c " + srv + "\n"},
        {"kind 2 has its header; kind 0 none and keeps the last kind",
         {row("a", 1), row("z", 0), row("b", 1), row("k", 2)},
         3,
         std::nullopt,
         "header TARNWICK SERVERS [off]\naction name a " + srv + "\naction name z " + srv + "\naction name b " + srv +
             "\nheader KEZ SERVERS [off]\naction name k " + srv + "\n"},
        {"down and disabled skipped",
         {row("a", 1, true), row("b", 1, false, false), row("c", 1)},
         3,
         std::nullopt,
         "header TARNWICK SERVERS [off]\naction name c " + srv + "\n"},
        {"busy disables every server",
         {row("a", 1), row("b", 4)},
         1,
         std::nullopt,
         "header TARNWICK SERVERS [off]\naction name a " + srv + " [off]\nheader CUSTOM SERVERS [off]\naction name b " + srv +
             " [off]\n"},
        {"active server checked and disabled",
         {row("a", 1), row("b", 1)},
         3,
         std::string("b"),
         "header TARNWICK SERVERS [off]\naction name a " + srv + "\naction name b " + srv + " [off] [x]\n"},
        {"empty list", {}, 3, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(TWKAppMenuModel::connectEntries(c.rows, c.state, c.active)), c.expected) << c.name;
    }
    // Server entries share one action and tag 0, so the id in data is what tells them apart.
    // describe() prints neither data nor literal, hence the separate check. Entry 0 is the header.
    const auto entries = TWKAppMenuModel::connectEntries({row("u-1", 1)}, 3, std::nullopt);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].data, "u-1");
    EXPECT_TRUE(entries[1].literal);
}

TEST(TWKAppMenuModel, StatusItemImageNames) {
    // Types 4 and 2 have images of their own; any other type in the table shares the proxy image,
    // including 16, which the menu calls VPN. Having no type at all is a different case and gives
    // the direct image.
    const std::vector<std::pair<std::optional<uint32_t>, std::string>> cases = {
        {4u, "statusbar-vpn"},   {2u, "statusbar-socks"},  {1u, "statusbar-proxy"},
        {8u, "statusbar-proxy"}, {16u, "statusbar-proxy"}, {std::nullopt, "statusbar-direct"},
    };
    for (const auto& [type, name] : cases) EXPECT_EQ(statusItemImageName(type), name) << (type ? *type : 0);
}

}  // namespace
