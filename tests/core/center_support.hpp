/*
 * Drives a real TWKCenter against a fake helper and a scripted installer, and records what comes
 * out of it. CenterTest prepares the helper and installer without starting either, so a test first
 * scripts them, then calls startHelper and makeCenter, attaches its recorders and loads. Callbacks
 * and notices may arrive on other threads; the recorders store them under a mutex and call
 * wakeMain, which makes the pumping main thread check its condition again. Recorders are captured
 * by address, so they must outlive the calls they wait for.
 */
#pragma once

// Shared pieces of the connection engine's tests: a fake helper on a socket of the test's folder, a
// scripted installer, a centre built on both, and recorders for callbacks, observed values and
// progress notifications.
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeHelperInstaller.hpp"
#include "core/TWKCenter.hpp"
#include "core/TWKPrefs.hpp"
#include "crossproject_shared/TWKCtlContract.h"
#include "crossproject_shared/TWKErrors.hpp"
#include "fake_helper/FakeHelper.hpp"
#include "platform/defaults.hpp"
#include "platform/dispatch.hpp"
#include "platform/durations.hpp"
#include "platform/notifications.hpp"
#include "test_files.hpp"

namespace twk::test {

// Generous real-time limit for anything a test waits for.
inline constexpr double kCenterWait = 30;

// pumpMainUntil checks its condition after each main-queue job: whatever changes a condition on another
// thread posts an empty job.
inline void wakeMain() { platform::dispatch::mainQueue()->async([] {}); }

// One callback's outcome: called how often, with what, on which queue and thread.
struct CallbackRecord {
    std::mutex mutex;
    int calls = 0;
    platform::ErrorPtr error;
    std::string queue;
    std::thread::id thread;
    std::chrono::steady_clock::time_point when;

    // Each call overwrites the fields and raises calls, so a callback that runs twice shows as a
    // count of 2. The queue and thread are taken here because they are known only while the
    // callback runs.
    TWKCenter::ErrorCallback callback() {
        return [this](platform::ErrorPtr e) {
            std::lock_guard g(mutex);
            ++calls;
            error = std::move(e);
            queue = platform::dispatch::currentQueueLabel();
            thread = std::this_thread::get_id();
            when = std::chrono::steady_clock::now();
            wakeMain();
        };
    }
    bool done() {
        std::lock_guard g(mutex);
        return calls > 0;
    }
    // Pumps the main queue until the callback ran.
    bool pumpUntilCalled(double timeout = kCenterWait) {
        // Returns false when the time runs out, so callers wrap it in an assertion.
        return platform::dispatch::pumpMainUntil([this] { return done(); }, timeout);
    }
    // Gives 0 both for success and for a callback that has not run yet; only calls tells the two
    // apart.
    int64_t code() {
        std::lock_guard g(mutex);
        return error ? error->code : 0;
    }
};

// The successive values of the centre's observed keys, with the queue of each change.
class CenterObserver {
public:
    explicit CenterObserver(TWKCenter& center) {
        for (const char* key : {"state", "errorCode", "activeSpec", "standbySpec", "killSwitchTripped"}) {
            // Asking for Prior as well as New gives two entries for each change, one before and
            // one after it. The captured key points to a string literal and so stays valid for as
            // long as the observer does.
            tokens_.push_back(center.addObserver(key, platform::kvo::New | platform::kvo::Prior, kTWKCenterObsCxt,
                                                 [this, key](const platform::KeyValueChange& change) {
                                                     std::lock_guard g(mutex_);
                                                     Entry e;
                                                     e.key = key;
                                                     e.prior = change.isPrior;
                                                     e.queue = platform::dispatch::currentQueueLabel();
                                                     e.value = change.newValue;
                                                     entries_.push_back(std::move(e));
                                                     wakeMain();
                                                 }));
        }
    }

    struct Entry {
        std::string key;
        bool prior = false;
        std::string queue;
        std::any value;
    };

