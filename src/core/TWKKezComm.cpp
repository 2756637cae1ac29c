/*
 * Talks to a counterpart process through distributed notifications and tracks whether it is
 * running. Nothing is received until setEndpointType picks a side and registers that side's
 * observers, which all lead to note(). A request for the VPN posts a notification and then waits
 * on queue_ for a semaphore that note() signals when a message comes in. One kind of reply starts
 * a watch on the active spec, which sends the "done" notice some time after the VPN is left.
 * mutex_ guards the state shared between threads, while the notice timer is created and cleared on
 * the main thread.
 */
#include "core/TWKKezComm.hpp"

#include <utility>

#include "core/TWKProxyService.hpp"
#include "platform/console.hpp"
#include "platform/durations.hpp"
#include "platform/format.hpp"
#include "quarvel/QVLog.hpp"
#include "quarvel/QVSystemInfo.hpp"

using platform::ErrorPtr;
using platform::Value;
namespace dispatch = platform::dispatch;

namespace {

// These texts are matched between two processes, so changing one here without the other end stops
// that message from being recognised.
constexpr std::string_view kLaunched{"heyKezTarnwickLaunched"};
constexpr std::string_view kQuit{"heyKezTarnwickQuit"};
constexpr std::string_view kNeedsTheVPN{"heyKezTarnwickNeedsTheVPN"};
constexpr std::string_view kIsDoneWithTheVPN{"heyKezTarnwickIsDoneWithTheVPN"};
constexpr std::string_view kKezMessage{"heyKezMessage"};
constexpr std::string_view kKezLaunched{"heyTarnwickKezLaunched"};
constexpr std::string_view kKezQuit{"heyTarnwickKezQuit"};
constexpr std::string_view kTarnwickMessage{"heyTarnwickMessage"};

ErrorPtr commError(int64_t code, std::string description) {
    return platform::makeError(std::string(kTWKKezCommErrorDomain), code, std::move(description));
}

// The name and object come from outside this process, so they go through QVLogSafe before reaching
// the log.
std::string describe(const platform::DistributedNotification& n) {
    return fmt::format("{} {} {}", QVLogSafe(n.name), QVLogSafe(n.object),
                       n.userInfo ? platform::json::dump(*n.userInfo) : std::string("(null)"));
}

}  // namespace

TWKKezComm::TWKKezComm() : TWKKezComm(Options{}) {}

TWKKezComm::TWKKezComm(Options options)
    : options_(std::move(options)), queue_(dispatch::serialQueue("TWKKezComm_q")) {
    // Only what the caller left empty is filled in, so a caller can supply its own notification
    // center or process lookup.
    if (!options_.notifications) {
        options_.notifications = std::make_shared<platform::DistributedNotificationCenter>(notificationOptions());
    }
    if (!options_.processMatcher) {
        options_.processMatcher = [](std::string_view text, int32_t opts) {
            return QVProcessLister::runningProcessContainsProcessMatchingStringInCommandWithArgs(text, opts);
        };
    }
}

TWKKezComm::~TWKKezComm() {
    // A pending notice still goes out under its rule.
    if (letKezKnowWeDisconnectedTimer_ && dispatch::isMainThread()) {
        // The timer is cancelled and its work done now, since its handler would find the object
        // gone. This is limited to the main thread, where the timer's state is handled.
        letKezKnowWeDisconnectedTimer_->cancel();
        letKezKnowWeDisconnected();
    }
    // Ends the active spec observation also when no timer was pending, so no new notice gets
    // scheduled.
    setShouldLetKezKnowWhenWeDisconnect(false);
    tearDownObservations();
}

TWKKezComm& TWKKezComm::sharedComm() {
    static TWKKezComm* comm = new TWKKezComm();
    return *comm;
}

platform::DistributedNotificationCenter::Options TWKKezComm::notificationOptions() {
    platform::DistributedNotificationCenter::Options options;
    // Both directions are accepted because the endpoint type can be set or changed after the
    // center has been made.
    options.acceptedObjects = {std::string(kTWKKezCommObjectTwkToKez), std::string(kTWKKezCommObjectKezToTwk)};
    options.log = [](int32_t level, std::string_view text) { QVLog(level, "{}", text); };
    return options;
}

TWKCenter& TWKKezComm::center() { return options_.center != nullptr ? *options_.center : TWKCenter::sharedCenter(); }

void TWKKezComm::setEndpointType(int32_t type) {
    {
        std::lock_guard g(mutex_);
        if (type == endpointType_) return;
    }
    // Called without mutex_, which it locks itself and which is not recursive. The old observers
    // must go before the new ones are built, because building overwrites observations_ and would
    // lose their tokens.
    tearDownObservations();
    {
        std::lock_guard g(mutex_);
        endpointType_ = type;
    }
    buildUpObservations();
}

