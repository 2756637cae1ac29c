/*
 * Turns JSON text into Value trees and back, and reads typed values out of such trees leniently.
 * Parsing measures the nesting first, then lets the library's SAX parser drive a builder that
 * fills the tree; failures come back as an empty optional, with an error object if the caller
 * passed a place for one. The one-argument conversions switch on the stored type and share the
 * text readers and range checks at the top, while the keyed ones look the member up and hand it to
 * the one-argument form. A missing key and an unconvertible value therefore look the same to the
 * caller.
 */
#include "platform/error.hpp"
#include "platform/value.hpp"

#include <locale.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace platform::json {

namespace {

// Spelled out rather than left to isspace, which depends on the locale and is undefined for
// negative char values such as UTF-8 bytes.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Lenient reading of an integer: leading blanks, an optional sign, then the digits up to the first
// non-digit, saturating. Absent unless a digit follows the blanks and sign.
struct LenientInteger {
    // Kept apart from the magnitude so that signed and unsigned callers can each apply their own
    // range; "-0" gives true with magnitude 0.
    bool negative = false;
    uint64_t magnitude = 0;  // saturates at UINT64_MAX
};

// " -12abc" gives negative with magnitude 12; "", "-" and "- 5" give nothing.
std::optional<LenientInteger> readInteger(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && isBlank(s[i])) ++i;
    LenientInteger out;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        out.negative = s[i] == '-';
        ++i;
    }
    if (i >= s.size() || !isDigit(s[i])) return std::nullopt;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    for (; i < s.size() && isDigit(s[i]); ++i) {
        auto digit = static_cast<uint64_t>(s[i] - '0');
        // Tests whether magnitude * 10 + digit would pass kMax without computing it. With
        // magnitude 1844674407370955161, digit 5 still fits exactly, while for digit 6 the
        // quotient drops to 1844674407370955160 and the value saturates. Once at kMax the test
        // holds for each further digit, so the value stays there.
        if (out.magnitude > (kMax - digit) / 10) {
            out.magnitude = kMax;
        } else {
            out.magnitude = out.magnitude * 10 + digit;
        }
    }
    return out;
}

// Clamps to the int64_t range. The magnitude 2^63 with a minus sign also takes the clamping
// branch, which happens to be its exact value; below that, the cast comes before the negation and
// neither can overflow.
int64_t saturatedSigned(const LenientInteger& n) {
    constexpr auto kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (n.negative) {
        if (n.magnitude > kMaxPositive) return std::numeric_limits<int64_t>::min();
        return -static_cast<int64_t>(n.magnitude);
    }
    if (n.magnitude > kMaxPositive) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(n.magnitude);
}

// Lenient reading of a floating value: blanks, sign, digits[.digits][e[sign]digits], rest ignored.
std::optional<double> readDouble(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && isBlank(s[i])) ++i;
    size_t start = i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // Requiring a digit here rejects ".5", "inf" and "nan", which strtod_l itself would accept.
    if (i >= s.size() || !isDigit(s[i])) return std::nullopt;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && isDigit(s[i])) ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        // Looks ahead with a second index, so that an exponent without digits is left out: "2e+"
        // is read as 2, "2e+3" as 2000.
        size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        if (j < s.size() && isDigit(s[j])) {
            while (j < s.size() && isDigit(s[j])) ++j;
            i = j;
        }
    }
    // strtod_l with the C locale: the process locale may use another decimal separator.
    static locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    // The copy gives strtod_l the terminating null that a string_view lacks, and limits it to the
    // characters scanned above: of "0x10" it sees just "0", not a hexadecimal number.
    std::string text(s.substr(start, i - start));
    if (cLocale == static_cast<locale_t>(nullptr)) return std::nullopt;
    return strtod_l(text.c_str(), nullptr, cLocale);
}

// Both powers of two are exact as doubles. The largest int64_t and uint64_t are not and would
// round up to these values, hence the exclusive upper bounds below.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

// Drops the fraction toward zero, so 3.9 gives 3 and -3.9 gives -3. The range is checked before
// the cast because casting an out-of-range double is undefined; -2^63 itself is allowed.
std::optional<int64_t> truncateSigned(double d) {
    if (!std::isfinite(d)) return std::nullopt;
    double t = std::trunc(d);
    if (t < -kTwoTo63 || t >= kTwoTo63) return std::nullopt;
    return static_cast<int64_t>(t);
}

// The sign is tested after truncation: -0.5 becomes -0.0, which is not below zero, and gives 0,
// while -1.0 gives nothing.
std::optional<uint64_t> truncateUnsigned(double d) {
    if (!std::isfinite(d)) return std::nullopt;
    double t = std::trunc(d);
    if (t < 0.0 || t >= kTwoTo64) return std::nullopt;
    return static_cast<uint64_t>(t);
}

// Folds ASCII letters of the first argument alone, so the second must already be in lower case.
bool equalsIgnoringCase(std::string_view a, std::string_view lowerB) {
    if (a.size() != lowerB.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lowerB[i]) return false;
    }
    return true;
}

