#pragma once

// The "%@" text of a value from a reply, and the set comparison of server lists.
#include <string>

#include "platform/value.hpp"

// A string's own text; any other value its compact JSON.
std::string TWKValueText(const platform::Value& value);

// The value with integral numbers as integers and booleans as 0 or 1, at every depth.
platform::Value TWKCanonicalValue(const platform::Value& value);

// Two arrays compared as sets of their canonical elements: order and duplicates do not count, 1 equals 1.0.
bool TWKArraysEqualAsSets(const platform::Value& a, const platform::Value& b);
