#pragma once

// Request and reply between local processes of the same user: JSON dictionaries in a small frame
// over named endpoints, each a Unix-domain socket in a private folder.
//
// Frame: 0x78 0x04, payload length L (4 bytes, big-endian), check (L + 0x7804) mod 65536 (2 bytes,
// big-endian), then L bytes of compact JSON. L is capped at kQVIPCMaxPayload.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch.hpp"
#include "platform/unique_fd.hpp"
#include "platform/value.hpp"

inline constexpr size_t kQVIPCMaxPayload = 16u * 1024 * 1024;

class QVIPCPacket {
public:
    // Null unless dict is an object.
    static std::shared_ptr<QVIPCPacket> withDict(platform::Value dict);
    // A copy of params (an object, or null for none) with "command" set; null otherwise.
    static std::shared_ptr<QVIPCPacket> withCommand(std::string command, platform::Value params);
    // Null unless the data is a JSON object holding "command".
    static std::shared_ptr<QVIPCPacket> withJSON(const platform::Bytes& data);

    const platform::Value& dict() const { return dict_; }
    int32_t messageID() const { return messageID_; }
    void setMessageID(int32_t id) { messageID_ = id; }
    // The endpoint name the packet arrived on; empty for packets not received.
    const std::string& port() const { return port_; }
    void setPort(std::string port) { port_ = std::move(port); }

    // Compact JSON.
    std::string json() const;
    // The frame; empty when the payload is over the cap.
    platform::Bytes streamPacketData() const;
    // "QVIPCPacket <json, cut to 256 bytes> port:<port> mid:<id>"
    std::string description() const;

    // Takes the first valid packet out of a receive buffer: skips bytes before a frame with a correct
    // check and a length within the cap; leaves the buffer as it is when a frame is incomplete; when
    // nothing is found, drops all but the last 8 bytes. Null when no dictionary came out.
    static std::shared_ptr<QVIPCPacket> extractFirstPacketFromMutableBuffer(platform::Bytes& buffer);

private:
    explicit QVIPCPacket(platform::Value dict) : dict_(std::move(dict)) {}
    platform::Value dict_;
    int32_t messageID_ = 0;
    std::string port_;
};

class QVIPCDelegate {
public:
    virtual ~QVIPCDelegate() = default;
    // Runs on the object's serial queue "QVIPC_q"; the packet returned (if any) is the reply. Do not
    // send from here to a name the same object listens on: the send would wait for itself.
    virtual std::shared_ptr<QVIPCPacket> handleIPCPacket(std::shared_ptr<QVIPCPacket> packet) {
        (void)packet;
        return nullptr;
    }
};

class QVIPC {
public:
    // Made once, in $XDG_RUNTIME_DIR/quarvel-ipc (without one: the user cache folder's quarvel-ipc, 0700).
    static QVIPC& sharedIPC();
    // folder: where the endpoints live; the default folder above when empty.
    explicit QVIPC(std::optional<std::filesystem::path> folder = std::nullopt);
    ~QVIPC();
    QVIPC(const QVIPC&) = delete;
    QVIPC& operator=(const QVIPC&) = delete;

    // YES when the name is listened on afterwards (newly or already).
    bool startListeningForName(const std::string& name);
    std::vector<std::string> listeningNames() const;  // sorted
    // YES when the name was listened on; closes and removes its endpoint.
    bool stopListeningForName(const std::string& name);

    // YES when the request was delivered (and, with reply, a reply read; *reply may still be null).
    bool sendPacket(const QVIPCPacket& packet, const std::string& name, std::shared_ptr<QVIPCPacket>* reply);
    bool sendPacket(const QVIPCPacket& packet, const std::string& name) { return sendPacket(packet, name, nullptr); }

    void setDelegate(std::weak_ptr<QVIPCDelegate> delegate);
    std::shared_ptr<QVIPCDelegate> delegate() const;
    double timeout() const { return timeout_.load(); }
    void setTimeout(double seconds) { timeout_.store(seconds); }

    const std::filesystem::path& folder() const { return folder_; }
    static bool isValidName(const std::string& name);

private:
    struct Connection;
    struct Listener {
        platform::UniqueFd fd;
        std::filesystem::path path;
    };
    bool ensureFolder();
    void run();
    void wake();
    void handleConnection(Connection& c);
    void finishDelegate(uint64_t id, platform::Bytes reply);

    std::filesystem::path folder_;
    std::atomic<double> timeout_{4.0};
    platform::dispatch::QueuePtr queue_;

    mutable std::mutex mutex_;
    std::map<std::string, Listener> listening_;
    std::vector<platform::UniqueFd> toClose_;
    std::weak_ptr<QVIPCDelegate> delegate_;
    std::vector<std::pair<uint64_t, platform::Bytes>> replies_;
    bool stopping_ = false;

    platform::UniqueFd wake_;
    std::thread thread_;
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};
