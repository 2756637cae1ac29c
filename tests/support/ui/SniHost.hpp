#pragma once

// A StatusNotifierHost for tests: reads the watcher's items, an item's properties and its dbusmenu
// layout, and clicks menu entries. Every call is asynchronous and waited for with waitUntil, since Qt's
// tray objects live on the GUI thread.
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <optional>
#include <vector>

namespace twk::test {

struct MenuEntry {
    int id = 0;
    QString label;  // without the mnemonic "_"
    QString type;   // "separator" or ""
    QString toggleType;
    int toggleState = -1;
    bool enabled = true;
    std::vector<MenuEntry> children;
};

class SniHost {
public:
    // The watcher's RegisteredStatusNotifierItems ("<service><path>" or "<service>").
    std::optional<QStringList> items();
    // A property of an item's org.kde.StatusNotifierItem.
    std::optional<QVariant> itemProperty(const QString& item, const QString& name);
    // The item's menu (com.canonical.dbusmenu GetLayout(0, -1, [])), its root's children.
    std::optional<std::vector<MenuEntry>> menu(const QString& item);
    // Event(id, "clicked", <int 0>, 0) on the item's menu.
    bool click(const QString& item, int id);

    double timeoutSeconds = 10;

private:
    std::optional<QString> menuPath(const QString& item);
};

// Runs this test program again as `dbus-run-session -- <exe> --twk-probe-tray` (a bus with no watcher)
// and returns the 0 or 1 it prints, or -1.
int trayAvailableInChild();

}  // namespace twk::test
