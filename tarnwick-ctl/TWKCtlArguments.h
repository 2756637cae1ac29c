#pragma once

// Reading a command's arguments. The argument dictionary may be absent (null), and then every
// argument is absent. Numbers convert leniently (a string of digits reads as its number); a value of
// the wrong JSON type reads as absent. None of these throws.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value.hpp"

std::optional<std::string> argString(const platform::Value* args, std::string_view key);
std::optional<int32_t> argInt32(const platform::Value* args, std::string_view key);
std::optional<int64_t> argInt64(const platform::Value* args, std::string_view key);
std::optional<double> argDouble(const platform::Value* args, std::string_view key);
std::optional<bool> argBool(const platform::Value* args, std::string_view key);
// The string elements of an array, in order; other elements are dropped.
std::optional<std::vector<std::string>> argStringArray(const platform::Value* args, std::string_view key);
// A dictionary argument; points into args.
const platform::Value* argDict(const platform::Value* args, std::string_view key);
