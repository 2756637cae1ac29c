#pragma once

// `tarnwick-ctl --uninstall --label com.dovrekzo.tarnwick-ctl`, run as root through pkexec: takes back
// what the install mode put on the machine. Stops and disables the helper's socket and service; when
// the boot unit is installed, lifts the kill switch with `tarnwick-ctl-boot --off` and disables it, so
// no kill-switch table is left blocking the machine; removes the unit files from the unit folder and
// reloads systemd; removes the calling user (PKEXEC_UID) and <prefix>/bin/tarnwick from the policy's
// "clients" (every other entry and the file stay); removes the helper's state, log and run folders.
// The group stays: other users may belong to it.
//
// The same checks as the install mode (root, label, PKEXEC_UID, the program's own place and safety)
// and the same exit statuses; everything is read and checked before anything changes. A build with the
// tests also takes `--root DIR` (every path under DIR, the policy too unless `--config FILE` names it;
// no systemctl and no boot program).

#include <filesystem>
#include <string>
#include <vector>

#include "tarnwick-ctl/TWKCtlInstall.h"

struct TWKCtlUninstallContext : TWKCtlInstallContext {
    // The helper's folders, outside --root (the process context: /var/lib/tarnwick, /var/log/tarnwick
    // and /run/tarnwick-ctl under the system root). An empty path is left alone.
    std::filesystem::path stateDir;
    std::filesystem::path logDir;
    std::filesystem::path runDir;
};

// The context of this process.
TWKCtlUninstallContext TWKCtlUninstallProcessContext();

// arguments: everything after the program name, starting with "--uninstall".
int TWKCtlUninstall(const std::vector<std::string>& arguments, const TWKCtlUninstallContext& context);

// main(): true when the helper was started in the uninstall mode.
bool TWKCtlIsUninstallMode(int argc, const char* const* argv);
int TWKCtlUninstallMain(int argc, const char* const* argv);