// Maximum nesting of arrays and objects, counted outside strings, without recursion.
size_t nestingDepth(std::string_view text) {
    size_t depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            // A backslash shields exactly one character: \" does not end the string, whereas in
            // \\" the second backslash is used up and the quote does.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                if (++depth > deepest) deepest = depth;
                break;
            case ']':
            case '}':
                // Surplus closers are ignored, since the unsigned depth would wrap and text such
                // as "]][" would report an enormous nesting. Malformed text is left for the parser
                // to reject.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return deepest;
}

ErrorPtr parseError(std::string message) {
    // nlohmann prefixes its messages with "[json.exception.<kind>.<id>] ".
    if (!message.empty() && message.front() == '[') {
        auto end = message.find("] ");
        if (end != std::string::npos) message.erase(0, end + 2);
    }
    return makeError(std::string(kCocoaErrorDomain), kCocoaErrorPropertyListReadCorrupt, std::move(message));
}

}  // namespace

// The result points into the object, so it is good only while that object lives and the member
// stays in place. A member holding JSON null gives a non-null pointer, unlike a missing key.
const Value* find(const Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end()) return nullptr;
    return &*it;
}

const Value* asObject(const Value& v) { return v.is_object() ? &v : nullptr; }
const Value* asArray(const Value& v) { return v.is_array() ? &v : nullptr; }

// Out-of-range numbers are absent, but out-of-range text saturates: 9223372036854775808 gives
// nothing as a number and the largest int64_t as a string. Null, arrays and objects give nothing.
std::optional<int64_t> asInt(const Value& v) {
    switch (v.type()) {
        case Value::value_t::number_integer:
            return v.get<int64_t>();
        // The library's parser stores non-negative integers as unsigned, so ordinary values such
        // as 5 arrive here.
        case Value::value_t::number_unsigned: {
            auto u = v.get<uint64_t>();
            if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
            return static_cast<int64_t>(u);
        }
        case Value::value_t::number_float:
            return truncateSigned(v.get<double>());
        case Value::value_t::boolean:
            return v.get<bool>() ? 1 : 0;
        case Value::value_t::string: {
            auto n = readInteger(v.get_ref<const std::string&>());
            if (!n) return std::nullopt;
            return saturatedSigned(*n);
        }
        default:
            return std::nullopt;
    }
}

// Narrows the result of asInt and does not saturate at 32 bits: the string "99999999999" gives
// nothing.
std::optional<int32_t> asInt32(const Value& v) {
    auto n = asInt(v);
    if (!n || *n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<int32_t>(*n);
}

std::optional<uint64_t> asUInt(const Value& v) {
    switch (v.type()) {
        case Value::value_t::number_integer: {
            auto i = v.get<int64_t>();
            if (i < 0) return std::nullopt;
            return static_cast<uint64_t>(i);
        }
        case Value::value_t::number_unsigned:
            return v.get<uint64_t>();
        case Value::value_t::number_float:
            return truncateUnsigned(v.get<double>());
        case Value::value_t::boolean:
            return v.get<bool>() ? 1u : 0u;
        case Value::value_t::string: {
            auto n = readInteger(v.get_ref<const std::string&>());
            // "-5" is refused, but "-0" is accepted as 0. Text too large for uint64_t gives its
            // maximum.
            if (!n || (n->negative && n->magnitude != 0)) return std::nullopt;
            return n->magnitude;
        }
        default:
            return std::nullopt;
    }
}

std::optional<double> asDouble(const Value& v) {
    switch (v.type()) {
        case Value::value_t::number_integer:
            // Integers beyond 2^53 in magnitude may be rounded to the nearest double.
            return static_cast<double>(v.get<int64_t>());
        case Value::value_t::number_unsigned:
            return static_cast<double>(v.get<uint64_t>());
        case Value::value_t::number_float:
            return v.get<double>();
        case Value::value_t::boolean:
            return v.get<bool>() ? 1.0 : 0.0;
        case Value::value_t::string:
            return readDouble(v.get_ref<const std::string&>());
        default:
            return std::nullopt;
    }
}

std::optional<bool> asBool(const Value& v) {
    switch (v.type()) {
        case Value::value_t::number_integer:
            return v.get<int64_t>() != 0;
        case Value::value_t::number_unsigned:
            return v.get<uint64_t>() != 0;
        case Value::value_t::number_float:
            return v.get<double>() != 0.0;
        case Value::value_t::boolean:
            return v.get<bool>();
        case Value::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            // The words must match the whole string, without surrounding blanks; other text falls
            // through to the integer reader. So "2x" is true and "maybe" absent, and the string
            // "0.5" is false because reading stops at the point, although the number 0.5 is true.
            if (equalsIgnoringCase(s, "yes") || equalsIgnoringCase(s, "true")) return true;
            if (equalsIgnoringCase(s, "no") || equalsIgnoringCase(s, "false")) return false;
            auto n = readInteger(s);
            if (!n) return std::nullopt;
            return n->magnitude != 0;
        }
        default:
            return std::nullopt;
    }
}

