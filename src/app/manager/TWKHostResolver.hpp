#pragma once

// Host-name resolution for the server editor's look-up: getaddrinfo on a worker queue, the answer (the
// addresses as text, in the order given) delivered on the main queue. Tests put a fake in its place.
#include <functional>
#include <string>
#include <vector>

class TWKHostResolver {
public:
    using Answer = std::function<void(std::vector<std::string> addresses)>;

    virtual ~TWKHostResolver() = default;

    // False when the resolution cannot be started (a name that is no host is refused). Otherwise the
    // answer runs once on the main queue; an empty list when nothing was found.
    virtual bool resolve(const std::string& name, Answer answer) = 0;

    // The resolver in force: the innermost ScopedOverride's, else the system's.
    static TWKHostResolver& current();

    // Tests, main thread: current() answers `resolver` while this lives.
    class ScopedOverride {
    public:
        explicit ScopedOverride(TWKHostResolver& resolver);
        ~ScopedOverride();
        ScopedOverride(const ScopedOverride&) = delete;
        ScopedOverride& operator=(const ScopedOverride&) = delete;

    private:
        TWKHostResolver* previous_;
    };
};

// getaddrinfo(name, AF_UNSPEC, SOCK_STREAM); IPv4 and IPv6 addresses in the order given.
class TWKSystemHostResolver : public TWKHostResolver {
public:
    bool resolve(const std::string& name, Answer answer) override;
};
