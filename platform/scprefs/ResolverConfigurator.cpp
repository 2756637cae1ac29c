/*
 * Puts DNS overrides into effect either through systemd-resolved, link by link, or by generating
 * the resolver file. Where the resolver file's links lead and whether the service runs decide
 * which; the way not chosen first gives back what it had changed. Both store the prior settings in
 * the applier state and persist them before the first change, and later applies reuse that record.
 * Undoing works from the record and erases it once the old settings are back, so a failed write
 * leaves it for the next apply. Failures are collected and joined into one reason.
 */
#include "platform/scprefs/ResolverConfigurator.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <system_error>

#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/scprefs/NetworkDevices.h"
#include "platform/unique_fd.hpp"

namespace platform::scprefs {

namespace fsys = std::filesystem;

namespace {

constexpr size_t kMaxNameservers = 3;
constexpr const char* kResolvedFiles[] = {"/run/systemd/resolve/stub-resolv.conf", "/run/systemd/resolve/resolv.conf",
                                          "/usr/lib/systemd/resolv.conf"};

// Reads errno, so it has to come before any other call that can change it.
std::string errnoText(const std::string& context) { return context + ": " + std::strerror(errno); }

// The lines of a resolver file the generated one carries over.
Value priorLines(const std::string& text) {
    Value lines = {{"nameservers", Value::array()}, {"search", Value::array()}, {"options", Value::array()}};
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The keyword must start the line and be followed by a space or tab: "nameserver x" has
        // its space at index 10 and is kept whole, while "nameservers x" or an indented line is
        // dropped. The size test keeps the index inside the line.
        if (line.starts_with("nameserver") && line.size() > 10 && (line[10] == ' ' || line[10] == '\t')) {
            lines["nameservers"].push_back(line);
        } else if (line.starts_with("search") && line.size() > 6 && (line[6] == ' ' || line[6] == '\t')) {
            lines["search"].push_back(line);
        } else if (line.starts_with("options") && line.size() > 7 && (line[7] == ' ' || line[7] == '\t')) {
            lines["options"].push_back(line);
        }
    }
    return lines;
}

std::optional<std::string> readText(const fsys::path& path) {
    auto bytes = fs::readFile(path);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// A link as the last component gives none, because of O_NOFOLLOW, and restoreFile then takes the
// file as not ours. One read of at most 256 bytes is made; without a newline in it the whole piece
// is returned, and an empty file gives an empty line, not none.
std::optional<std::string> firstLineOf(const fsys::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::nullopt;
    char buffer[256];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    std::string text(buffer, static_cast<size_t>(n));
    return text.substr(0, text.find('\n'));
}

bool isMountRoot(const fsys::path& path) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0) return false;
    // The mask tells whether the kernel reports this attribute at all. Where it does not, the
    // answer is false, and a mount point shows up later as EBUSY from rename.
    return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// The final target of a resolver file that is a symbolic link, when it is a regular root-owned file
// under the run folder (NetworkManager's or resolvconf's file, without systemd-resolved): the file to
// write in place when the link itself cannot be replaced.
std::optional<fsys::path> runTargetOf(const fsys::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    std::error_code ec;
    const fsys::path target = fsys::canonical(path, ec);
    if (ec) return std::nullopt;
    const fsys::path run = fsys::weakly_canonical(platform::paths::systemRoot() / "run", ec);
    if (ec) return std::nullopt;
    // With run as /run, the target /run/x/resolv.conf becomes "x/resolv.conf" and passes, while
    // /etc/resolv.conf becomes "../etc/resolv.conf" and is refused. Links are resolved on both
    // sides beforehand, so looking at the first component is enough.
    const fsys::path relative = target.lexically_relative(run);
    if (relative.empty() || *relative.begin() == ".." || relative == ".") return std::nullopt;
    if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) return std::nullopt;
    return target;
}