// Strict, unlike the other conversions: the number 5 is not turned into "5".
std::optional<std::string> asString(const Value& v) {
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

namespace {

// The trailing return type takes the optional type from f, which lets the nullopt return convert
// to it; plain deduction would find two conflicting types.
template <class F>
auto atKey(const Value& object, std::string_view key, F f) -> decltype(f(object)) {
    const Value* v = find(object, key);
    if (v == nullptr) return std::nullopt;
    return f(*v);
}

}  // namespace

std::optional<int64_t> asInt(const Value& object, std::string_view key) {
    // The lambda picks the one-argument overload; the bare name asInt is overloaded and could not
    // be deduced as F.
    return atKey(object, key, [](const Value& v) { return asInt(v); });
}
std::optional<int32_t> asInt32(const Value& object, std::string_view key) {
    return atKey(object, key, [](const Value& v) { return asInt32(v); });
}
std::optional<uint64_t> asUInt(const Value& object, std::string_view key) {
    return atKey(object, key, [](const Value& v) { return asUInt(v); });
}
std::optional<double> asDouble(const Value& object, std::string_view key) {
    return atKey(object, key, [](const Value& v) { return asDouble(v); });
}
std::optional<bool> asBool(const Value& object, std::string_view key) {
    return atKey(object, key, [](const Value& v) { return asBool(v); });
}
std::optional<std::string> asString(const Value& object, std::string_view key) {
    return atKey(object, key, [](const Value& v) { return asString(v); });
}

namespace {

// The library's tree builder, told not to throw: a parse error is kept as its message, the text the
// library's exception would carry. Malformed outside input is common, and an exception per bad reply
// or file costs far more than the parse.
class TreeBuilder {
public:
    // keepMessage false: the message is not wanted, and not copied.
    TreeBuilder(Value& root, bool keepMessage) : dom_(root, false), keepMessage_(keepMessage) {}
    const std::string& errorMessage() const { return errorMessage_; }

    // These are the events sax_parse calls. Each passes on the tree builder's answer, where false
    // stops the parse.
    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(Value::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(Value::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(Value::number_float_t v, const std::string& text) { return dom_.number_float(v, text); }
    bool string(std::string& v) { return dom_.string(v); }
    bool binary(Value::binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) { return dom_.start_object(n); }
    bool key(std::string& v) { return dom_.key(v); }
    bool end_object() { return dom_.end_object(); }
    bool start_array(std::size_t n) { return dom_.start_array(n); }
    bool end_array() { return dom_.end_array(); }
    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& ex) {
        // Copied here because the exception object belongs to the parser and need not outlive the
        // call. The first message is kept.
        if (keepMessage_ && errorMessage_.empty()) errorMessage_ = ex.what();
        return dom_.parse_error(position, token, ex);
    }

private:
    // Holds a reference to the root value, which must therefore outlive the builder.
    nlohmann::detail::json_sax_dom_parser<Value> dom_;
    bool keepMessage_;
    std::string errorMessage_;
};

}  // namespace

// The depth is checked before any tree is built, which also bounds the library's recursive dump of
// the result. With maxDepth 2, "[[1]]" passes and "[[[1]]]" fails. On success *error is left
// untouched.
std::optional<Value> parse(std::string_view text, ErrorPtr* error, size_t maxDepth) {
    try {
        if (nestingDepth(text) > maxDepth) {
            setError(error, parseError(fmt::format("nesting deeper than {} levels", maxDepth)));
            return std::nullopt;
        }
        Value v;
        TreeBuilder builder(v, error != nullptr);
        // The whole text must be one JSON value: "1 2" fails on what follows the 1. A partly built
        // tree is discarded with v.
        if (!Value::sax_parse(text.begin(), text.end(), &builder)) {
            if (error != nullptr) *error = parseError(builder.errorMessage());
            return std::nullopt;
        }
        return v;
    } catch (const std::exception& e) {
        // Reached by what can still throw although the builder does not, such as a failed
        // allocation.
        setError(error, parseError(e.what()));
        return std::nullopt;
    }
}

std::optional<Value> parse(std::span<const uint8_t> bytes, ErrorPtr* error, size_t maxDepth) {
    return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), error, maxDepth);
}

// Invalid UTF-8 inside strings is written as U+FFFD, where the library's default would throw.
// Pretty output is indented by two spaces and ends in a newline; otherwise the text is a single
// line without one.
std::string dump(const Value& v, DumpStyle style) {
    try {
        if (style == DumpStyle::Pretty) {
            std::string out = v.dump(2, ' ', false, Value::error_handler_t::replace);
            out.push_back('\n');
            return out;
        }
        return v.dump(-1, ' ', false, Value::error_handler_t::replace);
    } catch (const std::exception&) {
        // Still valid JSON, but the caller cannot tell it from a dumped null value.
        return "null";
    }
}

}  // namespace platform::json
