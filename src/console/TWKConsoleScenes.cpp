#include "TWKConsoleScenes.hpp"

#include <memory>

#include "TWKConsoleWC.hpp"
#include "TWKLocationSuggestions.hpp"
#include "ui/Storyboard.hpp"

void registerConsoleScenes() {
    ui::Storyboard::registerController("ProxyManager", "suggestions-wc",
                                       [] { return std::make_unique<TWKLocationSuggestionsWC>(); });
    ui::Storyboard::registerInitialController("Console", [] { return std::make_unique<TWKConsoleWC>(); });
}