int32_t TWKKezComm::endpointType() const {
    std::lock_guard g(mutex_);
    return endpointType_;
}

void TWKKezComm::buildUpObservations() {
    // Each side listens for the names addressed to it, under the object of the opposite direction
    // from the one it posts with. Another endpoint type registers nothing.
    std::vector<std::string_view> names;
    std::string_view object;
    switch (endpointType()) {
        case TWKKezCommEndpointTypeTarnwick:
            names = {kKezLaunched, kKezQuit, kTarnwickMessage};
            object = kTWKKezCommObjectKezToTwk;
            break;
        case TWKKezCommEndpointTypeKez:
            names = {kLaunched, kQuit, kNeedsTheVPN, kIsDoneWithTheVPN, kKezMessage};
            object = kTWKKezCommObjectTwkToKez;
            break;
        default:
            return;
    }
    std::vector<platform::DistributedNotificationCenter::Token> tokens;
    // A notification delivered after the object is gone finds this expired and is ignored, so the
    // captured this is not used.
    std::weak_ptr<bool> alive = alive_;
    for (std::string_view name : names) {
        tokens.push_back(options_.notifications->addObserver(
            std::string(name), std::string(object), [this, alive](const platform::DistributedNotification& n) {
                if (!alive.expired()) note(n);
            }));
    }
    std::lock_guard g(mutex_);
    observations_ = std::move(tokens);
}

void TWKKezComm::tearDownObservations() {
    std::vector<platform::DistributedNotificationCenter::Token> tokens;
    {
        // The tokens are swapped out so that removal runs without mutex_, which note() also takes.
        std::lock_guard g(mutex_);
        tokens.swap(observations_);
    }
    for (auto token : tokens) options_.notifications->removeObserver(token);
}

void TWKKezComm::post(std::string_view name, std::string_view object) {
    options_.notifications->post(name, object, std::nullopt);
}

void TWKKezComm::heyKezTarnwickLaunched() { post(kLaunched, kTWKKezCommObjectTwkToKez); }
void TWKKezComm::heyKezTarnwickQuit() { post(kQuit, kTWKKezCommObjectTwkToKez); }
void TWKKezComm::heyKezTarnwickIsDoneWithTheVPN() { post(kIsDoneWithTheVPN, kTWKKezCommObjectTwkToKez); }
void TWKKezComm::heyTarnwickKezLaunched() { post(kKezLaunched, kTWKKezCommObjectKezToTwk); }
void TWKKezComm::heyTarnwickKezQuit() { post(kKezQuit, kTWKKezCommObjectKezToTwk); }

// Launch and quit notices set the counterpart status, overriding what a process lookup found. The
// two VPN notices are only logged here and get no reply. Messages go to the waiting request, if
// there is one.
void TWKKezComm::note(const platform::DistributedNotification& n) {
    QVLog(1, "///////////////// TWKKezComm Got note: {}", describe(n));
    if (n.name == kKezLaunched) {
        QVLog(2, "We were notified that Kez launched");
        setCounterpartStatus(TWKKezCounterpartStatusRunning);
    } else if (n.name == kLaunched) {
        QVLog(2, "We were notified that Tarnwick launched");
        setCounterpartStatus(TWKKezCounterpartStatusRunning);
    } else if (n.name == kKezQuit) {
        QVLog(2, "We were notified that Kez quit");
        setCounterpartStatus(TWKKezCounterpartStatusNotRunning);
    } else if (n.name == kQuit) {
        QVLog(2, "We were notified that Tarnwick quit");
        setCounterpartStatus(TWKKezCounterpartStatusNotRunning);
    } else if (n.name == kNeedsTheVPN) {
        QVLog(2, "Kez was asked to relinquish VPN");
        QVLog(8, "Non-Kez client unexpectedly got kTWKKezCommCmd_heyKezTarnwickNeedsTheVPN");
    } else if (n.name == kIsDoneWithTheVPN) {
        QVLog(2, "Kez was told that Tarnwick is done with the VPN");
        QVLog(8, "Non-Kez client unexpectedly got kTWKKezCommCmd_heyKezTarnwickIsDoneWithTheVPN");
    } else if (n.name == kTarnwickMessage || n.name == kKezMessage) {
        QVLog(2, "TWKKezComm was sent a message");
        std::shared_ptr<dispatch::Semaphore> sem;
        {
            // Checking for a waiter and queueing the message happen under one lock, so a request
            // that is just ending cannot leave a stray message behind. A notification without a
            // dictionary is queued as an empty entry and ends the request with error 14.
            std::lock_guard g(mutex_);
            sem = waitingSem_;
            if (sem) messageDictReceivedFromCounterpart_.push_back(n.userInfo);
        }
        if (sem) {
            // Signalled after the message is queued, so the woken request finds it. Each queued
            // message gives one signal.
            sem->signal();
        } else {
            QVLog(4, "TWKKezComm received a message from counterpart when we weren't expecting one");
        }
    } else {
        QVLog(8, "Unexpected notification: {}", QVLogSafe(n.name));
    }
}

