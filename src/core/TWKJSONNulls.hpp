#pragma once

#include <strings.h>

#include <string>

#include "platform/value.hpp"
#include "quarvel/NSDictionary_KDAdditions.hpp"

// The dictionary without its top-level nulls and "<null>" texts; copies into storage only when one is there.
inline const platform::Value& TWKJSONWithoutNulls(const platform::Value& dict, platform::Value& storage) {
    if (!dict.is_object()) return dict;
    for (const auto& entry : dict.items()) {
        const platform::Value& v = entry.value();
        const bool nullText = v.is_string() && v.get_ref<const std::string&>().size() == 6 &&
                              ::strncasecmp(v.get_ref<const std::string&>().c_str(), "<null>", 6) == 0;
        if (v.is_null() || nullText) {
            storage = NSDictionary_KDAdditions::dictionaryByRemovingNulls(dict);
            return storage;
        }
    }
    return dict;
}
