/*
 * Exchanges JSON packets between processes of one user over Unix-domain stream sockets, with one
 * socket file per name in a private folder. A client's sendPacket writes a message number and a
 * framed packet, then may read a framed answer until the server closes. On the server side the
 * thread in run() owns the connections and polls them; a complete request goes to the delegate on
 * queue_, and finishDelegate brings the answer back under mutex_. Other threads change listeners,
 * replies and the stop flag under that mutex and then call wake(), without which a waiting poll
 * would not notice.
 */
#include "quarvel/QVIPC.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>

#include "platform/console.hpp"
#include "platform/durations.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace {

constexpr uint8_t kMagic0 = 0x78;
constexpr uint8_t kMagic1 = 0x04;
constexpr size_t kHeader = 8;
constexpr size_t kMaxJsonDepth = 64;
constexpr int kBacklog = 16;
constexpr size_t kMaxConnections = 16;
// Message number, frame header and the largest payload.
constexpr size_t kMaxRequestBytes = kQVIPCMaxPayload + 12;

// The sum wraps at 16 bits: length 5 gives 0x7809, length 0x8800 gives 0x0004. Writer and reader
// both use it, so ends with different versions of it would reject each other's frames.
uint16_t checkFor(uint32_t length) { return static_cast<uint16_t>((length + 0x7804u) & 0xFFFFu); }

uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void putBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void logLine(const std::string& text) { platform::console::log(text); }

std::string readingLine(std::span<const uint8_t> data) {
    std::string hex = platform::hexString(data.first(std::min<size_t>(data.size(), 256)));
    return fmt::format("Reading {} bytes <{}{}>", data.size(), hex, data.size() > 256 ? "…" : "");
}

using Clock = std::chrono::steady_clock;

Clock::time_point deadlineAfter(double seconds) {
    return Clock::now() + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
}

// Rounds up so that a poll does not end short of the deadline: 2.4 ms left gives 3. Less than one
// millisecond gives 0, which sendPacket takes as timed out and run() as a poll that does not wait.
int msUntil(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<int64_t>(left + 1, 1 << 30));
}

std::optional<uid_t> peerUid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The uid comes from the kernel, not from anything the peer sent.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return cred.uid;
}

bool socketAddress(const std::filesystem::path& path, sockaddr_un& out) {
    out = {};
    out.sun_family = AF_UNIX;
    const std::string& s = path.native();
    // The terminating null must fit too: with Linux's 108-byte sun_path a path may have 107 bytes.
    // A longer one is refused, since a cut path would name a different file.
    if (s.size() >= sizeof out.sun_path) return false;
    std::memcpy(out.sun_path, s.c_str(), s.size() + 1);
    return true;
}

// The user's runtime folder; without one the user's own cache folder, never a name in /tmp that
// another user could take first.
std::filesystem::path defaultFolder() {
    if (std::optional<std::filesystem::path> runtime = platform::paths::userRuntimeDir()) return *runtime / "quarvel-ipc";
    return platform::paths::userCacheDir() / "quarvel-ipc";
}

// Shared by all senders in the process. The receiver puts the number in its log and in the
// packet's message ID; answers carry none and are not matched by it.
std::atomic<int32_t> gMessageNumber{0};

}  // namespace

// --- QVIPCPacket ---

std::shared_ptr<QVIPCPacket> QVIPCPacket::withDict(platform::Value dict) {
    if (!dict.is_object()) return nullptr;
    return std::shared_ptr<QVIPCPacket>(new QVIPCPacket(std::move(dict)));
}

std::shared_ptr<QVIPCPacket> QVIPCPacket::withCommand(std::string command, platform::Value params) {
    // Null params become an empty object; other non-objects give no packet. A "command" entry
    // already in params is overwritten.
    if (params.is_null()) params = platform::Value::object();
    if (!params.is_object()) return nullptr;
    params["command"] = std::move(command);
    return withDict(std::move(params));
}

std::shared_ptr<QVIPCPacket> QVIPCPacket::withJSON(const platform::Bytes& data) {
    auto value = platform::json::parse(std::span<const uint8_t>(data), nullptr, kMaxJsonDepth);
    // Stricter than extractFirstPacketFromMutableBuffer, which accepts an object without
    // "command".
    if (!value || !value->is_object() || !value->contains("command")) return nullptr;
    return withDict(std::move(*value));
}

