#pragma once

// Where the public-IP pane learns the addresses the internet sees. Handlers may run on any thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "quarvel/QVIPAddress.hpp"

class KEZReachability;

class TWKPublicIPSource {
public:
    // "got-ip" once per attempt when its first address arrives; other texts for failures.
    using ProgressCB = std::function<void(const std::string& text)>;
    // The look-up's error (unused by the pane), its IPv4 and its IPv6 address.
    using ResultCB =
        std::function<void(platform::ErrorPtr, std::optional<QVIPAddress>, std::optional<QVIPAddress>)>;

    virtual ~TWKPublicIPSource() = default;

    // Returns at once; an empty progress handler gets no reports. The result comes once.
    virtual void checkIPsWithRetry(bool retry, ProgressCB progressCB, ResultCB resultCB) = 0;
    // The addresses of the last finished attempt.
    virtual std::optional<QVIPAddress> ipv4Address() const = 0;
    virtual std::optional<QVIPAddress> ipv6Address() const = 0;

    // Over one reachability object.
    static std::shared_ptr<TWKPublicIPSource> overReachability(std::shared_ptr<KEZReachability> reachability);
    // Over KEZReachability::sharedReachability(), made at the first check. When it cannot be made, a
    // check answers at once with an error and no address.
    static std::shared_ptr<TWKPublicIPSource> overSharedReachability();
};