// Writes a regular file in place: no temporary file, the same inode (a mount point, or a link's
// target in a folder the sandbox leaves writable).
bool writeInPlace(const fsys::path& file, const std::string& content, mode_t mode, std::string* why) {
    // Opened without O_TRUNC, since the file must not be emptied before fstat has shown that it is
    // a regular one.
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    // Assignment binds tighter than the comma, so this sets the reason and returns false. It needs
    // why to be non-null.
    if (!fd) return *why = errnoText("open " + file.string()), false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return *why = file.string() + " is not a regular file", false;
    if (::ftruncate(fd.get(), 0) != 0) return *why = errnoText("ftruncate " + file.string()), false;
    if (!fs::writeAll(fd.get(), content)) return *why = errnoText("write " + file.string()), false;
    ::fchmod(fd.get(), mode);
    if (::fsync(fd.get()) != 0) return *why = errnoText("fsync " + file.string()), false;
    return true;
}

// Reads a regular file back without following a link at its last component.
bool readsBack(const fsys::path& file, const std::string& content) {
    UniqueFd check(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::optional<std::string> back = check ? readText(file) : std::nullopt;
    return back && *back == content;
}

// Syncing the folder makes a rename or removal in it last through a crash. A failure here is
// ignored.
void syncFolder(const fsys::path& folder) {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
}

bool hasResolvedRecord(ApplierState& state) {
    const Value* section = json::find(state.tree(), "resolved");
    return section != nullptr && section->is_object() && !section->empty();
}

}  // namespace

ResolverConfigurator::ResolverConfigurator(Config config) : config_(std::move(config)) {
    if (!config_.rename) config_.rename = [](const char* from, const char* to) { return ::rename(from, to); };
}