std::string QVIPCPacket::json() const { return platform::json::dump(dict_); }

// The frame is two marker bytes, the payload length and its check, both big-endian, then the JSON.
// A 5-byte text gives 78 04 00 00 00 05 78 09 and 13 bytes in all. An empty result stands for a
// text over the limit, because a real frame has at least its 8-byte header.
platform::Bytes QVIPCPacket::streamPacketData() const {
    std::string text = json();
    if (text.size() > kQVIPCMaxPayload) return {};
    platform::Bytes out(kHeader + text.size());
    auto length = static_cast<uint32_t>(text.size());
    out[0] = kMagic0;
    out[1] = kMagic1;
    putBe32(out.data() + 2, length);
    uint16_t check = checkFor(length);
    out[6] = static_cast<uint8_t>(check >> 8);
    out[7] = static_cast<uint8_t>(check);
    std::memcpy(out.data() + kHeader, text.data(), text.size());
    return out;
}

std::string QVIPCPacket::description() const {
    std::string text = json();
    if (text.size() > 256) {
        text.resize(256);
        text += "…";
    }
    return fmt::format("QVIPCPacket {} port:{} mid:{}", text, port_, messageID_);
}

// Scans for the first acceptable header. When a frame is complete, any junk before it, its header
// and its payload leave the buffer, and later bytes stay for the next call. Null can mean that
// more data is needed, that no header fitted or that the payload was not a JSON object; the caller
// cannot tell which.
std::shared_ptr<QVIPCPacket> QVIPCPacket::extractFirstPacketFromMutableBuffer(platform::Bytes& buffer) {
    const size_t size = buffer.size();
    if (size <= 7) return nullptr;
    for (size_t pos = 0; pos + kHeader <= size; ++pos) {
        if (buffer[pos] != kMagic0 || buffer[pos + 1] != kMagic1) continue;
        uint32_t length = be32(buffer.data() + pos + 2);
        uint16_t check = static_cast<uint16_t>((buffer[pos + 6] << 8) | buffer[pos + 7]);
        // A bad check or an excessive length moves the scan on by one byte, because the marker
        // bytes may also occur by chance in other data.
        if (check != checkFor(length)) {
            logLine("Checksum failed");
            continue;
        }
        if (length > kQVIPCMaxPayload) {
            logLine(fmt::format("Packet length {} over limit", length));
            continue;
        }
        // The loop condition keeps this subtraction from wrapping. The buffer stays as it is, so
        // that after more data is appended the scan finds the same header again.
        if (size - pos - kHeader < length) {
            logLine(fmt::format("Available data too short for length {}", length));
            return nullptr;
        }
        const size_t removed = pos + kHeader + length;
        platform::Bytes payload(buffer.begin() + static_cast<std::ptrdiff_t>(pos + kHeader),
                                buffer.begin() + static_cast<std::ptrdiff_t>(removed));
        // Removing the frame before parsing means that a payload with broken JSON is not met again
        // on the next call.
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(removed));
        logLine(fmt::format("Chopping {} bytes from start of buffer", removed));
        auto value = platform::json::parse(std::span<const uint8_t>(payload), nullptr, kMaxJsonDepth);
        if (!value) return nullptr;
        return withDict(std::move(*value));
    }
    if (size > 8) {
        // The tail stays because a header may begin there without being complete: with 20 bytes
        // the scan ends at position 12, so a marker at 13 or later has not been examined.
        size_t removed = size - 8;
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(removed));
        logLine(fmt::format("Chopping {} bytes from start of buffer", removed));
    }
    return nullptr;
}

// --- QVIPC ---

struct QVIPC::Connection {
    // Reading becomes Delegate once a whole packet is in, and Delegate becomes Writing once an
    // answer arrives. No deadline applies in Delegate, so a slow delegate is not cut off.
    enum class State { Reading, Delegate, Writing };
    // Carried by the delegate's block in place of a pointer into the list that run() owns.
    uint64_t id = 0;
    platform::UniqueFd fd;
    std::string name;
    State state = State::Reading;
    // The request's message number; midGot counts its bytes, since even these four may arrive in
    // separate reads.
    uint8_t mid[4]{};
    size_t midGot = 0;
    size_t readTotal = 0;
    platform::Bytes buffer;
    platform::Bytes out;
    size_t outDone = 0;
    // Set at accept and again when writing starts. Partial data does not extend it, so a peer that
    // trickles bytes is still dropped.
    Clock::time_point deadline;
    // Marks the connection for removal at the top of the next pass of run(), which closes its
    // descriptor.
    bool done = false;
};

