#pragma once

// fmt formatters for the layer's types, so that "%@" in a message becomes "{}" with the same text.

#include <fmt/format.h>

#include <concepts>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/date.hpp"
#include "platform/error.hpp"
#include "platform/uuid.hpp"
#include "platform/value.hpp"

namespace platform {

// A type that describes itself, as the objects of the system do.
template <class T>
concept Describable = requires(const T& t) {
    { t.description() } -> std::convertible_to<std::string>;
};

// "<ClassName: 0x<address>>", the start of an object's description.
std::string baseDescription(std::string_view className, const void* self);

// "Error Domain=<domain> Code=<code> "<description>"".
std::string errorDescription(const Error& error);

// "{length = <n>, bytes = 0x<hex of the first 32 bytes>[ ...]}".
std::string bytesDescription(std::span<const uint8_t> bytes);

inline constexpr std::string_view kNullDescription{"(null)"};

}  // namespace platform

// Each formatter takes a string's width and alignment ("{:>20}" works) and applies them to the text.

template <>
struct fmt::formatter<platform::Error> : fmt::formatter<std::string_view> {
    auto format(const platform::Error& error, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(platform::errorDescription(error), ctx);
    }
};

template <>
struct fmt::formatter<platform::Value> : fmt::formatter<std::string_view> {
    auto format(const platform::Value& value, fmt::format_context& ctx) const {
        if (value.is_null()) return fmt::formatter<std::string_view>::format(platform::kNullDescription, ctx);
        return fmt::formatter<std::string_view>::format(platform::json::dump(value), ctx);
    }
};

template <>
struct fmt::formatter<platform::Bytes> : fmt::formatter<std::string_view> {
    auto format(const platform::Bytes& bytes, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(platform::bytesDescription(bytes), ctx);
    }
};

template <>
struct fmt::formatter<platform::UUID> : fmt::formatter<std::string_view> {
    auto format(const platform::UUID& uuid, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(uuid.string(), ctx);
    }
};

template <>
struct fmt::formatter<platform::Date> : fmt::formatter<std::string_view> {
    auto format(const platform::Date& date, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(platform::dateDescription(date), ctx);
    }
};

// The path's text as it stands, without the quotes of fmt/std.h.
template <>
struct fmt::formatter<std::filesystem::path> : fmt::formatter<std::string_view> {
    auto format(const std::filesystem::path& path, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(path.native(), ctx);
    }
};

template <platform::Describable T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
    auto format(const T& object, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(std::string(object.description()), ctx);
    }
};

// Shared pointers to errors and to described objects: the object's text, "(null)" for a null pointer.
template <class T>
    requires(std::is_same_v<std::remove_const_t<T>, platform::Error> || platform::Describable<T>)
struct fmt::formatter<std::shared_ptr<T>> : fmt::formatter<std::remove_const_t<T>> {
    auto format(const std::shared_ptr<T>& pointer, fmt::format_context& ctx) const {
        if (pointer == nullptr) {
            return fmt::formatter<std::string_view>::format(platform::kNullDescription, ctx);
        }
        return fmt::formatter<std::remove_const_t<T>>::format(*pointer, ctx);
    }
};

// An optional of a formattable type: the value's text, "(null)" when empty.
template <class T>
    requires fmt::is_formattable<T>::value
struct fmt::formatter<std::optional<T>> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return inner_.parse(ctx); }

    auto format(const std::optional<T>& value, fmt::format_context& ctx) const {
        if (!value.has_value()) return fmt::format_to(ctx.out(), "{}", platform::kNullDescription);
        return inner_.format(*value, ctx);
    }

private:
    fmt::formatter<T> inner_;
};
