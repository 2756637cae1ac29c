// The systemd-resolved backend against a real D-Bus peer: a private dbus-daemon with a system-bus-like
// policy, and a small service that owns org.freedesktop.resolve1 on it, records the calls and serves
// the link's properties. Skipped without dbus-daemon.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <pwd.h>
#include <signal.h>
#include <poll.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <tuple>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/scprefs/ApplierState.h"
#include "platform/scprefs/ResolvedBus.h"
#include "platform/scprefs/ResolverConfigurator.h"
#include "test_files.hpp"

namespace {

namespace sc = platform::scprefs;
namespace stdfs = std::filesystem;
using platform::Value;

// Drives the resolver configurator over a live bus and compares the calls that arrive, in order,
// with short text lines. SetUp starts the daemon, fake() then puts the service on the bus, and
// configurator() builds the client for the same address; TearDown takes the service down before
// the daemon. The service handles calls on its own thread while the test thread reads and clears
// the list, so both go through one mutex. The ApplierState passed to apply holds what the link had
// before an override, and the tests check when that record appears, stays and goes.
constexpr const char* kDaemon = "/usr/bin/dbus-daemon";
// D-Bus paths escape a leading digit as an underscore and its hex code: the character 2 is 0x32,
// so link 2 becomes _32.
constexpr const char* kLinkPath = "/org/freedesktop/resolve1/link/_32";

// The fake resolved: link 2 only. Its answers and the calls it got are guarded by the mutex.
class FakeResolved {
public:
    explicit FakeResolved(std::string address) : address_(std::move(address)) {}
    // The thread must be joined before the members it uses are destroyed; destroying a joinable
    // std::thread would also end the process.
    ~FakeResolved() { stop(); }

    // Returns only once the service thread has finished its setup, so a test can call the service
    // right away. The promise is a local captured by reference, so loop must not touch it after
    // set_value. With ownName false the service connects but takes no name.
    bool start(bool ownName) {
        std::promise<bool> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, ownName, &ready] { loop(ownName, ready); });
        return started.get();
    }
    // The loop notices the flag after its current wait, at most about 20 ms. The joinable check
    // lets stop run twice, or without a start.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Hands out a copy, so the caller can compare it without the lock while the service goes on
    // recording.
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    // The method that answers with an error, none when empty.
    void failMethod(std::string method) {
        std::lock_guard lock(mutex_);
        failing_ = std::move(method);
    }