QVIPC& QVIPC::sharedIPC() {
    // Never deleted, so the destructor does not run at exit while other threads may still use the
    // object.
    static QVIPC* shared = new QVIPC();
    return *shared;
}

QVIPC::QVIPC(std::optional<std::filesystem::path> folder)
    : folder_(folder && !folder->empty() ? *folder : defaultFolder()),
      queue_(platform::dispatch::serialQueue("QVIPC_q")),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = std::thread([this] { run(); });
}

QVIPC::~QVIPC() {
    for (const std::string& name : listeningNames()) stopListeningForName(name);
    {
        std::lock_guard g(mutex_);
        stopping_ = true;
    }
    // Blocks on queue_ hold their own reference to this flag and, once they see false, leave the
    // object alone.
    alive_->store(false);
    // Without the wake a poll that has no deadline would not return, and the join would hang.
    // stopping_ is set first so that the woken thread sees it.
    wake();
    if (thread_.joinable()) thread_.join();
    // A delegate call in progress ends before the object goes.
    if (!queue_->isCurrent()) queue_->sync([] {});
}

// The name becomes one component of the socket path, so "/" and the two dot names must stay out:
// "a/b" or ".." would not name an entry of folder_.
bool QVIPC::isValidName(const std::string& name) {
    if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

bool QVIPC::ensureFolder() {
    platform::ErrorPtr error;
    // A missing cache folder is made as the user's own (0700).
    if (const std::filesystem::path parent = folder_.parent_path(); !parent.empty() && ::access(parent.c_str(), F_OK) != 0) {
        // The result is not looked at here, because ensurePrivateDirectory judges the folder next.
        platform::fs::createDirectories(parent, 0700, &error);
    }
    if (!platform::fs::ensurePrivateDirectory(folder_, &error)) {
        logLine(fmt::format("QVIPC folder {} refused", folder_.string()));
        return false;
    }
    struct stat st {};
    // Takes away access by group and others: mode 0755 leaves 055 under the mask and is changed to
    // 0700.
    if (::lstat(folder_.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
        if (::fchmodat(AT_FDCWD, folder_.c_str(), 0700, 0) != 0) {
            logLine(fmt::format("QVIPC folder {} refused", folder_.string()));
            return false;
        }
    }
    return true;
}

// Adds one to the eventfd's counter. Several wakes may merge into one, which is enough because
// run() goes through the shared state again at the top of its loop.
void QVIPC::wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

bool QVIPC::startListeningForName(const std::string& name) {
    if (!isValidName(name)) return false;
    {
        std::lock_guard g(mutex_);
        // Already listening counts as success. The lock is not held over the file and socket work
        // below, hence the second look at listening_ before the entry goes in.
        if (listening_.count(name) != 0) return true;
    }
    if (!ensureFolder()) return false;
    std::filesystem::path path = folder_ / name;
    sockaddr_un address;
    if (!socketAddress(path, address)) return false;
    // Non-blocking matters here: run() calls accept4 until it fails, and a blocking listener would
    // hold up its thread once the backlog is empty.
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return false;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EADDRINUSE) return false;
        // A stale endpoint: ours, a socket, and nobody answering.
        struct stat st {};
        // lstat does not follow a symbolic link, so a link at this path fails the socket test and
        // is left in place.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return false;
        platform::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!probe) return false;
        // Success, or EAGAIN from a full backlog, means that a listener is there. ECONNREFUSED
        // marks a socket file that nobody listens on, and no other error leads to the unlink.
        if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 || errno == EAGAIN) {
            return false;  // in use
        }
        if (errno != ECONNREFUSED) return false;
        ::unlink(path.c_str());
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    }
    // The mode is narrowed before listen. Until listen the kernel refuses connections, so nobody
    // gets in under the mode the umask left.
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), kBacklog) != 0) {
        ::unlink(path.c_str());
        return false;
    }
    {
        std::lock_guard g(mutex_);
        if (listening_.count(name) != 0) {  // another thread won the race; its endpoint stays
            return true;
        }
        listening_[name] = Listener{std::move(fd), path};
    }
    wake();
    return true;
}

