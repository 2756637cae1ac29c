#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::xpc {

// Who is at the other end of an accepted connection, taken at accept time.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    std::vector<gid_t> groups;                        // supplementary groups (SO_PEERGROUPS)
    std::optional<std::filesystem::path> executable;  // /proc/<pid>/exe, none when it could not be read safely
    std::optional<uid_t> executableOwner;             // owner and mode of the executable file
    std::optional<mode_t> executableMode;
    // Non-empty when a step of taking the identity failed (the process may have ended, or its pid
    // may name another process now); such a peer must be refused whatever the other fields hold.
    std::string failure;
};

}  // namespace platform::xpc
