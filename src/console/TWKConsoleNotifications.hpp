#pragma once

// Notifications the shell posts and the consoles observe; each name's text is its symbol.
#include <string_view>

// A server's parameters were edited; the object is the server, "key" of the user info names the field.
inline constexpr std::string_view kTWKProxyParametersChangedNotification{"kTWKProxyParametersChangedNotification"};
