/*
 * Keeps the applier's undo record as a JSON tree in memory and mirrors it to one file. load fills
 * the tree, callers edit it through section, entry and erase, and save writes it out. The text
 * last read or written is remembered, so saving an unchanged tree costs no write.
 */
#include "platform/scprefs/ApplierState.h"

#include <system_error>

#include "platform/fs.hpp"

namespace platform::scprefs {

bool ApplierState::load(std::string* problem) {
    tree_ = Value::object();
    // Forgotten first, so that after a missing, unreadable or corrupt file the next save does
    // write.
    onDisk_.reset();
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(file_, ec))) return true;
    ErrorPtr error;
    auto bytes = fs::readFile(file_, &error);
    if (!bytes) {
        if (problem != nullptr) *problem = "cannot read " + file_.string() + ": " + (error ? error->localizedDescription() : "");
        return false;
    }
    auto parsed = json::parse(std::span<const uint8_t>(*bytes), nullptr);
    if (!parsed || !parsed->is_object()) {
        auto moved = fs::moveAside(file_);
        if (problem != nullptr) {
            *problem = "Applier record " + file_.string() + " corrupt" + (moved ? ", moved to " + moved->string() : "");
        }
        return false;
    }
    tree_ = std::move(*parsed);
    // Dumped again instead of keeping the file's bytes, so that save compares like with like
    // whatever spacing the file had.
    onDisk_ = json::dump(tree_);
    return true;
}

bool ApplierState::save(ErrorPtr* error) {
    std::string text = json::dump(tree_);
    if (onDisk_ && *onDisk_ == text) return true;
    if (!fs::createDirectories(file_.parent_path(), 0755, error)) return false;
    if (!fs::writeJSONAtomically(file_, tree_, 0600, error)) return false;
    onDisk_ = std::move(text);
    return true;
}

Value& ApplierState::section(const std::string& key) {
    Value& v = tree_[key];
    // A value of another type under key is replaced by an empty object.
    if (!v.is_object()) v = Value::object();
    return v;
}

Value* ApplierState::entry(const std::string& key, const std::string& name) {
    auto it = tree_.find(key);
    if (it == tree_.end() || !it->is_object()) return nullptr;
    auto inner = it->find(name);
    if (inner == it->end() || !inner->is_object()) return nullptr;
    return &*inner;
}

void ApplierState::erase(const std::string& key, const std::string& name) {
    auto it = tree_.find(key);
    if (it != tree_.end() && it->is_object()) it->erase(name);
}

bool ApplierState::empty() const {
    for (const auto& [key, value] : tree_.items()) {
        // A section holding nothing, as in {"ipv6": {}}, does not count; a value that is no object
        // does.
        if (!value.is_object() || !value.empty()) return false;
    }
    return true;
}

}  // namespace platform::scprefs
