#pragma once

// Which DNS servers a connection sets: two user choices per kind of connection, each expanded into an
// address list (own servers nearest first, a fixed public resolver set, or the user's own list), merged
// by alternating between them. Every list is one the helper's "set-dns" accepts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/TWKProxyServer.hpp"

// The value of each DNS choice default.
enum TWKDNSChoice : int32_t {
    TWKDNSChoiceNone = 1,
    TWKDNSChoiceTarnwick = 2,
    TWKDNSChoiceCloudflare = 3,
    TWKDNSChoiceGoogle = 4,
    TWKDNSChoiceOpenDNS = 5,
    TWKDNSChoiceLevel3 = 6,
    TWKDNSChoiceCustom = 10,
};

class TWKDNSArrayMaker {
public:
    // The list for a connection to the service (null: direct, which gives an empty list).
    static std::vector<std::string> DNSServersForConnectionToProxyService(const TWKProxyServicePtr& service);
    // The merged list of two choices. The connected server (or, without one, the stored device
    // position) is the reference point of the own servers' order and is itself left out.
    static std::vector<std::string> DNSServersForPrimary(int32_t primary, int32_t secondary,
                                                         const TWKProxyServerPtr& connectedServer,
                                                         const std::optional<std::string>& custom);
};
