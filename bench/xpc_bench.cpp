// The helper link over a real Unix-domain socket: request/reply round trips per second, and pushes
// per second from the helper side to a client with the peak resident size after 100,000 pushes.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch.hpp"
#include "platform/xpc/Connection.h"

namespace {

namespace fs = std::filesystem;
using namespace platform;
using xpc::Connection;
using xpc::ConnectionPtr;
using xpc::Event;
using xpc::Message;

// mkdtemp replaces the X's in place and creates a fresh folder, so a socket left by another run is
// never in the way. The caller removes the parent folder of the returned path.
fs::path makeSocketPath() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") + "/xpc-bench-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    return fs::path(templ) / "helper.sock";
}

// A listener on its own queue; each accepted peer answers requests and is kept in `peer`.
struct Server {
    ConnectionPtr listener;
    // Guards `peer`, which the listener's handler writes and the benchmark's thread reads.
    std::mutex mutex;
    std::condition_variable cv;
    ConnectionPtr peer;

    explicit Server(const fs::path& path) {
        listener = Connection::createWithSocketPath(path, dispatch::serialQueue("bench.xpc.listener"),
                                                    Connection::kListener);
        if (!listener) std::abort();
        listener->setEventHandler([this](const Event& e) {
            if (!e.isConnection()) return;
            const ConnectionPtr& c = e.connection();
            // The peer gets its handler before resume, so no request can reach it without one.
            c->setEventHandler([](const Event& pe) {
                if (!pe.isMessage()) return;
                // A message for which no reply can be made is passed over without an answer.
                auto reply = pe.message().createReply();
                if (!reply) return;
                reply->setData("reply", "{\"version\":6967}");
                reply->setString("command-og", "get-version");
                if (auto remote = pe.message().remoteConnection()) remote->sendMessage(std::move(*reply));
            });
            c->resume();
            // The peer is published under the lock and then announced, so waitForPeer cannot miss
            // it between its test and its sleep.
            std::lock_guard g(mutex);
            peer = c;
            cv.notify_all();
        });
        listener->resume();
    }
    ~Server() {
        std::lock_guard g(mutex);
        if (peer) peer->cancel();
        listener->cancel();
    }
    // Returns at once if a peer was accepted earlier. After 30 seconds without one it returns
    // null, which the caller has to check.
    ConnectionPtr waitForPeer() {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(30), [this] { return peer != nullptr; });
        return peer;
    }
};

Message command(const char* name) {
    Message m;
    m.setString("command", name);
    return m;
}

// Sends one request at a time: the next leaves only when the reply to the last has signalled, so
// the figure is latency turned into a rate and not the throughput of many requests in flight.
void BM_XPCRequestReplyRoundTrip(benchmark::State& state) {
    const fs::path path = makeSocketPath();
    Server server(path);
    auto replyQueue = dispatch::concurrentQueue("bench.xpc.replies");
    ConnectionPtr client = Connection::createWithSocketPath(path, dispatch::serialQueue("bench.xpc.client"), 0);
    client->setEventHandler([](const Event&) {});
    client->resume();
    dispatch::Semaphore done;
    for (auto _ : state) {
        // The reply handler runs on its own queue while this thread blocks in done.wait().
        // Anything but a message aborts, because without a signal the wait would not end.
        client->sendMessageWithReply(command("get-version"), replyQueue, [&done](const Event& e) {
            if (!e.isMessage()) std::abort();
            done.signal();
        });
        done.wait();
    }
    state.SetItemsProcessed(state.iterations());
    client->cancel();
    // With an error code, remove_all reports a failed clean-up there instead of throwing.
    std::error_code ec;
    fs::remove_all(path.parent_path(), ec);
}
// The work is done largely on other threads, so the rate is taken from wall-clock time and not
// from this thread's CPU time.
BENCHMARK(BM_XPCRequestReplyRoundTrip)->UseRealTime();

// Linux gives ru_maxrss in KiB. It is the peak of the whole process since its start, so benchmarks
// that ran earlier count towards it.
long peakResidentKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// 100,000 OpenVPN-line-sized pushes from the helper side to a client that reads on a concurrent
// queue. The sender keeps at most a window of pushes in flight, as a line-by-line producer would.
void BM_XPCPushes(benchmark::State& state) {
    constexpr int64_t kPushes = 100000;
    constexpr int64_t kWindow = 20000;
    const fs::path path = makeSocketPath();
    Server server(path);

    struct Counter {
        std::mutex mutex;
        std::condition_variable cv;
        int64_t received = 0;
    };
    // The handler shares ownership, so an event that arrives after the function has returned still
    // finds a live counter.
    auto counter = std::make_shared<Counter>();
    ConnectionPtr client =
        Connection::createWithSocketPath(path, dispatch::concurrentQueue("bench.xpc.client-target"), 0);
    client->setEventHandler([counter](const Event& e) {
        if (!e.isMessage()) return;
        // The target queue is concurrent, so several handlers may run at once and the count needs
        // the lock.
        std::lock_guard g(counter->mutex);
        ++counter->received;
        counter->cv.notify_all();
    });
    client->sendMessage(command("hello"));
    // The pushes leave from the helper's side, so the accepted peer must be known before the timed
    // loop begins.
    ConnectionPtr peer = server.waitForPeer();
    if (!peer) std::abort();

    const std::string line =
        "2024-06-11 10:00:00 TCP/UDP: Preserving recently used remote address: [AF_INET]1.2.3.4:1194";
    int64_t total = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < kPushes; ++i) {
            // Looks at the window once per 1000 pushes, which spares a lock on each one. `total +
            // i` is the number sent so far: with 26000 sent, the sender waits here until 6000 have
            // been received.
            if (i % 1000 == 0) {
                std::unique_lock lock(counter->mutex);
                counter->cv.wait(lock, [&] { return total + i - counter->received <= kWindow; });
            }
            Message m = command("openvpn-line");
            m.setData("data", line);
            peer->sendMessage(std::move(m));
        }
        // The received count is never reset, so the total grows with it: after the third iteration
        // both stand at 300000. Waiting for them to match makes the time cover delivery and not
        // just sending.
        total += kPushes;
        std::unique_lock lock(counter->mutex);
        counter->cv.wait(lock, [&] { return counter->received == total; });
    }
    state.SetItemsProcessed(state.iterations() * kPushes);
    state.counters["peak_rss_KiB"] = static_cast<double>(peakResidentKiB());
    state.counters["pending_replies"] = static_cast<double>(peer->pendingReplyCount());
    client->cancel();
    std::error_code ec;
    fs::remove_all(path.parent_path(), ec);
}
BENCHMARK(BM_XPCPushes)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
