// The tray through the StatusNotifierItem protocol: a fake watcher on a private bus, our own host
// reading the item's menu over D-Bus and clicking an entry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QtGui/QAction>
#include <QtGui/QPixmap>
#include <QtTest/QSignalSpy>
#include <QtWidgets/QMenu>
#include <QtWidgets/QSystemTrayIcon>

#include "SniHost.hpp"
#include "UiTest.hpp"

namespace {

using twk::test::UiTest;
using twk::test::waitUntil;

class TrayTest : public UiTest {};

// Depth first, with an entry tested before its children, so the first of several equal labels
// wins. The result points into the given vector and is void once that vector is assigned again.
const twk::test::MenuEntry* findEntry(const std::vector<twk::test::MenuEntry>& entries, const QString& label) {
    for (const auto& entry : entries) {
        if (entry.label == label) return &entry;
        if (const auto* inner = findEntry(entry.children, label)) return inner;
    }
    return nullptr;
}

TEST_F(TrayTest, TrayExistsOnlyWithAWatcher) {
    EXPECT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    EXPECT_EQ(twk::test::trayAvailableInChild(), 0);
}

TEST_F(TrayTest, MenuIsPublishedAndClicksReachTheActions) {
    QMenu menu;
    menu.addAction("Connect");
    QMenu* servers = menu.addMenu("Servers");
    servers->addAction("Frankfurt");
    QAction* tokyo = servers->addAction("Tokyo");
    QAction* killSwitch = menu.addAction("Kill switch");
    killSwitch->setCheckable(true);
    killSwitch->setChecked(true);
    menu.addSeparator();
    menu.addAction("Quit");
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::black);
    QSystemTrayIcon icon{QIcon(pixmap)};
    // The icon does not take ownership of the menu. The menu is declared first and so outlives it.
    icon.setContextMenu(&menu);
    icon.show();

    twk::test::SniHost host;
    QStringList items;
    // The item registers some time after show(), so the host is polled. A failed read counts as an
    // empty list and is tried again.
    ASSERT_TRUE(waitUntil(
        [&] {
            items = host.items().value_or(QStringList());
            return !items.isEmpty();
        },
        10));
    const QString item = items.first();
    std::vector<twk::test::MenuEntry> entries;
    ASSERT_TRUE(waitUntil(
        [&] {
            entries = host.menu(item).value_or(std::vector<twk::test::MenuEntry>());
            // Five top-level entries are expected, the separator included; waiting for all of them
            // avoids judging a menu that is only partly published.
            return entries.size() >= 5;
        },
        10));
    QStringList labels;
    for (const auto& entry : entries) labels << (entry.type == "separator" ? QString("-") : entry.label);
    EXPECT_EQ(labels, QStringList({"Connect", "Servers", "Kill switch", "-", "Quit"}));
    const auto* kill = findEntry(entries, "Kill switch");
    ASSERT_NE(kill, nullptr);
    EXPECT_EQ(kill->toggleType, "checkmark");
    EXPECT_EQ(kill->toggleState, 1);
    const auto* serversEntry = findEntry(entries, "Servers");
    ASSERT_NE(serversEntry, nullptr);
    // Qt publishes a submenu's entries once it is asked for them; the entry says it has children.
    const auto* tokyoEntry = findEntry(entries, "Tokyo");
    if (tokyoEntry == nullptr) {
        ASSERT_TRUE(waitUntil(
            [&] {
                // This assignment replaces the entries that kill and serversEntry point into.
                // Neither may be used afterwards without a new lookup.
                entries = host.menu(item).value_or(std::vector<twk::test::MenuEntry>());
                return findEntry(entries, "Tokyo") != nullptr;
            },
            10));
        tokyoEntry = findEntry(entries, "Tokyo");
    }
    // Looked up again because the poll above may have replaced the vector; the children are
    // checked on the current entry.
    serversEntry = findEntry(entries, "Servers");
    ASSERT_NE(serversEntry, nullptr);
    EXPECT_FALSE(serversEntry->children.empty());
    // The spy must be connected before the click, or a fast signal would be missed.
    QSignalSpy triggered(tokyo, &QAction::triggered);
    ASSERT_TRUE(host.click(item, tokyoEntry->id));
    ASSERT_TRUE(waitUntil([&] { return triggered.count() >= 1; }, 10));
    // The wait ends at the first signal. Handling what is still queued gives a second one the
    // chance to arrive, so the count of exactly one means something.
    QCoreApplication::processEvents();
    EXPECT_EQ(triggered.count(), 1);
    icon.hide();
}

}  // namespace
