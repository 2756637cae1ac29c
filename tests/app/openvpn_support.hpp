#pragma once

// The OpenVPN pane's tests: a custom server with an OpenVPN service ("vpn.example.com"), the account's
// identity staged from a throwaway PKI so configurations generate, and the pane shown in a window.
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>

#include <atomic>
#include <memory>

#include "app/manager/services/TWKProxyManagerServiceOpenVPNVC.hpp"
#include "core/TWKProxyServiceOpenVPN.hpp"
#include "pki/AccountIdentity.h"
#include "platform/paths.hpp"
#include "server_manager_support.hpp"

namespace twk::test {

class OpenVPNPaneTest : public ServerManagerTest {
protected:
    void SetUp() override {
        ServerManagerTest::SetUp();
        platform::paths::Roots roots = platform::paths::currentRoots();
        roots.resources = dir_.path() / "resources";
        roots_.emplace(roots);
        pki_ = twk::testpki::make(dir_.path() / "pki");
        std::string why;
        ASSERT_TRUE(twk::testpki::installAccountIdentity(pki_, &why)) << why;
        custom_ = addOpenVPNServer("vpn.example.com", "192.0.2.50");
    }
    void TearDown() override {
        hostWindow_.reset();
        pane_.reset();
        ServerManagerTest::TearDown();
        roots_.reset();
    }

    // The centre made against the fake helper, loaded, and the shared delegate over it; the load's
    // requests forgotten.
    void loadCenterWithDelegate() {
        ASSERT_TRUE(startHelper());
        makeCenter();
        std::atomic<bool> loaded{false};
        center_->loadWithCB([&](platform::ErrorPtr) { loaded = true; });
        ASSERT_TRUE(pumpUntil([&] { return loaded.load(); }));
        ASSERT_TRUE(pumpUntil([&] { return commandCount("master-install") > 0; }));
        helper_->clearRequests();
        sharedDelegate();
    }

    // A user-defined server with one OpenVPN service.
    TWKProxyServerPtr addOpenVPNServer(const std::string& host, const std::string& ip) {
        auto server = std::make_shared<TWKProxyServer>();
        server->setProxyType(TWKProxyTypeUser);
        server->setDisplayName(std::string("Test VPN ") + host);
        if (!host.empty()) server->setHostname(host);
        if (!ip.empty()) server->setIP(ip);
        server->setICC(std::string("fr"));
        EXPECT_TRUE(server->addService(TWKProxyService::classForProxyServiceType(TWKServiceTypeOpenVPN)()));
        store().addProxy(server, true);
        return server;
    }
    static std::shared_ptr<TWKProxyServiceOpenVPN> openVPNOf(const TWKProxyServerPtr& server) {
        return std::dynamic_pointer_cast<TWKProxyServiceOpenVPN>(server->serviceForType(TWKServiceTypeOpenVPN));
    }

    // The pane over the service, shown in a window of its own (sheets need one).
    TWKProxyManagerServiceOpenVPNVC& showPane(const TWKProxyServicePtr& service) {
        hostWindow_.reset();
        pane_ = std::make_unique<TWKProxyManagerServiceOpenVPNVC>();
        pane_->setProxyService(service);
        hostWindow_ = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(hostWindow_.get());
        layout->addWidget(pane_->view());
        hostWindow_->resize(620, 560);
        hostWindow_->show();
        settle();
        return *pane_;
    }

    template <class T>
    T* outlet(const char* name) {
        return ui::outlet<T>(pane_->view(), name);
    }

    twk::testpki::Pki pki_;
    std::optional<platform::paths::ScopedRoots> roots_;
    TWKProxyServerPtr custom_;
    std::unique_ptr<TWKProxyManagerServiceOpenVPNVC> pane_;
    std::unique_ptr<QWidget> hostWindow_;
};

}  // namespace twk::test
