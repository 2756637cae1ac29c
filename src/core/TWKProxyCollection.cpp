/*
 * Keeps the proxy servers as an immutable array behind an atomic pointer: readers take a snapshot
 * without writer_, while writers hold writer_, build a new array and publish it through
 * installProxies. The servers themselves are shared objects, so a new name, order or enabled flag
 * also shows in older snapshots. JSON from proxies.json or from a caller goes through
 * mergeProxies, which builds the next list. Lookups and filters run on a snapshot, and saving
 * writes the whole snapshot back with the password rule applied.
 */
#include "core/TWKProxyCollection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "core/TWKProxyPasswords.hpp"
#include "core/TWKProxyService.hpp"
#include "crossproject_shared/TWKErrors.hpp"
#include "crossproject_shared/TWKFileManager_TWKAdditions.hpp"
#include "platform/format.hpp"
#include "platform/fs.hpp"
#include "platform/uuid.hpp"
#include "quarvel/NSString_KDAdditions.hpp"
#include "quarvel/QVLog.hpp"

using platform::Value;
namespace fs = platform::fs;

namespace {

constexpr int32_t kLevelNotice = 2;
constexpr int32_t kLevelWarning = 4;
constexpr int32_t kLevelError = 8;
// With an Earth radius of about 6371 km this is some 6.4 km, so servers within that distance of
// the best one count as equally near.
constexpr double kNearBand = 0.001;  // radians

// Kez servers never enter the ordered lists, and Tarnwick ones need a short name, because
// tarnwickProxyWithSvrid and the merge recognise them by it.
bool isOrdered(const TWKProxyServer& server) {
    const int32_t kind = server.proxyType();
    if (kind == TWKProxyTypeKez) return false;
    if (kind == TWKProxyTypeTarnwick && !server.shortName().has_value()) return false;
    return true;
}

platform::ErrorPtr noSupportFolderError() { return platform::posixError(ENOENT, "no user support folder"); }

}  // namespace

// The object is never deleted, so the reference stays valid even while statics are destroyed at
// exit. Without a support folder the path is empty, and loading and saving then report ENOENT
// instead of using paths relative to the working directory.
TWKProxyCollection& TWKProxyCollection::sharedProxyCollection() {
    static std::once_flag once;
    static TWKProxyCollection* shared = nullptr;
    std::call_once(once, [] {
        shared = new TWKProxyCollection(
            TWKFileManager_TWKAdditions::tarnwickSupportDirectoryUser().value_or(std::filesystem::path()));
    });
    return *shared;
}

TWKProxyCollection::TWKProxyCollection(std::filesystem::path folder)
    : folder_(std::move(folder)), proxies_(std::make_shared<const TWKProxyArray>()) {
    // orderedProxies is computed from proxies, and installProxies announces only "proxies", so the
    // dependency has to be declared here.
    setKeyDependencies("orderedProxies", {"proxies"});
    platform::ErrorPtr error;
    // A failed load is not fatal: the list stays empty and the collection can be used and saved.
    if (!loadFromDiskRetErr(&error)) QVLog(kLevelNotice, "Proxies do not exist yet: {}", error);
}

TWKProxyCollection::~TWKProxyCollection() = default;

std::filesystem::path TWKProxyCollection::proxiesArchivePath() const { return folder_ / "proxies.json"; }
std::filesystem::path TWKProxyCollection::proxiesToBeSentArchivePath() const {
    return folder_ / "proxies-sendqueue.json";
}
std::filesystem::path TWKProxyCollection::proxiesLastSentArchivePath() const {
    return folder_ / "proxies-lastsent.json";
}

TWKProxyArrayPtr TWKProxyCollection::proxies() const { return proxies_.load(std::memory_order_acquire); }

// Callers hold writer_, since two writers that copied the same old array would lose one of the
// changes. That also means the change notices go out with writer_ held. The generation rises after
// the store, so a reader that sees the new number with acquire order also sees this list or a
// later one.
void TWKProxyCollection::installProxies(TWKProxyArray proxies) {
    auto next = std::make_shared<const TWKProxyArray>(std::move(proxies));
    willChange("proxies");
    proxies_.store(std::move(next), std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_acq_rel);
    didChange("proxies");
}

// The stored types differ: "proxies" holds the shared pointer, "orderedProxies" the array itself,
// and an any_cast must name the exact one. An unknown key gives an empty any.
std::any TWKProxyCollection::valueForKey(std::string_view key) const {
    if (key == "proxies") return proxies();
    if (key == "orderedProxies") return orderedProxies();
    if (key == "busySyncing") return busySyncing();
    return {};
}

