#pragma once

// The allow-list an OpenVPN configuration text must pass before it is written and run as root.

#include <optional>
#include <string>
#include <string_view>

// None when the text is accepted; otherwise the reason, e.g. `line 4: directive "up" not allowed`.
// A reason names at most a line number and a directive or tag, never a later word or a block's content.
// Never throws.
std::optional<std::string> TWKOpenVPNConfigCheck(std::string_view text) noexcept;
