#pragma once

// The preferences window: a plain window controller whose content is the tab controller of the panes.
#include "platform/notifications.hpp"
#include "ui/TabViewController.hpp"
#include "ui/WindowController.hpp"

namespace ui {
class NotificationBridge;
}

class TWKPrefsWC : public ui::WindowController {
    Q_OBJECT
public:
    explicit TWKPrefsWC(QObject* parent = nullptr);

protected:
    void windowDidLoad() override;
};

// The tabs, in order: "interface", "startup", "vpn", "proxysocks", "testsites", "account", "kez". While
// shown it selects the tab whose index a kTWKNotificationClickedPrefsTab names under "tag".
class TWKPrefsVC : public ui::TabViewController {
    Q_OBJECT
public:
    explicit TWKPrefsVC(QObject* parent = nullptr);
    ~TWKPrefsVC() override;

    // Adds the seven panes (the Interface pane over the shared sounds).
    void addStandardPanes();

    void changeTab(const platform::Notification& notification);

protected:
    void viewWillAppear() override;
    void viewWillDisappear() override;

private:
    ui::NotificationBridge* tabBridge_ = nullptr;
};

// Storyboard "Prefs": the initial controller, a TWKPrefsWC with a TWKPrefsVC and its panes.
void registerPrefsScenes();
