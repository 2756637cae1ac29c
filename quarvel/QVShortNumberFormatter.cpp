/*
 * Writes a number with a precision and suffix picked by its size: rising limits are tested in turn
 * and the first one above x decides. Parsing only reports that it is not implemented.
 */
#include "quarvel/QVShortNumberFormatter.hpp"

#include <fmt/format.h>

std::optional<std::string> QVShortNumberFormatter::stringForObjectValue(const platform::Value& object) const {
    double x = 0;
    if (object.is_boolean()) {
        x = object.get<bool>() ? 1.0 : 0.0;
    } else if (object.is_number()) {
        x = object.get<double>();
    } else {
        return std::nullopt;
    }
    // fmt rounds as printf does: the exact binary value, ties to even.
    if (x < 0.01) return fmt::format("{:.4f}", x);
    if (x < 1) return fmt::format("{:.2f}", x);
    // The limit is tested before rounding, so 999.6 gives "1000" and not "1 K".
    if (x < 1000) return fmt::format("{:.0f}", x);
    // Ties go to the even digit, so 1500 and 2500 both give "2 K".
    if (x < 1000000) return fmt::format("{:.0f} K", x / 1000);
    if (x < 1000000000) return fmt::format("{:.0f} M", x / 1000000);
    return fmt::format("{:.0f} B", x / 1000000000);
}

bool QVShortNumberFormatter::getObjectValue(platform::Value* /*object*/, std::string_view /*string*/,
                                            std::string* errorDescription) const {
    if (errorDescription != nullptr) *errorDescription = "Unimplemented: QVShortNumberFormatter";
    return false;
}
