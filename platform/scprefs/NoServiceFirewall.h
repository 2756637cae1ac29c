#pragma once

#include <memory>
#include <string>

#include "platform/scprefs/ProgramRunner.h"

namespace platform::scprefs {

// The kill switch's two nftables tables, "inet <name>" and "arp <name>": every frame that does not use
// loopback is dropped, ARP included. Both are replaced in one nft transaction, so loading is idempotent
// and never leaves an instant without them; the tables live in the kernel and outlast the process.
class NoServiceFirewall {
public:
    NoServiceFirewall(std::shared_ptr<ProgramRunner> runner, std::string tableName);

    // The scripts given to `nft -f -`. The name is a fixed identifier, never outside text.
    static std::string onScript(const std::string& tableName);
    static std::string offScript(const std::string& tableName);

    // Loads the tables (on) or removes them (off), then checks; a mismatch loads once more and checks
    // again. False with the reason on failure.
    bool setOn(bool on, std::string* why);
    // Off, but nft runs only when a table is there.
    bool ensureOff(std::string* why);

    // Whether the loaded tables are exactly the ones onScript makes; why not otherwise.
    bool verifyOn(std::string* why);
    // Whether neither table is loaded.
    bool verifyOff(std::string* why);

private:
    bool load(const std::string& script, std::string* why);

    std::shared_ptr<ProgramRunner> runner_;
    std::string tableName_;
};

}  // namespace platform::scprefs
