#pragma once

// The settings of the maker's service: each read from its environment variable (read once, at
// first use), else from the standard user defaults, else its built-in value. Each key's text is its name.
#include <optional>
#include <string>
#include <string_view>

inline constexpr char kTWKSettingServiceURL[] = "kTWKSettingServiceURL";
inline constexpr char kTWKSettingServiceCAFile[] = "kTWKSettingServiceCAFile";
inline constexpr char kTWKSettingAccountDomain[] = "kTWKSettingAccountDomain";
inline constexpr char kTWKSettingWebURL[] = "kTWKSettingWebURL";

inline constexpr char kTWKServiceURLEnvironment[] = "TARNWICK_SERVICE_URL";
inline constexpr char kTWKServiceCAFileEnvironment[] = "TARNWICK_SERVICE_CA_FILE";
inline constexpr char kTWKAccountDomainEnvironment[] = "TARNWICK_ACCOUNT_DOMAIN";
inline constexpr char kTWKWebURLEnvironment[] = "TARNWICK_WEB_URL";

inline constexpr char kTWKDefaultAccountDomain[] = "tarnwick.test";
inline constexpr char kTWKDefaultWebURL[] = "https://tarnwick.test";

namespace TWKSettings {

// "https://" + host + optional ":port" (1-65535) + optional final "/", the host an IP literal in
// brackets (IPv6) or a host name; returned without the final "/". Anything else is none, logged at
// ERROR "Ignoring invalid service URL setting: …".
std::optional<std::string> validServiceURL(std::string_view text);
// The same check without logging.
std::optional<std::string> parseServiceURL(std::string_view text);

// The service URL, or none.
std::optional<std::string> serviceURL();
// A PEM file of the authorities the service's certificate is checked against; none: the system store.
std::optional<std::string> serviceCAFile();
// The domain of VPN account names.
std::string accountDomain();
// The maker's web pages (account, what-is-my-IP, feedback), without a final "/": the setting when it is
// a valid https URL as the service URL is, else the built-in value (an invalid setting logged at ERROR
// "Ignoring invalid web URL setting: …").
std::string webURL();

}  // namespace TWKSettings