private:
    // The bus is created, used and closed on this one thread. A negative r skips the remaining
    // setup steps, is reported as false through the promise, and keeps the processing loop from
    // starting.
    void loop(bool ownName, std::promise<bool>& ready) {
        sd_bus* bus = nullptr;
        int r = sd_bus_new(&bus);
        if (r >= 0) r = sd_bus_set_address(bus, address_.c_str());
        // Makes sd_bus_start register with the daemon through Hello; without it the connection
        // would be treated as a direct peer link.
        if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0) r = sd_bus_start(bus);
        if (r >= 0) r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager",
                                                 kManager, this);
        if (r >= 0) r = sd_bus_add_object_vtable(bus, nullptr, kLinkPath, "org.freedesktop.resolve1.Link", kLink, this);
        // The name is requested after both objects are registered, so a client that sees the owner
        // also finds the objects.
        if (r >= 0 && ownName) r = sd_bus_request_name(bus, "org.freedesktop.resolve1", 0);
        ready.set_value(r >= 0);
        while (r >= 0 && !stop_) {
            // A positive result means something was handled and more may be queued, so process is
            // called again at once. Only 0 leads to the wait, whose timeout is in microseconds:
            // 20000 is 20 ms. A negative result from either call ends the loop.
            r = sd_bus_process(bus, nullptr);
            if (r == 0) r = sd_bus_wait(bus, 20000);
        }
        // Also reached after a failed setup, even with a null bus, which this call accepts.
        sd_bus_flush_close_unref(bus);
    }

    // The userdata is the this pointer given to sd_bus_add_object_vtable; the handlers are static
    // because sd-bus takes plain C function pointers.
    static FakeResolved& self(void* userdata) { return *static_cast<FakeResolved*>(userdata); }

    // Records the call; an error reply when it is the failing one.
    int note(const std::string& method, const std::string& text, sd_bus_error* error) {
        // The call is recorded before the failure check, so a refused call still shows up in
        // calls(). sd_bus_error_set returns a negative value, which the handler passes on and
        // sd-bus turns into the error reply. An empty failing_ equals no method name.
        std::lock_guard lock(mutex_);
        calls_.push_back(text);
        if (failing_ == method) {
            return sd_bus_error_set(error, "org.freedesktop.resolve1.LinkBusy", "Link 2 is managed elsewhere");
        }
        return 0;
    }

    static int getLink(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        int32_t index = 0;
        if (sd_bus_message_read(m, "i", &index) < 0) return -EINVAL;
        // Recorded before the index is checked, so a request for an unknown link is listed too.
        if (int r = self(userdata).note("GetLink", "GetLink " + std::to_string(index), error); r < 0) return r;
        if (index != 2) return sd_bus_error_set(error, "org.freedesktop.resolve1.NoSuchLink", "no such link");
        return sd_bus_reply_method_return(m, "o", kLinkPath);
    }
    static int setLinkDNS(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        int32_t index = 0;
        std::string text = "SetLinkDNS";
        int r = sd_bus_message_read(m, "i", &index);
        text += " " + std::to_string(index);
        if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "(iay)");
        // Entering the next struct gives 0 at the end of the array, which ends the loop without an
        // error; a negative value ends it too and is returned below.
        while (r > 0 && (r = sd_bus_message_enter_container(m, 'r', "iay")) > 0) {
            int32_t family = 0;
            const void* bytes = nullptr;
            size_t size = 0;
            if ((r = sd_bus_message_read(m, "i", &family)) < 0) break;
            if ((r = sd_bus_message_read_array(m, 'y', &bytes, &size)) < 0) break;
            char out[INET6_ADDRSTRLEN] = "?";
            // The byte count, not the family sent, picks the text form. Any other length leaves
            // "?", so a malformed address shows in the comparison instead of being read past its
            // end.
            if (size == 4 || size == 16) ::inet_ntop(size == 4 ? AF_INET : AF_INET6, bytes, out, sizeof out);
            text += " " + std::to_string(family) + ":" + out;
            r = sd_bus_message_exit_container(m);
        }
        if (r < 0) return r;
        if ((r = self(userdata).note("SetLinkDNS", text, error)) < 0) return r;
        return sd_bus_reply_method_return(m, "");
    }
    static int setLinkDomains(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        int32_t index = 0;
        std::string text = "SetLinkDomains";
        int r = sd_bus_message_read(m, "i", &index);
        text += " " + std::to_string(index);
        if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "(sb)");
        while (r > 0) {
            const char* name = nullptr;
            int routing = 0;
            // Reading gives 0 at the end of the array, so an empty list leaves just the method and
            // index. A D-Bus boolean is read into an int, not a bool.
            r = sd_bus_message_read(m, "(sb)", &name, &routing);
            // Routing-only domains get the "~" that resolved's own configuration uses, so the root
            // domain with the flag set is noted as "~.".
            if (r > 0) text += std::string(" ") + (routing ? "~" : "") + name;
        }
        if (r < 0) return r;
        if ((r = self(userdata).note("SetLinkDomains", text, error)) < 0) return r;
        return sd_bus_reply_method_return(m, "");
    }
    static int setLinkDefaultRoute(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        int32_t index = 0;
        int on = 0;
        if (sd_bus_message_read(m, "ib", &index, &on) < 0) return -EINVAL;
        const std::string text = "SetLinkDefaultRoute " + std::to_string(index) + (on ? " yes" : " no");
        if (int r = self(userdata).note("SetLinkDefaultRoute", text, error); r < 0) return r;
        return sd_bus_reply_method_return(m, "");
    }
    static int revertLink(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        int32_t index = 0;
        if (sd_bus_message_read(m, "i", &index) < 0) return -EINVAL;
        if (int r = self(userdata).note("RevertLink", "RevertLink " + std::to_string(index), error); r < 0) return r;
        return sd_bus_reply_method_return(m, "");
    }
    // Serves a fixed answer that earlier SetLinkDNS calls do not change. The containers nest as
    // array, struct, byte array, and each opened one must be closed before the reply is valid.
    static int dnsProperty(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
        const unsigned char v4[4] = {192, 0, 2, 53};
        unsigned char v6[16];
        ::inet_pton(AF_INET6, "fe80::1", v6);
        int r = sd_bus_message_open_container(reply, 'a', "(iay)");
        // The casts give both entries the same tuple type, which the list needs; the size travels
        // along because a void pointer has none.
        for (auto [family, bytes, size] : {std::tuple{AF_INET, (const void*)v4, size_t{4}}, {AF_INET6, (const void*)v6, size_t{16}}}) {
            if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "iay");
            if (r >= 0) r = sd_bus_message_append(reply, "i", static_cast<int32_t>(family));
            if (r >= 0) r = sd_bus_message_append_array(reply, 'y', bytes, size);
            if (r >= 0) r = sd_bus_message_close_container(reply);
        }
        if (r >= 0) r = sd_bus_message_close_container(reply);
        return r;
    }
    static int domainsProperty(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
        // The 2 is the number of array elements, followed by a name and a flag for each; the flags
        // are passed as int.
        return sd_bus_message_append(reply, "a(sb)", 2, "home.example", 0, "corp.example", 1);
    }
    static int defaultRouteProperty(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                                    sd_bus_error*) {
        return sd_bus_message_append(reply, "b", 1);
    }

    static const sd_bus_vtable kManager[];
    static const sd_bus_vtable kLink[];

    std::string address_;
    std::thread thread_;
    // Set by the test thread and read by the service thread outside the mutex, hence atomic.
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::string failing_;
};

