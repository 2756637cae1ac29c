#pragma once

// Notifications of the application shell; each name's text is its symbol.
#include <string_view>

#include "console/TWKConsoleNotifications.hpp"

// Someone (a console, the sibling link, a pane) wants the log window shown.
inline constexpr std::string_view kTWKSomebodyWantsToShowLogNotification{"kTWKSomebodyWantsToShowLogNotification"};
// Selects a tab of the preferences window by its index, the number under "tag" of the user info.
inline constexpr std::string_view kTWKNotificationClickedPrefsTab{"kTWKNotificationClickedPrefsTab"};
// A page dot of the tour's bubble was clicked; the page number is the integer under "page" of the user info.
inline constexpr std::string_view kTWKTourPagerClickedNotification{"kTWKTourPagerClickedNotification"};
