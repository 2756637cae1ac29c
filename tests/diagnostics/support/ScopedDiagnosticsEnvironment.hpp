#pragma once

// Replaces the process-wide diagnostics environment for one test and restores it afterwards. The default
// replacement makes fake speed tests (kept in `tests`), counts cursor hides and opened URLs, and posts on
// the default notification centre.
#include <memory>
#include <string>
#include <vector>

#include "FakeSpeedTest.hpp"
#include "diagnostics/TWKDiagnosticsEnvironment.hpp"

namespace twk::test {

class ScopedDiagnosticsEnvironment {
public:
    ScopedDiagnosticsEnvironment() : saved_(TWKDiagnosticsEnvironment::shared()) {
        TWKDiagnosticsEnvironment& env = TWKDiagnosticsEnvironment::shared();
        env.makeSpeedTest = [this](const std::string& url) -> std::shared_ptr<TWKSpeedTest> {
            urls.push_back(url);
            if (makeRealTests) return saved_.makeSpeedTest(url);
            auto test = FakeSpeedTest::make(url);
            tests.push_back(test);
            return test;
        };
        env.hideCursorUntilMouseMoves = [this] { ++cursorHides; };
        env.openURL = [this](const QUrl& url) {
            openedURLs.push_back(url);
            return true;
        };
        env.random = [] { return 0.5; };
        env.notifications = &platform::NotificationCenter::defaultCenter();
    }
    ~ScopedDiagnosticsEnvironment() { TWKDiagnosticsEnvironment::shared() = saved_; }
    ScopedDiagnosticsEnvironment(const ScopedDiagnosticsEnvironment&) = delete;
    ScopedDiagnosticsEnvironment& operator=(const ScopedDiagnosticsEnvironment&) = delete;

    TWKDiagnosticsEnvironment& env() { return TWKDiagnosticsEnvironment::shared(); }
    FakeSpeedTest* lastTest() const { return tests.empty() ? nullptr : tests.back().get(); }

    // True: makeSpeedTest makes the real engine's tests.
    bool makeRealTests = false;
    std::vector<std::string> urls;
    std::vector<std::shared_ptr<FakeSpeedTest>> tests;
    int cursorHides = 0;
    std::vector<QUrl> openedURLs;

private:
    TWKDiagnosticsEnvironment saved_;
};

}  // namespace twk::test