// sd-bus compares a call's signature with the one given here before it runs the handler. The
// unprivileged flag drops sd-bus's own check of the caller's privileges, leaving access to the bus
// policy.
const sd_bus_vtable FakeResolved::kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetLink", "i", "o", FakeResolved::getLink, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", FakeResolved::setLinkDNS, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", FakeResolved::setLinkDomains, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", FakeResolved::setLinkDefaultRoute, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RevertLink", "i", "", FakeResolved::revertLink, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

// The getters ignore their userdata, so the offset of 0 has no effect on what they serve.
const sd_bus_vtable FakeResolved::kLink[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("DNS", "a(iay)", FakeResolved::dnsProperty, 0, 0),
    SD_BUS_PROPERTY("Domains", "a(sb)", FakeResolved::domainsProperty, 0, 0),
    SD_BUS_PROPERTY("DefaultRoute", "b", FakeResolved::defaultRouteProperty, 0, 0),
    SD_BUS_VTABLE_END};

// Only eth0 (index 2) exists.
class Devices : public sc::NetworkDevices {
public:
    // Index 0 stands for no such interface, as with if_nametoindex.
    unsigned interfaceIndex(const std::string& device) override { return device == "eth0" ? 2 : 0; }
};

class ResolvedBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here still leads to TearDown, which then finds no daemon to stop.
        if (::access(kDaemon, X_OK) != 0) GTEST_SKIP() << "no dbus-daemon";
        const passwd* user = ::getpwuid(::geteuid());
        ASSERT_NE(user, nullptr);
        const stdfs::path config = dir_.path() / "bus.conf";
        // The default policy refuses owning names and sending method calls, except to the bus
        // itself; the policy for the current user then opens the resolve1 name alone. The stream
        // is a temporary, closed at the end of the statement, so the file is complete before the
        // daemon reads it.
        std::ofstream(config)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n  <type>system</type>\n"
            << "  <listen>unix:path=" << (dir_.path() / "bus").string() << "</listen>\n"
            << "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow user=\"*\"/>\n    <deny own=\"*\"/>\n    <deny send_type=\"method_call\"/>\n"
               "    <allow send_type=\"signal\"/>\n"
               "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
               "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
               "    <allow receive_type=\"method_call\"/>\n    <allow receive_type=\"method_return\"/>\n"
               "    <allow receive_type=\"error\"/>\n    <allow receive_type=\"signal\"/>\n"
               "    <allow send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus\"/>\n"
               "  </policy>\n"
            << "  <policy user=\"" << user->pw_name << "\">\n"
            << "    <allow own=\"org.freedesktop.resolve1\"/>\n"
               "    <allow send_destination=\"org.freedesktop.resolve1\"/>\n"
               "  </policy>\n</busconfig>\n";
        // The daemon prints its address once it accepts connections; the socket file alone appears earlier.
        int ready[2];
        // The write end stays open across exec and its number is passed to the daemon, which
        // prints its address there.
        ASSERT_EQ(::pipe(ready), 0);
        daemon_ = ::fork();
        ASSERT_GE(daemon_, 0);
        if (daemon_ == 0) {
            ::close(ready[0]);
            const std::string arg = "--config-file=" + config.string();
            const std::string print = "--print-address=" + std::to_string(ready[1]);
            ::execl(kDaemon, kDaemon, arg.c_str(), print.c_str(), "--nofork", "--nopidfile",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(ready[1]);
        // Built from the configured path; the text the daemon prints serves only as the signal
        // that it is ready.
        address_ = "unix:path=" + (dir_.path() / "bus").string();
        pollfd wait{ready[0], POLLIN, 0};
        char line[512];
        // Waits up to 10 seconds. If the daemon exits early, the pipe hangs up and read gives 0,
        // which counts as not started; that works only because the parent closed its own write end
        // first.
        const bool printed = ::poll(&wait, 1, 10000) == 1 && ::read(ready[0], line, sizeof line) > 0;
        ::close(ready[0]);
        ASSERT_TRUE(printed) << "dbus-daemon did not start";
        ASSERT_TRUE(stdfs::exists(dir_.path() / "bus")) << "dbus-daemon did not start";
        // The link may dangle on a machine without resolved, since create_symlink does not look at
        // the target.
        stdfs::create_symlink("/run/systemd/resolve/stub-resolv.conf", resolver());
    }
    void TearDown() override {
        // The service leaves the bus while the daemon still runs.
        fake_.reset();
        // The check matters: kill with the initial -1 would signal every process the user may
        // signal. Waiting reaps the child before the temporary directory is removed.
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
            ::waitpid(daemon_, nullptr, 0);
        }
    }

    FakeResolved& fake(bool ownName = true) {
        fake_ = std::make_unique<FakeResolved>(address_);
        // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. The
        // returned reference is valid until TearDown or the next fake().
        EXPECT_TRUE(fake_->start(ownName));
        return *fake_;
    }
    // Reads address_ at the time of the call, so a test that changes the address must ask for a
    // new configurator. The log callback captures the fixture, which therefore has to outlive the
    // result.
    sc::ResolverConfigurator configurator() {
        sc::ResolverConfigurator::Config config;
        config.resolverFile = resolver();
        config.resolverCopy = dir_.path() / "resolv.conf.orig";
        config.devices = std::make_shared<Devices>();
        config.sharesInitNetworkNamespace = true;
        config.resolved = std::make_shared<sc::SdBusResolved>(address_);
        config.log = [this](int32_t level, std::string_view text) {
            std::lock_guard lock(logMutex_);
            logged_.push_back(std::to_string(level) + " " + std::string(text));
        };
        return sc::ResolverConfigurator(config);
    }
    stdfs::path resolver() const { return dir_.path() / "resolv.conf"; }

    // Declared first and so destroyed last, after the members that use files in it.
    twk::test::TempDir dir_{"resolved-bus"};
    pid_t daemon_ = -1;
    std::string address_;
    std::unique_ptr<FakeResolved> fake_;
    std::mutex logMutex_;
    std::vector<std::string> logged_;
};

