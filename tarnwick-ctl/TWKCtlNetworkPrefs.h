#pragma once

// The helper's access to the system network settings: one handle on the network preferences store,
// the patient lock, saving, the sets and services, the per-service proxy, DNS and IPv6 settings, and
// the kill-switch location.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "crossproject_shared/TWKCtlContractNetwork.h"
#include "platform/error.hpp"
#include "platform/scprefs/Applier.h"
#include "platform/scprefs/Preferences.h"
#include "platform/scprefs/Seed.h"
#include "platform/value.hpp"
#include "quarvel/QVIPAddress.hpp"

// The helper's defaults domain and the key of the IPv6 record in it.
inline constexpr std::string_view kTWKCtlDefaultsDomain{"com.dovrekzo.tarnwick-ctl"};
inline constexpr std::string_view kTWKStateIPv6AddressSetToManual{"kTWKStateIPv6AddressSetToManual"};

// The name a kill-switch location begins with; the rollback set's ID follows the colon.
inline constexpr std::string_view kTWKKillSwitchNamePrefix{"Tarnwick kill switch"};

class TWKCtlNetworkPrefs {
public:
    struct Config {
        // The store file.
        std::filesystem::path storePath;
        // Hands committed trees to the machine.
        std::shared_ptr<platform::scprefs::Applier> applier;
        // Seed a missing store from the links (and move a corrupt one aside first).
        bool seeding = true;
        // The links a seeded store gets services for.
        std::function<std::vector<platform::scprefs::Link>()> links;
        // Seconds on a monotonic clock, and a pause; the patient lock reads both.
        std::function<double()> now;
        std::function<void(double seconds)> sleepFor;
        // The helper's defaults file (the IPv6 record).
        std::filesystem::path defaultsFile;
    };

    // The production settings: the default store path, seeding from /sys/class/net, the steady clock,
    // real sleep, a LoggingApplier that logs through QVLog, and the local defaults of the helper's domain.
    static Config defaultConfig();

    explicit TWKCtlNetworkPrefs(Config config);
    virtual ~TWKCtlNetworkPrefs();
    TWKCtlNetworkPrefs(const TWKCtlNetworkPrefs&) = delete;
    TWKCtlNetworkPrefs& operator=(const TWKCtlNetworkPrefs&) = delete;

    // Made once, with the configuration given to setSharedConfig() before (else defaultConfig()).
    static std::shared_ptr<TWKCtlNetworkPrefs> sharedNetworkPrefs();
    static void setSharedConfig(Config config);

    const Config& config() const { return config_; }
    // The current handle, or null; for inspection (its lastError()) by the caller holding the lock.
    platform::scprefs::Preferences* prefs() const { return prefs_.get(); }

    // Seeds when allowed, then opens the store; none (logged at level 8) when that fails.
    std::unique_ptr<platform::scprefs::Preferences> createPrefs();

    // One non-blocking attempt at the store's lock.
    virtual bool tryLock();
    // The in-process lock (without limit), then the store's lock with retries inside the window; after
    // the window the handle is replaced and tried once more. Every NO releases the in-process lock.
    bool tryLockObnoxiously();
    // The store's timed lock.
    bool lock();
    // Releases the store's lock, then the in-process lock.
    bool unlock();
    // Commit, apply, synchronise; stops at the first failure and logs it.
    bool save();

    // At the helper's start, under the lock: a service of the seeded shape for each link no service
    // names, appended to the service order of every set but the kill-switch location, then saved; with
    // nothing to add, the stored settings applied as they are. Failures are logged at level 8.
    bool applyStored();

    std::optional<std::string> currentSetWithError(platform::ErrorPtr* error);
    // Set ID to name; always a dictionary.
    platform::Value listSetsWithError(platform::ErrorPtr* error);
    // Sorted service IDs: of the given sets' service orders, or every service when none is given.
    std::vector<std::string> listInterfacesForSets(const std::optional<std::vector<std::string>>& setIDs,
                                                   platform::ErrorPtr* error);
    // Changes the handle only; the caller saves.
    bool setProxyConfig(const platform::Value& proxyConfig, const std::string& interfaceID,
                        platform::ErrorPtr* error);
    std::optional<platform::Value> DNSSettingsForInterfaceID(const std::string& interfaceID,
                                                             platform::ErrorPtr* error);
    // Changes the handle only; the caller saves.
    bool setDNSSettings(const platform::Value& dnsSettings, const std::string& interfaceID,
                        platform::ErrorPtr* error);
    std::optional<std::string> BSDDeviceForInterfaceID(const std::string& interfaceID, platform::ErrorPtr* error);
    // Commits and applies by itself, then records the mode in the helper's defaults.
    bool IPv6SetMode(int32_t mode, const std::optional<QVIPAddress>& address,
                     const std::optional<QVIPAddress>& gateway, const std::string& interfaceID,
                     platform::ErrorPtr* error);
    // 1 "Automatic", 2 "LinkLocal", 4 "Manual"; else none.
    static std::optional<std::string> IPv6ModeStringFromEnum(int32_t mode);

    // Whether the current set is a kill-switch location, and its rollback set when it names one.
    bool killSwitchEnabledRetRollbackSetID(std::optional<std::string>* rollbackSetID, platform::ErrorPtr* error);
    // Switches the handle's current set; the caller saves. *rollbackSetID is always set to none.
    bool setKillSwitchEnabled(bool on, std::optional<std::string>* rollbackSetID, platform::ErrorPtr* error);

    // A set of the store is a kill-switch location; its rollback set ID (none unless the name splits at
    // ":" into exactly two parts, the second not empty).
    static bool isKillSwitchLocation(const platform::Value& set);
    static std::optional<std::string> rollbackSetIDOfLocation(const platform::Value& set);

private:
    // Moves a corrupt store aside and seeds a fresh one under the held lock; true when it did.
    bool repairCorruptStoreLocked();
    void releaseInProcessLock();

    Config config_;
    std::unique_ptr<platform::scprefs::Preferences> prefs_;
    std::binary_semaphore inProcess_{1};
    std::atomic<bool> inProcessHeld_{false};
};