std::vector<std::string> QVIPC::listeningNames() const {
    std::lock_guard g(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, listener] : listening_) names.push_back(name);
    return names;
}

bool QVIPC::stopListeningForName(const std::string& name) {
    {
        std::lock_guard g(mutex_);
        auto it = listening_.find(name);
        if (it == listening_.end()) return false;
        ::unlink(it->second.path.c_str());
        // The descriptor is handed to the run() thread instead of being closed here, because that
        // thread may be polling it; after a close the same number could come to mean another file.
        toClose_.push_back(std::move(it->second.fd));
        listening_.erase(it);
    }
    wake();
    return true;
}

void QVIPC::setDelegate(std::weak_ptr<QVIPCDelegate> delegate) {
    std::lock_guard g(mutex_);
    // Held weakly, so the owner must keep the delegate alive; once it is gone, requests are closed
    // without an answer.
    delegate_ = std::move(delegate);
}

std::shared_ptr<QVIPCDelegate> QVIPC::delegate() const {
    std::lock_guard g(mutex_);
    return delegate_.lock();
}

// Blocks the caller while it connects, sends and, if reply is given, waits for the answer. True
// with a null *reply is possible: the server closed without answering or its bytes held no packet.
// The status goes to the log alone: -1 sending timed out, -2 no complete answer in time, -3 the
// peer is not this user, -4 other failures.
bool QVIPC::sendPacket(const QVIPCPacket& packet, const std::string& name, std::shared_ptr<QVIPCPacket>* reply) {
    if (reply != nullptr) reply->reset();
    logLine("Sending mach message");
    if (!isValidName(name)) return false;
    if (!ensureFolder()) return false;
    platform::Bytes frame = packet.streamPacketData();
    if (frame.empty()) return false;
    int32_t number = gMessageNumber.fetch_add(1);
    platform::Bytes request(4);
    putBe32(request.data(), static_cast<uint32_t>(number));
    request.insert(request.end(), frame.begin(), frame.end());

    auto failed = [](int status) {
        logLine(fmt::format("Failed to send message: {}", status));
        return false;
    };
    sockaddr_un address;
    if (!socketAddress(folder_ / name, address)) return false;
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return failed(-4);
    const double sendTimeout = platform::seconds(platform::dur::QVIPCSendTimeout);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(sendTimeout);
    tv.tv_usec = static_cast<suseconds_t>((sendTimeout - static_cast<double>(tv.tv_sec)) * 1e6);
    // A zero timeval would mean no time-out at all, so a tiny setting is raised to 1 ms.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Nobody listens under this name; that gives false without a failure line.
        if (errno == ENOENT || errno == ECONNREFUSED) return false;
        if (errno == EAGAIN || errno == ETIMEDOUT || errno == EINPROGRESS) return failed(-1);
        return failed(-4);
    }
    auto uid = peerUid(fd.get());
    // Checked before the first byte goes out, so another user's process does not get the request.
    if (!uid || *uid != ::geteuid()) return failed(-3);
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);

    // Counted from after the connect, so connecting and sending may each use up the whole
    // time-out.
    auto sendDeadline = deadlineAfter(sendTimeout);
    size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd.get(), POLLOUT, 0};
            int left = msUntil(sendDeadline);
            if (left == 0) return failed(-1);
            int r = ::poll(&p, 1, left);
            if (r < 0 && errno != EINTR) return failed(-4);
            if (r == 0) return failed(-1);
            continue;
        }
        return failed(-4);
    }
    ::shutdown(fd.get(), SHUT_WR);
    // True here says that the kernel took the bytes, not that the delegate has handled them.
    if (reply == nullptr) return true;

    auto receiveDeadline = deadlineAfter(platform::seconds(platform::dur::QVIPCReceiveTimeout));
    platform::Bytes answer;
    uint8_t chunk[65536];
    for (;;) {
        ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            // An answer has no message number, so the cap is the payload plus 8 header bytes,
            // against 12 extra for a request.
            if (answer.size() + static_cast<size_t>(n) > kQVIPCMaxPayload + kHeader) return failed(-4);
            answer.insert(answer.end(), chunk, chunk + n);
            continue;
        }
        // The server's close marks the end of the answer; the frame's own length is not looked at
        // until then.
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return failed(-4);
        int left = msUntil(receiveDeadline);
        if (left == 0) return failed(-2);
        pollfd p{fd.get(), POLLIN, 0};
        int r = ::poll(&p, 1, left);
        if (r < 0 && errno != EINTR) return failed(-4);
        if (r == 0) return failed(-2);
    }
    platform::Bytes copy = answer;
    *reply = QVIPCPacket::extractFirstPacketFromMutableBuffer(copy);
    return true;
}