// MARK: - Ordered lists

TWKProxyArray TWKProxyCollection::orderedProxiesOf(const TWKProxyArray& proxies) {
    // This filters but does not sort; the result follows the places in the input, which
    // renumberProxyOrder arranges.
    TWKProxyArray ordered;
    ordered.reserve(proxies.size());
    for (const TWKProxyServerPtr& server : proxies) {
        if (isOrdered(*server)) {
            ordered.push_back(server);
        } else if (server->proxyType() == TWKProxyTypeTarnwick) {
            // Only the returned copy lacks the server. The stored list still holds it, so the line
            // is logged again on the next call.
            QVLog(kLevelWarning, "Removing apparently defunct Tarnwick proxy: {}", server->description());
        }
    }
    return ordered;
}

TWKProxyArray TWKProxyCollection::orderedProxies() const { return orderedProxiesOf(*proxies()); }

TWKProxyArray TWKProxyCollection::orderedProxiesOfTypeMask(int32_t mask) const {
    TWKProxyArray result;
    // orderedProxies returns a fresh array that lives until the loop ends, so moving pointers out
    // of it leaves the shared list alone.
    for (TWKProxyServerPtr& server : orderedProxies()) {
        // Only the low eight bits of the mask count: 0x104 matches a type containing 4, while
        // 0x100 alone matches nothing.
        if ((server->proxyType() & mask & 0xFF) != 0) result.push_back(std::move(server));
    }
    return result;
}

TWKProxyArray TWKProxyCollection::orderedProxiesWithServicesMatchingTypeMask(int32_t mask) const {
    TWKProxyArray result;
    for (TWKProxyServerPtr& server : orderedProxies()) {
        if ((server->serviceTypes() & static_cast<uint32_t>(mask) & 0xFFu) != 0) result.push_back(std::move(server));
    }
    return result;
}

TWKProxyArray TWKProxyCollection::orderedProxiesEnabledAndUp() const {
    TWKProxyArray result;
    for (TWKProxyServerPtr& server : orderedProxies()) {
        if (!server->isDown() && server->enabled()) result.push_back(std::move(server));
    }
    return result;
}

// MARK: - Lookups

TWKProxyServerPtr TWKProxyCollection::proxyWithUUID(std::string_view uuid) const {
    const auto snapshot = proxies();  // held for the loop
    for (const TWKProxyServerPtr& server : *snapshot) {
        // This compares text, so the caller's spelling, letter case included, must be the one
        // UUID::string() produces.
        if (server->UUID().string() == uuid) return server;
    }
    return nullptr;
}

TWKProxyServerPtr TWKProxyCollection::tarnwickProxyWithSvrid(std::string_view svrid) const {
    const auto snapshot = proxies();  // held for the loop
    for (const TWKProxyServerPtr& server : *snapshot) {
        if (server->proxyType() != TWKProxyTypeTarnwick) continue;
        auto name = server->shortName();
        if (name.has_value() && *name == svrid) return server;
    }
    return nullptr;
}

// Text that parses as a UUID is tried only as a UUID; there is no second attempt as a short name.
TWKProxyServerPtr TWKProxyCollection::proxyWithUniqueIdentifier(std::string_view identifier) const {
    if (platform::UUID::fromString(identifier).has_value()) return proxyWithUUID(identifier);
    return tarnwickProxyWithSvrid(identifier);
}

// For each server the host name is tried before the address, so an earlier server's address wins
// over a later server's host name. Both are compared as exact text.
TWKProxyServerPtr TWKProxyCollection::proxyWithHostnameOrIP(std::string_view hostOrIP) const {
    for (TWKProxyServerPtr& server : orderedProxies()) {
        auto host = server->hostname();
        if (host.has_value() && *host == hostOrIP) return server;
        auto ip = server->IP();
        if (ip.has_value() && *ip == hostOrIP) return server;
    }
    return nullptr;
}

