#include "TWKConsoleScenes.hpp"

#include <memory>

#include "TWKLocationSuggestions.hpp"
#include "ui/Storyboard.hpp"

void registerConsoleScenes() {
    ui::Storyboard::registerController("ProxyManager", "suggestions-wc",
                                       [] { return std::make_unique<TWKLocationSuggestionsWC>(); });
}
