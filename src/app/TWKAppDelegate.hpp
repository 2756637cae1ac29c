#pragma once

// The base of the application delegate: the settings table, the awakening of the helper, the remembered
// server, the engine's delegate callbacks and the observations every delegate makes.
#include <QtCore/QObject>

#include <any>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/TWKAppEnvironment.hpp"
#include "app/TWKApplication.hpp"
#include "core/TWKCenter.hpp"
#include "core/TWKProxyServer.hpp"
#include "platform/dispatch.hpp"
#include "platform/error.hpp"
#include "platform/kvo.hpp"
#include "platform/notifications.hpp"
#include "platform/token.hpp"
#include "platform/value.hpp"

class QWidget;

// A continuation waiting for the first awakening attempt: it runs once, on the main queue, at the
// first completion it is given; later completions (retries, "Try Again") change nothing.
class TWKAwakenWaiter : public std::enable_shared_from_this<TWKAwakenWaiter> {
public:
    using Continuation = std::function<void(platform::ErrorPtr error)>;
    static std::shared_ptr<TWKAwakenWaiter> make(Continuation continuation);
    // The completion to hand to awakenCenterWithCB; callable from any thread, any number of times.
    std::function<void(platform::ErrorPtr)> callback();
    bool fired() const { return fired_.load(); }

private:
    explicit TWKAwakenWaiter(Continuation continuation) : continuation_(std::move(continuation)) {}
    Continuation continuation_;
    std::atomic<bool> fired_{false};
};

class TWKAppDelegate : public QObject, public platform::Observable, public TWKCenterDelegate,
                       public TWKTerminationDelegate {
    Q_OBJECT
public:
    using AwakenCB = std::function<void(platform::ErrorPtr error)>;

    explicit TWKAppDelegate(TWKAppEnvironment environment, QObject* parent = nullptr);
    ~TWKAppDelegate() override;

    const TWKAppEnvironment& environment() const { return env_; }

    // Settings table (a new object each call), its registration and one entry of a fresh table.
    static platform::Value defaultDefaults();
    void registerSUDDefaults();
    static std::optional<platform::Value> defaultDefaultForKey(std::string_view key);

    // "a", "b" or "RC" anywhere in the short version string (case-sensitive).
    static bool isBetaVersion(std::string_view version);
    bool isBeta() const { return isBetaVersion(env_.version); }

    // Launch and termination; the base's steps of applicationDidFinishLaunching are 5 to 8.
    virtual void applicationWillFinishLaunching() {}
    virtual void applicationDidFinishLaunching();
    TWKTerminateReply applicationShouldTerminate(TWKTerminationSource source) override;
    void applicationWillTerminate() override {}

    virtual void buildUpObservations();
    virtual void tearDownObservations();

    // The helper: reaches it through the engine. cb runs after every attempt (any thread) with the
    // attempt's error; nothing happens, and cb is not called, once the helper was reached. A call while
    // attempts are under way joins them: cb runs after the next attempt.
    void awakenCenterWithCB(AwakenCB cb);
    bool centerAwakened() const { return centerAwakened_.load(); }
    // Whether attempts are under way (main thread).
    bool isAwakening() const { return awakenChainActive_; }
    int awakenFailures() const { return awakenFailures_.load(); }

    bool needsToOnboard() const;
    // A top-level widget with the dynamic property twkOnboardingWindow exists.
    bool isOnboarding() const;

    TWKProxyServerPtr lastConnectedTarnwickProxy() const;
    void setLastConnectedTarnwickProxy(const TWKProxyServerPtr& server);

    // TWKCenterDelegate.
    void centerVPNUUIDGotLine(TWKCenter* center, const std::optional<std::string>& uuid,
                              const std::optional<std::string>& line) override;
    void centerBroadcast(TWKCenter* center, const std::optional<std::string>& line) override;

    // The administration panel's resynchronisation: the sender is disabled until it completes.
    void resyncEverything(QWidget* sender);
    void resyncEverythingWithCB(std::function<void(platform::ErrorPtr)> cb);

    // Quits through the application's termination (source User for menu items and alert buttons).
    virtual void terminate(TWKTerminationSource source);

    // The connection engine: the shared one in production, a test's own centre in tests. Every window
    // that needs the engine reaches it here.
    TWKCenter& center() const { return *env_.center; }

protected:
    platform::Defaults& defaults() const { return *env_.defaults; }
    platform::NotificationCenter& notificationCenter() const { return *env_.notificationCenter; }

    // A change routed by the observations: context, key, and the observed object's identity.
    struct ObservedChange {
        std::string key;
        std::string context;
    };
    virtual void observeChange(const ObservedChange& change);

    // Failure handling of one attempt (main queue).
    virtual void awakenFailed(platform::ErrorPtr error);
    // The awakened sequence, on the thread that reached the helper.
    virtual void centerDidAwaken() {}

    void setCenterAwakened(bool awakened);
    std::any valueForKey(std::string_view key) const override;

    // Runs the job on the main queue while this delegate lives.
    void onMain(std::function<void()> job);

    // Held by callbacks that use this delegate on another thread. Closing it waits for the holds under
    // way and refuses later ones: the most derived destructor closes it before anything is destroyed.
    class Lifeline {
    public:
        // Owns the lock while the delegate may be used; empty once closed.
        std::shared_lock<std::shared_mutex> hold() {
            std::shared_lock lock(mutex_);
            if (closed_) lock.unlock();
            return lock;
        }
        void close() {
            std::unique_lock lock(mutex_);
            closed_ = true;
        }

    private:
        std::shared_mutex mutex_;
        bool closed_ = false;
    };
    const std::shared_ptr<Lifeline>& lifeline() const { return lifeline_; }

    bool obsBuilt_ = false;
    std::vector<platform::Token> tokens_;

private:
    struct Attempt;
    void startAttempt();
    void attemptCompleted(const std::shared_ptr<Attempt>& attempt, platform::ErrorPtr error, bool fromBound);
    std::vector<AwakenCB> chainCallbacks() const;

    TWKAppEnvironment env_;
    std::atomic<bool> centerAwakened_{false};
    std::atomic<int> awakenFailures_{0};
    platform::dispatch::QueuePtr awakenQueue_;

    // Main thread: attempts are under way until one reaches the helper.
    bool awakenChainActive_ = false;
    mutable std::mutex chainMutex_;
    std::vector<AwakenCB> chainCallbacks_;

    std::shared_ptr<char> alive_ = std::make_shared<char>(0);
    std::shared_ptr<Lifeline> lifeline_ = std::make_shared<Lifeline>();
};
