/*
 * Builds the surroundings a mini console needs before a test and takes them down in reverse
 * afterwards, with the console going first. A test calls open(), which instantiates the
 * controller, stores it in wc_, sizes and shows its window and lets pending events run. The other
 * accessors read through wc_, so they may be used only after open().
 */
#pragma once

// The mini console's test fixture: fixture servers in the store, the fake engine and shell, the console's
// scenes with placeholder panes, and a mini console opened as the "ConsoleMini" scene's initial controller.
#include <QtWidgets/QApplication>

#include <memory>
#include <optional>

#include "ConsoleFixtureServers.hpp"
#include "FakeConsoleAppServices.hpp"
#include "FakeConsoleEngine.hpp"
#include "console/TWKConsoleMiniVC.hpp"
#include "console/TWKConsoleMiniViews.hpp"
#include "console/TWKConsoleMiniWC.hpp"
#include "console/TWKConsoleMiniWindow.hpp"
#include "console/TWKConsolePlaceholders.hpp"
#include "console/TWKConsolePrefs.hpp"
#include "console/TWKConsoleScenes.hpp"
#include "support/ConsoleFixtures.hpp"
#include "ui/UiTest.hpp"

namespace twk::test {

// A plain processEvents call can leave deleteLater objects waiting, so their deletion is sent
// explicitly. Four rounds let events posted by earlier ones run too, while keeping the loop
// bounded.
inline void settleMini() {
    for (int i = 0; i < 4; ++i) {
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

class MiniTestBase : public twk::test::UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        resources_.emplace();
        servers_.fillStore();
        engineScope_.emplace(engine_);
        servicesScope_.emplace(services_);
        storyboard_.emplace();
        registerConsoleScenes();
        registerConsolePlaceholderPanes();
        // Set before any console opens, so a value left by another test cannot affect it.
        platform::Defaults::standard().setBool(kTWKPrefsConsoleMiniFloat, false);
        settleMini();
    }
    void TearDown() override {
        // The console and its deferred deletions must finish while the shared engine and services
        // are still installed.
        wc_.reset();
        settleMini();
        storyboard_.reset();
        servicesScope_.reset();
        engineScope_.reset();
        servers_.emptyStore();
        resources_.reset();
        UiTest::TearDown();
    }

    TWKConsoleMiniWC& open(int side = 200) {
        std::unique_ptr<QObject> object = ui::Storyboard::open("ConsoleMini")->instantiateInitialController();
        wc_.reset(qobject_cast<TWKConsoleMiniWC*>(object.release()));
        EXPECT_NE(wc_, nullptr);
        TWKConsoleMiniWindow* window = wc_->miniWindow();
        window->setFrame(QRect(QPoint(300, 200), QSize(side, side)));
        wc_->showWindow();
        settleMini();
        return *wc_;
    }
    TWKConsoleMiniVC& vc() { return *wc_->miniVC(); }
    TWKConsoleMiniWindow& window() { return *wc_->miniWindow(); }
    TWKConsolePlaceholderPane* pane(ui::ViewController* controller) {
        return dynamic_cast<TWKConsolePlaceholderPane*>(controller);
    }
    // Uses the console's own placement function on the current disc, so comparisons check that the
    // layout was applied, not the formula itself.
    TWKMiniAccessoryRects expectedRects(double f) {
        return TWKConsoleMiniVC::placeAccessories(QRectF(window().discRect()),
                                                  QSizeF(TWKConsoleMiniWindow::kCloseAccessorySize),
                                                  QSizeF(TWKConsoleMiniWindow::kResizeAccessorySize), f);
    }
    // Adds the accessories' rectangles to the disc's shape; all must be in the same coordinates
    // for the union to make sense.
    QRegion discAndAccessories() {
        QRegion region = TWKConsoleMiniWindow::discShape(window().discRect());
        for (auto* accessory : {vc().miniCloseWC(), vc().miniResizeWC()}) region += accessory->view()->geometry();
        return region;
    }

    std::optional<twk::test::ScopedConsoleResources> resources_;
    ConsoleFixtureServers servers_;
    FakeConsoleEngine engine_;
    // Optional so that the scope starts in SetUp; declared after engine_, which must outlive it.
    std::optional<TWKConsoleEngine::ScopedShared> engineScope_;
    FakeConsoleAppServices services_;
    std::optional<TWKConsoleAppServices::ScopedShared> servicesScope_;
    std::optional<twk::test::ScopedStoryboard> storyboard_;
    std::unique_ptr<TWKConsoleMiniWC> wc_;
};

}  // namespace twk::test
