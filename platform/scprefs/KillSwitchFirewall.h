#pragma once

#include <memory>
#include <string>

#include "platform/scprefs/Nftables.h"

namespace platform::scprefs {

// The kill switch's two nftables tables, "inet <name>" and "arp <name>": every frame that does not use
// loopback is dropped, ARP included. Both are replaced in one nftables transaction, so loading is
// idempotent and never leaves an instant without them; the tables live in the kernel and outlast the
// process.
class KillSwitchFirewall {
public:
    KillSwitchFirewall(std::shared_ptr<NftablesSession> nftables, std::string tableName);

    // The scripts loaded. The name is a fixed identifier, never outside text.
    static std::string onScript(const std::string& tableName);
    static std::string offScript(const std::string& tableName);

    // Loads the tables (on) or removes them (off), then checks; a mismatch loads once more and checks
    // again. False with the reason on failure.
    bool setOn(bool on, std::string* why);
    // Off, but a script is loaded only when a table is there.
    bool ensureOff(std::string* why);

    // Whether the loaded tables are exactly the ones onScript makes; why not otherwise.
    bool verifyOn(std::string* why);
    // Whether neither table is loaded: one listing per family.
    bool verifyOff(std::string* why);

private:
    enum class OffCheck { Off, Loaded, Unknown };
    OffCheck checkOff(std::string* why);
    bool load(const std::string& script, std::string* why);

    std::shared_ptr<NftablesSession> nftables_;
    std::string tableName_;
};

}  // namespace platform::scprefs
