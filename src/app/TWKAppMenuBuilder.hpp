#pragma once

// Fills a QMenu from menu entries. Submenus are persistent children of the menu they belong to (one
// per identity), so a rebuild keeps their objects and only replaces their items.
#include <functional>
#include <string_view>
#include <vector>

#include "app/TWKAppMenuModel.hpp"

class QMenu;

namespace TWKAppMenuBuilder {

// Runs on the next turn of the event loop after an item is chosen, with a copy of its entry.
using Handler = std::function<void(const TWKAppMenuEntry& entry)>;

// Removes the menu's items and adds the entries'.
void fill(QMenu* menu, const std::vector<TWKAppMenuEntry>& entries, const Handler& handler);
// The menu's persistent submenu with that identity, made on first use.
QMenu* submenu(QMenu* menu, std::string_view id);
// The submenu with that identity, or null.
QMenu* findSubmenu(QMenu* menu, std::string_view id);

}  // namespace TWKAppMenuBuilder
