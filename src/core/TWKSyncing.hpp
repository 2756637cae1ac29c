#pragma once

// The stores that are kept on disk and exchanged with the maker's service.
#include <functional>
#include <optional>
#include <string>

#include "platform/error.hpp"

class TWKSyncing {
public:
    // Called with an error, or null on success.
    using Callback = std::function<void(platform::ErrorPtr error)>;

    virtual ~TWKSyncing() = default;

    virtual bool loadFromDiskRetErr(platform::ErrorPtr* retErr = nullptr) = 0;
    virtual bool writeToDiskRetErr(platform::ErrorPtr* retErr = nullptr) = 0;
    virtual void loadFromServerWithRegcode(const std::optional<std::string>& regcode, Callback cb) = 0;
    virtual bool busySyncing() const = 0;
    // Optional.
    virtual void writeToServerWithRegcode(const std::optional<std::string>& regcode, Callback cb) {
        (void)regcode;
        (void)cb;
    }
};
