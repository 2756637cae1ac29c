#pragma once

// The HTTPS test suites: the "testsites" resource's presets turned into URLs, and the user's own sites.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value.hpp"

namespace TWKTestSuites {

using Suites = std::map<std::string, std::vector<std::string>>;

// Whether the text, trimmed of blanks, is a host name the project accepts (no path, port or second host).
std::optional<std::string> hostForURL(std::string_view text);

// Preset name to "https://<host>/" URLs from the resource's JSON text; hosts that form no URL are left
// out. None (with the error text) when the text is not a JSON object of arrays.
std::optional<Suites> parse(std::string_view json, std::string* error = nullptr);

// "https://<host>" for each of the user's sites that forms a URL.
std::vector<std::string> customURLs(const platform::Value& sites);

}  // namespace TWKTestSuites
