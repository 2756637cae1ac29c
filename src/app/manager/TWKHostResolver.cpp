/*
 * Looks up host names without blocking the main thread. resolve checks the name, runs getaddrinfo
 * on a concurrent queue and carries the resulting texts back to the main queue, where the answer
 * is called. current() picks between the system resolver and an override held in one unguarded
 * global.
 */
#include "app/manager/TWKHostResolver.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <memory>

#include "platform/hostname.hpp"
#include "platform/dispatch.hpp"

namespace {

TWKHostResolver* gOverride = nullptr;

std::vector<std::string> lookUp(const std::string& name) {
    std::vector<std::string> out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // With no socket type given, getaddrinfo can list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) return out;
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        if (a->ai_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
        } else if (a->ai_family == AF_INET6) {
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
        } else {
            continue;
        }
        out.emplace_back(text);
    }
    ::freeaddrinfo(list);
    return out;
}

}  // namespace

TWKHostResolver& TWKHostResolver::current() {
    static TWKSystemHostResolver system;
    return gOverride != nullptr ? *gOverride : system;
}

// Each override remembers the one before it, so nested overrides must end in reverse order of
// their creation.
TWKHostResolver::ScopedOverride::ScopedOverride(TWKHostResolver& resolver) : previous_(gOverride) { gOverride = &resolver; }

TWKHostResolver::ScopedOverride::~ScopedOverride() { gOverride = previous_; }

bool TWKSystemHostResolver::resolve(const std::string& name, Answer answer) {
    // After a false return the answer is never called, so the caller has to report the failure
    // itself.
    if (!platform::isValidHostOrIPLiteral(name)) return false;
    static const platform::dispatch::QueuePtr queue = platform::dispatch::concurrentQueue("com.dovrekzo.Tarnwick.resolver", 4);
    if (queue == nullptr) return false;
    queue->async([name, answer = std::move(answer)]() mutable {
        std::vector<std::string> addresses = lookUp(name);
        platform::dispatch::mainQueue()->async(
            [answer = std::move(answer), addresses = std::move(addresses)]() mutable { answer(std::move(addresses)); });
    });
    return true;
}
