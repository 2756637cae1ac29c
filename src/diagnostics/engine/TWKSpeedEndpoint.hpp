#pragma once

// Where a speed test measures: the default endpoint, or the own server's speed-test host.
#include <string>
#include <string_view>

#include "core/TWKProxyService.hpp"
#include "platform/defaults.hpp"

inline constexpr char kTWKSpeedTestBuiltInDefaultEndpoint[] = "http://speedtest.invalid/cgi-bin/speedtest";
inline constexpr char kTWKSpeedTestBuiltInServerDomain[] = "speed.invalid";
inline constexpr char kTWKSpeedTestPath[] = "/cgi-bin/speedtest";
inline constexpr int kTWKSpeedTestServerPort = 3999;

// The default endpoint setting when it is an http URL with a valid host, an optional port in 1-65535 and the
// path "/cgi-bin/speedtest", rebuilt from its parts; otherwise the built-in one with a Warning line.
std::string TWKSpeedTestDefaultEndpoint(const platform::Defaults& defaults);
// The server domain setting when it is a DNS name; otherwise the built-in one with a Warning line.
std::string TWKSpeedTestServerDomain(const platform::Defaults& defaults);
// True when the text is one lower-case DNS label: [a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?
bool TWKSpeedTestIsHostLabel(std::string_view text);
// The endpoint for the active service: an own server's (kind 1) host "<short name>.<domain>" on port 3999,
// except for the short names "uk4" and "ca1"; the default endpoint otherwise, and (with a Warning line)
// when the short name is not one host label.
std::string TWKSpeedEndpointURL(const TWKProxyServicePtr& activeService, const platform::Defaults& defaults);
