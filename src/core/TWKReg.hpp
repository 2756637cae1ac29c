#pragma once

// The user's account with the maker's service: the record as the service describes it, kept in
// registration.json (0600) in the user support folder, and the account's device list in devices.json.
#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/TWKSyncing.hpp"
#include "platform/error.hpp"
#include "platform/kvo.hpp"
#include "platform/value.hpp"

// Posted on the REST client's queue after every update from the service, successful or not;
// object: the record store.
inline constexpr std::string_view kTWKRegUpdatedNotification{"kTWKRegUpdatedNotification"};

class TWKReg : public platform::Observable, public TWKSyncing {
public:
    using Callback = TWKSyncing::Callback;

    // Keeps its files in the user support folder; starts without a record.
    static TWKReg& sharedReg();
    // Keeps its files in `folder`; an empty folder: every file operation fails with ENOENT.
    explicit TWKReg(std::filesystem::path folder);
    ~TWKReg() override;

    std::optional<std::string> regcode() const;
    std::optional<std::string> codeHash() const;
    std::optional<std::string> accountNumB36() const;
    std::optional<std::string> linkedKezAccountEmail() const;
    std::optional<int64_t> linkedKezAccountID() const;
    // accountNumB36 + "@" + the account domain; none without account number.
    std::optional<std::string> vpnAccountName() const;

    std::optional<platform::Value> dict() const;
    std::optional<double> dateUpdatedFromDisk() const;
    std::optional<double> dateFailedToUpdateFromServer() const;
    std::optional<double> dateUpdatedFromServer() const;
    std::optional<platform::Value> devices() const;
    void setDevices(std::optional<platform::Value> devices);

    void resetDateUpdatedFromServer();
    void resetDateFailedToUpdateFromServer();

    bool loadFromDiskRetErr(platform::ErrorPtr* retErr = nullptr) override;
    bool writeToDiskRetErr(platform::ErrorPtr* retErr = nullptr) override;
    // Asks the service for the account of the credential ("get-account") and takes the record.
    void loadFromServerWithRegcode(const std::optional<std::string>& regcode, Callback cb) override;
    void reloadFromServerWithCB(Callback cb);
    bool busySyncing() const override;
    // Deletes both files and forgets the record, without announcements.
    bool clearWithError(platform::ErrorPtr* retErr = nullptr);

    // Signs a new user up; the record arrives later through an update from the service.
    void createAccountWithEmail(const std::string& email, const std::string& firstName, const std::string& lastName,
                                const std::string& icc, bool resend, Callback cb);

    std::filesystem::path regFilePath() const;
    std::filesystem::path devicesFilePath() const;

protected:
    std::any valueForKey(std::string_view key) const override;

private:
    void bumpSyncers();
    void popSyncers();
    std::optional<std::string> stringValue(std::string_view key) const;
    void setDate(std::string_view key, std::optional<double> TWKReg::*field, std::optional<double> value);

    const std::filesystem::path folder_;
    mutable std::mutex mutex_;
    std::recursive_mutex syncersChange_;  // held across a change of the count and its announcement
    int64_t syncers_ = 0;
    std::optional<platform::Value> dict_;
    std::optional<double> dateUpdatedFromDisk_;
    std::optional<double> dateFailedToUpdateFromServer_;
    std::optional<double> dateUpdatedFromServer_;
    std::optional<platform::Value> devices_;
};