// Follows the links one by one instead of resolving them at once, so that a path in the middle of
// the chain can match, and also one that does not exist. At most eight links are followed before
// the last comparison, so a loop of links ends with false.
bool ResolverConfigurator::pointsAtResolved(const fsys::path& resolverFile) {
    fsys::path current = resolverFile;
    for (int hop = 0; hop <= 8; ++hop) {
        for (const char* target : kResolvedFiles) {
            if (current.lexically_normal() == fsys::path(target)) return true;
        }
        std::error_code ec;
        if (!fsys::is_symlink(fsys::symlink_status(current, ec))) return false;
        fsys::path next = fsys::read_symlink(current, ec);
        if (ec) return false;
        // A relative target counts from the link's folder: ../run/systemd/resolve/resolv.conf in
        // /etc gives /etc/../run/systemd/resolve/resolv.conf, which lexically_normal turns into
        // /run/systemd/resolve/resolv.conf.
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return false;
}

ResolverConfigurator::Backend ResolverConfigurator::chooseBackend() const {
    return chooseBackend(nullptr);
}

// The local checks come first, so no bus is opened when the file does not lead to resolved. The
// connection that showed the service running is handed over through kept for apply to go on with;
// when kept is null it is closed on return.
ResolverConfigurator::Backend ResolverConfigurator::chooseBackend(std::unique_ptr<ResolvedConnection>* kept) const {
    if (!config_.sharesInitNetworkNamespace || !pointsAtResolved(config_.resolverFile) || !config_.resolved) {
        return Backend::File;
    }
    std::string why;
    std::unique_ptr<ResolvedConnection> bus = config_.resolved->connect(&why);
    if (!bus || !bus->serviceRuns()) return Backend::File;
    if (kept != nullptr) *kept = std::move(bus);
    return Backend::Resolved;
}

bool ResolverConfigurator::apply(const std::vector<DNSOverride>& overrides, ApplierState& state,
                                 const std::function<bool()>& persist, std::string* why) {
    std::vector<std::string> failures;
    // One connection for the whole apply, closed at its end.
    std::unique_ptr<ResolvedConnection> bus;
    const Backend backend = chooseBackend(&bus);
    const std::vector<DNSOverride> none;
    // The backend not in use keeps no override.
    if (backend == Backend::Resolved) {
        restoreFile(state, persist, failures);
        applyResolved(overrides, state, persist, failures, bus.get());
    } else {
        if (hasResolvedRecord(state)) {
            std::string ignored;
            // bus may stay null. applyResolved copes with that: records of links that are gone are
            // erased, the others are reported and stay.
            if (config_.resolved) bus = config_.resolved->connect(&ignored);
            applyResolved(none, state, persist, failures, bus.get());
        }
        applyFile(overrides, state, persist, failures);
    }
    if (failures.empty()) return true;
    if (why != nullptr) {
        *why = failures.front();
        for (size_t i = 1; i < failures.size(); ++i) *why += "; " + failures[i];
    }
    return false;
}

// The text depends on nothing but the overrides, the record and the configured copy path, so
// applyFile can compare it with the current file to see whether a write is needed. It starts with
// kHeaderStart, by which restoreFile later tells our file from another manager's.
std::string ResolverConfigurator::generatedFile(const std::vector<DNSOverride>& overrides, const Value& record) const {
    std::string text = std::string(kHeaderStart) + " The file it replaced is kept in " +
                       config_.resolverCopy.string() + ".\n";
    std::vector<std::string> servers, domains;
    for (const DNSOverride& o : overrides) {
        for (const std::string& s : o.servers) {
            // The first three distinct servers over all overrides are kept, in order: A, B from
            // one and B, C, D from the next give A, B, C. Domains are made unique the same way,
            // without a limit.
            if (servers.size() < kMaxNameservers && std::find(servers.begin(), servers.end(), s) == servers.end()) {
                servers.push_back(s);
            }
        }
        for (const std::string& d : o.domains) {
            if (std::find(domains.begin(), domains.end(), d) == domains.end()) domains.push_back(d);
        }
    }
    auto recorded = [&](const char* key) {
        std::vector<std::string> lines;
        if (const Value* list = json::find(record, key); list != nullptr && list->is_array()) {
            for (const Value& line : *list) {
                // A recorded text with a newline would turn into several lines of the file, so it
                // is left out.
                if (auto s = json::asString(line); s && s->find('\n') == std::string::npos) lines.push_back(*s);
            }
        }
        return lines;
    };
    // Servers and domains fall back separately: overrides with domains alone keep the recorded
    // nameserver lines and replace the search lines. Options cannot be overridden and are carried
    // over.
    if (servers.empty()) {
        for (const std::string& line : recorded("nameservers")) text += line + "\n";
    } else {
        for (const std::string& s : servers) text += "nameserver " + s + "\n";
    }
    if (domains.empty()) {
        for (const std::string& line : recorded("search")) text += line + "\n";
    } else {
        text += "search";
        for (const std::string& d : domains) text += " " + d;
        text += "\n";
    }
    for (const std::string& line : recorded("options")) text += line + "\n";
    return text;
}

// Replaces the resolver file through a synced temporary file and a rename, so that readers see
// either the old or the new content whole. A mount point cannot be renamed over and is written in
// place; a link that cannot be replaced is written through to its target. The result is read back
// before success is reported. beforeWriteThroughLink runs just before the target changes and can
// stop the write. why must not be null.
bool ResolverConfigurator::writeResolverFile(const std::string& content, mode_t mode, std::string* why,
                                             const std::function<bool(const fsys::path&)>& beforeWriteThroughLink) {
    const fsys::path& path = config_.resolverFile;
    fsys::path folder = path.parent_path();
    auto inPlace = [&]() { return writeInPlace(path, content, mode, why); };
    // A link that cannot be replaced (a read-only /etc under the helper's sandbox, a bind mount):
    // its target under the run folder is written in place, and the link stays.
    auto throughLink = [&](int error) {
        if (error != EROFS && error != EBUSY && error != EXDEV) return false;
        const std::optional<fsys::path> target = runTargetOf(path);
        if (!target) return false;
        if (beforeWriteThroughLink && !beforeWriteThroughLink(*target)) return *why = "applier record not written", false;
        if (!writeInPlace(*target, content, mode, why)) return false;
        if (!readsBack(*target, content)) return *why = "resolver file " + target->string() + " reads back differently", false;
        return true;
    };
    bool written = false;
    if (isMountRoot(path)) {
        written = inPlace();
    } else {
        std::string temp = (folder / ("." + path.filename().string() + ".tarnwick-XXXXXX")).string();
        UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
        if (!fd) {
            const int error = errno;
            *why = errnoText("mkostemp in " + folder.string());
            return throughLink(error);
        }
        auto fail = [&](const std::string& context) {
            *why = errnoText(context);
            ::unlink(temp.c_str());
            return false;
        };
        // mkostemp creates the file with mode 0600, which other users could not read, so the mode
        // is set before the file gets its final name.
        if (::fchmod(fd.get(), mode) != 0) return fail("fchmod");
        if (!fs::writeAll(fd.get(), content)) return fail("write");
        if (::fsync(fd.get()) != 0) return fail("fsync");
        fd.reset();
        if (config_.rename(temp.c_str(), path.c_str()) != 0) {
            const int error = errno;
            if (error != EBUSY && error != EROFS && error != EXDEV) return fail("rename over " + path.string());
            ::unlink(temp.c_str());
            // The link case goes first, because inPlace opens with O_NOFOLLOW and would refuse a
            // link. Without such a target, EBUSY is taken for a mount point that isMountRoot did
            // not report, and the file is written in place.
            if (runTargetOf(path)) return throughLink(error);
            if (error != EBUSY) {
                // unlink may have changed errno, and fail builds its text from it.
                errno = error;
                return fail("rename over " + path.string());
            }
            written = inPlace();
        } else {
            syncFolder(folder);
            written = true;
        }
    }
    if (!written) return false;
    if (!readsBack(path, content)) return *why = "resolver file " + path.string() + " reads back differently", false;
    return true;
}

bool ResolverConfigurator::applyFile(const std::vector<DNSOverride>& overrides, ApplierState& state,
                                     const std::function<bool()>& persist, std::vector<std::string>& failures) {
    bool any = std::any_of(overrides.begin(), overrides.end(), [](const DNSOverride& o) { return !o.empty(); });
    if (!any) return restoreFile(state, persist, failures);

    const fsys::path& path = config_.resolverFile;
    // An existing record is kept as it is: by now the file may be our own, and recording it again
    // would lose the original.
    Value* record = state.tree().contains("resolverFile") && state.tree()["resolverFile"].is_object()
                        ? &state.tree()["resolverFile"]
                        : nullptr;
    if (record == nullptr) {
        // Record what the file is before the first change.
        Value entry = Value::object();
        struct stat st {};
        std::string text;
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) return failures.push_back(errnoText("lstat " + path.string())), false;
            entry["kind"] = "absent";
        } else if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            fsys::path target = fsys::read_symlink(path, ec);
            if (ec) return failures.push_back("readlink " + path.string() + ": " + ec.message()), false;
            entry["kind"] = "link";
            entry["target"] = target.string();
            // The link's own target text is what gets recorded, so that the same link can be made
            // again. The content behind it is read just for the lines to carry over; a dangling
            // link gives none.
            text = readText(path).value_or("");
        } else if (S_ISREG(st.st_mode)) {
            auto bytes = readText(path);
            if (!bytes) return failures.push_back("cannot read " + path.string()), false;
            ErrorPtr error;
            // The bytes are kept before a record refers to them. The copy gets mode 0644 whatever
            // the file had; the file's own mode goes into the record as a number, 0640 as 416.
            if (!fs::writeFileAtomically(config_.resolverCopy, *bytes, 0644, &error)) {
                return failures.push_back("cannot keep " + path.string() + ": " +
                                          (error ? error->localizedDescription() : "")),
                       false;
            }
            entry["kind"] = "file";
            entry["mode"] = static_cast<int>(st.st_mode & 07777);
            text = *bytes;
        } else {
            return failures.push_back(path.string() + " is neither a file nor a symbolic link"), false;
        }
        Value lines = priorLines(text);
        for (const auto& [key, value] : lines.items()) entry[key] = value;
        state.tree()["resolverFile"] = std::move(entry);
        // The record has to be persisted before the resolver file changes, or a crash in between
        // would leave a generated file with nothing to restore it from.
        if (!persist()) return failures.push_back("applier record not written"), false;
        record = &state.tree()["resolverFile"];
    }
    const std::string content = generatedFile(overrides, *record);
    if (auto current = readText(path); current && *current == content) {
        struct stat st {};
        // readText may have followed a link, so equal text can come from its target. The write is
        // skipped only when path itself is a regular file.
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    }
    // Written through a kept link: the target's bytes and mode are recorded first.
    auto recordTarget = [&](const fsys::path& target) {
        Value& entry = state.tree()["resolverFile"];
        if (json::asString(entry, "kind").value_or("") != "link") return false;
        if (entry.contains("targetMode")) return true;
        struct stat st {};
        auto bytes = readText(target);
        if (!bytes || ::stat(target.c_str(), &st) != 0) return false;
        // A target that starts with our header holds generated text, which must not replace the
        // saved original.
        if (!bytes->starts_with(kHeaderStart)) {
            if (!fs::writeFileAtomically(config_.resolverCopy, *bytes, 0644, nullptr)) return false;
        }
        entry["targetMode"] = static_cast<int>(st.st_mode & 07777);
        return persist();
    };
    std::string why;
    if (!writeResolverFile(content, 0644, &why, recordTarget)) return failures.push_back(why), false;
    return true;
}

