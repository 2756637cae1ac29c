/*
 * Keeps one process-wide registry of storyboards, each holding the factories for its scenes.
 * Registering creates the storyboard the first time its name is used, while open only looks it up.
 * The instantiate methods run the stored factory on each call and hand its result to the caller.
 * Saving makes a copy current and returns the earlier registry, which restoring puts back.
 */
#include "ui/Storyboard.hpp"

#include <cstdlib>
#include <utility>

namespace ui {

struct Storyboard::Registry {
    std::map<std::string, std::unique_ptr<Storyboard>, std::less<>> storyboards;
};

namespace {

// Returns a reference to the pointer itself, so that saveRegistry and restoreRegistry can replace
// the whole registry.
std::shared_ptr<Storyboard::Registry>& registry() {
    static auto current = std::make_shared<Storyboard::Registry>();
    return current;
}

Storyboard& storyboardNamed(std::string_view name) {
    auto& boards = registry()->storyboards;
    auto it = boards.find(name);
    if (it == boards.end()) {
        it = boards.emplace(std::string(name), std::make_unique<Storyboard>(std::string(name))).first;
    }
    return *it->second;
}

[[noreturn]] void duplicate(std::string_view storyboard, std::string_view identifier) {
    platform::console::log(fmt::format("storyboard: duplicate {}/{}", storyboard, identifier));
    std::abort();
}

}  // namespace

Storyboard* Storyboard::open(std::string_view name) {
    auto& boards = registry()->storyboards;
    const auto it = boards.find(name);
    return it == boards.end() ? nullptr : it->second.get();
}

void Storyboard::registerInitialController(std::string_view storyboard, Factory factory) {
    Storyboard& board = storyboardNamed(storyboard);
    if (board.initial_) duplicate(storyboard, "<initial>");
    board.initial_ = std::move(factory);
}

void Storyboard::registerController(std::string_view storyboard, std::string_view identifier, Factory factory) {
    Storyboard& board = storyboardNamed(storyboard);
    if (board.controllers_.contains(identifier)) duplicate(storyboard, identifier);
    board.controllers_.emplace(std::string(identifier), std::move(factory));
}

std::unique_ptr<QObject> Storyboard::instantiateInitialController() const {
    return initial_ ? initial_() : nullptr;
}

std::unique_ptr<QObject> Storyboard::instantiateController(std::string_view identifier) const {
    const auto it = controllers_.find(identifier);
    return it == controllers_.end() ? nullptr : it->second();
}

std::shared_ptr<Storyboard::Registry> Storyboard::saveRegistry() {
    auto saved = registry();
    // Later registrations go into a copy; the saved registry stays as it was.
    auto copy = std::make_shared<Registry>();
    // Copies each storyboard with its factories. A pointer obtained from open() before this still
    // refers to the saved registry and does not see later registrations.
    for (const auto& [name, board] : saved->storyboards) copy->storyboards.emplace(name, std::make_unique<Storyboard>(*board));
    registry() = copy;
    return saved;
}

void Storyboard::restoreRegistry(std::shared_ptr<Registry> saved) {
    // Null is ignored, so the current registry is never null. Replacing the pointer releases this
    // function's hold on the temporary registry, and storyboards opened from it die with its last
    // owner.
    if (saved != nullptr) registry() = std::move(saved);
}

}  // namespace ui
