// The message-port IPC across processes, with the qvipc-peer program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch.hpp"
#include "platform/task.hpp"
#include "quarvel/QVIPC.hpp"
#include "tests/support/console_capture.hpp"
#include "tests/support/test_files.hpp"

namespace {

// A qvipc-peer run whose standard output and error are collected.
class Peer {
public:
    // With an empty prefix the peer program is launched directly with `args`. Otherwise prefix[0]
    // becomes the executable, followed by the rest of the prefix, the peer's path and then `args`.
    // With {"/usr/bin/setpriv", "--reuid=65534", ...} it is setpriv that starts, changes the uid
    // and then runs the peer in its place.
    Peer(std::vector<std::string> args, std::vector<std::string> environment, std::vector<std::string> prefix = {}) {
        platform::TaskSpec spec;
        if (prefix.empty()) {
            spec.executable = TWK_QVIPC_PEER;
            spec.arguments = std::move(args);
        } else {
            spec.executable = prefix[0];
            spec.arguments.assign(prefix.begin() + 1, prefix.end());
            spec.arguments.push_back(TWK_QVIPC_PEER);
            spec.arguments.insert(spec.arguments.end(), args.begin(), args.end());
        }
        spec.environment = std::move(environment);
        spec.standardOutput = platform::Stdio::Pipe;
        spec.standardError = platform::Stdio::Pipe;
        // A failed launch leaves `task` null and sets no handlers. Each test therefore asserts on
        // `task` before using it, and the destructor checks it as well.
        task = platform::Task::launch(spec, nullptr);
        if (!task) return;
        auto q = platform::dispatch::serialQueue("qvipc-peer.output");
        // The handlers may still run after the Peer is gone: they hold only the shared state.
        task->setOutputHandler(platform::Task::Stream::StandardOutput, q, [s = state](std::span<const uint8_t> d) {
            std::lock_guard g(s->mutex);
            s->out.append(d.begin(), d.end());
            s->cv.notify_all();
        });
        task->setOutputHandler(platform::Task::Stream::StandardError, q, [s = state](std::span<const uint8_t> d) {
            std::lock_guard g(s->mutex);
            s->err.append(d.begin(), d.end());
            s->cv.notify_all();
        });
    }
    // Ends and reaps a peer that is still running, so it no longer uses its socket folder when the
    // folder, declared earlier in the tests, is removed.
    ~Peer() {
        // SIGKILL: the listeners never look at SIGTERM.
        if (task && task->isRunning()) {
            task->sendSignal(SIGKILL);
            task->waitUntilExit(20.0);
        }
    }
    // Searches everything collected so far, not only the newest chunk. Text that came before the
    // call counts, and so does a line split over two reads. Gives up with false after 20 seconds.
    bool waitFor(const std::string& text, bool inError = false) {
        std::unique_lock g(state->mutex);
        return state->cv.wait_for(g, std::chrono::seconds(20), [&] {
            return (inError ? state->err : state->out).find(text) != std::string::npos;
        });
    }
    std::string output() {
        std::lock_guard g(state->mutex);
        return state->out;
    }
    std::string errors() {
        std::lock_guard g(state->mutex);
        return state->err;
    }
    // Shared by the Peer and its two output handlers. `mutex` guards both strings, and `cv` is
    // notified after each append so that waitFor looks again.
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::string out, err;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    std::shared_ptr<platform::Task> task;
};

std::string hexOf(const platform::Bytes& b) { return platform::hexString(b); }

TEST(QVIPCPeer, CrossProcessRoundTrip) {
    twk::test::TempDir runtime{"qvipc-peer"};
    Peer peer({"listen", "demo"}, {"XDG_RUNTIME_DIR=" + runtime.path().string()});
    ASSERT_TRUE(peer.task);
    // The send below has to wait for this line, since before it the socket may not exist yet.
    ASSERT_TRUE(peer.waitFor("listening\n")) << peer.errors();
    // The peer derives its folder from the XDG_RUNTIME_DIR it was given. This process has a
    // different environment, so it names the same "quarvel-ipc" folder outright.
    QVIPC ipc(runtime.path() / "quarvel-ipc");
    std::shared_ptr<QVIPCPacket> reply;
    ASSERT_TRUE(ipc.sendPacket(*QVIPCPacket::withCommand("ping", {{"a", 1}}), "demo", &reply));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->dict()["command"], "pong");
    // The child's process id in the reply proves that the other process answered.
    EXPECT_EQ(reply->dict()["pid"], peer.task->processIdentifier());
    EXPECT_EQ(reply->dict()["got"], (platform::Value{{"a", 1}, {"command", "ping"}}));
    EXPECT_TRUE(peer.waitFor("packet {\"a\":1,\"command\":\"ping\"}\n"));
}