// Puts back what applyFile recorded, but only while the file still starts with our header;
// otherwise just the record and the copy are dropped. A failed write keeps both, so that the next
// call can try again, while a missing copy drops the record, since trying again could not bring it
// back.
bool ResolverConfigurator::restoreFile(ApplierState& state, const std::function<bool()>& persist,
                                       std::vector<std::string>& failures) {
    if (!state.tree().contains("resolverFile")) return true;
    const Value record = state.tree()["resolverFile"];
    const fsys::path& path = config_.resolverFile;
    auto drop = [&]() {
        std::error_code ec;
        fsys::remove(config_.resolverCopy, ec);
        state.tree().erase("resolverFile");
        if (!persist()) return failures.push_back("applier record not written"), false;
        return true;
    };
    const std::string kind = json::asString(record, "kind").value_or("");
    std::string why;
    // The link was kept and its target written in place: the recorded bytes go back into the target,
    // only while it still holds our file.
    if (kind == "link" && record.contains("targetMode")) {
        // When path is no longer a link into the run folder, the checks on path itself below
        // decide instead.
        if (const std::optional<fsys::path> target = runTargetOf(path)) {
            auto first = firstLineOf(*target);
            if (!first || !first->starts_with(kHeaderStart)) return drop();  // another manager's file stays
            auto bytes = readText(config_.resolverCopy);
            if (!bytes) {
                failures.push_back("saved resolver file " + config_.resolverCopy.string() + " missing");
                drop();
                return false;
            }
            const mode_t mode = static_cast<mode_t>(json::asInt(record, "targetMode").value_or(0644) & 07777);
            if (!writeInPlace(*target, *bytes, mode, &why)) return failures.push_back(why), false;
            if (!readsBack(*target, *bytes)) {
                return failures.push_back("resolver file " + target->string() + " reads back differently"), false;
            }
            return drop();
        }
    }
    auto first = firstLineOf(path);
    if (!first || !first->starts_with(kHeaderStart)) return drop();  // another manager's file stays

    if (kind == "file") {
        auto bytes = readText(config_.resolverCopy);
        if (!bytes) {
            // Without the copy there is nothing to put back; the record goes so that later applies work.
            failures.push_back("saved resolver file " + config_.resolverCopy.string() + " missing");
            drop();
            return false;
        }
        mode_t mode = static_cast<mode_t>(json::asInt(record, "mode").value_or(0644) & 07777);
        if (!writeResolverFile(*bytes, mode, &why)) return failures.push_back(why), false;
    } else if (kind == "link") {
        const std::string target = json::asString(record, "target").value_or("");
        // A mount point cannot be replaced by a link, so the failure is reported and the record
        // stays.
        if (target.empty() || isMountRoot(path)) {
            return failures.push_back("cannot put the symbolic link " + path.string() + " back"), false;
        }
        // The link is made under a temporary name and renamed over the file, so that path is never
        // missing. A leftover of that name would make symlink fail with EEXIST, so it is removed
        // first.
        std::string temp = path.string() + ".tarnwick-link";
        ::unlink(temp.c_str());
        if (::symlink(target.c_str(), temp.c_str()) != 0) return failures.push_back(errnoText("symlink")), false;
        if (config_.rename(temp.c_str(), path.c_str()) != 0) {
            failures.push_back(errnoText("rename over " + path.string()));
            ::unlink(temp.c_str());
            return false;
        }
        syncFolder(path.parent_path());
    } else if (kind == "absent") {
        if (isMountRoot(path)) return failures.push_back("cannot remove the mount point " + path.string()), false;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return failures.push_back(errnoText("unlink " + path.string())), false;
        }
        syncFolder(path.parent_path());
    }
    return drop();
}