TWKProxyServicePtr TWKProxyCollection::proxyServiceWithURL(std::string_view url) const {
    const size_t colon = url.find(':');
    const std::string_view scheme = colon == std::string_view::npos ? std::string_view() : url.substr(0, colon);
    uint32_t type = 0;
    if (scheme == "tarnwick-vpn") {
        type = TWKServiceTypeOpenVPN;
    } else if (scheme == "tarnwick-proxy") {
        type = TWKServiceTypeHTTPProxy;
    } else if (scheme == "tarnwick-socks") {
        type = TWKServiceTypeSOCKS;
    } else if (scheme == "tarnwick-direct") {
        // This scheme is expected to have no server behind it, so it returns none without an error
        // line.
        return nullptr;
    } else {
        QVLog(kLevelError, "Unexpected URL scheme {}", url);
        return nullptr;
    }
    std::string_view rest = url.substr(colon + 1);
    std::string_view host;
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        host = rest.substr(0, rest.find_first_of("/?#"));
    }
    TWKProxyServerPtr server = proxyWithUniqueIdentifier(host);
    if (server == nullptr) {
        QVLog(kLevelError, "Unable to find server for {}", host);
        return nullptr;
    }
    return server->serviceForType(type);
}

// Picks at random among the servers nearly as close as the closest, so repeated calls for one
// place can give different answers. With angles 0.0100, 0.0105 and 0.0120 the first two stay in
// the draw, and the third, 0.0020 away from the smallest, drops out.
TWKProxyServicePtr TWKProxyCollection::nearestServiceOfType(int32_t type, TWKGeoPoint coordinate) const {
    const TWKProxyArray candidates = orderedProxiesWithServicesMatchingTypeMask(type);
    std::vector<double> angles;
    angles.reserve(candidates.size());
    double smallest = std::numeric_limits<double>::max();
    for (const TWKProxyServerPtr& server : candidates) {
        const TWKSpecLoc loc = server->specLoc();
        const double angle =
            TWKGreatCircleAngle(TWKGeoPoint{static_cast<float>(loc.x), static_cast<float>(loc.y)}, coordinate);
        angles.push_back(angle);
        if (angle < smallest) smallest = angle;
    }
    TWKProxyArray nearSet;
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (angles[i] - smallest < kNearBand) nearSet.push_back(candidates[i]);
    }
    // With no candidates the set is empty, and the modulo below would divide by zero.
    if (nearSet.empty()) return nullptr;
    const auto pick = static_cast<size_t>(::random()) % nearSet.size();
    return nearSet[pick]->serviceForType(static_cast<uint32_t>(type));
}

// Covers only the ordered servers, unlike writeToDiskRetErr, which writes the full list.
Value TWKProxyCollection::proxiesAsJSONDictsWithOptions(int32_t options) const {
    Value list = Value::array();
    for (const TWKProxyServerPtr& server : orderedProxies()) list.push_back(server->JSONDictWithOptions(options));
    return list;
}

// MARK: - Changes

void TWKProxyCollection::addProxy(const TWKProxyServerPtr& server, bool renameIfNeeded) {
    if (server == nullptr) return;
    std::lock_guard writer(writer_);
    TWKProxyArrayPtr current = proxies();
    // The rename happens before the server is published, so readers of the new list never meet the
    // clashing name. A server without a display name is added as it is.
    if (renameIfNeeded) {
        if (auto name = server->displayName()) {
            std::vector<std::string> taken;
            for (const TWKProxyServerPtr& other : *current) {
                if (auto otherName = other->displayName()) taken.push_back(std::move(*otherName));
            }
            server->setDisplayName(
                NSString_KDAdditions::stringByAppendingSequenceNumberRelativeToFilenames(*name, taken));
        }
    }
    // Copies the pointers, not the servers; readers holding the old array keep it unchanged.
    // Duplicates are not checked, so adding a server twice lists it twice.
    TWKProxyArray next = *current;
    next.push_back(server);
    installProxies(std::move(next));
}

bool TWKProxyCollection::removeProxy(const TWKProxyServerPtr& server, platform::ErrorPtr* retErr) {
    (void)retErr;  // never set
    if (server == nullptr) return true;
    std::lock_guard writer(writer_);
    TWKProxyArrayPtr current = proxies();
    const bool holdsIt = std::find(current->begin(), current->end(), server) != current->end();
    TWKProxyArray next;
    next.reserve(current->size());
    for (const TWKProxyServerPtr& element : *current) {
        // When this very object is in the list, only it goes and equal copies stay. Otherwise
        // every server equal to it goes, which lets a caller pass a separately built copy.
        const bool remove = holdsIt ? element == server : element->isEqual(*server);
        if (!remove) next.push_back(element);
    }
    installProxies(std::move(next));
    return true;
}

