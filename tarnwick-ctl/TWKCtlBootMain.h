#pragma once

// tarnwick-ctl-boot: loads the kill switch's tables at boot, before networking starts, when the stored
// network settings say it is on; `--off` removes them (the way to lift a kill switch without a helper).

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/scprefs/Nftables.h"

// Starts a systemd unit without waiting for it; false with the reason.
using TWKCtlUnitStarter = std::function<bool(std::string_view unit, std::string* why)>;
// The real one: `systemctl start --no-block <unit>` (the program checked like every program the helper
// starts, an environment of PATH and LC_ALL=C only, killed after LinuxApplierProgramTimeout). systemctl
// reaches systemd over its private socket, which is there before the system bus at boot.
bool TWKCtlStartUnit(std::string_view unit, std::string* why);

// With the switch loaded it also starts the helper service, whose watchdog keeps the tables in place.
// Exit status: 0 done (also: no store, or the switch off), 1 an unreadable or corrupt store or
// policy, or tables that would not load; one line on standard error says why.
int TWKCtlBootMain(int argc, const char* const* argv,
                   std::shared_ptr<platform::scprefs::NftablesSession> nftables = nullptr,
                   TWKCtlUnitStarter startUnit = nullptr);
