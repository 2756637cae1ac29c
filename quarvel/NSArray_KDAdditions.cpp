/*
 * Filters and searches arrays by linear scans from the front, so filtered results keep their order
 * and a search returns the lowest matching index; random picks index directly. The JSON versions
 * check the type first and treat a receiver that is not an array as empty.
 */
#include "quarvel/NSArray_KDAdditions.hpp"

#include "quarvel/NSString_KDAdditions.hpp"

namespace NSArray_KDAdditions {

platform::Value arrayByRemovingObjectsInArray(const platform::Value& self, const platform::Value& other) {
    platform::Value result = platform::Value::array();
    if (!self.is_array()) return result;
    for (const platform::Value& element : self) {
        const bool removed =
            other.is_array() && std::find(other.begin(), other.end(), element) != other.end();
        if (!removed) result.push_back(element);
    }
    return result;
}

std::optional<platform::Value> randomObject(const platform::Value& self) {
    if (!self.is_array() || self.empty()) return std::nullopt;
    // The empty check above also keeps the modulo from dividing by zero; random() giving 17 with 5
    // elements picks index 2.
    return self[static_cast<size_t>(::random()) % self.size()];
}

std::optional<size_t> indexOfCaseInsensitiveString(const std::vector<std::string>& self, std::string_view string) {
    const std::string wanted = NSString_KDAdditions::detail::lowercaseString(string);
    for (size_t i = 0; i < self.size(); ++i) {
        if (NSString_KDAdditions::detail::lowercaseString(self[i]) == wanted) return i;
    }
    return std::nullopt;
}

std::optional<size_t> indexOfCaseInsensitiveString(const platform::Value& self, std::string_view string) {
    if (!self.is_array()) return std::nullopt;
    const std::string wanted = NSString_KDAdditions::detail::lowercaseString(string);
    for (size_t i = 0; i < self.size(); ++i) {
        const platform::Value& element = self[i];
        // get_ref() needs an element that holds a string, so the type test comes first.
        if (element.is_string() &&
            NSString_KDAdditions::detail::lowercaseString(element.get_ref<const std::string&>()) == wanted) {
            return i;
        }
    }
    return std::nullopt;
}

}  // namespace NSArray_KDAdditions
