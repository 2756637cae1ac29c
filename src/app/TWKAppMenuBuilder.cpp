/*
 * Turns menu entries into Qt actions, recursing into submenus with the same handler. A submenu is
 * found again by an object name derived from its identity, which is what lets it survive a
 * rebuild. A click travels from the action's signal through the menu's event queue to the handler.
 */
#include "app/TWKAppMenuBuilder.hpp"

#include <QtCore/QMetaObject>
#include <QtCore/QPointer>
#include <QtWidgets/QMenu>

#include "ui/Text.hpp"

namespace {

QString submenuName(std::string_view id) { return QStringLiteral("twk-submenu-") + QString::fromUtf8(id.data(), static_cast<qsizetype>(id.size())); }

QString titleOf(const TWKAppMenuEntry& entry) {
    QString text;
    // A prefix takes precedence over literal: "Connected via" with "VPN" becomes "Connected via
    // VPN:", each part localised on its own.
    if (entry.prefix) {
        text = ui::localized(*entry.prefix) + QLatin1Char(' ') +
               (entry.title.empty() ? QString() : ui::localized(entry.title)) + QLatin1Char(':');
    } else if (entry.literal) {
        text = QString::fromStdString(entry.title);
    } else {
        text = ui::localized(entry.title);
    }
    // Qt reads a single ampersand in an action's text as a mnemonic marker, so one in a server
    // name has to be escaped to be shown.
    return ui::escapeMnemonic(text);
}

}  // namespace

namespace TWKAppMenuBuilder {

QMenu* findSubmenu(QMenu* menu, std::string_view id) {
    return menu->findChild<QMenu*>(submenuName(id), Qt::FindDirectChildrenOnly);
}

QMenu* submenu(QMenu* menu, std::string_view id) {
    if (QMenu* existing = findSubmenu(menu, id)) return existing;
    auto* sub = new QMenu(menu);
    sub->setObjectName(submenuName(id));
    return sub;
}

void fill(QMenu* menu, const std::vector<TWKAppMenuEntry>& entries, const Handler& handler) {
    // Deletes the actions the menu owns; the submenus are separate child objects and remain for
    // submenu() to find.
    menu->clear();
    for (const TWKAppMenuEntry& entry : entries) {
        switch (entry.kind) {
            case TWKAppMenuEntryKind::Separator:
                menu->addSeparator();
                continue;
            case TWKAppMenuEntryKind::Submenu: {
                QMenu* sub = submenu(menu, entry.submenuId);
                sub->setTitle(titleOf(entry));
                fill(sub, entry.children, handler);
                menu->addMenu(sub);
                continue;
            }
            default:
                break;
        }
        QAction* item = menu->addAction(titleOf(entry));
        const bool active = entry.kind == TWKAppMenuEntryKind::Action;
        item->setEnabled(active && entry.enabled);
        const bool checkable = entry.checked || entry.action == TWKAppMenuAction::ChangeMode ||
                               entry.action == TWKAppMenuAction::ToggleFloatWindow;
        // Set before setChecked, which has no effect on an action that is not checkable.
        item->setCheckable(checkable);
        item->setChecked(entry.checked);
        if (!entry.data.empty()) item->setData(QString::fromStdString(entry.data));
        if (!active || !handler) continue;
        // The entry is captured by copy since the caller's vector need not outlive this call, and
        // the menu as context drops the connection when it is destroyed.
        QObject::connect(item, &QAction::triggered, menu, [menu, handler, entry] {
            // Not from inside the item's own signal: the handler may rebuild the menu.
            QMetaObject::invokeMethod(menu, [handler, entry] { handler(entry); }, Qt::QueuedConnection);
        });
    }
}

}  // namespace TWKAppMenuBuilder
