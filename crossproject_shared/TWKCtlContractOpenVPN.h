#pragma once

// Argument and reply keys of the helper's OpenVPN and stunnel commands; included by TWKCtlContract.h.

#include <string_view>

// "connect-openvpn" arguments and reply.
inline constexpr std::string_view kTWKCtlArgConfStr{"confstr"};
inline constexpr std::string_view kTWKCtlArgTimeout{"timeout"};
inline constexpr std::string_view kTWKCtlArgStunnelHost{"stunnelhost"};
inline constexpr std::string_view kTWKCtlArgStunnelPort{"stunnelport"};
inline constexpr std::string_view kTWKCtlArgKillSwitchTrigger{"killswitchtrigger"};
inline constexpr std::string_view kTWKCtlReplyUUID{"uuid"};
inline constexpr std::string_view kTWKCtlReplyState{"state"};

// "openvpn-stop" argument and reply.
inline constexpr std::string_view kTWKCtlArgFlags{"flags"};
inline constexpr std::string_view kTWKCtlReplyStoppedFlags{"stoppedflags"};

// "get-openvpn-uuids" reply.
inline constexpr std::string_view kTWKCtlReplyUUIDs{"uuids"};

// Keys of the OpenVPN pushes ("openvpn-line", "openvpn-status-update", "openvpn-drop").
inline constexpr std::string_view kTWKCtlPushKeyUUID{"uuid"};
inline constexpr std::string_view kTWKCtlPushKeyLine{"line"};
inline constexpr std::string_view kTWKCtlPushKeyStatus{"status"};

// Key of an instance record of "get-status" "instances": the host texts of its remote lines.
inline constexpr std::string_view kTWKCtlStatusInstanceRemotes{"remotes"};
