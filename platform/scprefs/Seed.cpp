/*
 * Builds a default preferences tree from the machine's network links and writes it to disk only
 * when no file is there. The links found under sysfs go into seededTree, which names its set and
 * services by hashing fixed strings and device names, so equal links give an equal tree on each
 * run. seedIfMissing then publishes that tree through a temporary file and a rename. Corrupt files
 * are handled separately: moving one aside first leaves the path free for a new seed.
 */
#include "platform/scprefs/Seed.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "platform/fs.hpp"
#include "platform/unique_fd.hpp"

namespace platform::scprefs {

namespace {

// Looks at the path itself without following a symlink, so a dangling link still counts as
// present. A lookup error counts as absent.
bool pathExists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

}  // namespace

// Each seeded ID depends on this value; changing it would give the same device a different service
// ID from the one in files already written.
const UUID kIDNamespace = *UUID::fromString("DFB747F2-AF2F-41B0-81F4-AE504BC171B2");

UUID nameBasedUUID(const UUID& nameSpace, std::string_view name) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, nameSpace.bytes().data(), nameSpace.bytes().size()) == 1 &&
              EVP_DigestUpdate(ctx, name.data(), name.size()) == 1 && EVP_DigestFinal_ex(ctx, digest, &length) == 1;
    EVP_MD_CTX_free(ctx);
    std::array<uint8_t, 16> bytes{};
    if (!ok || length < 16) return UUID();
    // SHA-1 yields 20 bytes, of which the first 16 are kept. The two masks below then stamp
    // version 5 and the variant: 0xAB in byte 6 becomes 0x5B, and 0xC7 in byte 8 becomes 0x87.
    std::copy_n(digest, 16, bytes.begin());
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x50);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
    return UUID(bytes);
}

std::string seededSetID() { return nameBasedUUID(kIDNamespace, "set:Automatic").string(); }

std::string seededServiceID(std::string_view device) {
    return nameBasedUUID(kIDNamespace, "service:" + std::string(device)).string();
}

std::vector<Link> linksFromSysfs(const std::filesystem::path& sysClassNet) {
    std::vector<Link> links;
    std::error_code ec;
    // A folder that cannot be opened sets ec and gives an empty list; an error midway ends the
    // scan with the links found so far.
    for (std::filesystem::directory_iterator it(sysClassNet, ec), end; !ec && it != end; it.increment(ec)) {
        std::string device = it->path().filename().string();
        if (device == "lo" || pathExists(it->path() / "tun_flags")) continue;
        bool wireless = pathExists(it->path() / "wireless") || pathExists(it->path() / "phy80211");
        links.push_back({device, wireless ? "IEEE80211" : "Ethernet"});
    }
    std::sort(links.begin(), links.end(), [](const Link& a, const Link& b) { return a.device < b.device; });
    return links;
}

Value seededService(const Link& link) {
    return Value{
        {"UserDefinedName", link.device},
        {"Interface", {{"DeviceName", link.device}, {"Type", link.type}}},
        {"Proxies",
         {{"ExceptionsList", Value::array({"*.local", "169.254/16"})},
          {"HTTPEnable", 0},
          {"HTTPSEnable", 0},
          {"SOCKSEnable", 0}}},
        {"DNS", Value::object()},
        {"IPv4", {{"ConfigMethod", "DHCP"}}},
        {"IPv6", {{"ConfigMethod", "Automatic"}}},
    };
}

Value seededTree(const std::vector<Link>& links) {
    std::vector<Link> sorted = links;
    // Sorting a copy makes the result independent of the caller's order. The comparison is by
    // text, so "eth10" comes before "eth2" in ServiceOrder.
    std::sort(sorted.begin(), sorted.end(), [](const Link& a, const Link& b) { return a.device < b.device; });
    Value services = Value::object();
    Value order = Value::array();
    for (const Link& link : sorted) {
        std::string id = seededServiceID(link.device);
        order.push_back(id);
        services[id] = seededService(link);
    }
    std::string setID = seededSetID();
    Value set = {{"UserDefinedName", "Automatic"},
                 {"Network", {{"Global", {{"IPv4", {{"ServiceOrder", std::move(order)}}}}}}}};
    return Value{{"CurrentSet", "/Sets/" + setID},
                 {"Sets", {{setID, std::move(set)}}},
                 {"NetworkServices", std::move(services)}};
}

SeedResult seedIfMissing(const std::filesystem::path& path, const std::vector<Link>& links, ErrorPtr* error) {
    // Only a shortcut: a file can still appear after this check, and the rename below settles that
    // case.
    if (pathExists(path)) return SeedResult::Exists;
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    if (!fs::createDirectories(folder, 0755, error)) return SeedResult::Failed;

    // The temporary file shares the target's folder because a rename cannot cross file systems.
    std::string temp = (folder / ("." + path.filename().string() + ".seed-XXXXXX")).string();
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) {
        setError(error, posixError(errno, "mkostemp"));
        return SeedResult::Failed;
    }
    // Saves errno first, since unlink may overwrite it.
    auto fail = [&](std::string_view context) {
        int err = errno;
        ::unlink(temp.c_str());
        setError(error, posixError(err, context));
        return SeedResult::Failed;
    };
    std::string text = json::dump(seededTree(links), json::DumpStyle::Pretty);
    // mkostemp creates the file with mode 0600, and fchmod is not subject to the umask.
    if (::fchmod(fd.get(), 0644) != 0) return fail("fchmod");
    if (!fs::writeAll(fd.get(), text)) return fail("write");
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(fd.get()) != 0) return fail("fsync");
    if (fd.close() != 0) return fail("close");
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) {
            ::unlink(temp.c_str());
            return SeedResult::Exists;
        }
        return fail("renameat2");
    }
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Makes the rename itself durable. The result is ignored because the store is already in
    // place.
    if (dir) ::fsync(dir.get());
    return SeedResult::Seeded;
}

std::optional<std::filesystem::path> moveAsideIfCorrupt(const std::filesystem::path& path, const LogFunction& log,
                                                        ErrorPtr* error) {
    ErrorPtr readError;
    auto bytes = fs::readFile(path, &readError);
    // A missing or unreadable file is left alone, and its read error is not passed to the caller.
    if (!bytes) return std::nullopt;
    auto tree = json::parse(std::span<const uint8_t>(*bytes), nullptr);
    if (tree && tree->is_object()) return std::nullopt;
    auto moved = fs::moveAside(path, error);
    if (moved && log) log(8, "Network preferences file corrupt, moved to " + moved->string());
    return moved;
}

}  // namespace platform::scprefs