// Called on queue_, so it must not touch the connections, which belong to the run() thread. It
// files the bytes under the id and wakes that thread; empty bytes make run() close the connection
// unanswered.
void QVIPC::finishDelegate(uint64_t id, platform::Bytes reply) {
    {
        std::lock_guard g(mutex_);
        replies_.emplace_back(id, std::move(reply));
    }
    wake();
}

// Reads what the peer sent so far; hands a complete packet to the delegate.
void QVIPC::handleConnection(Connection& c) {
    uint8_t chunk[65536];
    for (;;) {
        ssize_t n = ::recv(c.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) c.done = true;
            return;
        }
        // The peer ended before a whole packet was in. After a complete packet the method returns
        // below without reading on to this end.
        if (n == 0) {
            c.done = true;
            return;
        }
        c.readTotal += static_cast<size_t>(n);
        std::span<const uint8_t> data(chunk, static_cast<size_t>(n));
        // The first four bytes are the message number and the rest is the frame. A request with a
        // 5-byte payload has 17 bytes: 4, then 8 of header, then 5.
        while (c.midGot < 4 && !data.empty()) {
            c.mid[c.midGot++] = data[0];
            data = data.subspan(1);
            if (c.midGot == 4) {
                logLine(fmt::format("Call back msgid {} for QVIPC {}", static_cast<int32_t>(be32(c.mid)), c.name));
            }
        }
        if (!data.empty()) {
            logLine(readingLine(data));
            c.buffer.insert(c.buffer.end(), data.begin(), data.end());
        }
        auto packet = QVIPCPacket::extractFirstPacketFromMutableBuffer(c.buffer);
        if (packet) {
            packet->setPort(c.name);
            packet->setMessageID(static_cast<int32_t>(be32(c.mid)));
            logLine(fmt::format("Got a command packet: {}", packet->description()));
            // A connection serves one request: from here on it is no longer polled for input, and
            // bytes behind the packet are dropped with the buffer.
            c.state = Connection::State::Delegate;
            c.buffer.clear();
            c.buffer.shrink_to_fit();
            std::weak_ptr<QVIPCDelegate> weakDelegate;
            {
                std::lock_guard g(mutex_);
                weakDelegate = delegate_;
            }
            uint64_t id = c.id;
            auto alive = alive_;
            // The delegate runs on queue_ so that run() can go on serving other connections. No
            // delegate, a null answer and an answer over the size limit all leave out empty.
            queue_->async([this, alive, id, packet, weakDelegate] {
                platform::Bytes out;
                if (auto d = weakDelegate.lock()) {
                    if (auto answer = d->handleIPCPacket(packet)) out = answer->streamPacketData();
                }
                if (alive->load()) finishDelegate(id, std::move(out));
            });
            return;
        }
        // readTotal also counts bytes that the extraction has already chopped off, so endless junk
        // is stopped even though the buffer stays short.
        if (c.readTotal > kMaxRequestBytes) {
            c.done = true;
            return;
        }
    }
}

