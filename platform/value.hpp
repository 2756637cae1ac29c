#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct Error;
using ErrorPtr = std::shared_ptr<const Error>;

// Dictionaries and arrays; Value::binary for data blobs.
using Value = nlohmann::json;
using Bytes = std::vector<uint8_t>;

// Lenient, never-throwing access to outside data (files, replies, the helper link, defaults).
// A wrong type reads as absent.
namespace json {

const Value* find(const Value& object, std::string_view key);
const Value* asObject(const Value& v);
const Value* asArray(const Value& v);

std::optional<int64_t> asInt(const Value& v);
std::optional<int32_t> asInt32(const Value& v);
std::optional<uint64_t> asUInt(const Value& v);
std::optional<double> asDouble(const Value& v);
std::optional<bool> asBool(const Value& v);
std::optional<std::string> asString(const Value& v);

std::optional<int64_t> asInt(const Value& object, std::string_view key);
std::optional<int32_t> asInt32(const Value& object, std::string_view key);
std::optional<uint64_t> asUInt(const Value& object, std::string_view key);
std::optional<double> asDouble(const Value& object, std::string_view key);
std::optional<bool> asBool(const Value& object, std::string_view key);
std::optional<std::string> asString(const Value& object, std::string_view key);

// Parses JSON; refuses nesting deeper than maxDepth. Errors are NSCocoaErrorDomain 3840.
std::optional<Value> parse(std::string_view text, ErrorPtr* error, size_t maxDepth = 512);
std::optional<Value> parse(std::span<const uint8_t> bytes, ErrorPtr* error, size_t maxDepth = 512);

enum class DumpStyle { Compact, Pretty };

// Never throws: invalid UTF-8 in strings becomes U+FFFD. Pretty is indented by 2 with a final line feed.
std::string dump(const Value& v, DumpStyle style = DumpStyle::Compact);

}  // namespace json

std::string base64Encode(std::span<const uint8_t> bytes);
std::optional<Bytes> base64Decode(std::string_view text);
std::string hexString(std::span<const uint8_t> bytes);

namespace utf8 {
bool isValid(std::string_view text);
// Valid UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string decodeLossy(std::span<const uint8_t> bytes);
inline std::string decodeLossy(std::string_view text) {
    return decodeLossy(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
}  // namespace utf8

}  // namespace platform
