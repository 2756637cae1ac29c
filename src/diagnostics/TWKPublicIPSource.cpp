/*
 * Provides public-IP look-ups by forwarding them to a KEZReachability object, which is obtained
 * through a stored function at each call. The two factories differ only in that function: one
 * returns a fixed object, the other asks for the shared one every time.
 */
#include "diagnostics/TWKPublicIPSource.hpp"

#include <utility>

#include "core/KEZReachability.hpp"

namespace {

class ReachabilitySource final : public TWKPublicIPSource {
public:
    explicit ReachabilitySource(std::function<std::shared_ptr<KEZReachability>()> reachability)
        : reachability_(std::move(reachability)) {}

    // Without a reachability object the result callback, if set, gets an error and no addresses
    // before this method returns; progressCB is then never called.
    void checkIPsWithRetry(bool retry, ProgressCB progressCB, ResultCB resultCB) override {
        std::shared_ptr<KEZReachability> reachability = reachability_();
        if (reachability == nullptr) {
            if (resultCB) {
                resultCB(platform::makeError("TWKPublicIPSource", 1, std::string("The public-IP look-up is not available")), std::nullopt,
                         std::nullopt);
            }
            return;
        }
        reachability->checkIPsWithRetry(retry, std::move(progressCB), std::move(resultCB));
    }
    // The local pointer keeps the object alive during the call.
    std::optional<QVIPAddress> ipv4Address() const override {
        std::shared_ptr<KEZReachability> reachability = reachability_();
        return reachability ? reachability->ipv4Address() : std::nullopt;
    }
    std::optional<QVIPAddress> ipv6Address() const override {
        std::shared_ptr<KEZReachability> reachability = reachability_();
        return reachability ? reachability->ipv6Address() : std::nullopt;
    }

private:
    std::function<std::shared_ptr<KEZReachability>()> reachability_;
};

}  // namespace

// The source shares ownership of the object. Null is accepted and leads to the error and empty
// addresses above.
std::shared_ptr<TWKPublicIPSource> TWKPublicIPSource::overReachability(std::shared_ptr<KEZReachability> reachability) {
    return std::make_shared<ReachabilitySource>([reachability = std::move(reachability)] { return reachability; });
}

std::shared_ptr<TWKPublicIPSource> TWKPublicIPSource::overSharedReachability() {
    return std::make_shared<ReachabilitySource>([] { return KEZReachability::sharedReachability(); });
}
