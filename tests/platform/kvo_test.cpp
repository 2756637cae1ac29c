/*
 * Exercises key-value observing on a small model whose keys partly depend on one another. A change
 * is opened with willChange, which fixes the old value, and closed with didChange, which reads the
 * new one and calls the observers on the changing thread before it returns. The first tests check
 * which values and how many calls reach an observer for given options and dependencies. The later
 * ones check order, overlapping changes and removal while other threads are changing keys.
 * Callbacks point at local recorders or counters, so a token has to be reset or destroyed before
 * the state its callback uses.
 */
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch.hpp"
#include "platform/kvo.hpp"

namespace {

using platform::KeyValueChange;
using platform::Token;
namespace kvo = platform::kvo;
namespace dispatch = platform::dispatch;

constexpr std::string_view kTWKTestObsCxt{"kTWKTestObsCxt"};

// A small model: "country" follows "ICC", "label" follows "country", "summary" follows both;
// "fovy" is independent of "zoom".
class Place : public platform::Observable {
public:
    // Only direct dependencies are declared. "label" reaches "ICC" through "country", while
    // "summary" reaches it by two routes, which is what the once-per-change test needs.
    Place() {
        setKeyDependencies("country", {"ICC"});
        setKeyDependencies("label", {"country"});
        setKeyDependencies("summary", {"ICC", "country"});
    }

    // "ICC" may change on several threads at once, so it is written under the lock; "zoom" changes
    // on one thread only.
    void setICC(std::string icc) {
        // The old value has to be captured before the assignment and the new one read after it.
        // The lock is held only inside assignICC, because valueForKey takes the same non-recursive
        // mutex when a notification reads the value.
        willChange("ICC");
        assignICC(std::move(icc));
        didChange("ICC");
    }
    void setZoom(double zoom) { setAndNotify("zoom", zoom_, zoom); }

    using Observable::didChange;
    using Observable::willChange;
    // Changes the value without notifying anyone, so that tests can place the write themselves
    // between willChange and didChange.
    void assignICC(std::string icc) {
        std::lock_guard lock(mutex_);
        icc_ = std::move(icc);
    }
    void assignZoom(double zoom) {
        std::lock_guard lock(mutex_);
        zoom_ = zoom;
    }

protected:
    // Supplies the old and new values that observers receive. An unknown key gives an empty any.
    std::any valueForKey(std::string_view key) const override {
        std::lock_guard lock(mutex_);
        if (key == "ICC") return icc_;
        if (key == "country" || key == "label" || key == "summary") {
            static const std::map<std::string, std::string> names = {{"NP", "Nepal"}, {"DE", "Germany"}, {"FR", "France"}};
            // The three derived keys share one lookup: "NP" gives "Nepal", and a code outside the
            // table gives "?". A new "ICC" therefore changes all of them together.
            auto it = names.find(icc_);
            return it == names.end() ? std::string("?") : it->second;
        }
        if (key == "zoom") return zoom_;
        if (key == "fovy") return 45.0;
        return {};
    }

private:
    mutable std::mutex mutex_;
    std::string icc_ = "NP";
    double zoom_ = 1.0;
};

// Owns copies of the key, context and values, so a record stays valid after the callback has
// returned.
struct Call {
    std::string key;
    bool isPrior;
    std::optional<std::string> oldValue, newValue;  // string-valued keys only
    std::string context;
    std::thread::id thread;
};

// Keeps three cases apart: an empty any, meaning no value was delivered, becomes nullopt; a string
// is copied; another type becomes a marker text, so that a wrong type fails a comparison visibly.
std::optional<std::string> text(const std::any& a) {
    if (!a.has_value()) return std::nullopt;
    const auto* s = std::any_cast<std::string>(&a);
    return s ? std::optional<std::string>(*s) : std::optional<std::string>("<not a string>");
}

// Records every call of one observer.
struct Recorder {
    std::mutex mutex;
    std::vector<Call> calls;

