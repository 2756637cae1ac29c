#pragma once

// A location service scripted by the test: its status, availability and current fix, the calls it
// received, and delegate calls it fires through the main queue as a real backend does.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/dispatch.hpp"
#include "platform/error.hpp"
#include "platform/location.hpp"

namespace twk::test {

class FakeLocationManager : public platform::LocationManager {
public:
    struct Calls {
        int startMonitoring = 0;
        int stopMonitoring = 0;
        int startUpdating = 0;
        std::optional<double> desiredAccuracy;
        // Calls that arrived off the main thread.
        int offMain = 0;
    };

private:
    struct State {
        std::mutex mutex;
        int32_t status = 0;
        bool available = true;
        std::optional<platform::Location> fix;
        Calls calls;
        // The manager's delegate as the queued calls see it; cleared when the manager goes.
        std::atomic<platform::LocationManagerDelegate*> delegate{nullptr};
    };

    template <class F>
    auto withState(F&& f) const {
        std::lock_guard lock(state_->mutex);
        if (!platform::dispatch::isMainThread()) ++state_->calls.offMain;
        return f(*state_);
    }

    template <class F>
    void fire(F call) {
        state_->delegate.store(delegate());
        std::shared_ptr<State> state = state_;
        platform::dispatch::mainQueue()->async([state, call = std::move(call)] {
            if (platform::LocationManagerDelegate* d = state->delegate.load()) call(*d);
        });
    }

    std::shared_ptr<State> state_;

public:
    FakeLocationManager(int32_t status, bool available, std::optional<platform::Location> fix = std::nullopt)
        : state_(std::make_shared<State>()) {
        state_->status = status;
        state_->available = available;
        state_->fix = std::move(fix);
    }
    ~FakeLocationManager() override { state_->delegate.store(nullptr); }

    // Script.
    void setStatus(int32_t status) {
        withState([&](State& s) { s.status = status; });
    }
    void setFix(std::optional<platform::Location> fix) {
        withState([&](State& s) { s.fix = std::move(fix); });
    }
    Calls calls() const {
        std::lock_guard lock(state_->mutex);
        return state_->calls;
    }

    // Changes the status, then tells the delegate on the main queue.
    void fireAuthorization(int32_t status) {
        setStatus(status);
        fire([status](platform::LocationManagerDelegate& d) { d.didChangeAuthorization(status); });
    }
    // Makes the last location the current fix, then tells the delegate on the main queue.
    void fireLocations(std::vector<platform::Location> locations) {
        if (!locations.empty()) setFix(locations.back());
        fire([locations = std::move(locations)](platform::LocationManagerDelegate& d) {
            d.didUpdateLocations(locations);
        });
    }
    void fireError(platform::ErrorPtr error) {
        fire([error = std::move(error)](platform::LocationManagerDelegate& d) { d.didFailWithError(error); });
    }

    // platform::LocationManager
    int32_t authorizationStatus() const override {
        return withState([](State& s) { return s.status; });
    }
    bool significantLocationChangeMonitoringAvailable() const override {
        return withState([](State& s) { return s.available; });
    }
    void startMonitoringSignificantLocationChanges() override {
        withState([](State& s) { ++s.calls.startMonitoring; });
    }
    void stopMonitoringSignificantLocationChanges() override {
        withState([](State& s) { ++s.calls.stopMonitoring; });
    }
    void setDesiredAccuracy(double metres) override {
        withState([&](State& s) { s.calls.desiredAccuracy = metres; });
    }
    void startUpdatingLocation() override {
        withState([](State& s) { ++s.calls.startUpdating; });
    }
    std::optional<platform::Location> location() const override {
        return withState([](State& s) { return s.fix; });
    }
};

}  // namespace twk::test
