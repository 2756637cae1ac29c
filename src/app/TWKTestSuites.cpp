/*
 * Turns host names from JSON into HTTPS URLs, passing preset hosts and the user's sites through
 * the same trim and validation in hostForURL().
 */
#include "app/TWKTestSuites.hpp"

#include "platform/hostname.hpp"

namespace TWKTestSuites {

std::optional<std::string> hostForURL(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n";
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return std::nullopt;
    // For " ab " first is 1 and the last non-blank is 2, so the length is 2 - 1 + 1 = 2.
    text = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
    if (!platform::isValidHostOrIPLiteral(text)) return std::nullopt;
    return std::string(text);
}

std::optional<Suites> parse(std::string_view json, std::string* error) {
    platform::Value root;
    try {
        root = platform::Value::parse(json);
    } catch (const std::exception& e) {
        if (error != nullptr) *error = e.what();
        return std::nullopt;
    }
    if (!root.is_object()) {
        if (error != nullptr) *error = "the test sites are not a JSON object";
        return std::nullopt;
    }
    Suites suites;
    for (const auto& [preset, hosts] : root.items()) {
        // Indexing creates the entry before the hosts are looked at, so a preset with no usable
        // host stays in the map with an empty list.
        std::vector<std::string>& urls = suites[preset];
        if (!hosts.is_array()) continue;
        for (const auto& host : hosts) {
            if (!host.is_string()) continue;
            if (std::optional<std::string> h = hostForURL(host.get<std::string>())) urls.push_back("https://" + *h + "/");
        }
    }
    return suites;
}

std::vector<std::string> customURLs(const platform::Value& sites) {
    std::vector<std::string> urls;
    if (!sites.is_array()) return urls;
    for (const auto& site : sites) {
        if (!site.is_string()) continue;
        // No trailing slash here, unlike the URLs from parse().
        if (std::optional<std::string> h = hostForURL(site.get<std::string>())) urls.push_back("https://" + *h);
    }
    return urls;
}

}  // namespace TWKTestSuites
