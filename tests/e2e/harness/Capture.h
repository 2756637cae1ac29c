#pragma once

// Counts the frames that arrive at one device of a namespace from its peer: an AF_PACKET socket made
// in that namespace, bound with ETH_P_ALL to the device. Frames the namespace sends itself
// (PACKET_OUTGOING) are not counted.

#include <functional>
#include <string>
#include <vector>

namespace twk::e2e {

class Capture {
public:
    Capture() = default;
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    bool open(const std::string& ns, const std::string& device, std::string* why);

    struct Result {
        size_t frames = 0;
        std::vector<std::string> first;  // the first ten: ethertype, addresses, protocol and port
        std::string describe() const;
    };
    // Drops what arrived before, then counts while `during` runs (on this thread), for at least the
    // window and until `during` has returned.
    Result count(double seconds, const std::function<void()>& during = nullptr);

private:
    int fd_ = -1;
};

}  // namespace twk::e2e
