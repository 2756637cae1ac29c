#pragma once
// Checks on the client namespace and the helper's store, shared by the end-to-end programs.

#include <string>
#include <vector>

#include "platform/value.hpp"

namespace twk::e2e {

// Processes of this PID namespace whose command name is "openvpn".
std::vector<std::string> openvpnProcesses();
// The IPv4 addresses of the namespace's devices, "address/prefix".
std::vector<std::string> ipv4Addresses();
// One ICMP echo over a raw socket (as `ping -c1 -W2` would, run as root): whether its reply came
// within the wait.
bool echoAnswered(const std::string& target, double wait = 2);
// Whether some proxies dictionary of the helper's store has the HTTP proxy enabled (with that server
// and port when given).
bool storeHasHTTPEnabled(const platform::Value& store, const std::string& server = "", int port = 0);

}  // namespace twk::e2e
