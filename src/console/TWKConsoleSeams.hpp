#pragma once

// What the consoles use of the connection engine and of the application shell. The shell installs the
// program's instances; tests install fakes with ScopedShared. Main thread only, except that the engine's
// observable announces on the thread that made a change.
#include <QtCore/QMetaType>

#include <QtCore/QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/TWKCenter.hpp"
#include "core/TWKNetworkStateDescription.hpp"
#include "core/TWKProxyServer.hpp"
#include "platform/kvo.hpp"
#include "quarvel/QVIPAddress.hpp"

class QMenu;
class QObject;
class QWidget;
class TWKConsoleGlobe;

class TWKConsoleEngine {
public:
    virtual ~TWKConsoleEngine() = default;

    // Announces "state", "activeSpec", "standbySpec" and "killSwitchTripped".
    virtual platform::Observable& observable() = 0;
    virtual int32_t state() const = 0;
    virtual TWKNetworkStateDescriptionPtr activeSpec() const = 0;
    virtual TWKNetworkStateDescriptionPtr standbySpec() const = 0;
    virtual bool killSwitchTripped() const = 0;

    // Null: go direct. Returns at once; the outcome is seen through the observations.
    virtual void switchToProxy(const TWKProxyServerPtr& serverOrNull) = 0;
    // Null: go direct. The callback may run on the engine's queue.
    virtual void switchToProxyService(const TWKProxyServicePtr& serviceOrNull,
                                      std::function<void(platform::ErrorPtr)> cb) = 0;
    virtual void cancel() = 0;
    virtual void resetError() = 0;
    virtual void ctlSetIPv6Mode(int32_t mode, const std::optional<QVIPAddress>& address,
                                const std::optional<QVIPAddress>& gateway, TWKCenter::ErrorCallback cb) = 0;
    // Sets the helper's kill switch (none: asks its state). The answer may come on any thread.
    virtual void ctlKillSwitch(std::optional<bool> onOff, TWKCenter::ReplyCallback cb) = 0;

    // The instance in force; aborts when none is installed.
    static TWKConsoleEngine& shared();
    static bool hasShared();
    static void setShared(TWKConsoleEngine* engine);

    // Installs an engine for its scope, then puts the previous one back.
    class ScopedShared {
    public:
        explicit ScopedShared(TWKConsoleEngine& engine);
        ~ScopedShared();
        ScopedShared(const ScopedShared&) = delete;
        ScopedShared& operator=(const ScopedShared&) = delete;

    private:
        TWKConsoleEngine* previous_;
    };
};

// The console's engine over the program's connection engine.
class TWKCenterConsoleEngine final : public TWKConsoleEngine {
public:
    explicit TWKCenterConsoleEngine(TWKCenter& center) : center_(center) {}

    platform::Observable& observable() override { return center_; }
    int32_t state() const override { return center_.state(); }
    TWKNetworkStateDescriptionPtr activeSpec() const override { return center_.activeSpec(); }
    TWKNetworkStateDescriptionPtr standbySpec() const override { return center_.standbySpec(); }
    bool killSwitchTripped() const override { return center_.killSwitchTripped(); }
    void switchToProxy(const TWKProxyServerPtr& serverOrNull) override { center_.switchToProxy(serverOrNull, {}); }
    void switchToProxyService(const TWKProxyServicePtr& serviceOrNull,
                              std::function<void(platform::ErrorPtr)> cb) override {
        center_.switchToProxyService(serviceOrNull, std::move(cb));
    }
    void cancel() override { center_.cancel(); }
    void resetError() override { center_.resetError(); }
    void ctlSetIPv6Mode(int32_t mode, const std::optional<QVIPAddress>& address,
                        const std::optional<QVIPAddress>& gateway, TWKCenter::ErrorCallback cb) override {
        center_.ctlSetIPv6Mode(mode, address, gateway, std::move(cb));
    }
    void ctlKillSwitch(std::optional<bool> onOff, TWKCenter::ReplyCallback cb) override {
        center_.ctlKillSwitch(onOff, std::move(cb));
    }

private:
    TWKCenter& center_;
};

// What the consoles call on the application shell.
class TWKConsoleAppServices {
public:
    virtual ~TWKConsoleAppServices() = default;

    virtual TWKProxyServerPtr preferredProxy() = 0;
    virtual void showProxyManager(QObject* sender) = 0;
    // 1 VPN, 2 HTTP proxy, 3 SOCKS.
    virtual void tryChangingActiveServiceTypeTo(uint32_t mode) = 0;
    // The system beep.
    virtual void beep() = 0;
    // True while a speed test runs in either console.
    virtual bool isRunningASpeedTest() = 0;
    // True while a ping test runs in either console.
    virtual bool isRunningAPingTest() = 0;
    // The full console's content view, or null.
    virtual QWidget* consoleContentView() = 0;
    // The globe controller the shell holds, or null. Loading answers false while one is already held.
    virtual TWKConsoleGlobe* globeVC() = 0;
    virtual bool loadGlobeVC() = 0;
    virtual bool unloadGlobeVC() = 0;
    virtual void toggleGlobe() = 0;
    // A new application menu for the gear, owned by the caller.
    virtual std::unique_ptr<QMenu> gearMenu() = 0;
    // The account page, when there is an account.
    virtual std::optional<QUrl> accountURL() = 0;
    virtual void showLog(QObject* sender) = 0;
    // Turns the tripped kill switch off.
    virtual void reEnableInternet() = 0;
    // Fills the menu with the application menu of that type (2: the mini console's gear).
    virtual void buildApplicationMenuInto(QMenu* menu, int32_t menuType) = 0;
    virtual void hideConsoleMini() = 0;
    // Whether the consoles play their sounds now (the sound setting and the power source).
    virtual bool shouldPlaySounds() = 0;
    // Hands the HTTPS test centre the suite of the chosen preset (or the user's own sites).
    virtual void loadDefaultTestSuite() = 0;
    // Preferences on the tab of the test sites.
    virtual void showPrefsCustomSites() = 0;

    // The instance in force; aborts when none is installed.
    static TWKConsoleAppServices& shared();
    static bool hasShared();
    static void setShared(TWKConsoleAppServices* services);

    class ScopedShared {
    public:
        explicit ScopedShared(TWKConsoleAppServices& services);
        ~ScopedShared();
        ScopedShared(const ScopedShared&) = delete;
        ScopedShared& operator=(const ScopedShared&) = delete;

    private:
        TWKConsoleAppServices* previous_;
    };
};

// A menu item's represented object.
Q_DECLARE_METATYPE(TWKProxyServerPtr)
