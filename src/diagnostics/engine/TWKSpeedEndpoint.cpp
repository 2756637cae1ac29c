/*
 * Chooses the URL that a speed test measures against, from the active service and two settings. A
 * service whose server has proxy type 1 gets a host made of the server's short name and the domain
 * setting; other cases get the default endpoint. Setting values are checked before use, and one
 * that fails is logged and replaced by its built-in constant, so callers get a usable string in
 * either case.
 */
#include "diagnostics/engine/TWKSpeedEndpoint.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "core/TWKProxyServer.hpp"
#include "diagnostics/engine/TWKDiagnosticsPrefs.hpp"
#include "platform/hostname.hpp"
#include "quarvel/QVLog.hpp"

namespace {

constexpr int32_t kWarning = 4;

// Works on ASCII letters alone, so the result does not depend on the locale and other bytes pass
// unchanged.
std::string lowerASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The URL rebuilt from its checked parts, or none.
std::optional<std::string> checkedEndpoint(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (!url.starts_with(scheme)) return std::nullopt;
    std::string_view rest = url.substr(scheme.size());
    const size_t slash = rest.find('/');
    // The path must match to its very end: a query, a fragment or a trailing slash after it is
    // refused.
    if (slash == std::string_view::npos || rest.substr(slash) != kTWKSpeedTestPath) return std::nullopt;
    std::string_view authority = rest.substr(0, slash);
    std::string_view host = authority;
    std::optional<std::string_view> port;
    if (authority.starts_with('[')) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
        if (host.find(':') == std::string_view::npos || !platform::isIPLiteral(host)) return std::nullopt;
    } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
        // The host ends at the first colon, so an IPv6 literal without brackets is cut apart:
        // "::1" leaves an empty host and the port text ":1", which is no number.
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    const bool bracketed = authority.starts_with('[');
    if (!bracketed && !platform::isValidHostOrIPLiteral(host)) return std::nullopt;
    std::string out = bracketed ? fmt::format("http://[{}]", host) : fmt::format("http://{}", host);
    if (port) {
        int value = 0;
        const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
        // The number must fill the whole text: "80a" stops early, "70000" is out of range, and a
        // bare colon with nothing after it is refused too.
        if (port->empty() || ec != std::errc() || end != port->data() + port->size() || value < 1 || value > 65535)
            return std::nullopt;
        // Prints the parsed number and not the text, so "080" comes out as 80.
        out += fmt::format(":{}", value);
    }
    out += kTWKSpeedTestPath;
    return out;
}

}  // namespace

std::string TWKSpeedTestDefaultEndpoint(const platform::Defaults& defaults) {
    const std::optional<std::string> setting = defaults.stringForKey(kTWKPrefsSpeedTestDefaultEndpoint);
    // An unset key falls back silently; the warning is for a value that was set and refused.
    if (!setting) return kTWKSpeedTestBuiltInDefaultEndpoint;
    if (std::optional<std::string> url = checkedEndpoint(*setting)) return *url;
    QVLog(kWarning, "{} ignored: {}", kTWKPrefsSpeedTestDefaultEndpoint, *setting);
    return kTWKSpeedTestBuiltInDefaultEndpoint;
}

std::string TWKSpeedTestServerDomain(const platform::Defaults& defaults) {
    const std::optional<std::string> setting = defaults.stringForKey(kTWKPrefsSpeedTestServerDomain);
    if (!setting) return kTWKSpeedTestBuiltInServerDomain;
    if (platform::isValidHostName(*setting)) return lowerASCII(*setting);
    QVLog(kWarning, "{} ignored: {}", kTWKPrefsSpeedTestServerDomain, *setting);
    return kTWKSpeedTestBuiltInServerDomain;
}

bool TWKSpeedTestIsHostLabel(std::string_view text) {
    if (text.empty() || text.size() > 63) return false;
    // Upper case fails here, so a caller has to lower the text first, as TWKSpeedEndpointURL does.
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    for (char c : text) {
        if (!alnum(c) && c != '-') return false;
    }
    return alnum(text.front()) && alnum(text.back());
}

std::string TWKSpeedEndpointURL(const TWKProxyServicePtr& activeService, const platform::Defaults& defaults) {
    const TWKProxyServerPtr server = activeService ? activeService->parent() : nullptr;
    if (server == nullptr || server->proxyType() != 1) return TWKSpeedTestDefaultEndpoint(defaults);
    // A server without a short name yields "", which fails the label check below and ends at the
    // default endpoint with a warning.
    const std::string shortName = server->shortName().value_or("");
    const std::string label = lowerASCII(shortName);
    // Compared after lowering, so "UK4" matches too, and before the label check, so these two fall
    // back without a warning.
    if (label == "uk4" || label == "ca1") return TWKSpeedTestDefaultEndpoint(defaults);
    if (!TWKSpeedTestIsHostLabel(label)) {
        QVLog(kWarning, "Speed test: short name {:?} is not a host label, using the default endpoint", shortName);
        return TWKSpeedTestDefaultEndpoint(defaults);
    }
    // With short name "DE7" and the built-in domain the host becomes de7.speed.invalid, on port
    // 3999.
    return fmt::format("http://{}.{}:{}{}", label, TWKSpeedTestServerDomain(defaults), kTWKSpeedTestServerPort,
                       kTWKSpeedTestPath);
}