TEST(QVIPCPeer, OtherUidIsRefusedOnBothEnds) {
    // Giving a folder to another uid and starting a process under it both need root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // Directly under /tmp, so uid 65534 can reach its folder whatever TMPDIR is.
    std::string templ = "/tmp/qvipc-peer-root-XXXXXX";
    // mkdtemp replaces the X's in place, so `templ` holds the real path from here on.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    // Declared before the peers and so destroyed after them, when they have been killed. The error
    // code keeps remove_all from throwing out of the destructor.
    struct Remove {
        std::filesystem::path p;
        ~Remove() {
            std::error_code ec;
            std::filesystem::remove_all(p, ec);
        }
    } base{templ};
    ::chmod(templ.c_str(), 0755);

    // Listener side: a listener of uid 65534 closes a root connection before reading it.
    {
        auto runtime = base.p / "nobody";
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
        // The listener gets a private folder of its own. The 0755 on the base is what lets it walk
        // down to here, as mkdtemp creates folders with 0700.
        ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0);
        Peer listener({"listen", "demo"}, {"XDG_RUNTIME_DIR=" + runtime.string()},
                      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        ASSERT_TRUE(listener.task);
        ASSERT_TRUE(listener.waitFor("listening\n")) << listener.errors();
        // Built by hand: four leading bytes, here 0 0 0 1, and then the packet in its stream form.
        // The request is well formed, so only the uid can be the reason for refusing it.
        platform::Bytes request = {0, 0, 0, 1};
        platform::Bytes frame = QVIPCPacket::withCommand("ping", {})->streamPacketData();
        request.insert(request.end(), frame.begin(), frame.end());
        Peer raw({"connect-raw", (runtime / "quarvel-ipc" / "demo").string(), hexOf(request)}, {});
        ASSERT_TRUE(raw.task);
        ASSERT_TRUE(raw.task->waitUntilExit(20.0));
        // Nothing between "got " and the line end: no reply bytes came back.
        EXPECT_TRUE(raw.waitFor("got \n")) << raw.output() << raw.errors();
        EXPECT_TRUE(listener.waitFor("QVIPC peer uid 0 refused", true)) << listener.errors();
        // Checked only after the refusal has been seen, so the listener has already dealt with the
        // connection.
        EXPECT_EQ(listener.output().find("packet"), std::string::npos);
    }
    // Sender side: root refuses a listener of uid 65534 before writing.
    {
        auto folder = base.p / "rootipc";
        // The folder is root's own with mode 0700, so the folder gives no ground for refusal and
        // the listener's uid decides.
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        Peer raw({"listen-raw", (folder / "demo").string(), "--drop-to", "65534"}, {});
        ASSERT_TRUE(raw.task);
        ASSERT_TRUE(raw.waitFor("listening\n")) << raw.errors();
        twk::test::ConsoleCapture console;
        QVIPC ipc(folder);
        std::shared_ptr<QVIPCPacket> reply;
        EXPECT_FALSE(ipc.sendPacket(*QVIPCPacket::withCommand("ping", {}), "demo", &reply));
        // -3 stands for the refused listener here; the reply time-out and the broken write in
        // QVIPC_test.cpp log -2 and -4.
        EXPECT_EQ(console.count("Failed to send message: -3"), 1u);
        EXPECT_TRUE(raw.waitFor("read 0\n")) << raw.output();
    }
}

}  // namespace
