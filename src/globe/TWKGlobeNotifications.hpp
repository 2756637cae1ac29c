#pragma once

// Notifications the globe posts; each name's text is its symbol.
#include <string_view>

// A click on the globe view; the object is the view. User info: "locationInView" (platform::Point),
// "lonlat" (a JSON array of longitude and latitude, on the globe only), "hitWhat" ("globe", "nothing" or
// "pin") and "hitPin" (std::shared_ptr<TWKGlobePin>).
inline constexpr std::string_view kTWKNotificationClickedGlobeView{"kTWKNotificationClickedGlobeView"};