    // Returns a copy made under the lock, so the methods below can go through it while new entries
    // arrive.
    std::vector<Entry> entries() const {
        std::lock_guard g(mutex_);
        return entries_;
    }
    // The values "state" took, in order (did-change notices only).
    std::vector<int32_t> states() const {
        std::vector<int32_t> out;
        for (const Entry& e : entries()) {
            // Prior entries are skipped before the cast. The cast throws if the value is not
            // stored as exactly an int32_t.
            if (e.key == "state" && !e.prior) out.push_back(std::any_cast<int32_t>(e.value));
        }
        return out;
    }
    // Merges equal neighbours only: 1, 1, 3, 1 becomes 1, 3, 1.
    std::vector<int32_t> distinctStates() const {
        std::vector<int32_t> out;
        for (int32_t s : states()) {
            if (out.empty() || out.back() != s) out.push_back(s);
        }
        return out;
    }
    // "will:key" / "did:key" in order.
    std::vector<std::string> notices() const {
        // One change of the state reads "will:state", "did:state", so a test can check how changes
        // of several keys interleave.
        std::vector<std::string> out;
        for (const Entry& e : entries()) out.push_back((e.prior ? "will:" : "did:") + e.key);
        return out;
    }
    size_t count(std::string_view key) const {
        size_t n = 0;
        // Counts finished changes only, so one change of a key counts once although it leaves two
        // entries.
        for (const Entry& e : entries()) n += (!e.prior && e.key == key) ? 1 : 0;
        return n;
    }
    void clear() {
        std::lock_guard g(mutex_);
        entries_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    // Keeps the registrations for as long as the observer exists.
    std::vector<platform::Token> tokens_;
};

// Progress notifications as texts: "prepare-disconnect", "start-connect 0", "plan-fail 1", …
class ProgressRecorder {
public:
    explicit ProgressRecorder(TWKCenter& center) {
        token_ = platform::NotificationCenter::defaultCenter().addObserver(
            std::string(kTWKCenterProgressUpdateNotification), &center, nullptr,
            [this](const platform::Notification& n) {
                std::string text;
                // Builds the text from whichever fields are present: type "start-connect", plan 0
                // and 3 plans give "start-connect 0/3", and without a plan count "start-connect
                // 0". The plan index is read as signed and the count as unsigned.
                if (const auto* type = n.userInfo.get<std::string>("type")) text = *type;
                if (const auto* plan = n.userInfo.get<int64_t>("plan-i")) text += " " + std::to_string(*plan);
                if (const auto* plans = n.userInfo.get<uint64_t>("num-plans")) text += "/" + std::to_string(*plans);
                // Text and queue are added under one lock, so the same index in both lists belongs
                // to the same notification.
                std::lock_guard g(mutex_);
                texts_.push_back(text);
                queues_.push_back(platform::dispatch::currentQueueLabel());
                wakeMain();
            });
    }
    std::vector<std::string> texts() const {
        std::lock_guard g(mutex_);
        return texts_;
    }
    std::vector<std::string> queues() const {
        std::lock_guard g(mutex_);
        return queues_;
    }
    // Compares whole texts: "start-connect 0" does not match an entry "start-connect 0/3".
    bool has(const std::string& text) const {
        for (const auto& t : texts()) {
            if (t == text) return true;
        }
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
    std::vector<std::string> queues_;
    platform::Token token_;
};

// A fake helper and a scripted installer, and a centre built on them.
class CenterTest : public ::testing::Test {
protected:
    // The helper gets its socket path but does not listen yet, which lets a test set its version
    // and scripts first, or leave it off to play a missing helper.
    void SetUp() override {
        platform::Defaults::standard().registerDefaults(TWKCoreDefaultDefaults());
        helper_ = std::make_unique<FakeHelper>(dir_.path() / "ctl.sock");
        installer_ = std::make_shared<FakeHelperInstaller>();
    }

    void TearDown() override {
        // The centre goes first, while the helper at the other end of its connection still exists.
        center_.reset();
        helper_.reset();
    }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value; callers assert
    // on the result where they cannot go on.
    bool startHelper() {
        std::string why;
        bool ok = helper_->start(&why);
        EXPECT_TRUE(ok) << why;
        return ok;
    }

    // Replaces any earlier centre, so references to that one become invalid. With the default
    // version a helper left at its own default counts as current and no installation takes place.
    TWKCenter& makeCenter(int64_t embeddedVersion = kTWKHelperVersion) {
        TWKCenterEnvironment env;
        env.socketPath = helper_->socketPath();
        env.installer = installer_;
        env.embeddedHelperVersion = embeddedVersion;
        env.bundlePath = "/opt/tarnwick-test";
        env.alertPresenter = [this](const std::string& title, const std::string& message,
                                    const std::vector<std::string>& buttons, std::function<void(int64_t)> cb) {
            {
                std::lock_guard g(alertMutex_);
                // Stored as "title|message|first button|second button". The at calls throw if an
                // alert has fewer than two buttons.
                alerts_.push_back(title + "|" + message + "|" + buttons.at(0) + "|" + buttons.at(1));
            }
            // Answers at once, outside the lock, so an answer that leads straight to another alert
            // does not block on alertMutex_.
            cb(alertAnswer_);
        };
        center_ = std::make_unique<TWKCenter>(std::move(env));
        return *center_;
    }

    // Loads from the main thread and waits for the callback.
    platform::ErrorPtr load() {
        CallbackRecord record;
        center_->loadWithCB(record.callback());
        EXPECT_TRUE(record.pumpUntilCalled());
        // Null means success, but it is also what a load that timed out returns; in that case the
        // failed expectation above marks the test.
        return record.error;
    }

    // Starts the helper, loads, and forgets the load's requests (after master-install came).
    void loadReady() {
        // Needs a centre from makeCenter beforehand. A failed assertion here ends only this
        // function, not the test that called it.
        ASSERT_TRUE(startHelper());
        ASSERT_EQ(load(), nullptr);
        ASSERT_TRUE(platform::dispatch::pumpMainUntil(
            [this] { return hasCommand(std::string(kTWKCtlCommandMasterInstall)); }, kCenterWait));
        // The load's callback comes before master-install, so clearing without the wait would let
        // that command turn up among the test's own requests.
        helper_->clearRequests();
    }

    bool hasCommand(const std::string& command) const {
        for (const auto& c : helper_->commands()) {
            if (c == command) return true;
        }
        return false;
    }

    // Declared first and so destroyed last: the folder outlives the helper, whose socket lies in
    // it.
    TempDir dir_{"center"};
    std::unique_ptr<FakeHelper> helper_;
    std::shared_ptr<FakeHelperInstaller> installer_;
    std::unique_ptr<TWKCenter> center_;
    std::mutex alertMutex_;
    std::vector<std::string> alerts_;
    // Passed to the callback of each alert. It is read without the lock, so set it before an alert
    // can come up.
    int64_t alertAnswer_ = 0;
};

// Turns literals into owned strings, so that a list can be compared directly with what
// FakeHelper::commands returns.
inline std::vector<std::string> names(std::initializer_list<std::string_view> list) {
    return std::vector<std::string>(list.begin(), list.end());
}

}  // namespace twk::test
