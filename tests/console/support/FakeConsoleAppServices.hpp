#pragma once

// The shell's services for console tests: records calls and answers from fields the test sets.
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtWidgets/QMenu>

#include <functional>
#include <string>
#include <vector>

#include "console/TWKConsoleSeams.hpp"

namespace twk::test {

class FakeConsoleAppServices : public TWKConsoleAppServices {
public:
    TWKProxyServerPtr preferredProxy() override { return preferred; }
    void showProxyManager(QObject* sender) override { proxyManagerSenders.push_back(sender); }
    void tryChangingActiveServiceTypeTo(uint32_t mode) override { modes.push_back(mode); }
    void beep() override { ++beeps; }
    bool isRunningASpeedTest() override {
        ++speedTestQueries;
        return onIsRunningASpeedTest ? onIsRunningASpeedTest() : runningASpeedTest;
    }
    bool isRunningAPingTest() override {
        ++pingTestQueries;
        return onIsRunningAPingTest ? onIsRunningAPingTest() : runningAPingTest;
    }
    QWidget* consoleContentView() override { return contentView; }
    TWKConsoleGlobe* globeVC() override { return globe; }
    bool loadGlobeVC() override {
        ++loadGlobeCalls;
        if (onLoadGlobe) return onLoadGlobe();
        return loadGlobeAnswer;
    }
    bool unloadGlobeVC() override {
        ++unloadGlobeCalls;
        if (onUnloadGlobe) return onUnloadGlobe();
        return true;
    }
    void toggleGlobe() override { ++toggleGlobeCalls; }
    std::unique_ptr<QMenu> gearMenu() override {
        ++gearMenuCalls;
        auto menu = std::make_unique<QMenu>();
        menu->setObjectName(QStringLiteral("gearMenu"));
        lastGearMenu = menu.get();
        return menu;
    }
    std::optional<QUrl> accountURL() override { return account; }
    void showLog(QObject* sender) override { showLogSenders.push_back(sender); }
    void reEnableInternet() override { ++reEnableCalls; }
    void buildApplicationMenuInto(QMenu* menu, int32_t menuType) override {
        applicationMenuTypes.push_back(menuType);
        if (menu != nullptr) menu->addAction(QStringLiteral("Full window"));
    }
    void hideConsoleMini() override { ++hideConsoleMiniCalls; }
    bool shouldPlaySounds() override { return playSounds; }
    void loadDefaultTestSuite() override {
        ++loadDefaultTestSuiteCalls;
        if (onLoadDefaultTestSuite) onLoadDefaultTestSuite();
    }
    void showPrefsCustomSites() override { ++showPrefsCustomSitesCalls; }

    // Answers.
    TWKProxyServerPtr preferred;
    QPointer<QWidget> contentView;
    TWKConsoleGlobe* globe = nullptr;
    bool loadGlobeAnswer = true;
    // When set, they replace the plain answers (to make or drop a globe, say).
    std::function<bool()> onLoadGlobe;
    std::function<bool()> onUnloadGlobe;
    std::optional<QUrl> account;
    bool runningASpeedTest = false;
    // When set, replaces runningASpeedTest (to answer from the panes, as the shell does).
    std::function<bool()> onIsRunningASpeedTest;
    bool runningAPingTest = false;
    // When set, replaces runningAPingTest (to answer from the panes, as the shell does).
    std::function<bool()> onIsRunningAPingTest;
    bool playSounds = false;
    // Calls.
    std::vector<QObject*> proxyManagerSenders;
    std::vector<uint32_t> modes;
    int beeps = 0;
    int speedTestQueries = 0;
    int pingTestQueries = 0;
    int loadGlobeCalls = 0;
    int unloadGlobeCalls = 0;
    int toggleGlobeCalls = 0;
    int gearMenuCalls = 0;
    QPointer<QMenu> lastGearMenu;
    std::vector<QObject*> showLogSenders;
    int reEnableCalls = 0;
    std::vector<int32_t> applicationMenuTypes;
    int hideConsoleMiniCalls = 0;
    int loadDefaultTestSuiteCalls = 0;
    int showPrefsCustomSitesCalls = 0;
    // When set, runs at each loadDefaultTestSuite (to load a suite, as the shell does).
    std::function<void()> onLoadDefaultTestSuite;
};

}  // namespace twk::test
