/*
 * Lets console code reach application operations through the TWKConsoleAppServices interface
 * without knowing the delegate's class.
 */
#pragma once

// The consoles' view of the application shell: each member forwards to the application delegate.
#include "console/TWKConsoleSeams.hpp"

class TWKMAppDelegate;

class TWKConsoleAppServicesAdapter final : public TWKConsoleAppServices {
public:
    // Only binds the reference and calls nothing on the delegate, so it can run while the delegate
    // is still being set up.
    explicit TWKConsoleAppServicesAdapter(TWKMAppDelegate& delegate) : delegate_(delegate) {}

    TWKProxyServerPtr preferredProxy() override;
    void showProxyManager(QObject* sender) override;
    void tryChangingActiveServiceTypeTo(uint32_t mode) override;
    void beep() override;
    bool isRunningASpeedTest() override;
    bool isRunningAPingTest() override;
    QWidget* consoleContentView() override;
    TWKConsoleGlobe* globeVC() override;
    bool loadGlobeVC() override;
    bool unloadGlobeVC() override;
    void toggleGlobe() override;
    std::unique_ptr<QMenu> gearMenu() override;
    std::optional<QUrl> accountURL() override;
    void showLog(QObject* sender) override;
    void reEnableInternet() override;
    // The type travels as a plain integer and must hold a TWKAppMenuType value, since it is cast
    // without a range check.
    void buildApplicationMenuInto(QMenu* menu, int32_t menuType) override;
    void hideConsoleMini() override;
    bool shouldPlaySounds() override;
    void loadDefaultTestSuite() override;
    void showPrefsCustomSites() override;

private:
    // Not owned; the delegate must outlive every call made through this adapter.
    TWKMAppDelegate& delegate_;
};
