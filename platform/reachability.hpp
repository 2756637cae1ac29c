#pragma once

// Network reachability of an address or host name, read from the kernel's routing tables over
// rtnetlink and watched through its route, address and link events.

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch.hpp"

namespace platform::reachability {

inline constexpr uint32_t kTransientConnection = 1;
inline constexpr uint32_t kReachable = 2;
inline constexpr uint32_t kConnectionRequired = 4;
inline constexpr uint32_t kConnectionOnTraffic = 8;
inline constexpr uint32_t kInterventionRequired = 0x10;
inline constexpr uint32_t kConnectionOnDemand = 0x20;
inline constexpr uint32_t kIsLocalAddress = 0x10000;
inline constexpr uint32_t kIsDirect = 0x20000;

// The all-zero IPv4 address means "any default route in the main table"; any other address is
// looked up like `ip route get`; a name is resolved at every evaluation.
class Target {
public:
    virtual ~Target() = default;

    // Null for an address family other than AF_INET and AF_INET6.
    static std::shared_ptr<Target> withAddress(const sockaddr_storage& address);
    // A DNS name or IP literal; null when empty.
    static std::shared_ptr<Target> withName(std::string host);

    virtual void setCallback(std::function<void(uint32_t flags)> callback);
    // Attaches (monitoring starts; one callback follows with the current flags) or, with null,
    // detaches: then returns only after a callback running on another thread has ended, and no
    // callback starts afterwards.
    virtual bool setQueue(dispatch::QueuePtr queue);
    // Evaluates now; empty when the kernel cannot be asked.
    virtual std::optional<uint32_t> flags();

protected:
    Target() = default;
};

}  // namespace platform::reachability
