#pragma once

// What a helper that crashed or was killed left behind, removed at the next start before it serves:
// the OpenVPN configuration files in the run folder (they hold the client's private key), the
// OpenVPN and stunnel processes it had started (told by the marker and configuration path), and the
// temporary files of the stunnel tree.

#include <cstddef>

#include "platform/codesign/Policy.h"
#include "tarnwick-ctl/KEZDOpenVPN.h"

struct TWKCtlLeftovers {
    size_t configurations = 0;  // "conf-*.ovpn" files removed
    size_t processes = 0;       // processes signalled
    size_t killed = 0;          // of those, the ones that needed SIGKILL
    size_t stunnelFiles = 0;    // temporary files of the stunnel tree removed
};

// Waits at most dur::TWKCtlLeftoverTermWait after SIGTERM, then sends SIGKILL and waits as long again.
TWKCtlLeftovers TWKCtlCleanUpLeftovers(const platform::codesign::Policy& policy,
                                       KEZDOpenVPN::ProcessTable& table);
