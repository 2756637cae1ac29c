/*
 * Looks up service settings and checks them before they are handed out. setting() finds the raw
 * text for the public getters, which differ in what they do with a missing or malformed value. URL
 * text goes through parseServiceURL, which splits off the port and leaves the host to validHost.
 * The environment is cached at the first look-up, while the user defaults are asked again on each
 * call that gets past it.
 */
#include "core/TWKSettings.hpp"

#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/defaults.hpp"
#include "platform/hostname.hpp"
#include "quarvel/QVLog.hpp"

namespace {

constexpr int32_t kLevelError = 8;

// The service variables of the environment, read once.
const std::map<std::string, std::string>& environment() {
    static const std::map<std::string, std::string> vars = [] {
        std::map<std::string, std::string> m;
        for (const char* name : {kTWKServiceURLEnvironment, kTWKServiceCAFileEnvironment, kTWKAccountDomainEnvironment,
                                 kTWKWebURLEnvironment}) {
            // An empty variable counts as unset, so it does not hide a value in the user defaults.
            if (const char* v = std::getenv(name); v != nullptr && *v != '\0') m[name] = v;
        }
        return m;
    }();
    return vars;
}

// A variable wins even when its text later proves malformed: serviceURL() then gives none and
// webURL() its built-in value, without trying the user defaults.
std::optional<std::string> setting(const char* envName, const char* key) {
    if (auto it = environment().find(envName); it != environment().end()) return it->second;
    std::optional<std::string> value = platform::Defaults::standard().stringForKey(key);
    if (value && value->empty()) return std::nullopt;
    return value;
}

bool validHost(std::string_view host) {
    if (host.empty()) return false;
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        std::string_view inside = host.substr(1, host.size() - 2);
        return inside.find(':') != std::string_view::npos && platform::isIPLiteral(inside);
    }
    return host.find(':') == std::string_view::npos && platform::isValidHostOrIPLiteral(host);
}

}  // namespace

namespace TWKSettings {

std::optional<std::string> parseServiceURL(std::string_view text) {
    constexpr std::string_view kScheme = "https://";
    if (!text.starts_with(kScheme)) return std::nullopt;
    std::string_view rest = text.substr(kScheme.size());
    if (rest.ends_with('/')) rest.remove_suffix(1);
    if (rest.empty()) return std::nullopt;
    std::string_view host = rest, port;
    // Brackets come first because the colons inside them would be taken for the port separator. In
    // "[::1]:443" the bracket closes at index 4, so the host is "[::1]" and the port "443".
    if (rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = rest.substr(0, close + 1);
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
            if (port.empty()) return std::nullopt;
        }
    } else if (const size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
        // Splitting at the last colon leaves any earlier one in the host, where validHost refuses
        // it.
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (port.empty()) return std::nullopt;
    }
    if (!validHost(host)) return std::nullopt;
    if (!port.empty()) {
        // Five digits give at most 99999, so the sum below cannot overflow before the range check.
        if (port.size() > 5) return std::nullopt;
        unsigned value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value < 1 || value > 65535) return std::nullopt;
    }
    return std::string(kScheme) + std::string(rest);
}

std::optional<std::string> validServiceURL(std::string_view text) {
    std::optional<std::string> url = parseServiceURL(text);
    if (!url) QVLog(kLevelError, "Ignoring invalid service URL setting: {}", text);
    return url;
}

std::optional<std::string> serviceURL() {
    std::optional<std::string> value = setting(kTWKServiceURLEnvironment, kTWKSettingServiceURL);
    if (!value) return std::nullopt;
    return validServiceURL(*value);
}

std::optional<std::string> serviceCAFile() { return setting(kTWKServiceCAFileEnvironment, kTWKSettingServiceCAFile); }

std::string accountDomain() {
    std::optional<std::string> value = setting(kTWKAccountDomainEnvironment, kTWKSettingAccountDomain);
    if (value && platform::isValidHostName(*value)) return *value;
    return kTWKDefaultAccountDomain;
}

std::string webURL() {
    std::optional<std::string> value = setting(kTWKWebURLEnvironment, kTWKSettingWebURL);
    if (!value) return kTWKDefaultWebURL;
    // The non-logging check is used here so that the message names the web URL and not the service
    // URL.
    if (std::optional<std::string> url = parseServiceURL(*value)) return *url;
    QVLog(kLevelError, "Ignoring invalid web URL setting: {}", *value);
    return kTWKDefaultWebURL;
}

}  // namespace TWKSettings
