#include "TWKConsoleScenes.hpp"

#include <memory>
#include <string_view>

#include "TWKAlertBar.hpp"
#include "TWKConsolePlaceholders.hpp"
#include "TWKConsoleMiniViews.hpp"
#include "TWKConsoleMiniWC.hpp"
#include "TWKConsoleWC.hpp"
#include "TWKLocationSuggestions.hpp"
#include "ui/Storyboard.hpp"

void registerConsoleScenes() {
    ui::Storyboard::registerController("ProxyManager", "suggestions-wc",
                                       [] { return std::make_unique<TWKLocationSuggestionsWC>(); });
    ui::Storyboard::registerInitialController("Console", [] { return std::make_unique<TWKConsoleWC>(); });
    ui::Storyboard::registerController("Console", "collapsed-vc", [] { return std::make_unique<TWKCollapsedVC>(); });
    ui::Storyboard::registerController("Console", "alertBar", [] { return std::make_unique<TWKAlertBarVC>(); });
    ui::Storyboard::registerInitialController("ConsoleMini", [] { return std::make_unique<TWKConsoleMiniWC>(); });
    ui::Storyboard::registerController("ConsoleMini", "mini-close-wc", [] {
        // One class serves both mini accessories; the kind passed here sets them apart.
        return std::make_unique<TWKConsoleMiniAccessoryController>(TWKConsoleMiniAccessoryController::Kind::Close);
    });
    ui::Storyboard::registerController("ConsoleMini", "mini-resize-wc", [] {
        return std::make_unique<TWKConsoleMiniAccessoryController>(TWKConsoleMiniAccessoryController::Kind::Resize);
    });
}

void registerConsolePlaceholderPanes(const std::set<std::string>& except) {
    constexpr std::pair<std::string_view, std::string_view> kScenes[] = {
        {"Console", "info-vc"},         {"Console", "speed-vc"},         {"Console", "ping-vc"},
        {"Console", "testMatrix-vc"},   {"Console", "kill-switch-wc"},   {"ConsoleMini", "mini-info-vc"},
        {"ConsoleMini", "mini-speed-vc"}, {"ConsoleMini", "mini-ping-vc"},
    };
    for (const auto& [storyboard, identifier] : kScenes) {
        // Entries have the form "storyboard/identifier": "Console/ping-vc" leaves out that pane,
        // while "ConsoleMini/mini-ping-vc" still gets its placeholder. A bare "ping-vc" matches
        // nothing.
        if (except.count(std::string(storyboard) + "/" + std::string(identifier)) != 0) continue;
        // The factory outlives this loop, so it owns its identifier as a string and can build a
        // pane from it on each call.
        ui::Storyboard::registerController(storyboard, identifier, [identifier = std::string(identifier)] {
            return std::make_unique<TWKConsolePlaceholderPane>(identifier);
        });
    }
}

void registerConsolePlaceholderGlobe() {
    ui::Storyboard::registerController("Console", "globe-vc", [] { return std::make_unique<TWKConsolePlaceholderGlobe>(); });
}
