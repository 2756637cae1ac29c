/*
 * Keeps the current suite as a shared vector that is replaced rather than edited, and feeds its
 * tests to a concurrent queue. A start goes through startHTTPSTestAtIndex, which swaps in a clone
 * for a finished test, and then enqueue, which records the test, marks it queued and submits its
 * job. The mutex guards suite_ and queued_; announcements and cancellations are made with it
 * released.
 */
#include "diagnostics/engine/TWKConnTestCenter.hpp"

#include <algorithm>

#include "diagnostics/engine/TWKTLSHandshake.hpp"
#include "quarvel/QVLog.hpp"

namespace {

constexpr int32_t kError = 8;

}  // namespace

TWKConnTestCenter& TWKConnTestCenter::sharedConnTestCenter() {
    // Never deleted, so no destructor runs at process exit while jobs may still be using the
    // queue.
    static TWKConnTestCenter* const shared = new TWKConnTestCenter();
    return *shared;
}

TWKConnTestCenter::TWKConnTestCenter(TWKConnTestCenterOptions options)
    : options_(std::move(options)),
      handshaker_(std::make_shared<TWKTLSHandshaker>(
          TWKTLSHandshakeOptions{options_.port, options_.caFile, options_.defaults})),
      queue_(platform::dispatch::concurrentQueue("TWKConnTest_q", std::max(options_.queueWidth, 1u))) {}

TWKConnTestCenter::~TWKConnTestCenter() {
    std::vector<std::weak_ptr<TWKHTTPSTest>> queued;
    {
        std::lock_guard g(mutex_);
        queued.swap(queued_);
    }
    // Cancelled from the swapped-out list with the mutex released, so nothing that cancel() sets
    // off can block on it.
    for (const auto& weak : queued) {
        if (std::shared_ptr<TWKHTTPSTest> test = weak.lock()) test->cancel();
    }
}

TWKConnTestCenter::SuitePtr TWKConnTestCenter::HTTPSTestSuite() const {
    std::lock_guard g(mutex_);
    return suite_;
}

// Both announcements stay outside the lock: valueForKey reads the suite through HTTPSTestSuite(),
// which takes the same non-recursive mutex.
void TWKConnTestCenter::installSuite(SuitePtr suite) {
    willChange(kTWKConnTestCenterKeyHTTPSTestSuite);
    {
        std::lock_guard g(mutex_);
        suite_ = std::move(suite);
    }
    didChange(kTWKConnTestCenterKeyHTTPSTestSuite);
}

void TWKConnTestCenter::loadHTTPSTestSuiteWithURLs(std::vector<std::string> urls) {
    auto suite = std::make_shared<Suite>();
    suite->reserve(urls.size());
    for (std::string& url : urls) suite->push_back(std::make_shared<TWKHTTPSTest>(std::move(url), handshaker_));
    installSuite(std::move(suite));
}

void TWKConnTestCenter::installSuiteForTesting(Suite tests) {
    installSuite(std::make_shared<const Suite>(std::move(tests)));
}

void TWKConnTestCenter::enqueue(const std::shared_ptr<TWKHTTPSTest>& test) {
    {
        std::lock_guard g(mutex_);
        // Each enqueue first drops the entries of finished or destroyed tests, which keeps the
        // list from growing with every run.
        std::erase_if(queued_, [](const std::weak_ptr<TWKHTTPSTest>& weak) {
            std::shared_ptr<TWKHTTPSTest> t = weak.lock();
            return !t || t->finished();
        });
        queued_.push_back(test);
    }
    // The test is recorded before it is marked queued, so a cancelAllTests on another thread can
    // already find it. If the change is refused, no job is submitted.
    if (!test->setStatusQueued()) return;
    // One job runs one test to its end, so a slot of the queue stays taken while its connection exists.
    queue_->async([test] { test->start(); });
}

void TWKConnTestCenter::startHTTPSTestAtIndex(uint64_t index) {
    SuitePtr suite = HTTPSTestSuite();
    if (!suite || index >= suite->size()) {
        QVLog(kError, "Tried to start out-of-bounds test");
        return;
    }
    std::shared_ptr<TWKHTTPSTest> test = (*suite)[index];
    const TWKTestStatus status = test->status();
    if (status == kTWKTestStatusQueued || status == kTWKTestStatusExecuting) return;
    if (TWKTest::statusIsFinished(status)) {
        std::shared_ptr<TWKHTTPSTest> fresh = test->clone();
        // Readers may still hold the old vector, so a copy is edited. With three tests and index 1
        // finished, the new suite shares tests 0 and 2 and holds the clone at 1.
        auto replaced = std::make_shared<Suite>(*suite);
        (*replaced)[index] = fresh;
        installSuite(std::move(replaced));
        test = std::move(fresh);
    }
    enqueue(test);
}

void TWKConnTestCenter::cancelAllTests() {
    willChange(kTWKConnTestCenterKeyHTTPSTestSuite);
    willChange(kTWKConnTestCenterKeyRunning);
    std::vector<std::weak_ptr<TWKHTTPSTest>> queued;
    {
        std::lock_guard g(mutex_);
        // Takes the whole list at once; a test queued after this swap is not touched by this call.
        queued.swap(queued_);
    }
    // Waiting tests first: a running one that ends frees its slot, which must not start a test that is
    // about to be cancelled.
    for (const bool waiting : {true, false}) {
        for (const auto& weak : queued) {
            std::shared_ptr<TWKHTTPSTest> test = weak.lock();
            if (!test || test->finished()) continue;
            // The first pass skips executing tests; the second cancels whatever is still
            // unfinished, including a test that began between the passes.
            if (!waiting || !test->executing()) test->cancel();
        }
    }
    didChange(kTWKConnTestCenterKeyRunning);
    didChange(kTWKConnTestCenterKeyHTTPSTestSuite);
}

bool TWKConnTestCenter::running() const {
    SuitePtr suite = HTTPSTestSuite();
    if (!suite) return false;
    return std::any_of(suite->begin(), suite->end(),
                       [](const std::shared_ptr<TWKHTTPSTest>& test) { return test->executing(); });
}

// The suite is returned as a SuitePtr, so an any_cast must name that exact type; an unknown key
// gives an empty any.
std::any TWKConnTestCenter::valueForKey(std::string_view key) const {
    if (key == kTWKConnTestCenterKeyHTTPSTestSuite) return HTTPSTestSuite();
    if (key == kTWKConnTestCenterKeyRunning) return running();
    return {};
}
