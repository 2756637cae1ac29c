#pragma once

// The outer part of the namespace end-to-end programs, on the host: checks what the run needs, makes
// the run's root folder /tmp/twk-<name>-XXXXXX (TWK_E2E_ROOT), the namespace pair and, when asked, a
// throwaway PKI in <root>/pki and a UDP OpenVPN server in the server namespace; runs the inner part;
// then stops the server, removes the pair and the folder, and fails the run when the host's resolver
// file or nftables ruleset changed.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "harness/Netns.h"
#include "pki/Pki.h"

namespace twk::e2e {

struct OuterOptions {
    std::string name;                   // messages, the process name and the root folder's
    std::vector<std::string> programs;  // needed besides unshare and ip: a missing one fails (an install step)
    bool openvpn = true;                // skipped (77) without ip or openvpn, as without root or /dev/net/tun
    bool pki = false;                   // a throwaway PKI in <root>/pki
    bool udpServer = false;             // the PKI and a UDP OpenVPN server in the server namespace
};

struct OuterRun {
    NamespacePair& pair;
    std::filesystem::path root;
    const std::optional<twk::testpki::Pki>& pki;  // made with `pki` or `udpServer`
};

// Set-up after the pair (and server) and before the inner part; false with *why fails the run.
using OuterPrepare = std::function<bool(const OuterRun&, std::string* why)>;
// Runs the inner part; its status.
using OuterInner = std::function<int(const OuterRun&)>;
// After the inner part or a failed set-up, with the status, before the pair is removed: what the
// preparation started stops here.
using OuterFinish = std::function<void(const OuterRun&, int status)>;

// 77 (skipped) where the run cannot be made here; 1 on a set-up failure or a changed host; else the
// inner part's status.
int outerMain(const OuterOptions& options, const OuterInner& inner, const OuterPrepare& prepare = {},
              const OuterFinish& finish = {});

}  // namespace twk::e2e
