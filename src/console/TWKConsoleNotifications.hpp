#pragma once

// Notifications the consoles post or observe; each name's text is its symbol. Names that cross between
// the shell and the consoles live here, since the console library includes no header of the shell.
#include <string_view>

// The user switched between the full and the mini console; the object is the control pressed.
inline constexpr std::string_view kTWKNotificationToggledMini{"kTWKNotificationToggledMini"};
// A server's parameters were edited; the object is the server, "key" of the user info names the field.
inline constexpr std::string_view kTWKProxyParametersChangedNotification{"kTWKProxyParametersChangedNotification"};
// The consoles should rebuild what they show (their server menus); no object.
inline constexpr std::string_view kTWKRefreshNeededNotification{"kTWKRefreshNeededNotification"};
// The mini console's speed gauge was clicked to start a test.
inline constexpr std::string_view kTWKNotificationClickedStartSpeedTestInMini{
    "kTWKNotificationClickedStartSpeedTestInMini"};
// A ping test started; the object is the ping pane's controller.
inline constexpr std::string_view kTWKNotificationStartedPingTest{"kTWKNotificationStartedPingTest"};
