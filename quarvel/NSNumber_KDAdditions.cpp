/*
 * Reduces a value to true or false by switching on its stored type, reading numbers in their own
 * width and leaving strings to the text version.
 */
#include "quarvel/NSNumber_KDAdditions.hpp"

#include <string>

#include "quarvel/NSString_KDAdditions.hpp"

namespace NSNumber_KDAdditions {

bool boolValuePG(const platform::Value& self) {
    switch (self.type()) {
    case platform::Value::value_t::boolean:
        return self.get<bool>();
    case platform::Value::value_t::number_integer:
        return self.get<int64_t>() != 0;
    case platform::Value::value_t::number_unsigned:
        return self.get<uint64_t>() != 0;
    case platform::Value::value_t::number_float:
        // NaN differs from zero and so gives true, while -0.0 gives false.
        return self.get<double>() != 0.0;
    case platform::Value::value_t::string:
        return NSString_KDAdditions::boolValuePG(self.get_ref<const std::string&>());
    default:
        return false;
    }
}

}  // namespace NSNumber_KDAdditions
