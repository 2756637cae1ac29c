/*
 * Runs a listening and a sending QVIPC in one process over a shared private folder, with a
 * delegate that echoes each packet back. Normal sends go from the sender through a Unix socket in
 * that folder to the listener, on to the delegate and back as the reply. Where a test needs broken
 * or unfinished traffic, it opens the socket itself and writes the bytes by hand. The other tests
 * cover which names and folders are accepted, what file modes result, and how stalled, oversized,
 * late or vanished partners are handled.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch.hpp"
#include "platform/unique_fd.hpp"
#include "platform/paths.hpp"
#include "quarvel/QVIPC.hpp"
#include "tests/support/console_capture.hpp"
#include "tests/support/test_files.hpp"

namespace {

using platform::Bytes;
using platform::UniqueFd;

// Answers {"command": "pong", "got": <packet>} and records what it saw.
class Echo : public QVIPCDelegate {
public:
    // The id and port are stored before `called` is signalled, so a test that waits on `called`
    // sees the values of that call. The signal also comes before the wait on `hold`, so a held
    // call still counts as having arrived.
    std::shared_ptr<QVIPCPacket> handleIPCPacket(std::shared_ptr<QVIPCPacket> packet) override {
        lastId = packet->messageID();
        lastPort = packet->port();
        ++calls;
        called.signal();
        if (hold) hold->wait();
        if (!reply) return nullptr;
        return QVIPCPacket::withCommand("pong", {{"got", packet->dict()}});
    }
    std::atomic<int> calls{0};
    platform::dispatch::Semaphore called;
    std::atomic<int32_t> lastId{-1};
    std::string lastPort;
    bool reply = true;
    // Null means answer at once. When set, the handler blocks until a test signals it; set it
    // before sending.
    std::shared_ptr<platform::dispatch::Semaphore> hold;
};

// The suite is named after the class under test.
class QVIPC : public ::testing::Test {
protected:
    // Two separate objects share one folder, so a packet has to cross the socket to get from
    // `sender` to `listener`. The leading :: is needed because the fixture itself is called QVIPC.
    void SetUp() override {
        folder = dir.path() / "ipc";
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        listener = std::make_unique<::QVIPC>(folder);
        sender = std::make_unique<::QVIPC>(folder);
        listener->setDelegate(echo);
    }
    // A bare client connection for sending bytes that QVIPC would not produce. The path plus its
    // terminating NUL has to fit in sun_path, so folder and name must stay short. EXPECT is used
    // because ASSERT cannot return from a function with a result.
    UniqueFd rawConnect(const std::string& name) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string p = (folder / name).string();
        std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return fd;
    }
    twk::test::TempDir dir{"qvipc"};
    std::filesystem::path folder;
    std::shared_ptr<Echo> echo = std::make_shared<Echo>();
    std::unique_ptr<::QVIPC> listener;
    std::unique_ptr<::QVIPC> sender;
};

TEST_F(QVIPC, RoundTripAndCalls) {
    ASSERT_TRUE(listener->startListeningForName("demo"));
    // Starting a name twice succeeds and adds no second entry, as the list below shows.
    EXPECT_TRUE(listener->startListeningForName("demo"));
    EXPECT_EQ(listener->listeningNames(), std::vector<std::string>{"demo"});
    struct stat st {};
    ASSERT_EQ(::lstat((folder / "demo").c_str(), &st), 0);
    // Only the owner may connect: the socket file has mode 0600 whatever the umask.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto ping = QVIPCPacket::withCommand("ping", {{"a", 1}});
    std::shared_ptr<QVIPCPacket> reply;
    ASSERT_TRUE(sender->sendPacket(*ping, "demo", &reply));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->dict(), (platform::Value{{"command", "pong"}, {"got", ping->dict()}}));
    EXPECT_EQ(echo->lastPort, "demo");
    const int32_t first = echo->lastId.load();

    // Without a reply: delivered once; the next message number follows.
    ASSERT_TRUE(sender->sendPacket(*ping, "demo"));
    ASSERT_TRUE(echo->called.waitFor(20.0));
    // Two waits for two signals: the first takes the one left over from the round trip, the second
    // belongs to the packet sent without a reply.
    ASSERT_TRUE(echo->called.waitFor(20.0));
    EXPECT_EQ(echo->calls.load(), 2);
    EXPECT_GT(echo->lastId.load(), first);

    {
        twk::test::ConsoleCapture console;
        EXPECT_FALSE(sender->sendPacket(*ping, "missing", &reply));
        // A name nobody listens on is an ordinary false, without the failure line that a broken
        // exchange logs.
        for (const auto& line : console.lines()) EXPECT_EQ(line.find("Failed to send message"), std::string::npos);
    }
    EXPECT_TRUE(listener->stopListeningForName("demo"));
    // Stopping is not repeatable like starting: the second call finds nothing to stop and returns
    // false.
    EXPECT_FALSE(listener->stopListeningForName("demo"));
    EXPECT_TRUE(listener->listeningNames().empty());
    EXPECT_FALSE(sender->sendPacket(*ping, "demo", &reply));
    // symlink_status looks at the entry itself, so a leftover of any type would be noticed.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder / "demo")));
}

TEST_F(QVIPC, NameTable) {
    // A name becomes a file name in the folder, so anything that is empty, contains a slash or
    // names a parent folder is turned down by both ends. 65 characters is one too many.
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "../x", std::string(65, 'a')}) {
        EXPECT_FALSE(listener->startListeningForName(bad)) << bad;
        EXPECT_FALSE(sender->sendPacket(*QVIPCPacket::withCommand("x", {}), bad)) << bad;
    }
    EXPECT_TRUE(listener->startListeningForName("ok-name_1.2"));
    // 64 characters is the longest name accepted.
    EXPECT_TRUE(listener->startListeningForName(std::string(64, 'a')));
}

// Without a runtime folder the endpoints live in the user's own cache folder (made 0700 when missing),
// never under a fixed name in /tmp.
TEST_F(QVIPC, WithoutARuntimeFolderTheCacheFolderHoldsTheEndpoints) {
    // Hides the fixture's `dir`; the folders in this test lie outside the fixture's own.
    twk::test::TempDir dir{"qvipc-default"};
    // One environment and the folder it must lead to. XDG_CACHE_HOME wins over HOME, HOME alone
    // gives .cache below it, and XDG_RUNTIME_DIR wins over HOME.
    struct Case {
        const char* name;
        platform::paths::Environment environment;
        std::filesystem::path folder;
    } cases[] = {
        {"XDG_CACHE_HOME", {{"HOME", (dir.path() / "h1").string()}, {"XDG_CACHE_HOME", (dir.path() / "c").string()}},
         dir.path() / "c/quarvel-ipc"},
        {"home only", {{"HOME", (dir.path() / "h2").string()}}, dir.path() / "h2/.cache/quarvel-ipc"},
        {"runtime folder", {{"HOME", (dir.path() / "h3").string()}, {"XDG_RUNTIME_DIR", dir.path().string()}},
         dir.path() / "quarvel-ipc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to be in force before the QVIPC below is made, since a QVIPC without an argument
        // takes its folder from these roots.
        platform::paths::ScopedRoots roots(c.environment);
        ::QVIPC ipc;
        EXPECT_EQ(ipc.folder(), c.folder);
        EXPECT_TRUE(ipc.startListeningForName("n"));
        struct stat st {};
        ASSERT_EQ(::lstat(c.folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(std::filesystem::symlink_status(c.folder / "n").type(), std::filesystem::file_type::socket);
        // In the runtime case the parent is the test's own folder, which existed before. In the
        // other two ("c" and "h2/.cache") the parent was missing and had to be created, so its
        // mode is checked too: no bits for group or others.
        if (c.folder.parent_path() != dir.path()) {
            ASSERT_EQ(::lstat(c.folder.parent_path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 077, 0u) << "a cache folder made for it is the user's own";
        }
    }
}

TEST_F(QVIPC, FolderTable) {
    twk::test::TempDir dir{"qvipc-folder"};
    {
        auto f = dir.path() / "open";
        // mkdir's mode is cut by the umask, so the exact mode under test is set with chmod
        // afterwards.
        ASSERT_EQ(::mkdir(f.c_str(), 0700), 0);
        ::chmod(f.c_str(), 0755);
        ::QVIPC ipc(f);
        EXPECT_TRUE(ipc.startListeningForName("n"));
        struct stat st {};
        ASSERT_EQ(::lstat(f.c_str(), &st), 0);
        // Others could read this folder but not write to it, so it is tightened from 0755 to 0700
        // and used.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    {
        auto f = dir.path() / "group";
        ASSERT_EQ(::mkdir(f.c_str(), 0700), 0);
        ::chmod(f.c_str(), 0770);
        twk::test::ConsoleCapture console;
        ::QVIPC ipc(f);
        // A group-writable folder is not repaired but refused, because others may already have
        // placed entries in it.
        EXPECT_FALSE(ipc.startListeningForName("n"));
        EXPECT_EQ(console.count("QVIPC folder " + f.string() + " refused"), 1u);
        EXPECT_FALSE(std::filesystem::exists(f / "n"));
    }
    {
        auto real = dir.path() / "real";
        auto link = dir.path() / "link";
        ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
        std::filesystem::create_directory_symlink(real, link);
        ::QVIPC ipc(link);
        // The link's target would pass by itself, yet a folder reached through a symbolic link is
        // refused and the target stays empty.
        EXPECT_FALSE(ipc.startListeningForName("n"));
        EXPECT_FALSE(std::filesystem::exists(real / "n"));
    }
    // Only root can give a folder away. The mode is right here and the owner alone is wrong, which
    // is enough for refusal.
    if (::geteuid() == 0) {
        auto f = dir.path() / "nobody";
        ASSERT_EQ(::mkdir(f.c_str(), 0700), 0);
        ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
        ::QVIPC ipc(f);
        EXPECT_FALSE(ipc.startListeningForName("n"));
    }
}

// Closing a listening Unix socket leaves its file behind. While the inner block holds `fd` open
// the name is taken; after the block only the dead file remains, and the same call must replace
// it.
TEST_F(QVIPC, StaleSocketIsReplaced) {
    {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string p = (folder / "stale").string();
        std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(fd.get(), 1), 0);
        // Still answering: in use.
        EXPECT_FALSE(listener->startListeningForName("stale"));
    }
    EXPECT_TRUE(listener->startListeningForName("stale"));
    std::shared_ptr<QVIPCPacket> reply;
    // A round trip proves that the new socket is really served and that the old file is not merely
    // tolerated.
    EXPECT_TRUE(sender->sendPacket(*QVIPCPacket::withCommand("ping", {}), "stale", &reply));
    EXPECT_TRUE(reply);
}

TEST_F(QVIPC, StalledConnectionBlocksNobody) {
    ASSERT_TRUE(listener->startListeningForName("demo"));
    Bytes frame = QVIPCPacket::withCommand("ping", {})->streamPacketData();
    UniqueFd stalled = rawConnect("demo");
    Bytes half = {0, 0, 0, 9};
    // Sends the four leading bytes and the first half of a valid frame, then stays silent with the
    // connection open.
    half.insert(half.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(frame.size() / 2));
    ASSERT_EQ(::send(stalled.get(), half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));

    std::shared_ptr<QVIPCPacket> reply;
    ASSERT_TRUE(sender->sendPacket(*QVIPCPacket::withCommand("ping", {{"n", 2}}), "demo", &reply));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->dict()["got"]["n"], 2);  // not mixed with the stalled frame
    EXPECT_EQ(echo->calls.load(), 1);

    // The stalled connection is closed after the receive time-out.
    char byte;
    // recv blocks until the listener gives up on the connection; 0 means it was closed from the
    // other end.
    EXPECT_EQ(::recv(stalled.get(), &byte, 1, 0), 0);
    // The half frame never reached the delegate: the one call is the sender's.
    EXPECT_EQ(echo->calls.load(), 1);
}

TEST_F(QVIPC, OversizedAnnouncementIsCutOff) {
    ASSERT_TRUE(listener->startListeningForName("demo"));
    twk::test::ConsoleCapture console;
    UniqueFd fd = rawConnect("demo");
    const uint32_t length = 0xFFFFFFF0u;
    // The check is the low 16 bits of length plus 0x7804. The 32-bit sum wraps: 0xFFFFFFF0 +
    // 0x7804 gives 0x000077F4, so the check is 0x77F4. It has to be right, or the header would
    // fail for that reason and not for its length.
    const uint16_t check = static_cast<uint16_t>(length + 0x7804u);
    // Twelve bytes: four leading ones, 0x7804, the length and the check, all with the high byte
    // first.
    Bytes head = {0, 0, 0, 1, 0x78, 0x04, 0xFF, 0xFF, 0xFF, 0xF0, static_cast<uint8_t>(check >> 8),
                  static_cast<uint8_t>(check)};
    ASSERT_EQ(::send(fd.get(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    Bytes zeros(1 << 20);
    size_t written = head.size();
    bool failed = false;
    for (int i = 0; i < 20 && !failed; ++i) {
        size_t off = 0;
        while (off < zeros.size()) {
            // send may take only part of the buffer, hence `off`. MSG_NOSIGNAL turns a closed
            // connection into an error return; without it SIGPIPE would end the test program.
            ssize_t n = ::send(fd.get(), zeros.data() + off, zeros.size() - off, MSG_NOSIGNAL);
            if (n <= 0) {
                failed = true;
                break;
            }
            off += static_cast<size_t>(n);
            written += static_cast<size_t>(n);
        }
    }
    EXPECT_TRUE(failed);
    // Sending everything would give 20 MiB plus the 12 header bytes, so a smaller total shows that
    // the listener hung up midway.
    EXPECT_LT(written, size_t{20} << 20);
    // The listener does not hang up at the header: it takes in at least kQVIPCMaxPayload bytes
    // after it before it cuts the connection.
    EXPECT_GE(written, kQVIPCMaxPayload + 12);
    // 4294967280 is 0xFFFFFFF0 in decimal.
    EXPECT_GE(console.count("Packet length 4294967280 over limit"), 1u);
    EXPECT_EQ(echo->calls.load(), 0);
    std::shared_ptr<QVIPCPacket> reply;
    // The listener must still serve others after cutting this connection.
    EXPECT_TRUE(sender->sendPacket(*QVIPCPacket::withCommand("ping", {}), "demo", &reply));
    EXPECT_TRUE(reply);
}

TEST_F(QVIPC, HeldDelegateTimesOut) {
    ASSERT_TRUE(listener->startListeningForName("demo"));
    // Starts at 0, so the delegate blocks in its first wait and the sender runs into its reply
    // time-out, logged as -2.
    echo->hold = std::make_shared<platform::dispatch::Semaphore>(0);
    twk::test::ConsoleCapture console;
    std::shared_ptr<QVIPCPacket> reply;
    EXPECT_FALSE(sender->sendPacket(*QVIPCPacket::withCommand("ping", {}), "demo", &reply));
    EXPECT_FALSE(reply);
    EXPECT_EQ(console.count("Failed to send message: -2"), 1u);
    // Lets the delegate's thread go on before the fixture is torn down. Its answer comes too late
    // and must not turn up in `reply`.
    echo->hold->signal();
    EXPECT_FALSE(reply);
}

TEST_F(QVIPC, ListenerClosingWithoutReadingFailsTheSend) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string p = (folder / "closer").string();
    std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A plain socket plays the listener here, because a QVIPC listener would read the whole
    // packet.
    ASSERT_EQ(::listen(fd.get(), 1), 0);
    std::thread closer([&] {
        UniqueFd c(::accept(fd.get(), nullptr, nullptr));
        char b[16];
        (void)!::recv(c.get(), b, sizeof b, 0);  // the first bytes only, then gone
    });
    // One MiB is more than the socket buffers normally hold, so the sender is still writing when
    // the other end closes. A small packet could be fully buffered and the write would succeed.
    auto big = QVIPCPacket::withDict({{"command", "x"}, {"blob", std::string(1 << 20, 'x')}});
    twk::test::ConsoleCapture console;
    EXPECT_FALSE(sender->sendPacket(*big, "closer"));
    // The thread uses `fd`, so it has to finish before the test returns.
    closer.join();
    EXPECT_EQ(console.count("Failed to send message: -4"), 1u);
}

}  // namespace
