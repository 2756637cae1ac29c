#pragma once

// Scenes by storyboard name and identifier. Each UI library exports an explicit registration function
// that the program's main and the tests call; nothing registers from a static initialiser.
#include <QtCore/QObject>
#include <QtCore/QString>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/console.hpp"

namespace ui {

class Storyboard {
public:
    using Factory = std::function<std::unique_ptr<QObject>()>;

    // Null when nothing is registered under the name.
    static Storyboard* open(std::string_view name);

    // Main thread only. A duplicate (storyboard, identifier) aborts.
    static void registerInitialController(std::string_view storyboard, Factory factory);
    static void registerController(std::string_view storyboard, std::string_view identifier, Factory factory);

    const std::string& name() const { return name_; }

    // Null when the storyboard has no initial controller.
    std::unique_ptr<QObject> instantiateInitialController() const;
    // Null for an unknown identifier.
    std::unique_ptr<QObject> instantiateController(std::string_view identifier) const;
    // Null, with one console line, when the scene is not a T.
    template <class T>
    std::unique_ptr<T> instantiateController(std::string_view identifier) const {
        std::unique_ptr<QObject> object = instantiateController(identifier);
        if (object == nullptr) return nullptr;
        if (auto* typed = dynamic_cast<T*>(object.get())) {
            object.release();
            return std::unique_ptr<T>(typed);
        }
        platform::console::log(
            fmt::format("storyboard: {}/{} is not a {}", name_, identifier, T::staticMetaObject.className()));
        return nullptr;
    }

    // Tests: the whole registry, to put back later.
    struct Registry;
    static std::shared_ptr<Registry> saveRegistry();
    static void restoreRegistry(std::shared_ptr<Registry> saved);

    explicit Storyboard(std::string name) : name_(std::move(name)) {}

private:
    std::string name_;
    Factory initial_;
    std::map<std::string, Factory, std::less<>> controllers_;
};

// The descendant of root whose objectName is name and that is a T; null when missing.
template <class T>
T* outlet(const QObject* root, std::string_view name) {
    if (root == nullptr) return nullptr;
    return root->findChild<T*>(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())),
                               Qt::FindChildrenRecursively);
}

}  // namespace ui
