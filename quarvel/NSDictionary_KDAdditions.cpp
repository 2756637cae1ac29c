/*
 * Cleans, copies and compares JSON-like values. The copy through JSON first searches the value for
 * something JSON cannot hold, then dumps it to text and parses that text back. The comparison runs
 * one recursive walk twice with its arguments swapped, both runs adding to a single set of changed
 * key paths.
 */
#include "quarvel/NSDictionary_KDAdditions.hpp"

#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/format.hpp"
#include "platform/console.hpp"

using platform::Value;

namespace {

bool isNullText(std::string_view text) {
    static constexpr std::string_view kNull = "<null>";
    if (text.size() != kNull.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Folds only ASCII capitals, so the result does not depend on the process locale: "<NULL>"
        // matches.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kNull[i]) return false;
    }
    return true;
}

// Why JSON cannot hold the value, or empty when it can.
std::string unwritableReason(const Value& value) {
    // Containers are searched depth first and the first reason found is passed up, so one NaN deep
    // inside an array rejects the whole value.
    switch (value.type()) {
        case Value::value_t::binary:
            return "Invalid type in JSON write (binary data)";
        case Value::value_t::discarded:
            return "Invalid type in JSON write (discarded value)";
        case Value::value_t::number_float:
            if (!std::isfinite(value.get<double>())) return "Invalid number value (infinite or NaN) in JSON write";
            return {};
        case Value::value_t::object:
        case Value::value_t::array:
            for (const auto& element : value) {
                if (std::string reason = unwritableReason(element); !reason.empty()) return reason;
            }
            return {};
        default:
            return {};
    }
}

const Value& emptyObject() {
    // Never deleted, so the returned reference stays valid even while other static objects are
    // destroyed at exit.
    static const Value* empty = new Value(Value::object());
    return *empty;
}

std::string joinedKeyPath(const std::vector<std::string_view>& keys) {
    std::string path;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) path.push_back('.');
        path.append(keys[i]);
    }
    return path;
}

void recursiveCompareAgainstDictionary(const Value& self, const Value& other, std::set<std::string>& changes,
                                       std::vector<std::string_view>& runningKP) {
    // Only the keys of self are visited; keys found only in other are left to the caller's second,
    // swapped walk.
    if (!self.is_object()) return;
    for (auto it = self.begin(); it != self.end(); ++it) {
        const std::string& key = it.key();
        const Value& value = it.value();
        // The stack holds views into self's own keys, so self must not change during the walk.
        // Each push is matched by the pop at the end of the loop body.
        runningKP.push_back(key);
        const Value* counterpart = nullptr;
        if (other.is_object()) {
            auto found = other.find(key);
            if (found != other.end()) counterpart = &*found;
        }
        if (value.is_object()) {
            // A missing or non-object counterpart is treated as an empty object, so leaves are
            // reported rather than the parent. For {a:{b:1}} against {a:5} this walk records
            // "a.b", and the swapped walk records "a".
            const Value& nested = counterpart != nullptr && counterpart->is_object() ? *counterpart : emptyObject();
            recursiveCompareAgainstDictionary(value, nested, changes, runningKP);
        } else if (counterpart == nullptr || *counterpart != value) {
            changes.insert(joinedKeyPath(runningKP));
        }
        runningKP.pop_back();
    }
}

}  // namespace

namespace NSMutableDictionary_KDAdditions {

void removeNulls(Value& self) {
    if (!self.is_object()) return;
    for (auto it = self.begin(); it != self.end();) {
        if (it->is_null() || (it->is_string() && isNullText(it->get_ref<const std::string&>()))) {
            // Erasing invalidates the iterator, so the loop continues from the one erase returns
            // and advances only when an entry is kept.
            it = self.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace NSMutableDictionary_KDAdditions

namespace NSDictionary_KDAdditions {

Value dictionaryByRemovingNulls(const Value& self) {
    Value copy = self;
    NSMutableDictionary_KDAdditions::removeNulls(copy);
    return copy;
}

Value propertyListMutableDeepCopy(const Value& self) { return self; }

std::optional<Value> JSONMutableDeepCopy(const Value& self) {
    platform::ErrorPtr error;
    if (std::string reason = unwritableReason(self); !reason.empty()) {
        error = platform::makeError(std::string(platform::kCocoaErrorDomain), 3852, std::move(reason));
    } else if (auto copy = platform::json::parse(platform::json::dump(self), &error)) {
        return copy;
    }
    platform::console::log(fmt::format("JSON mutable deep copy failed: {}", error));
    return std::nullopt;
}

bool compareAgainstDictionary(const Value& self, const Value& other, std::set<std::string>* returningChangedKeyPaths) {
    std::set<std::string> changes;
    std::vector<std::string_view> runningKP;
    recursiveCompareAgainstDictionary(self, other, changes, runningKP);
    recursiveCompareAgainstDictionary(other, self, changes, runningKP);
    // Must be read before the set is moved out below. The move replaces whatever the caller's set
    // held before.
    const bool same = changes.empty();
    if (returningChangedKeyPaths != nullptr) *returningChangedKeyPaths = std::move(changes);
    return same;
}

}  // namespace NSDictionary_KDAdditions
