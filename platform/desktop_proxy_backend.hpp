#pragma once

// What the desktop backends share with the applier; not for use outside platform/desktop_proxy*, their
// tests and the fuzz target of the restore record.
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/desktop_proxy.hpp"

namespace platform::desktop_proxy_detail {

// One desktop's settings store. The applier keeps the restore record; a backend reads, writes and
// puts back the values of the keys a dictionary touches.
class Backend {
public:
    virtual ~Backend() = default;
    // "gnome" or "kde": the record names the backend that made it.
    virtual std::string_view name() const = 0;
    virtual std::string describe() const = 0;
    // The current values of every key that writing `settings` touches, as the backend's own JSON.
    // `recorded` is the part of the record saved earlier (an object, possibly empty): what it already
    // holds is kept, and only the keys it lacks are added.
    virtual std::optional<Value> snapshot(const DesktopProxySettings& settings, const Value& recorded,
                                          ErrorPtr* error) = 0;
    virtual bool write(const DesktopProxySettings& settings, ErrorPtr* error) = 0;
    // Writes a snapshot back exactly.
    virtual bool putBack(const Value& snapshot, ErrorPtr* error) = 0;
};

std::unique_ptr<Backend> makeGnomeBackend();
std::unique_ptr<Backend> makeKdeBackend();
std::unique_ptr<DesktopProxy> makeNoneDesktopProxy();

ErrorPtr makeDesktopProxyError(DesktopProxyErrorCode code, std::string description);
bool fail(ErrorPtr* error, DesktopProxyErrorCode code, std::string description);

// Restores the record on disk with the backend that made it; true without a record.
bool restoreRecord(ErrorPtr* error);
// What restoreRecord does once it has read the record file at `path` (desktopProxyRestoreFile()):
// these are its bytes. A damaged record is moved aside, a record put back is removed.
bool restoreRecordBytes(std::span<const uint8_t> bytes, const std::filesystem::path& path, ErrorPtr* error);

}  // namespace platform::desktop_proxy_detail