// Links with an override are recorded and then changed; recorded links without one are restored. A
// failure is noted and the loop goes on, so one bad link does not hold back the others. With no
// overrides every recorded link is up for restoring, which is how apply leaves this backend. bus
// may be null.
bool ResolverConfigurator::applyResolved(const std::vector<DNSOverride>& overrides, ApplierState& state,
                                         const std::function<bool()>& persist, std::vector<std::string>& failures,
                                         ResolvedConnection* bus) {
    // A call resolved refused: logged with the link, and the DNS part fails.
    auto called = [&](const std::string& device, bool ok, const std::string& why) {
        if (ok) return true;
        failures.push_back("systemd-resolved " + why + " (" + device + ")");
        log(8, "systemd-resolved refused a call for link " + device + ": " + why);
        return false;
    };
    // The overrides per device, merged in order.
    std::vector<DNSOverride> perDevice;
    for (const DNSOverride& o : overrides) {
        if (o.empty()) continue;
        auto it = std::find_if(perDevice.begin(), perDevice.end(), [&](const DNSOverride& p) { return p.device == o.device; });
        if (it == perDevice.end()) {
            perDevice.push_back({o.device, {}, {}});
            // push_back may move the elements, so the iterator is taken anew. Servers A, B and
            // later B, C for the same device end up as A, B, C; the file's limit of three does not
            // apply here.
            it = perDevice.end() - 1;
        }
        for (const std::string& s : o.servers) {
            if (std::find(it->servers.begin(), it->servers.end(), s) == it->servers.end()) it->servers.push_back(s);
        }
        for (const std::string& d : o.domains) {
            if (std::find(it->domains.begin(), it->domains.end(), d) == it->domains.end()) it->domains.push_back(d);
        }
    }
    bool ok = true;
    for (const DNSOverride& o : perDevice) {
        const std::string& d = o.device;
        const int index = static_cast<int>(config_.devices->interfaceIndex(d));
        if (bus == nullptr || index == 0) {
            failures.push_back("systemd-resolved: link " + d + " not reachable");
            ok = false;
            continue;
        }
        std::string why;
        // The prior settings are read once, before the first change to the link; a later apply
        // would read our own values. If they cannot be read or persisted, the link is left alone.
        if (state.entry("resolved", d) == nullptr) {
            auto prior = bus->linkSettings(index, &why);
            if (!called(d, prior.has_value(), why)) {
                ok = false;
                continue;
            }
            state.section("resolved")[d] = recordOf(*prior);
            if (!persist()) {
                failures.push_back("applier record not written");
                ok = false;
                continue;
            }
        }
        std::vector<ResolvedDomain> domains;
        for (const std::string& name : o.domains) domains.push_back({name, false});
        if (!o.servers.empty()) {
            // The routing-only "." sends lookups of all names to this link, so it is added only
            // when the override brings servers to answer them.
            domains.push_back({".", true});
            // The call stands before "&& ok", so the next settings are still tried after a
            // failure. called takes why by reference and so sees the text this call has just
            // written.
            ok = called(d, bus->setDNS(index, o.servers, &why), why) && ok;
            ok = called(d, bus->setDomains(index, domains, &why), why) && ok;
            ok = called(d, bus->setDefaultRoute(index, true, &why), why) && ok;
        } else {
            ok = called(d, bus->setDomains(index, domains, &why), why) && ok;
        }
    }
    // Links without an override get back what they had.
    std::vector<std::string> recorded;
    if (state.tree().contains("resolved") && state.tree()["resolved"].is_object()) {
        // The names are copied first, because the loop below erases entries from this very
        // section.
        for (const auto& [device, entry] : state.tree()["resolved"].items()) recorded.push_back(device);
    }
    for (const std::string& d : recorded) {
        bool overridden = std::any_of(perDevice.begin(), perDevice.end(), [&](const DNSOverride& o) { return o.device == d; });
        if (overridden) continue;
        const Value* found = state.entry("resolved", d);
        const std::optional<ResolvedLinkSettings> prior = settingsOf(found != nullptr ? *found : Value());
        // For a refused name or an interface that is gone the index is 0, and the record is erased
        // without a call, as there is no link to restore.
        const int index = isValidDeviceName(d) ? static_cast<int>(config_.devices->interfaceIndex(d)) : 0;
        if (index != 0) {
            if (!prior) {
                failures.push_back("recorded resolved settings of " + d + " refused");
                ok = false;
                continue;
            }
            if (bus == nullptr) {
                failures.push_back("systemd-resolved: link " + d + " not reachable");
                ok = false;
                continue;
            }
            std::string why;
            // The link's overrides are cleared first and only lists that were not empty are set
            // again, so an empty recorded list stays as revert left it. The default route is a
            // plain bool with no empty state and is written each time. If one of the calls fails,
            // the record stays for the next apply.
            bool restored = called(d, bus->revert(index, &why), why);
            if (!prior->servers.empty()) restored = called(d, bus->setDNS(index, prior->servers, &why), why) && restored;
            if (!prior->domains.empty()) restored = called(d, bus->setDomains(index, prior->domains, &why), why) && restored;
            restored = called(d, bus->setDefaultRoute(index, prior->defaultRoute, &why), why) && restored;
            if (!restored) {
                ok = false;
                continue;
            }
        }
        state.erase("resolved", d);
        if (!persist()) {
            failures.push_back("applier record not written");
            ok = false;
        }
    }
    return ok;
}

