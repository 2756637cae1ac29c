#pragma once

// The TLS reachability test of one site: a handshake with the URL's host, valid only when the server's
// certificate chain validates for that host, within the time-out of kTWKPrefsKeyMatrixTimeout.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/engine/TWKTest.hpp"

namespace platform {
class Defaults;
}
class TWKTLSHandshaker;

// The host of an "https" or "http" URL (scheme in any case): no user information, a host that is a valid
// name or address literal (an IPv6 literal in brackets, returned without them); a port is allowed and
// ignored. None otherwise.
std::optional<std::string> TWKHTTPSTestHostFromURL(std::string_view url);

// The time-out in seconds stored under kTWKPrefsKeyMatrixTimeout: a finite number above 0 and at most
// 300, else 20.0 with one Warning line per distinct bad value.
double TWKHTTPSTestTimeoutFromDefaults(const platform::Defaults& defaults);

class TWKHTTPSTest : public TWKTest {
public:
    // Status 0. Without a handshaker the test connects to port 443 against the system's trusted roots
    // and reads its time-out from platform::Defaults::standard(). Hold it in a std::shared_ptr.
    explicit TWKHTTPSTest(std::string url, std::shared_ptr<TWKTLSHandshaker> handshaker = nullptr);
    // Closes whatever the test still holds.
    ~TWKHTTPSTest() override;

    const std::string& URL() const { return url_; }
    std::string description() const override;

    // A new test with the same URL (and handshaker), status 0.
    virtual std::shared_ptr<TWKHTTPSTest> clone() const;
    // Runs the whole check synchronously on the calling (queue) thread: does nothing unless the status
    // is 1; otherwise 2, then 3 or 4 unless it was cancelled or timed out meanwhile. The main queue must
    // be served for the time-out timer.
    void start() override;
    // Any thread: 5 with endDate; cancels the timer and wakes a running handshake.
    void cancel() override;

    const std::shared_ptr<TWKTLSHandshaker>& handshaker() const { return handshaker_; }

private:
    // Ends a running test as timed out (status 4 with the "timed out" Notice line); false when it had
    // already ended.
    bool timeOut();

    const std::string url_;
    const std::shared_ptr<TWKTLSHandshaker> handshaker_;
    // The cancel descriptor and the time-out timer.
    struct Wake;
    const std::shared_ptr<Wake> wake_;
};
