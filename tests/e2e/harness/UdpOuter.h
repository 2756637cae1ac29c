#pragma once

// The outer part of a program that drives the application core against a real UDP OpenVPN server: a
// namespace pair, a throwaway PKI in <root>/pki, the server in the server namespace, and this program
// again as `--inner` in the client namespace with the application's private folders.
#include <string_view>

namespace twk::e2e {

// 77 (skipped) without root, /dev/net/tun, ip or openvpn; the inner part's status otherwise. The root
// folder is /tmp/twk-<name>-XXXXXX, removed afterwards.
int outerMainWithUDPServer(std::string_view name, int argc, char** argv);

}  // namespace twk::e2e