// Set, domains only, and the revert from the record the first override made; the record holds the
// link's properties as served.
TEST_F(ResolvedBusTest, SetsRecordsAndRevertsOverTheBus) {
    FakeResolved& resolved = fake();
    auto c = configurator();
    ASSERT_EQ(c.chooseBackend(), sc::ResolverConfigurator::Backend::Resolved);
    sc::ApplierState state(dir_.path() / "state.json");
    auto persist = [&state] { return state.save(); };
    const sc::DNSOverride both{"eth0", {"198.18.8.1", "fd00:8::1"}, {"vpn.example"}};
    const sc::DNSOverride domainsOnly{"eth0", {}, {"vpn.example"}};
    std::string why;
    ASSERT_TRUE(c.apply({both}, state, persist, &why)) << why;
    // GetLink comes first because the link's properties are read before anything is overwritten.
    // An override with servers also adds "~." to the domains and turns the default route on.
    EXPECT_EQ(resolved.calls(), (std::vector<std::string>{"GetLink 2", "SetLinkDNS 2 2:198.18.8.1 10:fd00:8::1",
                                                          "SetLinkDomains 2 vpn.example ~.", "SetLinkDefaultRoute 2 yes"}));
    // These are the values the fake serves, not those of the override.
    const Value expected = {{"servers", {"192.0.2.53", "fe80::1"}},
                            {"domains", {{{"name", "home.example"}, {"routingOnly", false}},
                                         {{"name", "corp.example"}, {"routingOnly", true}}}},
                            {"defaultRoute", true}};
    ASSERT_NE(state.entry("resolved", "eth0"), nullptr);
    EXPECT_EQ(*state.entry("resolved", "eth0"), expected);

    // Cleared before each apply, so the next comparison covers that apply alone.
    resolved.clear();
    ASSERT_TRUE(c.apply({domainsOnly}, state, persist, &why)) << why;
    // No GetLink shows that the properties were not read again. Without servers, the DNS and
    // default route calls and the "~." are absent as well.
    EXPECT_EQ(resolved.calls(), std::vector<std::string>{"SetLinkDomains 2 vpn.example"}) << "the record is kept";
    EXPECT_EQ(*state.entry("resolved", "eth0"), expected);

    resolved.clear();
    ASSERT_TRUE(c.apply({}, state, persist, &why)) << why;
    // The link is reverted first and the recorded values are then set again: fe80::1 comes back as
    // 10:fe80::1, and corp.example, recorded as routing only, as ~corp.example.
    EXPECT_EQ(resolved.calls(), (std::vector<std::string>{"RevertLink 2", "SetLinkDNS 2 2:192.0.2.53 10:fe80::1",
                                                          "SetLinkDomains 2 home.example ~corp.example",
                                                          "SetLinkDefaultRoute 2 yes"}));
    EXPECT_EQ(state.entry("resolved", "eth0"), nullptr);
}

