/*
 * Builds five in-memory servers through one helper and hands those same objects to the shared
 * collection on request. Destroying the fixture does not empty the collection, so a caller pairs
 * fillStore with emptyStore.
 */
#include "ConsoleFixtureServers.hpp"

#include "core/TWKProxyCollection.hpp"
#include "core/TWKProxyService.hpp"
#include "core/TWKTypes.hpp"

namespace twk::test {

namespace {

// The IPv6 bits do not limit the services: a server made with 0 still gets all three.
TWKProxyServerPtr make(int32_t kind, const char* name, std::optional<std::string> icc, int32_t ipv6Bits,
                       double order) {
    auto server = std::make_shared<TWKProxyServer>();
    server->setProxyType(kind);
    server->setShortName(std::string(name));
    server->setDisplayName(std::string(name));
    server->setHostname(std::string("fixture.invalid"));
    server->setICC(std::move(icc));
    server->setIPv6Support(ipv6Bits);
    server->setOrder(order);
    for (uint32_t type : {TWKServiceTypeHTTPProxy, TWKServiceTypeSOCKS, TWKServiceTypeOpenVPN}) {
        // A service made without a parent: addService gives it this server.
        server->addService(TWKProxyService::classForProxyServiceType(type)());
    }
    return server;
}

}  // namespace

// Order values restart for each kind, 1 to 3 and then 1 to 2, so they are unique only within a
// kind.
ConsoleFixtureServers::ConsoleFixtureServers()
    : de1(make(TWKProxyTypeTarnwick, "DE-1", "de", TWKIPv6SupportOpenVPN, 1)),
      down(make(TWKProxyTypeTarnwick, "FR-DOWN", "fr", 0, 2)),
      ipv6(make(TWKProxyTypeTarnwick, "US-IPv6", "us", TWKIPv6SupportSOCKS, 3)),
      ampersand(make(TWKProxyTypeUser, "Trinidad & Tobago", "tt", TWKIPv6SupportHTTPProxy, 1)),
      home(make(TWKProxyTypeUser, "Home", std::nullopt, 0, 2)) {
    // The helper takes no status, so it is set once the server exists.
    down->setProxyStatus(1);
}

void ConsoleFixtureServers::fillStore() const {
    for (const TWKProxyServerPtr& server : all()) TWKProxyCollection::sharedProxyCollection().addProxy(server, false);
}

// The members keep their own shared pointers, so the servers outlive removal and fillStore can add
// them again.
void ConsoleFixtureServers::emptyStore() const {
    for (const TWKProxyServerPtr& server : all()) TWKProxyCollection::sharedProxyCollection().removeProxy(server);
}

}  // namespace twk::test
