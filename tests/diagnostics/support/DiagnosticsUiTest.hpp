#pragma once

// The fixture of the diagnostics panes' UI tests: the console's doubles installed as the engine and the
// shell, a resources folder, the diagnostics settings registered and a replaced diagnostics environment.
#include <optional>

#include "ScopedDiagnosticsEnvironment.hpp"
#include "diagnostics/engine/TWKDiagnosticsPrefs.hpp"
#include "platform/defaults.hpp"
#include "support/ConsoleFixtures.hpp"
#include "support/FakeConsoleAppServices.hpp"
#include "support/FakeConsoleEngine.hpp"
#include "ui/UiTest.hpp"

namespace twk::test {

class DiagnosticsUiTest : public UiTest {
protected:
    // uniqueColours: colours that name themselves (ScopedConsoleResources); otherwise the real ones.
    explicit DiagnosticsUiTest(bool uniqueColours = true) : uniqueColours_(uniqueColours) {}

    void SetUp() override {
        UiTest::SetUp();
        resources_.emplace(uniqueColours_);
        platform::Defaults::standard().registerDefaults(TWKDiagnosticsDefaultDefaults());
        engineScope_.emplace(engine);
        servicesScope_.emplace(services);
        env_.emplace();
    }
    void TearDown() override {
        env_.reset();
        servicesScope_.reset();
        engineScope_.reset();
        resources_.reset();
        UiTest::TearDown();
    }
    ScopedDiagnosticsEnvironment& env() { return *env_; }

    FakeConsoleEngine engine;
    FakeConsoleAppServices services;

private:
    const bool uniqueColours_;
    std::optional<ScopedConsoleResources> resources_;
    std::optional<TWKConsoleEngine::ScopedShared> engineScope_;
    std::optional<TWKConsoleAppServices::ScopedShared> servicesScope_;
    std::optional<ScopedDiagnosticsEnvironment> env_;
};

}  // namespace twk::test