// Writes the form settingsOf reads back, so key names and value types must change in both
// together.
Value ResolverConfigurator::recordOf(const ResolvedLinkSettings& settings) {
    Value domains = Value::array();
    for (const ResolvedDomain& d : settings.domains) domains.push_back({{"name", d.name}, {"routingOnly", d.routingOnly}});
    return {{"servers", settings.servers}, {"domains", std::move(domains)}, {"defaultRoute", settings.defaultRoute}};
}

// All or nothing: one bad entry refuses the whole record, so a link is not restored from half of
// it. Values are checked here before they can reach the bus.
std::optional<ResolvedLinkSettings> ResolverConfigurator::settingsOf(const Value& record) {
    const Value* servers = json::find(record, "servers");
    const Value* domains = json::find(record, "domains");
    const Value* defaultRoute = json::find(record, "defaultRoute");
    if (servers == nullptr || !servers->is_array() || domains == nullptr || !domains->is_array() ||
        defaultRoute == nullptr || !defaultRoute->is_boolean()) {
        return std::nullopt;
    }
    ResolvedLinkSettings settings;
    settings.defaultRoute = defaultRoute->get<bool>();
    for (const Value& server : *servers) {
        auto canonical = canonicalIPAddress(json::asString(server).value_or(""));
        if (!canonical) return std::nullopt;
        settings.servers.push_back(*canonical);
    }
    for (const Value& domain : *domains) {
        auto name = json::asString(domain, "name");
        const Value* routing = json::find(domain, "routingOnly");
        if (!name || name->empty() || name->size() > 253 || routing == nullptr || !routing->is_boolean()) {
            return std::nullopt;
        }
        // The unsigned type matters: byte 0xC3 is 195 here and passes, but as a signed char it
        // would be -61 and be refused like a control character. A space, 0x20, is refused too.
        for (unsigned char c : *name) {
            if (c <= 0x20 || c == 0x7f) return std::nullopt;
        }
        settings.domains.push_back({*name, routing->get<bool>()});
    }
    return settings;
}

void ResolverConfigurator::log(int32_t level, const std::string& text) const {
    if (config_.log) config_.log(level, text);
}

}  // namespace platform::scprefs