// Returns without waiting. The callback runs on queue_ with an error or null and the reply, if one
// was taken; only the refusal of a second concurrent request calls it on the calling thread.
void TWKKezComm::heyKezTarnwickNeedsTheVPN(Callback cb) {
    auto sem = std::make_shared<dispatch::Semaphore>();
    {
        std::lock_guard g(mutex_);
        // The semaphore doubles as the busy mark: it is set for the whole of a request, and a
        // second request meanwhile gets error 10 without disturbing the first.
        if (waitingSem_) {
            sem = nullptr;
        } else {
            // Stored before the post, so no reply can be missed.
            waitingSem_ = sem;
            messageDictReceivedFromCounterpart_.clear();
        }
    }
    if (sem == nullptr) {
        if (cb) cb(commError(10, "Tried to do heyKezTarnwickNeedsTheVPN: when we were already doing it"), std::nullopt);
        return;
    }
    post(kNeedsTheVPN, kTWKKezCommObjectTwkToKez);
    std::weak_ptr<bool> alive = alive_;
    queue_->async([this, alive, sem, cb = std::move(cb)] {
        // When the object went before this task began, the request ends without calling the
        // callback.
        if (alive.expired()) return;
        ErrorPtr error;
        std::optional<Value> reply;
        // Gives none both for an empty queue and for a message that had no dictionary; the caller
        // treats the two alike.
        auto takeReply = [this]() -> std::optional<Value> {
            std::lock_guard g(mutex_);
            if (messageDictReceivedFromCounterpart_.empty()) return std::nullopt;
            std::optional<Value> received = std::move(messageDictReceivedFromCounterpart_.front());
            messageDictReceivedFromCounterpart_.pop_front();
            return received;
        };
        auto directiveOf = [](const std::optional<Value>& dict) -> std::optional<std::string> {
            if (!dict) return std::nullopt;
            return platform::json::asString(*dict, kTWKKezCommDirectiveKey);
        };

        bool finished = false;
        if (!sem->waitFor(platform::seconds(platform::dur::TWKKezCommReplyWait))) {
            error = commError(11, "Timed out in heyKezTarnwickNeedsTheVPN:");
            finished = true;
        }
        if (!finished) {
            // The first message is only looked at, not removed, because unless it says "please
            // hold" it is the final answer and is taken further down.
            std::optional<Value> first;
            {
                std::lock_guard g(mutex_);
                if (!messageDictReceivedFromCounterpart_.empty()) first = messageDictReceivedFromCounterpart_.front();
            }
            QVLog(2, "SUCCESSFULLY AWAITED: {}", first ? platform::json::dump(*first) : std::string("(null)"));
            // The hold message is removed so that the next one becomes the answer, and a second
            // wait with its own limit begins. If "please hold" and "go ahead" both came before the
            // first wait, there are two signals and two entries, so this wait returns at once.
            if (directiveOf(first) == "please hold") {
                takeReply();
                if (!sem->waitFor(platform::seconds(platform::dur::TWKKezCommHoldWait))) {
                    error = commError(12, "Timed out after \"please hold\" in heyKezTarnwickNeedsTheVPN:");
                    finished = true;
                }
            }
        }
        if (!finished) {
            reply = takeReply();
            if (!reply) {
                error = commError(14, "Unexpectedly null dict");
            } else {
                std::optional<std::string> directive = directiveOf(reply);
                // Both directives mean success with nothing further to do: the error stays null
                // and the callback gets the reply.
                if (directive == "go ahead" || directive == "nobody home") {
                } else if (directive == "go ahead, lmk when done") {
                    // Only this directive asks for a notice later, so only it starts the watch on
                    // the active spec.
                    setShouldLetKezKnowWhenWeDisconnect(true);
                } else if (directive == "error") {
                    error = commError(15, "gen err");
                } else {
                    // The reply is still passed to the callback beside the error, here and for
                    // "error", so the caller can inspect it.
                    error = commError(16, fmt::format("Unrecognized directive: {}", directive.value_or("(null)")));
                }
            }
        }
        {
            // Reset before the callback, so that the callback can start a new request without
            // getting error 10. A reply arriving after a timeout finds no semaphore and is just
            // logged by note().
            std::lock_guard g(mutex_);
            messageDictReceivedFromCounterpart_.clear();
            waitingSem_ = nullptr;
        }
        if (cb) cb(std::move(error), std::move(reply));
    });
}

