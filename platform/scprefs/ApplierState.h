#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/value.hpp"

namespace platform::scprefs {

// The Linux applier's record of what it must put back: written (root, 0600, atomically, with fsync of
// the file and its folder) before the machine is changed, so that a crash leaves an undo that is
// harmless.
//
// {"resolverFile": {"kind": "file"|"link"|"absent", "target": link text, "mode": file mode,
//                   "nameservers": [...], "search": [...], "options": [...]},
//  "resolved": {"<device>": {"servers": [address, ...], "domains": [{"name": N, "routingOnly": bool}, ...],
//                            "defaultRoute": bool}},
//  "ipv6": {"<device>": {"sysctls": {"disable_ipv6": "0", "accept_ra": "1", "autoconf": "1"},
//                        "addedAddresses": ["A/P", ...],
//                        "addedRoutes": [{"gateway": G, "device": D, "metric": M}, ...],
//                        "removedAddresses": [{"address": A, "prefixLength": P, "flags": [...]}, ...]}}}
class ApplierState {
public:
    ApplierState() = default;
    explicit ApplierState(std::filesystem::path file) : file_(std::move(file)) {}

    // Reads the record; a missing file is an empty record. A record that does not parse is kept aside
    // and reported through *problem, and an empty record is used.
    bool load(std::string* problem = nullptr);
    // Writes the record; a record equal to what was last read or written leaves the file alone.
    bool save(ErrorPtr* error = nullptr);

    Value& tree() { return tree_; }
    const Value& tree() const { return tree_; }
    // The object under key (made when missing).
    Value& section(const std::string& key);
    // The object under section/name, or null.
    Value* entry(const std::string& key, const std::string& name);
    void erase(const std::string& key, const std::string& name);
    bool empty() const;
    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
    Value tree_ = Value::object();
    // The text of the record on disk as last read or written; none when unknown.
    std::optional<std::string> onDisk_;
};

}  // namespace platform::scprefs
