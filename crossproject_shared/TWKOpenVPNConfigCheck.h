#pragma once

// The allow-list an OpenVPN configuration text must pass before it is written and run as root,
// and the host grammar it shares with the stunnel relay and the network settings.

#include <optional>
#include <string>
#include <string_view>

// None when the text is accepted; otherwise the reason, e.g. `line 4: directive "up" not allowed`.
// A reason names at most a line number and a directive or tag, never a later word or a block's content.
// Never throws.
std::optional<std::string> TWKOpenVPNConfigCheck(std::string_view text) noexcept;

// A host: an IP literal (TWKIsIPLiteral) or a DNS name (TWKIsValidDNSName).
bool TWKIsValidHost(std::string_view host) noexcept;

// A DNS name: at most 253 characters, labels of 1 to 63 characters from [A-Za-z0-9-] joined by single dots,
// none starting or ending with "-". No trailing dot.
bool TWKIsValidDNSName(std::string_view name) noexcept;

// An IPv4 or IPv6 address that QVIPAddress parses, without a prefix ("/n").
bool TWKIsIPLiteral(std::string_view text) noexcept;