void TWKProxyCollection::renumberProxyOrder() {
    std::lock_guard writer(writer_);
    TWKProxyArrayPtr current = proxies();
    TWKProxyArray next = *current;

    // Each kind group is sorted by order within the places it holds; servers without order go last.
    std::vector<size_t> places[2];
    for (size_t i = 0; i < next.size(); ++i) {
        if (!isOrdered(*next[i])) continue;
        places[next[i]->proxyType() == TWKProxyTypeTarnwick ? 0 : 1].push_back(i);
    }
    // Take Tarnwick servers with orders 5, 1 and none at places 0, 2 and 3, and a user server at
    // place 1. The Tarnwick ones are put back as 1, 5, none into places 0, 2 and 3, and the user
    // server keeps place 1.
    for (const std::vector<size_t>& group : places) {
        std::vector<std::pair<std::optional<double>, TWKProxyServerPtr>> keyed;
        keyed.reserve(group.size());
        for (size_t place : group) keyed.emplace_back(next[place]->order(), next[place]);
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
            // Two servers without an order compare false both ways, so they count as equal and the
            // stable sort keeps their sequence.
            if (!a.first.has_value()) return false;
            if (!b.first.has_value()) return true;
            return *a.first < *b.first;
        });
        for (size_t i = 0; i < group.size(); ++i) next[group[i]] = std::move(keyed[i].second);
    }
    // Compares pointers, so a new list is published only if a server changed place. The numbers
    // set below alter the shared servers directly and do not pass through installProxies.
    if (next != *current) installProxies(next);

    // In the example above the Tarnwick servers get 0, 1 and 2 and the user server gets 2000.
    int64_t counters[3] = {0, 1000, 2000};
    for (const TWKProxyServerPtr& server : orderedProxiesOf(next)) {
        const int32_t kind = server->proxyType();
        int64_t& counter =
            kind == TWKProxyTypeTarnwick ? counters[0] : (kind == TWKProxyTypeKez ? counters[1] : counters[2]);
        server->setOrder(static_cast<double>(counter++));
    }
}

void TWKProxyCollection::setProxiesFromArrayOfJSONDicts(const Value& list, bool tarnwickOnly) {
    mergeProxies(list, nullptr, tarnwickOnly);
}

void TWKProxyCollection::setProxiesFromArrayOfJSONDicts(Value&& list, bool tarnwickOnly) {
    // The same value is passed twice: to be read as list and, through owned, to have its elements
    // moved out instead of copied.
    mergeProxies(list, &list, tarnwickOnly);
}

// Without tarnwickOnly the incoming list replaces everything. With it, the old user servers stay
// and come first, and the other old servers are dropped. A value that is not an array counts as an
// empty list.
void TWKProxyCollection::mergeProxies(const Value& list, Value* owned, bool tarnwickOnly) {
    std::lock_guard writer(writer_);
    TWKProxyArrayPtr current = proxies();
    TWKProxyArray next;
    TWKProxyArray oldOwn;
    if (tarnwickOnly) {
        for (const TWKProxyServerPtr& server : orderedProxiesOf(*current)) {
            if ((server->proxyType() & TWKProxyTypeTarnwick) != 0) oldOwn.push_back(server);
        }
        for (const TWKProxyServerPtr& server : *current) {
            if (server->proxyType() == TWKProxyTypeUser) next.push_back(server);
        }
    }
    if (list.is_array()) {
        next.reserve(next.size() + list.size());
        for (size_t i = 0; i < list.size(); ++i) {
            const Value& element = list[i];
            if (!element.is_object()) {
                QVLog(kLevelError, "Couldn't make TWKProxyServer from JSON: {}", element);
                continue;
            }
            // The move empties the object that element refers to, so element must not be read
            // after this. The array keeps its length, and the index stays valid.
            next.push_back(owned != nullptr ? TWKProxyServer::initWithJSONDict(std::move((*owned)[i]))
                                            : TWKProxyServer::initWithJSONDict(element));
        }
    }
    if (tarnwickOnly) {
        // Incoming servers are new objects, so the user's settings are carried over by short name
        // before publishing: if the old "a1" was disabled with order 3, the new "a1" is too. Among
        // old servers sharing a name the first one counts.
        for (const TWKProxyServerPtr& server : next) {
            if (server->proxyType() != TWKProxyTypeTarnwick) continue;
            const auto name = server->shortName();
            if (!name.has_value()) continue;
            for (const TWKProxyServerPtr& old : oldOwn) {
                if (old->shortName() == name) {
                    server->setEnabled(old->enabled());
                    server->setOrder(old->order());
                    break;
                }
            }
        }
    }
    installProxies(std::move(next));
}