// An error reply fails the DNS part, names the method and the D-Bus error, is logged at level 8 with the
// link, and keeps the record for the next apply.
TEST_F(ResolvedBusTest, ErrorReplyFailsAndIsLogged) {
    FakeResolved& resolved = fake();
    auto c = configurator();
    sc::ApplierState state(dir_.path() / "state.json");
    // Puts a record in place by hand, so an apply with no overrides has a link to revert without
    // setting one first.
    state.section("resolved")["eth0"] = sc::ResolverConfigurator::recordOf({{"192.0.2.1"}, {}, false});
    auto persist = [&state] { return state.save(); };
    resolved.failMethod("RevertLink");
    std::string why;
    EXPECT_FALSE(c.apply({}, state, persist, &why));
    EXPECT_NE(why.find("RevertLink: org.freedesktop.resolve1.LinkBusy: Link 2 is managed elsewhere"), std::string::npos)
        << why;
    EXPECT_NE(state.entry("resolved", "eth0"), nullptr);
    {
        // The lock has its own scope because the log callback takes the same mutex; holding it
        // into the next apply could deadlock.
        std::lock_guard lock(logMutex_);
        ASSERT_EQ(logged_.size(), 1u);
        EXPECT_TRUE(logged_[0].starts_with("8 ")) << logged_[0];
        EXPECT_NE(logged_[0].find("eth0"), std::string::npos) << logged_[0];
        EXPECT_NE(logged_[0].find("RevertLink"), std::string::npos) << logged_[0];
    }
    // An empty name ends the failure; the same configurator and state then retry from the kept
    // record, which goes once the revert succeeds.
    resolved.failMethod("");
    EXPECT_TRUE(c.apply({}, state, persist, &why)) << why;
    EXPECT_EQ(state.entry("resolved", "eth0"), nullptr);
}

// A bus where nobody owns org.freedesktop.resolve1, or no bus at all: the file backend.
TEST_F(ResolvedBusTest, NoOwnerChoosesTheFile) {
    // The service is connected with its objects registered but does not own the name, so a
    // reachable bus alone must not select the resolved backend.
    fake(false);
    EXPECT_EQ(configurator().chooseBackend(), sc::ResolverConfigurator::Backend::File);
    // No socket exists at this path, so connecting fails. The running fake keeps its own copy of
    // the old address and is not affected.
    address_ = "unix:path=" + (dir_.path() / "nobus").string();
    EXPECT_EQ(configurator().chooseBackend(), sc::ResolverConfigurator::Backend::File);
}

}  // namespace
