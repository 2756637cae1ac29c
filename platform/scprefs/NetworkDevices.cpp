/*
 * Checks text meant for the kernel or the resolver: an address is rebuilt from its parsed bytes, a
 * device name is accepted or refused as it stands.
 */
#include "platform/scprefs/NetworkDevices.h"

#include <arpa/inet.h>

namespace platform::scprefs {

std::optional<std::string> canonicalIPAddress(std::string_view text, int family) {
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    const std::string copy(text);
    unsigned char bytes[16];
    char out[INET6_ADDRSTRLEN];
    // With family 0 both parsers get a try. The round trip through bytes gives one spelling per
    // address: 2001:DB8:0::1 comes out as 2001:db8::1.
    if ((family == 0 || family == AF_INET) && ::inet_pton(AF_INET, copy.c_str(), bytes) == 1) {
        if (::inet_ntop(AF_INET, bytes, out, sizeof out) != nullptr) return std::string(out);
    }
    if ((family == 0 || family == AF_INET6) && ::inet_pton(AF_INET6, copy.c_str(), bytes) == 1) {
        if (::inet_ntop(AF_INET6, bytes, out, sizeof out) != nullptr) return std::string(out);
    }
    return std::nullopt;
}

bool isValidDeviceName(std::string_view name) {
    if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace platform::scprefs