// MARK: - Disk

bool TWKProxyCollection::loadFromDiskRetErr(platform::ErrorPtr* retErr) {
    // loadFromJSONText and mergeProxies lock writer_ again on this thread, so it has to be a
    // recursive mutex.
    std::lock_guard writer(writer_);
    if (folder_.empty()) {
        platform::setError(retErr, noSupportFolderError());
        return false;
    }
    const std::filesystem::path path = proxiesArchivePath();
    platform::ErrorPtr error;
    std::optional<platform::Bytes> bytes = fs::readFile(path, &error);
    if (!bytes.has_value()) {
        // When reading fails without an error of its own, the file is reported as not present.
        platform::setError(retErr,
                           error != nullptr ? error : TWKErrors::errorWithCode(TWKErrorCode::proxies_file_not_present));
        return false;
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // Only a file that was read but holds no JSON array is moved aside; one that could not be read
    // stays where it is.
    if (!loadFromJSONText(text, &error)) {
        // Kept for the user instead of being overwritten by the next save.
        platform::ErrorPtr moveError;
        if (auto aside = fs::moveAside(path, &moveError)) {
            QVLog(kLevelError, "Moved unreadable proxies.json aside to {}", *aside);
        } else {
            QVLog(kLevelError, "Unable to move unreadable proxies.json aside: {}", moveError);
        }
        platform::setError(retErr, error);
        return false;
    }
    return true;
}

bool TWKProxyCollection::loadFromJSONText(std::string_view text, platform::ErrorPtr* retErr) {
    platform::ErrorPtr error;
    std::optional<Value> parsed = platform::json::parse(text, &error);
    if (!parsed.has_value() || !parsed->is_array()) {
        // Valid JSON of another kind, such as an object, comes with no parser error, so it gets
        // the general JSON code.
        if (parsed.has_value() || error == nullptr) error = TWKErrors::errorWithCode(TWKErrorCode::json);
        platform::setError(retErr, error);
        return false;
    }
    std::lock_guard writer(writer_);
    // Passwords are filled in before the servers are built, because the next line moves the
    // contents of this value into them.
    TWKProxyPasswords::fillPasswordsFromKeychain(*parsed);
    setProxiesFromArrayOfJSONDicts(std::move(*parsed), false);
    return true;
}

bool TWKProxyCollection::writeToDiskRetErr(platform::ErrorPtr* retErr) {
    // A lock separate from writer_ lets the list change during a slow write. The snapshot is taken
    // under this lock, so of two saves the later one never writes an older list.
    std::lock_guard disk(diskWriter_);
    if (folder_.empty()) {
        platform::ErrorPtr error = noSupportFolderError();
        QVLog(kLevelError, "JSON proxies write err: {}", error);
        platform::setError(retErr, error);
        return false;
    }
    // The pretty JSON of the servers' JSONDicts with the password rule applied, written straight from
    // the objects: the same bytes as dumping that array, without building it.
    std::string text;
    // The previous size is only a guess that spares regrowth, so relaxed order is enough and a
    // wrong value costs no more than a reallocation.
    text.reserve(lastWriteSize_.load(std::memory_order_relaxed) + 4096);
    TWKProxyPasswords::Mover passwords;
    const TWKSettingsFilter withoutPasswords = [&passwords](std::shared_ptr<const Value> conf, int64_t type,
                                                            const std::optional<std::string>& identifier) {
        return passwords.withoutPasswords(std::move(conf), type, identifier);
    };
    {
        TWKPrettyJSONText writer(text);
        writer.beginArray();
        const auto snapshot = proxies();  // held for the loop
        for (const TWKProxyServerPtr& server : *snapshot) server->appendJSONText(writer, withoutPasswords);
        writer.endArray();
    }
    text.push_back('\n');
    lastWriteSize_.store(text.size(), std::memory_order_relaxed);
    // A password error does not stop the save: the file is still written, yet the method answers
    // false. If the write fails as well, its error replaces this one.
    platform::ErrorPtr error = passwords.firstError();
    platform::ErrorPtr writeError;
    // The modes here and below, 0700 and 0600, give access to the owner alone.
    fs::createDirectories(folder_, 0700);
    if (!fs::writeFileAtomically(proxiesArchivePath(), std::string_view(text), 0600, &writeError)) {
        QVLog(kLevelError, "JSON proxies write err: {}", writeError);
        error = writeError;
    }
    platform::setError(retErr, error);
    return error == nullptr;
}
