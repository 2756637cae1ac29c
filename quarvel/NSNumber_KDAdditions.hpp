#pragma once

#include "platform/value.hpp"

// Additions to numbers and to the null value.
namespace NSNumber_KDAdditions {

// Numbers: not zero; booleans as they are; null: false; strings as NSString_KDAdditions::boolValuePG;
// arrays, objects and binary data: false.
bool boolValuePG(const platform::Value& self);

}  // namespace NSNumber_KDAdditions
