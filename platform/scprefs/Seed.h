#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/scprefs/Applier.h"
#include "platform/uuid.hpp"
#include "platform/value.hpp"

namespace platform::scprefs {

// One network link a seeded store gets a service for.
struct Link {
    std::string device;
    std::string type;  // "Ethernet" or "IEEE80211"
};

// The links under a /sys/class/net style folder, in name order, leaving out "lo" and tun/tap
// devices (those with a "tun_flags" file). "IEEE80211" when "wireless" or "phy80211" exists.
std::vector<Link> linksFromSysfs(const std::filesystem::path& sysClassNet = "/sys/class/net");

// The fixed namespace of the store's IDs, and the UUIDv5s over "set:Automatic" and "service:<device>".
extern const UUID kIDNamespace;
UUID nameBasedUUID(const UUID& nameSpace, std::string_view name);
std::string seededSetID();
std::string seededServiceID(std::string_view device);

// The service a seeded store holds for a link (its ID is seededServiceID(link.device)).
Value seededService(const Link& link);

// The tree a store seeded from `links` holds.
Value seededTree(const std::vector<Link>& links);

enum class SeedResult { Seeded, Exists, Failed };

// Writes a seeded store (mode 0644, missing folders made 0755) only when none exists: a temporary
// file is renamed with RENAME_NOREPLACE, so a store already there is never overwritten.
SeedResult seedIfMissing(const std::filesystem::path& path, const std::vector<Link>& links,
                         ErrorPtr* error = nullptr);

// A store that cannot be parsed, or whose top level is not an object, is moved aside with
// fs::moveAside and reported once at level 8 through `log` ("Network preferences file corrupt,
// moved to <path>"); returns the new path. Nothing happens to a missing or sound store.
std::optional<std::filesystem::path> moveAsideIfCorrupt(const std::filesystem::path& path, const LogFunction& log,
                                                        ErrorPtr* error = nullptr);

}  // namespace platform::scprefs
