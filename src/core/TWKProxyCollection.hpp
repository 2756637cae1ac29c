#pragma once

// The process-wide store of every server: kept in one array (replaced whole, never changed in
// place), saved to and loaded from proxies.json in the user support folder.
#include <any>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/TWKGreatCircleAngle.hpp"
#include "core/TWKProxyServer.hpp"
#include "core/TWKSyncing.hpp"
#include "platform/error.hpp"
#include "platform/kvo.hpp"
#include "platform/value.hpp"

using TWKProxyArray = std::vector<TWKProxyServerPtr>;
using TWKProxyArrayPtr = std::shared_ptr<const TWKProxyArray>;

class TWKProxyCollection : public platform::Observable, public TWKSyncing {
public:
    // Made once, loading from the user support folder.
    static TWKProxyCollection& sharedProxyCollection();

    // A store kept in `folder`, loaded from it at once; a failed load logs and leaves it empty.
    explicit TWKProxyCollection(std::filesystem::path folder);
    ~TWKProxyCollection() override;

    // The current array; never null.
    TWKProxyArrayPtr proxies() const;
    // Counts the installations of a new array.
    uint64_t proxiesGeneration() const { return generation_.load(std::memory_order_acquire); }

    // The array without kind 2 and without kind 1 lacking a short name (each such logged).
    TWKProxyArray orderedProxies() const;
    TWKProxyArray orderedProxiesOfTypeMask(int32_t mask) const;
    TWKProxyArray orderedProxiesWithServicesMatchingTypeMask(int32_t mask) const;
    TWKProxyArray orderedProxiesEnabledAndUp() const;

    // Exact comparison with the upper-case UUID text.
    TWKProxyServerPtr proxyWithUUID(std::string_view uuid) const;
    TWKProxyServerPtr tarnwickProxyWithSvrid(std::string_view svrid) const;
    TWKProxyServerPtr proxyWithUniqueIdentifier(std::string_view identifier) const;
    TWKProxyServerPtr proxyWithHostnameOrIP(std::string_view hostOrIP) const;
    // A URL made by TWKProxyService::proxyURL; "tarnwick-direct" gives none silently.
    TWKProxyServicePtr proxyServiceWithURL(std::string_view url) const;
    // Picks at random (random()) among the candidates within 0.001 rad of the nearest.
    TWKProxyServicePtr nearestServiceOfType(int32_t type, TWKGeoPoint coordinate) const;

    platform::Value proxiesAsJSONDictsWithOptions(int32_t options) const;

    // Appends; with rename, the display name is made unique (case ignored) among the store's names.
    void addProxy(const TWKProxyServerPtr& server, bool renameIfNeeded);
    // Removes that very object; when it is not in the store, every server equal to it. Always true.
    bool removeProxy(const TWKProxyServerPtr& server, platform::ErrorPtr* retErr = nullptr);
    // Sorts each kind group by order within its places, then numbers them from the kind's base.
    void renumberProxyOrder();

    // Reads proxies.json; a file that is not a JSON array is moved aside (its copy kept for the user).
    bool loadFromDiskRetErr(platform::ErrorPtr* retErr = nullptr) override;
    // Installs the servers of a proxies.json text (passwords filled from the keychain). False with the
    // parse error, or TWKErrorCode::json when the text is not an array, and the store unchanged.
    bool loadFromJSONText(std::string_view text, platform::ErrorPtr* retErr = nullptr);
    bool writeToDiskRetErr(platform::ErrorPtr* retErr = nullptr) override;

    // Exchange with the maker's service, with the credential of the account record at send time
    // (the credential parameters are not consulted). Callbacks run on the REST client's queue.
    // Downloads and merges the service's list ("get-proxies").
    void loadFromServerWithRegcode(const std::optional<std::string>& regcode, Callback cb) override;
    // Uploads the current list in its upload form; no queue files are involved.
    void writeToServerWithRegcode(const std::optional<std::string>& regcode, Callback cb) override;
    // Uploads `proxies` ("set-proxies").
    void writeProxiesToServer(platform::Value proxies, const std::optional<std::string>& regcode, Callback cb);
    // Writes `proxies` as the send queue; an existing queue is replaced with overwrite, else 20083.
    bool queueSyncUpdate(const platform::Value& proxies, bool overwrite, platform::ErrorPtr* retErr = nullptr);
    // Queues the current list unless it equals the last-sent copy as a set.
    bool queueSyncUpdateIfNeededRetWasNeeded(bool* retWasNeeded, platform::ErrorPtr* retErr = nullptr);
    // Uploads a pending send queue, then (unless flags bit 0) downloads.
    void syncWithRegcode(const std::optional<std::string>& regcode, int32_t flags, Callback cb);
    void syncWithRegcode(const std::optional<std::string>& regcode, Callback cb);
    bool busySyncing() const override;

    // Replaces the store with the servers of `list`; with tarnwickOnly, keeps the user's servers first
    // and carries enabled and order of the old own servers over by short name.
    void setProxiesFromArrayOfJSONDicts(const platform::Value& list, bool tarnwickOnly);
    // The same, taking the list's settings and texts over instead of copying them.
    void setProxiesFromArrayOfJSONDicts(platform::Value&& list, bool tarnwickOnly);

    std::filesystem::path proxiesArchivePath() const;
    std::filesystem::path proxiesToBeSentArchivePath() const;
    std::filesystem::path proxiesLastSentArchivePath() const;

protected:
    std::any valueForKey(std::string_view key) const override;

private:
    // Installs a new array inside the "proxies" announcement. The writer lock must be held.
    void installProxies(TWKProxyArray proxies);
    static TWKProxyArray orderedProxiesOf(const TWKProxyArray& proxies);
    // `owned` is `list` itself when its content may be moved from, else null.
    void mergeProxies(const platform::Value& list, platform::Value* owned, bool tarnwickOnly);

    // Change the exchange count on the main queue.
    void bumpSyncers();
    void popSyncers();
    // The store's ENOENT error when it has no folder (set through both outlets), else null.
    platform::ErrorPtr syncFolderError() const;
    void downloadThen(Callback cb);

    const std::filesystem::path folder_;
    std::atomic<int64_t> syncers_{0};
    std::atomic<TWKProxyArrayPtr> proxies_;
    std::atomic<uint64_t> generation_{0};
    mutable std::recursive_mutex writer_;
    // Serialises the file writes (and their keychain updates).
    std::mutex diskWriter_;
    // The length of the last text written, to reserve the next one's.
    std::atomic<size_t> lastWriteSize_{0};
};
