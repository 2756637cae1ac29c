#pragma once

// The hand-over with the maker's sibling VPN application: announcements both ways, the counterpart's
// status, the request to release the VPN with its wait for the sibling's directive, and the notice
// that this application is done with the VPN. Distributed notifications on the session bus.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/TWKCenter.hpp"
#include "platform/dispatch.hpp"
#include "platform/distributed_notifications.hpp"
#include "platform/token.hpp"
#include "platform/value.hpp"

enum TWKKezCommEndpointType : int32_t {
    TWKKezCommEndpointTypeNone = 0,
    TWKKezCommEndpointTypeTarnwick = 1,
    TWKKezCommEndpointTypeKez = 2,
};

enum TWKKezCounterpartStatus : int32_t {
    TWKKezCounterpartStatusUndetermined = 0,
    TWKKezCounterpartStatusRunning = 1,
    TWKKezCounterpartStatusNotRunning = 2,
};

inline constexpr std::string_view kTWKKezCommErrorDomain{"com.dovrekzo.TWKKezComm"};
inline constexpr std::string_view kTWKKezCommObjectTwkToKez{"com.dovrekzo.twk-to-kez"};
inline constexpr std::string_view kTWKKezCommObjectKezToTwk{"com.dovrekzo.kez-to-twk"};
inline constexpr std::string_view kTWKKezCommDirectiveKey{"directive"};

class TWKKezComm : public TWKCenterSibling {
public:
    // Whether a running process's command line matches (the process lister's options).
    using ProcessMatcher = std::function<bool(std::string_view text, int32_t options)>;

    struct Options {
        // Null: a centre of its own on the session bus, accepting the hand-over's two object strings.
        std::shared_ptr<platform::DistributedNotificationCenter> notifications;
        // Null: TWKCenter::sharedCenter(), looked up when first needed.
        TWKCenter* center = nullptr;
        // Null: QVProcessLister.
        ProcessMatcher processMatcher;
    };

    TWKKezComm();
    explicit TWKKezComm(Options options);
    ~TWKKezComm() override;
    TWKKezComm(const TWKKezComm&) = delete;
    TWKKezComm& operator=(const TWKKezComm&) = delete;

    // The shared instance, made once.
    static TWKKezComm& sharedComm();
    // Options for a notification centre that accepts exactly the hand-over's object strings.
    static platform::DistributedNotificationCenter::Options notificationOptions();

    void setEndpointType(int32_t type);
    int32_t endpointType() const;

    // Announcements of this application (endpoint 1) and of the sibling (endpoint 2).
    void heyKezTarnwickLaunched();
    void heyKezTarnwickQuit();
    void heyKezTarnwickIsDoneWithTheVPN();
    void heyTarnwickKezLaunched();
    void heyTarnwickKezQuit();

    // Asks the sibling to release the VPN; the callback runs once, on "TWKKezComm_q" (or at once on
    // the calling thread with error 10 while another request waits).
    void heyKezTarnwickNeedsTheVPN(Callback cb) override;

    // Consults the process list while the status is still undetermined.
    int32_t counterpartStatus() override;
    void setCounterpartStatus(int32_t status);

    bool shouldLetKezKnowWhenWeDisconnect() const;
    void setShouldLetKezKnowWhenWeDisconnect(bool value);

private:
    void buildUpObservations();
    void tearDownObservations();
    void note(const platform::DistributedNotification& note);
    void post(std::string_view name, std::string_view object);
    void activeSpecChanged();
    void letKezKnowWeDisconnected();
    TWKCenter& center();

    Options options_;
    platform::dispatch::QueuePtr queue_;

    mutable std::mutex mutex_;
    int32_t endpointType_ = 0;
    int32_t counterpartStatus_ = 0;
    bool shouldLetKezKnow_ = false;
    std::vector<platform::DistributedNotificationCenter::Token> observations_;
    platform::Token activeSpecToken_;
    // The request that waits: its semaphore, signalled once per reply, and the replies that came in
    // order (each its user info, none without), so a quick second reply after "please hold" is kept.
    std::shared_ptr<platform::dispatch::Semaphore> waitingSem_;
    std::deque<std::optional<platform::Value>> messageDictReceivedFromCounterpart_;
    // Main queue only.
    platform::dispatch::TimerPtr letKezKnowWeDisconnectedTimer_;

    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
