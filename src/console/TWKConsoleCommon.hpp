#pragma once

// The server pop-up and the actions both consoles share: building the menu, selecting the engine's server,
// choosing a row, switching on or off, choosing the connection type and cancelling. Main thread only.
#include <QtCore/QString>

#include <vector>

#include "console/TWKServerMenuModel.hpp"

class QAction;
class QWidget;
class TWKPopUpButton;
class TWKSwitchControl;

class TWKConsoleCommon {
public:
    TWKConsoleCommon() = delete;

    // Rebuilds the menu from the server store, keeping the chosen server selected.
    static void buildProxiesMenuIntoPopUpButton(TWKPopUpButton& sender);
    // Selects the row of the server the engine connects to or is connected to.
    static void updateProxyMenuSelectionForPopUpButton(TWKPopUpButton& sender);
    // Connects to the chosen row's server, goes direct, or opens the server manager.
    static void changeProxy(TWKPopUpButton& sender);
    // On: the preferred server (or a beep and off again); off: direct.
    static void onOff(TWKSwitchControl& sender);
    // Tags 0, 1, 2: connection modes 1 (vpn), 3 (socks), 2 (proxy).
    static void changeServiceType(int tag);
    // Hides the sender and cancels the running connection change.
    static void cancelNetworkConn(QWidget& sender);

    // The entries the pop-up's items stand for.
    static std::vector<TWKServerMenuEntry> entriesOf(const TWKPopUpButton& sender);
    static TWKServerMenuEntry::Kind kindOf(const QAction* item);
};
