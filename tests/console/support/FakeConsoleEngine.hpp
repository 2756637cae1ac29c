/*
 * Lets a test play the console's engine by hand: it sets the state the console observes and reads
 * back what the console asked for. Each setter goes through set(), which writes under mutex_ and
 * announces the change outside it, and observers can read the new value through valueForKey.
 * Requests are only logged and never change the state, so a test that wants a switch to take
 * effect must follow up with the setters. Callbacks run without the lock, either at once or, for
 * ctlKillSwitch, when the test calls answerKillSwitch.
 */
#pragma once

// A console engine for tests: states set from any thread through its setters, which announce the change,
// and a record of every call.
#include <any>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "console/TWKConsoleSeams.hpp"

namespace twk::test {

class FakeConsoleEngine : public TWKConsoleEngine, public platform::Observable {
public:
    platform::Observable& observable() override { return *this; }

    int32_t state() const override {
        std::lock_guard g(mutex_);
        return state_;
    }
    TWKNetworkStateDescriptionPtr activeSpec() const override {
        std::lock_guard g(mutex_);
        return active_;
    }
    TWKNetworkStateDescriptionPtr standbySpec() const override {
        std::lock_guard g(mutex_);
        return standby_;
    }
    bool killSwitchTripped() const override {
        std::lock_guard g(mutex_);
        return killSwitch_;
    }

    void setState(int32_t state) { set("state", state_, state); }
    void setActiveSpec(TWKNetworkStateDescriptionPtr spec) { set("activeSpec", active_, std::move(spec)); }
    void setStandbySpec(TWKNetworkStateDescriptionPtr spec) { set("standbySpec", standby_, std::move(spec)); }
    void setKillSwitchTripped(bool on) { set("killSwitchTripped", killSwitch_, on); }

    // A state whose service is the server's first service (direct for null).
    static TWKNetworkStateDescriptionPtr specFor(const TWKProxyServerPtr& server) {
        // Types without a service are skipped: with types {4, 1} and a service only for 1, the
        // spec gets the service for 1. A server that has no service at all ends up with a null
        // proxy, just like a null server.
        auto spec = std::make_shared<TWKMutableNetworkStateDescription>();
        TWKProxyServicePtr service;
        if (server) {
            for (uint32_t type : server->serviceTypesAsArray()) {
                service = server->serviceForType(type);
                if (service) break;
            }
        }
        spec->setProxy(service);
        return spec;
    }

    void switchToProxy(const TWKProxyServerPtr& serverOrNull) override {
        std::lock_guard g(mutex_);
        calls_.push_back("switchToProxy");
        switched_.push_back(serverOrNull);
    }
    // Recorded; the callback runs at once with no error.
    void switchToProxyService(const TWKProxyServicePtr& serviceOrNull,
                              std::function<void(platform::ErrorPtr)> cb) override {
        {
            // The inner scope drops the lock before cb runs. The mutex is not recursive, so a
            // callback that read calls() or set a state would otherwise deadlock.
            std::lock_guard g(mutex_);
            calls_.push_back("switchToProxyService");
            switchedServices_.push_back(serviceOrNull);
        }
        if (cb) cb(nullptr);
    }
    std::vector<TWKProxyServicePtr> switchedServices() const {
        std::lock_guard g(mutex_);
        return switchedServices_;
    }
    void cancel() override { record("cancel"); }
    void resetError() override { record("resetError"); }
    void ctlSetIPv6Mode(int32_t mode, const std::optional<QVIPAddress>&, const std::optional<QVIPAddress>&,
                        TWKCenter::ErrorCallback cb) override {
        record("ctlSetIPv6Mode " + std::to_string(mode));
        if (cb) cb(nullptr);
    }
    // Recorded as "ctlKillSwitch true|false|none"; the test answers with answerKillSwitch.
    void ctlKillSwitch(std::optional<bool> onOff, TWKCenter::ReplyCallback cb) override {
        // The callback is parked instead of run, so a test can look at the console while its
        // request is still pending.
        std::lock_guard g(mutex_);
        calls_.push_back(onOff ? (*onOff ? "ctlKillSwitch true" : "ctlKillSwitch false") : "ctlKillSwitch none");
        killSwitchCallbacks_.push_back(std::move(cb));
    }
    // Answers the oldest unanswered ctlKillSwitch call on the calling thread; false when none waits.
    bool answerKillSwitch(platform::ErrorPtr error, std::optional<platform::Value> reply) {
        TWKCenter::ReplyCallback cb;
        {
            std::lock_guard g(mutex_);
            if (killSwitchCallbacks_.empty()) return false;
            // Moved out and erased before it runs, so a callback that sends another ctlKillSwitch
            // simply joins the end of the queue. An empty callback still takes up a place and
            // counts as answered.
            cb = std::move(killSwitchCallbacks_.front());
            killSwitchCallbacks_.erase(killSwitchCallbacks_.begin());
        }
        if (cb) cb(std::move(error), std::move(reply));
        return true;
    }

    std::vector<std::string> calls() const {
        std::lock_guard g(mutex_);
        return calls_;
    }
    std::vector<TWKProxyServerPtr> switched() const {
        std::lock_guard g(mutex_);
        return switched_;
    }
    // Clears the logs only. Kill switch callbacks still waiting stay queued, so answerKillSwitch
    // can reach a call whose log entry is gone.
    void clearCalls() {
        std::lock_guard g(mutex_);
        calls_.clear();
        switched_.clear();
        switchedServices_.clear();
    }

protected:
    // The keys must match those the setters pass to set(). Each value is held in its field's exact
    // type, which any_cast requires: state is an int32_t, not an int64_t. An unknown key gives an
    // empty any.
    std::any valueForKey(std::string_view key) const override {
        std::lock_guard g(mutex_);
        if (key == "state") return state_;
        if (key == "activeSpec") return active_;
        if (key == "standbySpec") return standby_;
        if (key == "killSwitchTripped") return killSwitch_;
        return {};
    }

private:
    template <class T, class U>
    void set(std::string_view key, T& field, U&& value) {
        // Both announcements stay outside the lock because valueForKey takes it too. They are made
        // even when the new value equals the old one.
        willChange(key);
        {
            std::lock_guard g(mutex_);
            field = std::forward<U>(value);
        }
        didChange(key);
    }
    void record(std::string call) {
        std::lock_guard g(mutex_);
        calls_.push_back(std::move(call));
    }

    mutable std::mutex mutex_;
    int32_t state_ = 3;
    TWKNetworkStateDescriptionPtr active_;
    TWKNetworkStateDescriptionPtr standby_;
    bool killSwitch_ = false;
    std::vector<std::string> calls_;
    std::vector<TWKProxyServerPtr> switched_;
    std::vector<TWKCenter::ReplyCallback> killSwitchCallbacks_;
    std::vector<TWKProxyServicePtr> switchedServices_;
};

}  // namespace twk::test
