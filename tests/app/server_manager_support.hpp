/*
 * Sets up and takes down what the server manager tests share: scenes are registered first, then
 * the shared collection is filled from the fixture list. The recording delegate is made on first
 * use, and the helpers that reach the window, its controller and the outline model go through it,
 * so a test calls openManager() before manager() or model(). Actions may queue further work, which
 * settle() runs before a test checks the result. A separate recorder collects parameter changes
 * for tests that compare them.
 */
#pragma once

// The server manager's tests: the shared store filled from the fixture list, the manager's scenes and
// those of the preferences registered, and a shared recording delegate that opens the windows.
#include <QtCore/QCoreApplication>
#include <QtWidgets/QTreeView>
#include <QtWidgets/QWidget>

#include <memory>
#include <string>
#include <vector>

#include "ServerManagerFixture.hpp"
#include "app/TWKAppNotifications.hpp"
#include "app/manager/TWKProxyManagerVC.hpp"
#include "app/manager/TWKProxyManagerWC.hpp"
#include "app/manager/TWKProxyOutlineModel.hpp"
#include "app/manager/services/TWKProxyManagerServiceOpenVPNVC.hpp"
#include "app/manager/services/TWKProxyManagerServiceVC.hpp"
#include "app/prefs/TWKPrefsWC.hpp"
#include "app_support.hpp"
#include "console/TWKConsoleScenes.hpp"
#include "platform/notifications.hpp"
#include "ui/TabViewController.hpp"

namespace twk::test {

// The parameters-changed notifications posted while it lives, as (object, key).
class ParamsRecorder {
public:
    ParamsRecorder() {
        // The callback captures this, so a recorder must stay where it was built; a copy would
        // leave the callback appending to the first object.
        token_ = platform::NotificationCenter::defaultCenter().addObserver(
            std::string(kTWKProxyParametersChangedNotification), nullptr, nullptr, [this](const platform::Notification& n) {
                // A key that is not a string is recorded as empty, so the post still counts.
                const platform::Value key = n.userInfo.value("key");
                posts.emplace_back(n.object, key.is_string() ? key.get<std::string>() : std::string());
            });
    }
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto& p : posts) out.push_back(p.second);
        return out;
    }
    // The object is kept as a bare address for comparison and does not keep the server alive.
    std::vector<std::pair<const void*, std::string>> posts;

private:
    // Declared after posts and so destroyed before it: the vector still exists while the token is
    // released.
    platform::Token token_;
};

class ServerManagerTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        registerConsoleScenes();
        registerPrefsScenes();
        registerProxyManagerScenes();
        // SetUp() runs after construction, so a derived fixture's override takes effect here.
        if (registersServicePanes()) registerProxyManagerServicesScenes();
        store().setProxiesFromArrayOfJSONDicts(serverManagerFixtureList(), false);
    }
    void TearDown() override {
        // Null when a test never asked for the delegate; then there are no windows to close.
        if (delegate_ != nullptr) {
            if (ui::WindowController* wc = delegate_->proxyManagerWC()) wc->close();
            if (ui::WindowController* wc = delegate_->prefsWC()) wc->close();
        }
        // Work queued by closing runs while the shared delegate is still set; the second settle()
        // runs what clearing it queued.
        settle();
        TWKMAppDelegate::setSharedAppDelegate(nullptr);
        settle();
        AppTest::TearDown();
    }

    // A fixture that registers its own panes answers false.
    virtual bool registersServicePanes() const { return true; }

    static TWKProxyCollection& store() { return TWKProxyCollection::sharedProxyCollection(); }
    static TWKProxyServerPtr server(const char* uuid) { return store().proxyWithUUID(uuid); }
    static TWKProxyServerPtr ownServer(const char* shortName) {
        // Type mask 1 selects the own servers. One without a short name cannot match, and no match
        // gives null.
        for (const auto& s : store().orderedProxiesOfTypeMask(1)) {
            if (s->shortName() == std::optional<std::string>(shortName)) return s;
        }
        return nullptr;
    }

    static void settle() {
        // A Qt event may queue a main-queue block and the reverse, so the two are drained in
        // turns. The fixed six rounds keep work that requeues itself from looping forever.
        for (int i = 0; i < 6; ++i) {
            QCoreApplication::processEvents();
            platform::dispatch::drainMain();
        }
    }

    RecordingDelegate& sharedDelegate() {
        if (delegate_ == nullptr) {
            makeDelegate();
            TWKMAppDelegate::setSharedAppDelegate(delegate_.get());
        }
        return *delegate_;
    }

    // The manager opened as the application menu opens it.
    TWKProxyManagerWC& openManager() {
        RecordingDelegate& d = sharedDelegate();
        d.showProxyManager();
        auto* wc = dynamic_cast<TWKProxyManagerWC*>(d.proxyManagerWC());
        EXPECT_NE(wc, nullptr);
        settle();
        return *wc;
    }
    TWKProxyManagerVC& manager() {
        // Needs an open manager window, because the cast result is used unchecked.
        auto* wc = dynamic_cast<TWKProxyManagerWC*>(sharedDelegate().proxyManagerWC());
        return *wc->managerVC();
    }
    TWKProxyOutlineModel& model() { return *manager().outlineModel(); }

    // The display names of a group's rows, as the outline lists them.
    std::vector<std::string> outlineNames(int group) {
        std::vector<std::string> out;
        const QModelIndex parent = model().groupIndex(group);
        for (int row = 0; row < model().rowCount(parent); ++row) {
            out.push_back(model().index(row, 0, parent).data().toString().toStdString());
        }
        return out;
    }
    static std::vector<std::string> namesOf(const TWKProxyArray& servers) {
        std::vector<std::string> out;
        for (const auto& s : servers) out.push_back(s->displayName().value_or(""));
        return out;
    }

    static std::optional<std::string> selectedPrefsTab(ui::WindowController* wc) {
        // A null window, or content that is not a tab controller, gives nullopt, which compares
        // unequal to any tab name.
        auto* tabs = wc != nullptr ? dynamic_cast<ui::TabViewController*>(wc->contentViewController()) : nullptr;
        return tabs != nullptr ? tabs->selectedTabViewItemIdentifier() : std::nullopt;
    }
};

}  // namespace twk::test
