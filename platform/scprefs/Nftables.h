#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/value.hpp"

namespace platform::scprefs {

// The kernel's nftables, spoken to in the calling process. Tests replace it with a recording one.
class NftablesSession {
public:
    virtual ~NftablesSession() = default;
    // Runs an nft script (one transaction). False with the first error line on failure.
    virtual bool run(std::string_view script, std::string* why) = 0;
    // The table's listing as the items of nft's JSON form ({"nftables": [items]}); an empty array when the
    // table does not exist; none (and why) when it cannot be listed.
    virtual std::optional<Value> listTable(std::string_view family, std::string_view name, std::string* why) = 0;
};

// libnftables: a fresh context per call, so that a listing after a load reads the kernel, never a cache.
// Family and name must be nft identifiers; anything else is refused before the library sees it.
class LibNftablesSession : public NftablesSession {
public:
    bool run(std::string_view script, std::string* why) override;
    std::optional<Value> listTable(std::string_view family, std::string_view name, std::string* why) override;
};

}  // namespace platform::scprefs