    // The returned function holds a pointer to this recorder, which must outlive the registration.
    // The tests declare the recorder before the token, so the token is destroyed first.
    std::function<void(const KeyValueChange&)> fn() {
        return [this](const KeyValueChange& c) {
            std::lock_guard lock(mutex);
            calls.push_back({std::string(c.key), c.isPrior, text(c.oldValue), text(c.newValue), std::string(c.context),
                             std::this_thread::get_id()});
        };
    }
    // Takes the lock for use while another thread may still be recording. Tests read calls
    // directly only when no change is running.
    size_t size() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
};

TEST(KvoTest, WillDidCarryOldAndNewAsRequested) {
    struct Case {
        unsigned options;
        std::optional<std::string> oldValue, newValue;
    };
    // Each requested option yields its value and an option left out yields nullopt. With no
    // options at all the call still arrives, just without values.
    const std::vector<Case> cases = {
        {kvo::Old | kvo::New, "NP", "DE"},
        {kvo::New, std::nullopt, "DE"},
        {kvo::Old, "NP", std::nullopt},
        {0, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        Place place;
        Recorder rec;
        Token token = place.addObserver("ICC", c.options, kTWKTestObsCxt, rec.fn());
        // Without Initial, registering alone must not call the observer.
        EXPECT_EQ(rec.size(), 0u);
        place.setICC("DE");
        ASSERT_EQ(rec.calls.size(), 1u);
        const Call& call = rec.calls[0];
        EXPECT_EQ(call.key, "ICC");
        EXPECT_FALSE(call.isPrior);
        EXPECT_EQ(call.oldValue, c.oldValue);
        EXPECT_EQ(call.newValue, c.newValue);
        EXPECT_EQ(call.context, kTWKTestObsCxt);
    }
}

TEST(KvoTest, PriorGivesTwoCalls) {
    Place place;
    Recorder rec;
    Token token = place.addObserver("ICC", kvo::Prior | kvo::Old | kvo::New, kTWKTestObsCxt, rec.fn());
    place.setICC("FR");
    ASSERT_EQ(rec.calls.size(), 2u);
    EXPECT_TRUE(rec.calls[0].isPrior);
    EXPECT_EQ(rec.calls[0].oldValue, "NP");
    // The call before the change has no new value, although New was requested, because the value
    // has not been assigned yet.
    EXPECT_EQ(rec.calls[0].newValue, std::nullopt);
    EXPECT_FALSE(rec.calls[1].isPrior);
    EXPECT_EQ(rec.calls[1].oldValue, "NP");
    EXPECT_EQ(rec.calls[1].newValue, "FR");

    // Without Prior, only the call after the change.
    Recorder plain;
    Token other = place.addObserver("ICC", kvo::New, kTWKTestObsCxt, plain.fn());
    place.setICC("DE");
    EXPECT_EQ(plain.calls.size(), 1u);
    // The second change adds two calls for the observer with Prior, making four, and only one for
    // the plain observer.
    EXPECT_EQ(rec.calls.size(), 4u);
}

TEST(KvoTest, InitialCallsOnceAtRegistration) {
    Place place;
    Recorder rec;
    Token token = place.addObserver("ICC", kvo::Initial | kvo::New, kTWKTestObsCxt, rec.fn());
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_FALSE(rec.calls[0].isPrior);
    EXPECT_EQ(rec.calls[0].newValue, "NP");
    EXPECT_EQ(rec.calls[0].oldValue, std::nullopt);
    // The initial call is made inside addObserver, on the registering thread, and is already
    // recorded when addObserver returns.
    EXPECT_EQ(rec.calls[0].thread, std::this_thread::get_id());

    place.setICC("DE");
    ASSERT_EQ(rec.calls.size(), 2u);
    EXPECT_EQ(rec.calls[1].newValue, "DE");

    // Registering another observer does not repeat the first one's initial call.
    Recorder second;
    Token token2 = place.addObserver("ICC", kvo::Initial, kTWKTestObsCxt, second.fn());
    EXPECT_EQ(rec.calls.size(), 2u);
    ASSERT_EQ(second.calls.size(), 1u);
    // Initial without New still makes the call but carries no value.
    EXPECT_EQ(second.calls[0].newValue, std::nullopt);
}

TEST(KvoTest, DependentKeysNotifiedOncePerChangeAndUndeclaredNot) {
    Place place;
    Recorder country, label, summary, fovy;
    Token t1 = place.addObserver("country", kvo::Old | kvo::New, kTWKTestObsCxt, country.fn());
    Token t2 = place.addObserver("label", kvo::New, kTWKTestObsCxt, label.fn());
    Token t3 = place.addObserver("summary", kvo::New, kTWKTestObsCxt, summary.fn());
    Token t4 = place.addObserver("fovy", kvo::New, kTWKTestObsCxt, fovy.fn());

    place.setICC("DE");
    ASSERT_EQ(country.calls.size(), 1u);
    EXPECT_EQ(country.calls[0].key, "country");
    // The dependent key reports its own derived values, not the "ICC" codes, so its old value must
    // have been read before "ICC" was assigned.
    EXPECT_EQ(country.calls[0].oldValue, "Nepal");
    EXPECT_EQ(country.calls[0].newValue, "Germany");
    EXPECT_EQ(label.calls.size(), 1u);    // transitively, through "country"
    EXPECT_EQ(summary.calls.size(), 1u);  // reached through "ICC" and "country": once

    place.setICC("FR");
    EXPECT_EQ(country.calls.size(), 2u);
    EXPECT_EQ(label.calls.size(), 2u);
    EXPECT_EQ(summary.calls.size(), 2u);

    std::vector<std::pair<double, double>> zoomChanges;
    Token t5 = place.addObserver("zoom", kvo::Old | kvo::New, kTWKTestObsCxt, [&](const KeyValueChange& c) {
        // any_cast throws when the any does not hold a double, so an absent or wrongly typed value
        // fails the test too.
        zoomChanges.emplace_back(std::any_cast<double>(c.oldValue), std::any_cast<double>(c.newValue));
    });
    place.setZoom(2.0);  // "fovy" was never declared to depend on "zoom"
    EXPECT_EQ(zoomChanges, (std::vector<std::pair<double, double>>{{1.0, 2.0}}));
    EXPECT_EQ(fovy.calls.size(), 0u);
    EXPECT_EQ(country.calls.size(), 2u);
}

TEST(KvoTest, ObserversOfAffectedKeysRunInRegistrationOrder) {
    Place place;
    std::vector<std::string> order;
    // The tag is copied into each callback, while the shared list is captured by reference to
    // record the order across observers.
    auto note = [&](std::string tag) { return [&order, tag](const KeyValueChange&) { order.push_back(tag); }; };
    Token a = place.addObserver("country", 0, kTWKTestObsCxt, note("country-1"));
    Token b = place.addObserver("ICC", 0, kTWKTestObsCxt, note("ICC-1"));
    Token c = place.addObserver("country", 0, kTWKTestObsCxt, note("country-2"));
    Token d = place.addObserver("ICC", 0, kTWKTestObsCxt, note("ICC-2"));
    place.setICC("DE");
    // Observers of "country" and "ICC" interleave exactly as registered. Grouping them by key
    // would give a different list.
    EXPECT_EQ(order, (std::vector<std::string>{"country-1", "ICC-1", "country-2", "ICC-2"}));
}

TEST(KvoTest, CallbackRunsOnChangingThread) {
    Place place;
    Recorder rec;
    Token token = place.addObserver("country", kvo::New, kTWKTestObsCxt, rec.fn());
    std::thread::id changer;
    std::thread t([&] {
        changer = std::this_thread::get_id();
        place.setICC("DE");
        // Checked on the changing thread right after the setter, so a callback queued for later or
        // for another thread would fail here.
        EXPECT_EQ(rec.size(), 1u);  // before the setter returned
    });
    t.join();
    ASSERT_EQ(rec.calls.size(), 1u);
    // Reading changer is free of a race because the thread has been joined.
    EXPECT_EQ(rec.calls[0].thread, changer);
    EXPECT_NE(rec.calls[0].thread, std::this_thread::get_id());
}

TEST(KvoTest, NestedPairsOfTwoKeys) {
    struct Step {
        const char* call;  // "will" or "did"
        const char* key;
    };
    // The first order nests the "zoom" change inside the "ICC" one; the second overlaps them, so
    // "ICC" closes while "zoom" is still open. A strict stack of open changes would pair the
    // second order wrongly.
    const std::vector<std::vector<Step>> orders = {
        {{"will", "ICC"}, {"will", "zoom"}, {"did", "zoom"}, {"did", "ICC"}},
        {{"will", "ICC"}, {"will", "zoom"}, {"did", "ICC"}, {"did", "zoom"}},
    };
    for (const auto& steps : orders) {
        SCOPED_TRACE(std::string(steps[2].key) + " closes first");
        Place place;
        std::vector<std::string> seen;
        std::vector<double> zoomOld, zoomNew;
        Token icc = place.addObserver("ICC", kvo::Old | kvo::New | kvo::Prior, kTWKTestObsCxt,
                                      [&](const KeyValueChange& c) {
                                          // The new value is read only for the call after the
                                          // change, since the prior one has none. The resulting
                                          // texts are "prior ICC NP" and "ICC NP>DE".
                                          seen.push_back(std::string(c.isPrior ? "prior " : "") + "ICC " +
                                                         *text(c.oldValue) + (c.isPrior ? "" : ">" + *text(c.newValue)));
                                      });
        Token zoom = place.addObserver("zoom", kvo::Old | kvo::New, kTWKTestObsCxt, [&](const KeyValueChange& c) {
            seen.push_back("zoom");
            zoomOld.push_back(std::any_cast<double>(c.oldValue));
            zoomNew.push_back(std::any_cast<double>(c.newValue));
        });

        for (const auto& s : steps) {
            if (std::string_view(s.call) == "will") {
                place.willChange(s.key);
            } else {
                // The write happens just before didChange, so the old value can only come from the
                // earlier willChange.
                if (std::string_view(s.key) == "ICC") place.assignICC("DE");
                if (std::string_view(s.key) == "zoom") place.assignZoom(3.0);
                place.didChange(s.key);
            }
        }
        // Opening "ICC" makes the prior call, which comes first in both orders. "zoom" is
        // registered without Prior and stays silent until its change closes.
        std::vector<std::string> expected = {"prior ICC NP"};
        if (std::string_view(steps[2].key) == "zoom") {
            expected.push_back("zoom");
            expected.push_back("ICC NP>DE");
        } else {
            expected.push_back("ICC NP>DE");
            expected.push_back("zoom");
        }
        EXPECT_EQ(seen, expected);
        // The old value 1.0 and new value 3.0 must be the same in both orders, so overlapping
        // changes do not mix their values.
        EXPECT_EQ(zoomOld, (std::vector<double>{1.0}));
        EXPECT_EQ(zoomNew, (std::vector<double>{3.0}));
    }
}

TEST(KvoTest, DidChangeClosesTheWillChangeOfItsOwnThread) {
    Place place;
    Recorder rec;
    Token token = place.addObserver("ICC", kvo::Old | kvo::New, kTWKTestObsCxt, rec.fn());

    // The other thread opens a change of "ICC" first, the main thread opens one after it; the other
    // thread's didChange must close its own, not the latest one.
    auto opened = std::make_shared<dispatch::Semaphore>();
    // The two semaphores force the order: the other thread opens, the main thread opens, the other
    // thread closes, the main thread closes.
    auto mainOpened = std::make_shared<dispatch::Semaphore>();
    std::thread other([&] {
        place.willChange("ICC");  // old "NP"
        opened->signal();
        ASSERT_TRUE(mainOpened->waitFor(10.0));
        place.didChange("ICC");
    });
    ASSERT_TRUE(opened->waitFor(10.0));
    // Written while the other thread's change is open, so that change ends with "DE" as its new
    // value and the main thread's change starts with "DE" as its old one.
    place.assignICC("DE");
    place.willChange("ICC");  // old "DE"
    mainOpened->signal();
    // The join makes sure the other change has closed before "FR" is written; otherwise its new
    // value could be "FR".
    other.join();
    place.assignICC("FR");
    place.didChange("ICC");

    ASSERT_EQ(rec.calls.size(), 2u);
    // Had the first didChange closed the latest change instead, the old value here would be "DE".
    EXPECT_EQ(rec.calls[0].oldValue, "NP");
    EXPECT_EQ(rec.calls[0].newValue, "DE");
    EXPECT_EQ(rec.calls[1].oldValue, "DE");
    EXPECT_EQ(rec.calls[1].newValue, "FR");
}

TEST(KvoTest, RemovedObserverIsNotCalledAndMayRemoveItself) {
    Place place;
    int calls = 0, selfCalls = 0;
    Token token = place.addObserver("ICC", 0, kTWKTestObsCxt, [&](const KeyValueChange&) { ++calls; });
    // Declared before the registration so that the callback can capture it by reference and reset
    // it later.
    Token self;
    self = place.addObserver("ICC", 0, kTWKTestObsCxt, [&](const KeyValueChange&) {
        ++selfCalls;
        // Resets the token from inside its own callback. Waiting for the running call to finish,
        // as a reset from another thread does, would block forever here.
        self.reset();
    });
    place.setICC("DE");
    token.reset();
    place.setICC("FR");
    // Both observers see the change to "DE" and neither sees "FR": one was reset from outside, the
    // other during its first call.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(selfCalls, 1);
    EXPECT_FALSE(self);
}

// Observer state is freed right after reset() returns while another thread keeps changing the key:
// a call running past reset, or a later one, is a use after free.
TEST(KvoTest, TokenResetFromAnotherThreadWaitsForRunningCall) {
    struct ObserverState {
        std::atomic<int> calls{0};
        std::atomic<bool> finishedFirst{false};
    };
    Place place;
    auto state = std::make_unique<ObserverState>();
    ObserverState* raw = state.get();
    auto entered = std::make_shared<dispatch::Semaphore>();
    Token token = place.addObserver("ICC", kvo::New, kTWKTestObsCxt, [raw, entered](const KeyValueChange&) {
        // Only the first call is slow. It signals before sleeping, so the main thread can reset
        // the token while that call is still running.
        if (raw->calls++ == 0) {
            entered->signal();
            dispatch::sleepFor(0.2);  // a slow observer
            raw->finishedFirst = true;
        }
    });

    std::atomic<bool> stop{false};
    std::thread changer([&] {
        int i = 0;
        while (!stop) place.setICC(++i % 2 ? "DE" : "FR");
    });
    ASSERT_TRUE(entered->waitFor(10.0));
    // Must block until the running call has returned, which the flag set after the sleep proves on
    // the next line.
    token.reset();
    EXPECT_TRUE(raw->finishedFirst.load());
    state.reset();

    auto more = std::make_shared<dispatch::Semaphore>();
    // Shows that the changing thread went on notifying after the state was freed, so a call made
    // through the removed registration would have had its chance to happen.
    Token witness = place.addObserver("ICC", 0, kTWKTestObsCxt, [more](const KeyValueChange&) { more->signal(); });
    ASSERT_TRUE(more->waitFor(10.0));
    // The thread uses place and stop, so it has to end before those locals are destroyed.
    stop = true;
    changer.join();
}

TEST(KvoTest, ConcurrentRegistrationAndChanges) {
    Place place;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // Three threads keep changing the key while the three started below register and remove 300
    // observers each, 900 in all.
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&, i] {
            int n = 0;
            while (!stop) place.setICC((++n + i) % 2 ? "DE" : "NP");
        });
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            for (int n = 0; n < 300; ++n) {
                // The counter is freed at the end of the iteration, right after the reset, so a
                // call arriving later would touch freed memory.
                auto counter = std::make_unique<std::atomic<int>>(0);
                // Alternates between the key that is changed and one that depends on it, so both
                // ways of reaching an observer run during the removals.
                Token t = place.addObserver(n % 2 ? "country" : "ICC", kvo::Old | kvo::New, kTWKTestObsCxt,
                                            [c = counter.get()](const KeyValueChange&) { ++*c; });
                std::this_thread::yield();
                t.reset();
            }
        });
    // The registering threads, at indexes 3 to 5, are joined first. The changers keep running
    // until then, so changes go on through all the registrations.
    for (size_t i = 3; i < threads.size(); ++i) threads[i].join();
    stop = true;
    for (size_t i = 0; i < 3; ++i) threads[i].join();

    // Every removal took its registration out: one observer now sees exactly its own calls.
    Recorder rec;
    Token token = place.addObserver("country", kvo::New, kTWKTestObsCxt, rec.fn());
    place.setICC("FR");
    place.setICC("DE");
    // Two changes give two calls.
    EXPECT_EQ(rec.calls.size(), 2u);
}

}  // namespace