int32_t TWKKezComm::counterpartStatus() {
    {
        std::lock_guard g(mutex_);
        // A known status is returned as it is; the process list is searched only while the status
        // is undetermined, and later changes come from launch and quit notices.
        if (counterpartStatus_ != TWKKezCounterpartStatusUndetermined) return counterpartStatus_;
    }
    std::string name;
    switch (endpointType()) {
        case TWKKezCommEndpointTypeTarnwick:
            name = "kezd";
            break;
        case TWKKezCommEndpointTypeKez:
            name = "Tarnwick.app";
            break;
        default:
            setCounterpartStatus(TWKKezCounterpartStatusUndetermined);
            return TWKKezCounterpartStatusUndetermined;
    }
    // For kezd this tries "(kezd)" with option 4 and, failing that, "kezd" with option 1; either
    // match counts as running. The search runs without mutex_, so notifications are not held up by
    // it.
    const bool found = options_.processMatcher("(" + name + ")", 4) || options_.processMatcher(name, 1);
    setCounterpartStatus(found ? TWKKezCounterpartStatusRunning : TWKKezCounterpartStatusNotRunning);
    // Read back instead of returning the search result, so a launch or quit notice that arrived
    // after the store is respected.
    std::lock_guard g(mutex_);
    return counterpartStatus_;
}

void TWKKezComm::setCounterpartStatus(int32_t status) {
    std::lock_guard g(mutex_);
    counterpartStatus_ = status;
}

bool TWKKezComm::shouldLetKezKnowWhenWeDisconnect() const {
    std::lock_guard g(mutex_);
    return shouldLetKezKnow_;
}

void TWKKezComm::setShouldLetKezKnowWhenWeDisconnect(bool value) {
    // Declared outside the locked block, so the observation ends after mutex_ is released.
    platform::Token old;
    {
        std::lock_guard g(mutex_);
        // Setting the same value again does nothing, so a repeated true does not add a second
        // observer.
        if (shouldLetKezKnow_ == value) return;
        shouldLetKezKnow_ = value;
        if (!value) old = std::move(activeSpecToken_);
    }
    if (!value) return;  // `old` ends the observation as it goes
    std::weak_ptr<bool> alive = alive_;
    platform::Token token =
        center().addObserver("activeSpec", 0, "", [this, alive](const platform::KeyValueChange&) {
            if (!alive.expired()) activeSpecChanged();
        });
    std::lock_guard g(mutex_);
    // The flag may have been cleared while the observer was being added without the lock. The
    // token is then not kept, and the observation ends on return.
    if (shouldLetKezKnow_) activeSpecToken_ = std::move(token);
}

// Acts on changes that leave the VPN: an active spec whose proxy is an OpenVPN service is ignored,
// while no spec or no proxy counts as disconnected.
void TWKKezComm::activeSpecChanged() {
    TWKNetworkStateDescriptionPtr active = center().activeSpec();
    TWKProxyServicePtr proxy = active ? active->proxy() : nullptr;
    if (proxy && proxy->serviceType() == TWKServiceTypeOpenVPN) return;
    // Asynchronously: the centre's changing thread never waits for the main thread.
    std::weak_ptr<bool> alive = alive_;
    dispatch::mainQueue()->async([this, alive] {
        if (alive.expired()) return;
        // One pending timer is enough, because the state is examined again when it fires. The test
        // needs no lock, since this block and the timer's handler both run on the main queue.
        if (letKezKnowWeDisconnectedTimer_) {
            platform::console::log("Got a new activeSpec when we already had a _letKezKnowWeDisconnectedTimer. noop.");
            return;
        }
        letKezKnowWeDisconnectedTimer_ = dispatch::Timer::once(
            dispatch::mainQueue(), platform::seconds(platform::dur::TWKKezCommDoneNoticeDelay), [this, alive] {
                if (!alive.expired()) letKezKnowWeDisconnected();
            });
    });
}

void TWKKezComm::letKezKnowWeDisconnected() {
    // The spec is read afresh because it may have changed during the delay; if an OpenVPN service
    // is active again, no "done" notice is sent.
    TWKNetworkStateDescriptionPtr active = center().activeSpec();
    TWKProxyServicePtr proxy = active ? active->proxy() : nullptr;
    if (!(proxy && proxy->serviceType() == TWKServiceTypeOpenVPN)) heyKezTarnwickIsDoneWithTheVPN();
    setShouldLetKezKnowWhenWeDisconnect(false);
    // Activity is judged by this pointer being set, so it must be cleared or a later disconnect
    // would be taken for one already scheduled.
    letKezKnowWeDisconnectedTimer_ = nullptr;
}
