#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::scprefs {

// One DNS domain of a link: a search domain, or a routing-only one ("~name"; "." for all names).
struct ResolvedDomain {
    std::string name;
    bool routingOnly = false;
    bool operator==(const ResolvedDomain&) const = default;
};

// What systemd-resolved holds for one link: its DNS servers (canonical address texts), its domains and
// whether it is a default route for names no domain matches.
struct ResolvedLinkSettings {
    std::vector<std::string> servers;
    std::vector<ResolvedDomain> domains;
    bool defaultRoute = false;
    bool operator==(const ResolvedLinkSettings&) const = default;
};

// One connection to org.freedesktop.resolve1, closed when it ends. Every call is false (or none) with
// the reason, the D-Bus error's name and message for an error reply, on failure. Links are given by
// their interface index.
class ResolvedConnection {
public:
    virtual ~ResolvedConnection() = default;
    // Whether org.freedesktop.resolve1 has an owner on this bus.
    virtual bool serviceRuns() = 0;
    virtual std::optional<ResolvedLinkSettings> linkSettings(int ifindex, std::string* why) = 0;
    virtual bool setDNS(int ifindex, const std::vector<std::string>& servers, std::string* why) = 0;
    virtual bool setDomains(int ifindex, const std::vector<ResolvedDomain>& domains, std::string* why) = 0;
    virtual bool setDefaultRoute(int ifindex, bool on, std::string* why) = 0;
    virtual bool revert(int ifindex, std::string* why) = 0;
};

// Opens connections; tests replace it with a recording one.
class ResolvedBus {
public:
    virtual ~ResolvedBus() = default;
    // None (with the reason) when the bus cannot be reached.
    virtual std::unique_ptr<ResolvedConnection> connect(std::string* why) = 0;
};

// sd-bus: the system bus, or the bus at `address` when one is given (tests run a private one).
class SdBusResolved : public ResolvedBus {
public:
    explicit SdBusResolved(std::string address = "") : address_(std::move(address)) {}
    std::unique_ptr<ResolvedConnection> connect(std::string* why) override;

private:
    std::string address_;
};

}  // namespace platform::scprefs
