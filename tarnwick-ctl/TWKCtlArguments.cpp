/*
 * Reads typed values out of a command's argument dictionary. Each reader looks its key up through
 * one shared helper, which answers null for an absent dictionary, and then converts what was
 * found, so absence needs no separate handling by callers.
 */
#include "tarnwick-ctl/TWKCtlArguments.h"

namespace {

const platform::Value* argument(const platform::Value* args, std::string_view key) {
    // Must come first, because the lookup below dereferences args.
    if (args == nullptr) return nullptr;
    return platform::json::find(*args, key);
}

}  // namespace

std::optional<std::string> argString(const platform::Value* args, std::string_view key) {
    const platform::Value* v = argument(args, key);
    return v != nullptr ? platform::json::asString(*v) : std::nullopt;
}

std::optional<int32_t> argInt32(const platform::Value* args, std::string_view key) {
    const platform::Value* v = argument(args, key);
    return v != nullptr ? platform::json::asInt32(*v) : std::nullopt;
}

std::optional<int64_t> argInt64(const platform::Value* args, std::string_view key) {
    const platform::Value* v = argument(args, key);
    return v != nullptr ? platform::json::asInt(*v) : std::nullopt;
}

std::optional<double> argDouble(const platform::Value* args, std::string_view key) {
    const platform::Value* v = argument(args, key);
    return v != nullptr ? platform::json::asDouble(*v) : std::nullopt;
}

std::optional<bool> argBool(const platform::Value* args, std::string_view key) {
    const platform::Value* v = argument(args, key);
    return v != nullptr ? platform::json::asBool(*v) : std::nullopt;
}

std::optional<std::vector<std::string>> argStringArray(const platform::Value* args, std::string_view key) {
    const platform::Value* v = argument(args, key);
    // A value that is not an array reads as absent, but an array without strings gives an empty
    // list: ["a", 1, "b"] yields a and b, while [1] yields an empty vector.
    if (v == nullptr || !v->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const platform::Value& element : *v) {
        if (element.is_string()) out.push_back(element.get<std::string>());
    }
    return out;
}

const platform::Value* argDict(const platform::Value* args, std::string_view key) {
    const platform::Value* v = argument(args, key);
    // The result can be passed back as args for a nested read; a null result then makes the nested
    // arguments absent too.
    return v != nullptr && v->is_object() ? v : nullptr;
}
