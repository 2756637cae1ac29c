#pragma once

// tarnwick-ctl-boot: loads the kill switch's tables at boot, before networking starts, when the stored
// network settings say it is on; `--off` removes them (the way to lift a kill switch without a helper).

#include <memory>

#include "platform/scprefs/Nftables.h"
#include "platform/scprefs/ProgramRunner.h"

// With the switch loaded it also starts the helper service (systemctl start --no-block), whose
// watchdog keeps the tables in place.
// Exit status: 0 done (also: no store, or the switch off), 1 an unreadable or corrupt store or
// policy, or tables that would not load; one line on standard error says why.
int TWKCtlBootMain(int argc, const char* const* argv,
                   std::shared_ptr<platform::scprefs::NftablesSession> nftables = nullptr,
                   std::shared_ptr<platform::scprefs::ProgramRunner> runner = nullptr);