void QVIPC::run() {
    // Local to this thread and therefore used without a lock. The mutex guards just the exchange
    // at the top of each pass, and the poll and socket calls run outside it.
    std::list<Connection> connections;
    uint64_t nextId = 1;
    for (;;) {
        std::vector<std::pair<std::string, int>> listeners;
        {
            std::lock_guard g(mutex_);
            if (stopping_) break;
            // Closes the stopped listeners between polls, when the previous snapshot of
            // descriptors is no longer in use.
            toClose_.clear();
            for (auto& [id, bytes] : replies_) {
                for (Connection& c : connections) {
                    if (c.id != id || c.state != Connection::State::Delegate) continue;
                    if (bytes.empty()) {
                        c.done = true;
                    } else {
                        c.state = Connection::State::Writing;
                        c.out = std::move(bytes);
                        c.deadline = deadlineAfter(platform::seconds(platform::dur::QVIPCSendTimeout));
                    }
                }
            }
            replies_.clear();
            for (auto& [name, listener] : listening_) listeners.emplace_back(name, listener.fd.get());
        }
        // Must come before fds is built: from there to the end of the pass, list order and fds
        // order have to match.
        connections.remove_if([](const Connection& c) { return c.done; });

        std::vector<pollfd> fds;
        fds.push_back({wake_.get(), POLLIN, 0});
        // At the limit the listeners are left out of the poll; otherwise a waiting peer would make
        // it return at once, again and again. Such peers stay in the backlog.
        const bool accepting = connections.size() < kMaxConnections;
        if (accepting) {
            for (auto& [name, fd] : listeners) fds.push_back({fd, POLLIN, 0});
        }
        // fds holds the wake descriptor, then the listeners, then the connections. With 2
        // listeners and 3 connections the first connection is at 3 and the size is 6.
        const size_t firstConnection = fds.size();
        int timeout = -1;
        for (Connection& c : connections) {
            short events = c.state == Connection::State::Reading   ? POLLIN
                           : c.state == Connection::State::Writing ? POLLOUT
                                                                   : 0;
            fds.push_back({c.fd.get(), events, 0});
            if (c.state != Connection::State::Delegate) {
                int left = msUntil(c.deadline);
                // The nearest deadline bounds the wait. With none running the value stays -1 and
                // the poll waits for a wake or a descriptor.
                timeout = timeout < 0 ? left : std::min(timeout, left);
            }
        }
        int r = ::poll(fds.data(), fds.size(), timeout);
        if (r < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) {
            uint64_t value;
            // Resets the counter; otherwise the next poll would return at once.
            [[maybe_unused]] ssize_t n = ::read(wake_.get(), &value, sizeof value);
        }
        if (accepting) {
            for (size_t i = 0; i < listeners.size(); ++i) {
                if ((fds[1 + i].revents & POLLIN) == 0) continue;
                for (;;) {
                    if (connections.size() >= kMaxConnections) break;
                    int fd = ::accept4(listeners[i].second, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (fd < 0) break;
                    platform::UniqueFd owned(fd);
                    auto uid = peerUid(fd);
                    // A peer of another user is closed as owned goes out of scope, before anything
                    // is read from it.
                    if (!uid || *uid != ::geteuid()) {
                        logLine(fmt::format("QVIPC peer uid {} refused", uid ? static_cast<long>(*uid) : -1L));
                        continue;
                    }
                    Connection& c = connections.emplace_back();
                    c.id = nextId++;
                    c.fd = std::move(owned);
                    c.name = listeners[i].first;
                    c.deadline = deadlineAfter(platform::seconds(platform::dur::QVIPCReceiveTimeout));
                }
            }
        }
        size_t index = firstConnection;
        for (Connection& c : connections) {
            // Connections accepted in this pass sit at the end of the list and have no entry in
            // fds; they are polled from the next pass on.
            if (index >= fds.size()) break;
            const pollfd& p = fds[index++];
            if (c.done) continue;
            if (c.state == Connection::State::Reading && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                handleConnection(c);
            } else if (c.state == Connection::State::Writing && (p.revents & (POLLOUT | POLLHUP | POLLERR)) != 0) {
                while (c.outDone < c.out.size()) {
                    const size_t left = c.out.size() - c.outDone;
                    // MSG_NOSIGNAL turns a client that has already closed into an error instead of
                    // a SIGPIPE. A full socket buffer leaves outDone where it is, and the next
                    // POLLOUT continues from there.
                    ssize_t n = ::send(c.fd.get(), c.out.data() + c.outDone, left, MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n > 0) {
                        c.outDone += static_cast<size_t>(n);
                        continue;
                    }
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                    c.done = true;
                    break;
                }
                // The close that follows is what ends the read loop in sendPacket.
                if (c.outDone >= c.out.size()) c.done = true;
            }
            // Tested for each connection after its I/O, so one that has just begun to wait for its
            // delegate is spared.
            if (!c.done && c.state != Connection::State::Delegate && Clock::now() >= c.deadline) c.done = true;
        }
    }
}
